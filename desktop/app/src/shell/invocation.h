// One front-end call of a command as the shell hands it to the dispatcher:
// the command's name, its arguments (a JSON value or a body of raw bytes),
// the calling window and the origin of the calling page, the one-shot reply
// and the factory that turns a channel reference of the arguments into a
// front-end channel.
//
// A `Reply` accepts exactly one answer: a resolve with JSON text or a reject
// with a JSON value. A second answer is a programming error (BrokenInvariant);
// a reply dropped without an answer sends nothing. The sink behind it is the
// front door's: it may be called from any thread of the shell and must be
// thread-safe.
//
// A `FrontEndChannel` sends JSON texts to the front end's callback, in send
// order; copies share one channel. Its sink is thread-safe like the reply's.
//
// Plain values otherwise: an invocation belongs to one thread at a time and
// moves between threads whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/json/value.h"
#include "platform/src/result.h"

namespace zarp::desktop::shell {

// A body of raw bytes sent in place of JSON arguments.
struct RawBody {
  std::string bytes;
};

using InvocationArgs = std::variant<json::Value, RawBody>;

// What answers a call: the JSON text that resolves it, or the JSON value that
// rejects it.
using CommandReply = Result<std::string, json::Value>;

// The reply that resolves a call without a value.
inline CommandReply resolve_null() { return std::string("null"); }
// A rejection with `text` as a JSON string.
inline CommandReply reject_text(std::string text) { return Err{json::Value(std::move(text))}; }

class Reply {
 public:
  using Sink = std::function<void(CommandReply)>;
  Reply() = default;
  explicit Reply(Sink sink);

  // Sends the answer. Throws BrokenInvariant ("assertion failed: reply
  // already sent") on a second answer through this reply or any copy of it,
  // and on a reply without a sink.
  void send(CommandReply reply);
  void resolve(std::string json_text) { send(std::move(json_text)); }
  void reject(json::Value value) { send(Err{std::move(value)}); }

  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class FrontEndChannel {
 public:
  using Sink = std::function<Result<void, std::string>(std::string_view json_text)>;
  FrontEndChannel(uint64_t id, Sink sink) : id_(id), sink_(std::make_shared<Sink>(std::move(sink))) {}

  uint64_t id() const { return id_; }
  // Sends one message. Fails with a description when the front end can no
  // longer receive it.
  Result<void, std::string> send(std::string_view json_text) const { return (*sink_)(json_text); }

 private:
  uint64_t id_;
  std::shared_ptr<Sink> sink_;
};

// Builds the channel that the front end refers to with `reference` (the
// value under the parameter's key). Fails with a description when the value
// is no channel reference.
using ChannelFactory = std::function<Result<FrontEndChannel, std::string>(const json::Value& reference)>;

// The origin of the pages that the program serves itself from its embedded
// assets (the window's own URI scheme). Every other origin is remote.
inline constexpr std::string_view kLocalOrigin = "zarp://localhost";

struct Invocation {
  std::string name;
  InvocationArgs arguments;
  std::string window = "main";
  std::string origin = std::string(kLocalOrigin);
  Reply reply;
  ChannelFactory channels;
  // Shared by the invocation and the work that its command goes on with
  // after the call returns; a front door may hang an action on its end (it
  // runs on the thread that lets the last share go).
  std::shared_ptr<void> release;
};

// The arguments of a front door's request object, moved out of its member
// "args" (the request keeps null there): the value as it stands, {} when
// the member is left out, and a body of raw bytes when the value is an
// object whose one member "raw" holds base64 text, the form in which both
// front doors carry bytes. Fails with the door's rejection text, "not a
// request: \"raw\" is not base64 text", when that member holds anything else.
Result<InvocationArgs, std::string> take_request_arguments(json::Value& request);

// The channel number of a reference {"channel": n}, the form both of our
// front doors use; fails with "invalid type: ..., expected a channel
// reference" for any other value.
Result<uint64_t, std::string> read_channel_reference(const json::Value& reference);

}  // namespace zarp::desktop::shell
