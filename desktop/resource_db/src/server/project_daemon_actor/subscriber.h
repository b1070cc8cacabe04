// The search database's subscriber to the project daemon's updates: the
// thread "zarp desktop resource db project daemon actor", which receives
// every message that the daemon publishes under "zarp://local-project-daemon",
// reads it as one update batch with the one batch reader and sends the batch
// on the update channel to the server loop.
//
// It subscribes whether or not the daemon runs (the socket connects when
// the daemon comes up, and again after a restart) and never ends on its own:
// a receive interrupted by a signal is retried, a message that cannot be read
// (a frame that is not UTF-8, a payload that is no batch) is logged and
// dropped, and the next message is awaited. It ends when the server loop is
// gone: when stop() is called (the loop's thread calls it after the loop
// returned), or when a batch finds the update channel's receiver gone.
//
// Threads: the subscription belongs to the subscriber's thread; stop() is
// called from the thread that started it. Failures: only the start fails,
// with the ZeroMQ set-up's error text or the thread's creation error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "local/project_daemon/src/client/update_subscription.h"
#include "platform/src/channel.h"
#include "platform/src/thread.h"

namespace zarp::resource_db {

inline constexpr std::string_view kSubscriberThreadName = "zarp desktop resource db project daemon actor";

using UpdateSender = platform::Sender<UpdateBatch>;

// Receives messages from `subscription` and sends their batches on `updates`
// until the subscription is shut down or the receiver is gone. A receive
// failure other than EINTR, EAGAIN and ETERM throws BrokenInvariant.
void subscribe_project_daemon(daemon_client::UpdateSubscription& subscription, const UpdateSender& updates);

// The running subscriber thread.
class Subscriber {
 public:
  // Subscribes at `endpoint` and starts the thread with `updates`, the
  // update channel's only sender.
  static Result<Subscriber, std::string> start(const std::string& endpoint, UpdateSender updates);
  Subscriber(Subscriber&&) noexcept = default;
  // Stops the thread (when stop() was not called).
  ~Subscriber();

  // Ends the thread's receive and waits for the thread to end.
  void stop();

 private:
  Subscriber(std::shared_ptr<daemon_client::UpdateSubscription> subscription, platform::NamedThread thread)
      : subscription_(std::move(subscription)), thread_(std::move(thread)) {}
  std::shared_ptr<daemon_client::UpdateSubscription> subscription_;
  platform::NamedThread thread_;
};

}  // namespace zarp::resource_db
