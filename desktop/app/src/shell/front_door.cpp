#include "desktop/app/src/shell/front_door.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>


namespace zarp::desktop::shell {

namespace {

// A copy of a text in pages mapped for it alone, unmapped when it goes (the
// heap's copy when no pages can be had).
class MappedText {
 public:
  explicit MappedText(const std::string& text) : size_(text.size()) {
    void* pages = size_ ? ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
    if (pages == MAP_FAILED) {
      fallback_ = text;
      return;
    }
    pages_ = static_cast<char*>(pages);
    std::memcpy(pages_, text.data(), size_);
  }
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;
  ~MappedText() {
    if (pages_) ::munmap(pages_, size_);
  }
  std::string_view view() const { return pages_ ? std::string_view(pages_, size_) : std::string_view(fallback_); }

 private:
  size_t size_;
  char* pages_ = nullptr;
  std::string fallback_;
};

}  // namespace

void map_large_blocks_apart() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kTrimAfterBytes)); }

std::string too_long_text(size_t limit) {
  return "not a request: the line is longer than " + std::to_string(limit) +
         " bytes, the most that is read; it was not read";
}

Result<json::Value, std::string> read_request_object(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return Err{"not a request: " + parsed.error().text()};
  if (!parsed.value().if_object()) return Err{std::string("not a request: the line is not a JSON object")};
  return std::move(parsed).value();
}

void give_back_free_memory() { malloc_trim(0); }

void reply_after_release(Invocation& inv, bool large, std::function<std::string(CommandReply)> envelope,
                         std::function<void(std::string_view)> deliver) {
  if (!large) {
    inv.reply = Reply([envelope = std::move(envelope), deliver = std::move(deliver)](CommandReply reply) {
      deliver(envelope(std::move(reply)));
    });
    return;
  }
  auto held = std::make_shared<std::optional<std::string>>();
  inv.reply = Reply([envelope = std::move(envelope), held](CommandReply reply) {
    // Written on the release, which comes after the reply (Reply is sent by
    // the command's own work, which the invocation outlives).
    std::string text = envelope(std::move(reply));
    *held = std::move(text);
  });
  inv.release = std::shared_ptr<void>(nullptr, [held, deliver = std::move(deliver)](void*) {
    // The answer is moved to a mapping of its own first: in the heap it
    // would sit in memory that the allocator took back into its free lists
    // and keep it resident after the trim.
    std::optional<MappedText> answer;
    if (*held) answer.emplace(**held);
    *held = std::nullopt;
    give_back_free_memory();
    if (answer) deliver(answer->view());
  });
}

}  // namespace zarp::desktop::shell
