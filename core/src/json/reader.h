// The pull reader: JSON text in, tokens out, with the system's exact syntax
// messages and positions.
//
// The reader pulls bytes from an in-memory text (read in place, never copied)
// or from a `ByteSource` through an 8192-byte buffer, one token at a time; it
// never holds more of a file than one buffer. Record readers drive it token by
// token, so the same calls serve the value tree, the buffered copy and every
// record.
//
// Positions: a byte counts once the reader has looked at it, consumed or only
// peeked; the line is 1-based, the column counts bytes and is 0 at the very
// start of a line. Every error carries the position where the reader stood.
// Strings are checked for UTF-8 ("invalid unicode code point" after the
// closing quote). Arrays and objects share a nesting budget of 128 per text:
// opening the 128th level fails with "recursion limit exceeded"; skipped
// values (skip_value) are walked iteratively and do not count.
//
// A failure of the underlying source ends reading: every later error of the
// reader is that I/O error (Error::io_errno set, no position).
//
// Not thread-safe: one reader belongs to one read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/error.h"
#include "platform/src/file.h"
#include "platform/src/result.h"

namespace zarp::json {

// Where a reader gets more bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `n` bytes of `buf`; 0 means the end of the input.
  virtual Result<size_t, platform::OsError> read(uint8_t* buf, size_t n) = 0;
};

// A source over an open file.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(platform::ReadableFile& file) : file_(file) {}
  Result<size_t, platform::OsError> read(uint8_t* buf, size_t n) override { return file_.read(buf, n); }

 private:
  platform::ReadableFile& file_;
};

// A JSON number as written: non-negative integers are unsigned, negative
// integers signed, anything with a fraction or exponent (and -0, and integers
// too large for 64 bits) a float.
struct Number {
  enum class Kind : uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  Unexpected unexpected() const;
};

class TextReader {
 public:
  static constexpr size_t kBufferSize = 8192;
  static constexpr int kNestingBudget = 128;
  static constexpr int kEof = -1;

  // Reads `text` in place; it must outlive the reader.
  explicit TextReader(std::string_view text);
  // Reads from `source` through an 8192-byte buffer; `source` must outlive the reader.
  explicit TextReader(ByteSource& source);

  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Skips blanks (space, tab, line feed, carriage return) and returns the next
  // byte without consuming it, or kEof.
  int peek_token() {
    // Most calls stand on the token already: answer those without a call.
    if (cur_ < end_) {
      const uint8_t c = *cur_;
      if (c > ' ' || (c != ' ' && c != '\t' && c != '\r' && c != '\n')) {
        peeked_ = true;
        return c;
      }
    }
    return skip_blanks();
  }

  // --- Scalars. Call peek_token() first; each consumes the whole token.
  // Precondition: peek_token() returned 'n'.
  Result<void, Error> parse_null();
  // Precondition: peek_token() returned 't' or 'f'.
  Result<bool, Error> parse_bool();
  // Precondition: peek_token() returned '-' or a digit.
  Result<Number, Error> parse_number();
  // Precondition: peek_token() returned '"'. Replaces `out` with the decoded text.
  Result<void, Error> parse_string(std::string& out);
  // As parse_string, without a copy where the text needs no decoding: the
  // view points into the input (or, for escaped or non-ASCII texts, into a
  // buffer of the reader's) and stays valid only until the reader reads on.
  Result<std::string_view, Error> parse_string_view();

  // --- Arrays. Precondition: peek_token() returned '['.
  // Takes a level of the nesting budget and consumes '['.
  Result<void, Error> begin_array();
  // Moves to the next element; `first` must start true. Returns true when an
  // element follows (the reader stands before it), false when ']' follows.
  Result<bool, Error> next_element(bool& first);
  // Consumes the closing ']' and gives back the nesting level. Anything but
  // ']' here (surplus elements of a fixed-length array) fails with "trailing
  // characters", or "trailing comma" when only a comma precedes ']'.
  Result<void, Error> end_array();

  // --- Objects. Precondition: peek_token() returned '{'.
  Result<void, Error> begin_object();
  // Reads the next key into `key`; `first` must start true. Returns false when
  // '}' follows. Call object_colon() before reading the entry's value.
  Result<bool, Error> next_key(bool& first, std::string& key);
  // As next_key, with the key read as parse_string_view reads a text: valid
  // only until the reader reads on (the colon included).
  Result<bool, Error> next_key(bool& first, std::string_view& key);
  // As next_key, for maps keyed by numbers: the key must be a number in
  // quotes ("invalid value: expected key to be a number in quotes", and
  // "expected `\"`" when something follows the number inside the quotes).
  Result<bool, Error> next_numeric_key(bool& first, Number& key);
  Result<void, Error> object_colon();
  // Consumes the closing '}' and gives back the nesting level.
  Result<void, Error> end_object();

  // An externally tagged enumeration in object form: `{"Name": value}`.
  // begin_enum_object takes a nesting level and consumes '{'; after the
  // variant's value, end_enum_object requires the closing '}' ("expected
  // value" for anything else).
  Result<void, Error> begin_enum_object();
  Result<void, Error> end_enum_object();

  // Passes over one whole value, checking its structure, escapes and control
  // characters but not building or decoding it. Iterative: no depth limit.
  Result<void, Error> skip_value();

  // After the outermost value: only blanks may follow ("trailing
  // characters"). Also reports an I/O error that ended the input early.
  Result<void, Error> finish();

  // The error "invalid type: <what stands here>, expected <expected>". Like a
  // typed read, it first reads a scalar that stands here (whose own syntax
  // error wins); arrays and objects are not consumed.
  Error invalid_type_here(std::string_view expected);

  // An error with `message` at the current position (or the pending I/O error).
  Error error(std::string_view message) const;
  Position position() const;

  // Bytes read so far, and the bytes still ahead when the whole input is in
  // memory (0 for a source, whose length is unknown). For size guesses only.
  uint64_t bytes_read() const { return offset(); }
  uint64_t bytes_ahead_in_memory() const { return source_ ? 0 : static_cast<uint64_t>(end_ - cur_); }

  // What the lists of this read may still reserve on a guess, in bytes: the
  // size of the text in memory, shared by every list of the read (nested
  // lists each see the whole rest of the text and would otherwise reserve
  // for it again and again). Takes up to `bytes` and returns what it took.
  uint64_t take_reserve_budget(uint64_t bytes) {
    const uint64_t taken = bytes < reserve_budget_ ? bytes : reserve_budget_;
    reserve_budget_ -= taken;
    return taken;
  }

 private:
  bool refill();
  int skip_blanks();
  int peek_byte();
  int next_byte();
  void consume() {
    ++cur_;
    peeked_ = false;
  }
  void newline() {
    ++line_;
    line_start_ = offset();
  }
  uint64_t offset() const { return base_ + static_cast<uint64_t>(cur_ - buf_begin_); }
  Result<void, Error> take_level();
  Result<void, Error> parse_ident(std::string_view rest);
  Result<int, Error> next_entry(bool& first);
  Result<void, Error> parse_escape(std::string& out);
  Result<uint16_t, Error> parse_hex4();
  Result<void, Error> skip_string();
  Result<void, Error> skip_number();
  Result<Number, Error> finish_float(bool negative, bool integer_part_nonzero);

  ByteSource* source_ = nullptr;
  // Inside the reader, not on the heap: a load of many small files would
  // otherwise allocate and free one buffer per file.
  uint8_t buffer_[kBufferSize];
  const uint8_t* buf_begin_ = nullptr;
  const uint8_t* cur_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint64_t base_ = 0;        // offset of buf_begin_ in the input
  uint64_t line_ = 1;
  uint64_t line_start_ = 0;  // offset of the first byte of the current line
  bool peeked_ = false;      // the byte at cur_ has been looked at
  bool exhausted_ = false;
  int io_errno_ = 0;
  int budget_ = kNestingBudget;
  uint64_t reserve_budget_ = 0;
  std::string number_;           // text of the number being read
  std::string scratch_;          // parse_string_view's decoded text
  std::vector<uint8_t> skip_stack_;
};

}  // namespace zarp::json
