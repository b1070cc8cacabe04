/*
 * Carries the answer of a command call back to its front door and reads the parts of a request
 * both doors share. Copies of a reply hold one shared block with the sink and an answered flag, so
 * whichever copy sends first uses it up. The two readers turn request JSON into arguments or a
 * channel number.
 */
#include "desktop/app/src/shell/invocation.h"

#include <atomic>
#include <optional>
#include <utility>

#include "core/src/json/error.h"
#include "desktop/app/src/shell/minisign.h"
#include "platform/src/invariant.h"

namespace zarp::desktop::shell {

struct Reply::Shared {
  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

void Reply::send(CommandReply reply) {
  ZARP_ASSERT(shared_ && shared_->sink);
  // The exchange sets the flag before the sink runs, so of two racing threads only one gets
  // through.
  if (shared_->answered.exchange(true)) assertion_failed("reply already sent");
  shared_->sink(std::move(reply));
}

bool Reply::answered() const { return shared_ && shared_->answered.load(); }

Result<InvocationArgs, std::string> take_request_arguments(json::Value& request) {
  // The request is the door's own: its arguments are moved, never copied.
  auto* args = const_cast<json::Value*>(request.find("args"));
  if (!args) return InvocationArgs(json::Value(json::Object{}));
  const json::Object* object = args->if_object();
  const json::Value* raw = args->find("raw");
  // {"raw":"aGk="} becomes the two bytes "hi"; a second member beside "raw" keeps the object as
  // plain JSON arguments.
  if (object && object->size() == 1 && raw) {
    std::optional<std::string> bytes = raw->if_string() ? decode_base64(*raw->if_string()) : std::nullopt;
    if (!bytes) return Err{std::string("not a request: \"raw\" is not base64 text")};
    *args = json::Value(nullptr);
    return InvocationArgs(RawBody{std::move(*bytes)});
  }
  return InvocationArgs(std::exchange(*args, json::Value(nullptr)));
}

Result<uint64_t, std::string> read_channel_reference(const json::Value& reference) {
  const json::Object* object = reference.if_object();
  if (object && object->size() == 1) {
    const json::Value* id = reference.find("channel");
    if (id && id->if_unsigned()) return *id->if_unsigned();
  }
  return Err{json::invalid_type(reference.unexpected(), "a channel reference")};
}

}  // namespace zarp::desktop::shell
