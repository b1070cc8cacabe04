// The watcher actor: the one thread that drives the change notifier.
//
// The actor owns the debouncer for the life of the watcher and carries out,
// one at a time and in the order sent, the requests to start or stop
// watching a path. Requests come from the watcher thread only, which waits
// for each reply before it sends the next (`request_watch`,
// `request_unwatch`). The debouncer's batches do not pass through the
// actor: they go straight to the watcher's main loop on the debouncer's own
// channel.
//
// Lifecycle: the thread ends when every request sender is gone; the
// debouncer is then destroyed, so nothing is delivered afterwards and its
// batch channel closes. The actor has no error of its own: a notifier
// error is the reply, passed on unchanged; a reply whose requester is gone
// is dropped.
#pragma once

#include <filesystem>
#include <memory>
#include <variant>

#include "platform/src/change_notifier.h"
#include "platform/src/channel.h"
#include "platform/src/file.h"
#include "platform/src/result.h"

namespace zarp::fs_daemon {

// Success, or the notifier's error.
using ActorReply = Result<void, platform::notify::NotifyError>;

namespace actor_request {
// Start watching the path (absolute), recursively.
struct Watch {
  std::filesystem::path path;
  platform::Sender<ActorReply> reply;
};
// Stop watching the path.
struct Unwatch {
  std::filesystem::path path;
  platform::Sender<ActorReply> reply;
};
}  // namespace actor_request
using ActorRequest = std::variant<actor_request::Watch, actor_request::Unwatch>;

struct WatcherActor {
  std::unique_ptr<platform::notify::Debouncer> debouncer;
  platform::Receiver<ActorRequest> requests;
};

// The body of the actor thread; returns when the request channel closes.
void run_watcher_actor(WatcherActor actor);

// Starts "zarp local file system watcher actor" running `actor`, not to be
// joined. Fails with the error of the thread creation.
Result<void, platform::OsError> start_watcher_actor(WatcherActor actor);

// The requester's side: sends the request with a fresh reply channel and
// waits, with no time-out, for the reply. A request that cannot be sent or
// a reply channel that closes unanswered (the actor has ended) is a broken
// invariant: throws BrokenInvariant.
ActorReply request_watch(const platform::Sender<ActorRequest>& actor, const std::filesystem::path& path);
ActorReply request_unwatch(const platform::Sender<ActorRequest>& actor, const std::filesystem::path& path);

}  // namespace zarp::fs_daemon
