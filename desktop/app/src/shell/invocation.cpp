#include "desktop/app/src/shell/invocation.h"

#include <atomic>

#include "core/src/json/error.h"
#include "platform/src/invariant.h"

namespace zarp::desktop::shell {

struct Reply::Shared {
  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

void Reply::send(CommandReply reply) {
  ZARP_ASSERT(shared_ && shared_->sink);
  if (shared_->answered.exchange(true)) assertion_failed("reply already sent");
  shared_->sink(std::move(reply));
}

bool Reply::answered() const { return shared_ && shared_->answered.load(); }

Result<uint64_t, std::string> read_channel_reference(const json::Value& reference) {
  const json::Object* object = reference.if_object();
  if (object && object->size() == 1) {
    const json::Value* id = reference.find("channel");
    if (id && id->if_unsigned()) return *id->if_unsigned();
  }
  return Err{json::invalid_type(reference.unexpected(), "a channel reference")};
}

}  // namespace zarp::desktop::shell
