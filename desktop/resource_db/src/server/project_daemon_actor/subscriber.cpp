/*
 * Moves the daemon's messages from a ZeroMQ subscription to the server loop's channel, on a thread
 * of its own. Subscriber::start opens the subscription and gives it to that thread; stop() shuts
 * it down, which the receive loop sees as ETERM, and then joins.
 */
#include "desktop/resource_db/src/server/project_daemon_actor/subscriber.h"

#include <zmq.h>

#include <cerrno>

#include "platform/src/log.h"

namespace zarp::resource_db {

void subscribe_project_daemon(daemon_client::UpdateSubscription& subscription, const UpdateSender& updates) {
  for (;;) {
    auto frames = subscription.receive();
    if (!frames.ok()) {
      const int code = frames.error().code;
      if (code == EINTR || code == EAGAIN) continue;
      if (code == ETERM) return;
      throw BrokenInvariant("called `Result::unwrap()` on an `Err` value: " + frames.error().text);
    }
    auto batch = daemon_client::read_message_batch(*frames);
    if (!batch.ok()) {
      platform::log_warn("search database: dropped a daemon message: " + batch.error());
      continue;
    }
    if (!updates.send(std::move(batch).value()).ok()) return;  // the loop is gone
  }
}

Result<Subscriber, std::string> Subscriber::start(const std::string& endpoint, UpdateSender updates) {
  // Shared by the thread, which receives on it, and the Subscriber, which shuts it down from
  // outside; neither may free it under the other.
  auto subscription = std::make_shared<daemon_client::UpdateSubscription>(
      ZARP_TRY(daemon_client::UpdateSubscription::open(endpoint)));
  auto sender = std::make_shared<UpdateSender>(std::move(updates));
  auto thread = platform::spawn_thread(std::string(kSubscriberThreadName),
                                       [subscription, sender] { subscribe_project_daemon(*subscription, *sender); });
  if (!thread.ok()) return Err{"could not launch the search database's subscriber: " + describe(thread.error())};
  return Subscriber(std::move(subscription), std::move(thread).value());
}

Subscriber::~Subscriber() { stop(); }

void Subscriber::stop() {
  if (!thread_.joinable()) return;
  // Must come before the join: the thread may be waiting in receive(), and the join would wait
  // with it.
  subscription_->shut_down();
  if (auto report = thread_.join()) platform::log_error("search database's subscriber ended: " + *report);
}

}  // namespace zarp::resource_db
