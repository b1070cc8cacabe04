#include "desktop/app/src/project_daemon/update_listener.h"

#include <zmq.h>

#include <algorithm>

#include "core/src/json/utf8.h"
#include "desktop/app/src/project_daemon/update_handling.h"
#include "local/project_daemon/src/service/zmq_support.h"
#include "platform/src/invariant.h"
#include "platform/src/log.h"
#include "platform/src/thread.h"

namespace zarp::desktop {

namespace {

std::string zmq_failure(std::string_view what) {
  return std::string(what) + ": " + project_daemon::describe(project_daemon::last_zmq_error());
}

// The events of one batch, grouped by topic in the order the topics first
// occur; each group keeps the order in which its events were made.
struct TopicGroup {
  std::string topic;
  std::vector<event::Event> events;
};

std::vector<TopicGroup> group_by_topic(event::TopicEvents pairs) {
  std::vector<TopicGroup> groups;
  for (event::TopicEvent& pair : pairs) {
    auto found = std::find_if(groups.begin(), groups.end(), [&](const TopicGroup& g) { return g.topic == pair.first; });
    if (found == groups.end()) {
      groups.push_back(TopicGroup{std::move(pair.first), {}});
      found = groups.end() - 1;
    }
    found->events.push_back(std::move(pair.second));
  }
  return groups;
}

}  // namespace

struct UpdateListener::Impl {
  State state;
  std::shared_ptr<Emitter> emitter;
  std::shared_ptr<project_daemon::ZmqContext> ctx;
  project_daemon::ZmqSocket socket;
  std::unique_ptr<daemon_client::Client> daemon;

  // One whole multipart message, or nothing when a receive failed.
  std::optional<std::vector<std::string>> receive() {
    std::vector<std::string> frames;
    int more = 1;
    while (more) {
      zmq_msg_t frame;
      zmq_msg_init(&frame);
      if (zmq_msg_recv(&frame, socket.get(), 0) < 0) {
        // A failure within a message drops the message.
        zmq_msg_close(&frame);
        return std::nullopt;
      }
      frames.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
      more = zmq_msg_more(&frame);
      zmq_msg_close(&frame);
    }
    return frames;
  }

  void handle(const std::vector<std::string>& frames) {
    if (frames.empty() || !json::is_valid_utf8(frames[0])) {
      platform::log_warn("dropped a daemon message whose topic is not UTF-8");
      return;
    }
    std::string payload;
    for (size_t i = 1; i < frames.size(); ++i) {
      if (!json::is_valid_utf8(frames[i])) {
        platform::log_warn("dropped a daemon message with a payload frame that is not UTF-8");
        return;
      }
      payload += frames[i];
    }
    auto batch = read_update_batch(payload);
    if (!batch.ok()) {
      platform::log_warn("dropped a daemon message that is not an update batch: " + batch.error().text());
      return;
    }
    event::TopicEvents pairs;
    for (const Update& update : batch.value()) {
      for (event::TopicEvent& pair : handle_daemon_update(state, *daemon, update)) pairs.push_back(std::move(pair));
    }
    for (TopicGroup& group : group_by_topic(std::move(pairs))) {
      auto json = event::write_events(group.events);
      if (!json.ok()) {
        platform::log_warn("events on " + group.topic + " not emitted: " + json.error().text());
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
  auto ctx = project_daemon::ZmqContext::create();
  if (!ctx.ok()) return Err{"no ZeroMQ context: " + project_daemon::describe(ctx.error())};
  impl->ctx = std::move(ctx).value();
  auto socket = project_daemon::ZmqSocket::open(*impl->ctx, ZMQ_SUB);
  if (!socket.ok()) return Err{"no SUB socket: " + project_daemon::describe(socket.error())};
  impl->socket = std::move(socket).value();
  void* s = impl->socket.get();
  if (zmq_setsockopt(s, ZMQ_SUBSCRIBE, options.topic_prefix.data(), options.topic_prefix.size()) != 0)
    return Err{zmq_failure("subscribing")};
  if (zmq_connect(s, options.updates_endpoint.c_str()) != 0)
    return Err{zmq_failure("connecting to " + options.updates_endpoint)};
  impl->daemon = std::make_unique<daemon_client::Client>(options.requests);
  return std::unique_ptr<UpdateListener>(new UpdateListener(std::move(impl)));
}

void UpdateListener::handle_message(const std::vector<std::string>& frames) {
  try {
    impl_->handle(frames);
  } catch (const BrokenInvariant& e) {
    // Only this message is lost; every lock was released on the way out.
    platform::log_error(std::string("handling a daemon message broke an invariant: ") + e.what());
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
  std::shared_ptr<UpdateListener> owned = std::move(listener);
  auto started = platform::spawn_detached_thread(std::string(kUpdateListenerThreadName), [owned] { owned->run(); });
  if (!started.ok()) return Err{"starting the update listener: " + platform::describe(started.error())};
  return {};
}

}  // namespace zarp::desktop
