// The update listener: the desktop's subscriber to the project daemon's
// published updates. It receives each message, reads its batch with the one
// `Update` reader, has every update applied to the desktop `State` in batch
// order (waiters included), groups the events by topic and emits each
// topic's events once per batch, as one JSON array, through the `Emitter`.
//
// Threads: `start_update_listener` makes the ZeroMQ context, the SUB socket
// (subscribed to "zarp://local-project-daemon", connected to the update
// endpoint) and a daemon `Client` of the listener's own, then hands them to
// the detached thread "zarp desktop project daemon event listener", which
// receives for the rest of the program; nothing stops it. The caller places
// the `State` before it starts the listener, so no update is handled
// without it. An `UpdateListener` belongs to one
// thread at a time.
//
// Failures: only the set-up can fail (the ZeroMQ error text, or the thread
// that cannot be started). Afterwards every message that cannot be received,
// is not UTF-8, does not read as a batch, breaks an invariant or raises any
// other exception while it is handled, or cannot be emitted is dropped with
// a log line, and the next
// message is awaited. Daemon requests that fail are handled in
// update_handling.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/src/state/state.h"
#include "local/project_daemon/src/client/daemon_client.h"
#include "platform/src/result.h"

namespace zarp::desktop {

inline constexpr std::string_view kUpdateListenerThreadName = "zarp desktop project daemon event listener";
// The target label of every emission.
inline constexpr std::string_view kUpdatesLabel = "fs-updates";

// The shell's targeted emission. Called from the listener's thread.
class Emitter {
 public:
  virtual ~Emitter() = default;
  // Emits the event named `event` with the JSON text `json` as its payload to
  // the window target `label`. Fails with a description of why it could not.
  virtual Result<void, std::string> emit_to(std::string_view label, std::string_view event, std::string_view json) = 0;
};

struct ListenerOptions {
  std::string updates_endpoint = std::string(project_daemon::kUpdateEndpoint);
  std::string topic_prefix = std::string(project_daemon::kUpdateTopicPrefix);
  daemon_client::ClientOptions requests;  // the listener's own Client
};

class UpdateListener {
 public:
  // Makes the context and the SUB socket, subscribes and connects (which
  // succeeds whether or not a daemon runs), and the Client. Fails
  // with the ZeroMQ error text.
  static Result<std::unique_ptr<UpdateListener>, std::string> create(State state, std::shared_ptr<Emitter> emitter,
                                                                    ListenerOptions options = {});
  ~UpdateListener();

  // Waits for one message and handles it whole. Never fails.
  void receive_one();
  // The thread's body: receive_one for ever.
  [[noreturn]] void run();

  // The handling of one received message's frames: topic, then payload.
  void handle_message(const std::vector<std::string>& frames);

 private:
  struct Impl;
  explicit UpdateListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Creates the listener and starts its detached thread. Fails with the set-up
// error or the thread's creation error.
Result<void, std::string> start_update_listener(State state, std::shared_ptr<Emitter> emitter,
                                                ListenerOptions options = {});

}  // namespace zarp::desktop
