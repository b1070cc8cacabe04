// Shared helpers for the JSON tests: every input can be read in place, through
// a source that hands out one byte at a time (so every token straddles a
// buffer boundary), or from a real file through the 8192-byte buffer.
#pragma once

#include <string>
#include <string_view>

#include "core/src/json/reader.h"

namespace zarp::json::testing {

class ChunkSource final : public ByteSource {
 public:
  ChunkSource(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
  Result<size_t, platform::OsError> read(uint8_t* buf, size_t n) override {
    size_t take = std::min({n, chunk_, text_.size() - at_});
    if (fail_after_ && at_ >= fail_after_) return Err{platform::OsError{5}};
    std::copy_n(text_.data() + at_, take, buf);
    at_ += take;
    return take;
  }
  // Makes every read after `offset` bytes fail with EIO.
  void fail_after(size_t offset) { fail_after_ = offset; }

 private:
  std::string_view text_;
  size_t chunk_;
  size_t at_ = 0;
  size_t fail_after_ = 0;
};

}  // namespace zarp::json::testing
