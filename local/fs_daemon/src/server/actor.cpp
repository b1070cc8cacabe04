/*
 * Runs debouncer calls on one thread: a requester packs a path with a fresh reply sender, then
 * blocks until the loop has made the call and sent its result back.
 */
#include "local/fs_daemon/src/server/actor.h"

#include "platform/src/thread.h"

namespace zarp::fs_daemon {

void run_watcher_actor(WatcherActor actor) {
  for (;;) {
    auto request = actor.requests.recv();
    if (!request) return;  // closed: dropping the debouncer stops every watch
    std::visit(
        [&](auto& r) {
          ActorReply outcome;
          // The else branch takes every other request type, so a third alternative with these
          // fields would run as Unwatch.
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, actor_request::Watch>)
            outcome = actor.debouncer->watch(r.path);
          else
            outcome = actor.debouncer->unwatch(r.path);
          (void)r.reply.send(std::move(outcome));  // a requester that left loses its reply
        },
        *request);
  }
}

Result<void, platform::OsError> start_watcher_actor(WatcherActor actor) {
  // The actor holds a unique_ptr and cannot be copied; sharing it keeps the closure copyable, and
  // the thread moves it out.
  auto shared = std::make_shared<WatcherActor>(std::move(actor));
  return platform::spawn_detached_thread(
      "zarp local file system watcher actor",
      [shared] { run_watcher_actor(std::move(*shared)); });
}

namespace {

template <class Request>
ActorReply request(const platform::Sender<ActorRequest>& actor, const std::filesystem::path& path) {
  // The reply sender moves into the request, so dropping that unanswered ends the wait below.
  auto [reply, answer] = platform::reply_channel<ActorReply>();
  actor.send(Request{path, std::move(reply)}).unwrap();
  return answer.recv().unwrap();
}

}  // namespace

ActorReply request_watch(const platform::Sender<ActorRequest>& actor, const std::filesystem::path& path) {
  return request<actor_request::Watch>(actor, path);
}

ActorReply request_unwatch(const platform::Sender<ActorRequest>& actor, const std::filesystem::path& path) {
  return request<actor_request::Unwatch>(actor, path);
}

}  // namespace zarp::fs_daemon
