/*
 * Runs the loop that takes daemon messages to the front end. `start_update_listener` builds the
 * listener and gives it to a detached thread, where `run` repeats `receive_one`. Each message is
 * read as a batch, its updates are applied to the state one after another, and the resulting
 * events are grouped and emitted by topic. `handle_message` is the barrier that keeps an exception
 * in one message from ending the loop.
 */
#include "desktop/app/src/project_daemon/update_listener.h"

#include <algorithm>
#include <optional>

#include "desktop/app/src/project_daemon/update_handling.h"
#include "local/project_daemon/src/client/update_subscription.h"
#include "platform/src/invariant.h"
#include "platform/src/log.h"
#include "platform/src/thread.h"

namespace zarp::desktop {

namespace {

// The events of one batch, grouped by topic in the order the topics first
// occur; each group keeps the order in which its events were made.
struct TopicGroup {
  std::string topic;
  std::vector<event::Event> events;
};

// Events 1, 2, 3 on topics a, b, a become a with [1, 3] and b with [2]. Order is kept within a
// topic, but not between topics.
std::vector<TopicGroup> group_by_topic(event::TopicEvents pairs) {
  std::vector<TopicGroup> groups;
  for (event::TopicEvent& pair : pairs) {
    auto found = std::find_if(groups.begin(), groups.end(), [&](const TopicGroup& g) { return g.topic == pair.first; });
    if (found == groups.end()) {
      groups.push_back(TopicGroup{std::move(pair.first), {}});
      // `push_back` may have moved the groups in memory, so the iterator is taken anew.
      found = groups.end() - 1;
    }
    found->events.push_back(std::move(pair.second));
  }
  return groups;
}

}  // namespace

struct UpdateListener::Impl {
  // Held by value, yet its parts are shared through pointers, so changes made here reach the rest
  // of the desktop.
  State state;
  std::shared_ptr<Emitter> emitter;
  std::optional<daemon_client::UpdateSubscription> subscription;
  std::unique_ptr<daemon_client::Client> daemon;

  // One whole multipart message, or nothing when a receive failed.
  std::optional<std::vector<std::string>> receive() {
    auto frames = subscription->receive();
    if (!frames.ok()) return std::nullopt;
    return std::move(frames).value();
  }

  void handle(const std::vector<std::string>& frames) {
    auto batch = daemon_client::read_message_batch(frames);
    if (!batch.ok()) {
      platform::log_warn("dropped a daemon message: " + batch.error());
      return;
    }
    event::TopicEvents pairs;
    for (const Update& update : batch.value()) {
      // Each update sees the state that the one before it left, so the batch order matters.
      // Nothing is emitted until the whole batch has been applied, which lets a topic's events go
      // out as one array.
      for (event::TopicEvent& pair : handle_daemon_update(state, *daemon, update)) pairs.push_back(std::move(pair));
    }
    for (TopicGroup& group : group_by_topic(std::move(pairs))) {
      auto json = event::write_events(group.events);
      if (!json.ok()) {
        platform::log_warn("events on " + group.topic + " not emitted: " + json.error().text());
        // A group that cannot be written costs only its own topic; the others are still emitted.
        continue;
      }
      auto emitted = emitter->emit_to(kUpdatesLabel, group.topic, json.value());
      if (!emitted.ok()) platform::log_warn("events on " + group.topic + " not emitted: " + emitted.error());
    }
  }
};

UpdateListener::UpdateListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UpdateListener::~UpdateListener() = default;

Result<std::unique_ptr<UpdateListener>, std::string> UpdateListener::create(State state,
                                                                           std::shared_ptr<Emitter> emitter,
                                                                           ListenerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->state = std::move(state);
  impl->emitter = std::move(emitter);
  // A failure here returns from `create` with the half-built listener destroyed and no thread
  // started.
  impl->subscription.emplace(
      ZARP_TRY(daemon_client::UpdateSubscription::open(options.updates_endpoint, options.topic_prefix)));
  impl->daemon = std::make_unique<daemon_client::Client>(options.requests);
  return std::unique_ptr<UpdateListener>(new UpdateListener(std::move(impl)));
}

void UpdateListener::handle_message(const std::vector<std::string>& frames) {
  // An exception that got past this point would break out of the endless loop in `run`, and no
  // further update would be handled.
  try {
    impl_->handle(frames);
  } catch (const BrokenInvariant& e) {
    // Only this message is lost; every lock was released on the way out.
    platform::log_error("handling a daemon message broke an invariant: " + e.report());
  } catch (const std::exception& e) {
    // Whatever else failed (memory, a waiter's own work), the listener
    // lives on for the next message.
    platform::log_error(std::string("handling a daemon message failed: ") + e.what());
  }
}

void UpdateListener::receive_one() {
  auto frames = impl_->receive();
  if (!frames) return;
  handle_message(*frames);
}

void UpdateListener::run() {
  for (;;) receive_one();
}

Result<void, std::string> start_update_listener(State state, std::shared_ptr<Emitter> emitter,
                                                ListenerOptions options) {
  std::unique_ptr<UpdateListener> listener =
      ZARP_TRY(UpdateListener::create(std::move(state), std::move(emitter), std::move(options)));
  // The lambda shares ownership, which keeps it copyable and keeps the listener alive for as long
  // as the thread runs, after this function has returned.
  std::shared_ptr<UpdateListener> owned = std::move(listener);
  auto started = platform::spawn_detached_thread(std::string(kUpdateListenerThreadName), [owned] { owned->run(); });
  if (!started.ok()) return Err{"starting the update listener: " + platform::describe(started.error())};
  return {};
}

}  // namespace zarp::desktop
