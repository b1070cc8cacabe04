// The watcher thread "zarp local database file system daemon": start-up
// (the debouncer, the actor and path-watcher threads, the initial watches
// and the first report) and the main loop that serves the daemon's
// commands, the debounced batches and the path watcher's reports.
//
// The thread owns the `WatcherDaemon`; the actor and the path watcher end
// when it does (their channels close). The first message on the output
// channel is always the report of the initial watches: `Ok` with no events
// when every watch succeeded, else `Err` with each failure as a `Watch`
// error (a missing path is also handed to the path watcher, which reports
// it once it exists). After it, each batch yields at most one `Ok` and one
// `Err`, `Ok` first; a batch with the notifier's rescan flag yields one
// empty `Ok`. A watch command that fails for another reason than a missing
// path (the kernel's watch limit, an I/O error) is answered with an `Err`
// naming the path. A root that goes away is handed to the path watcher and
// watched again when it is back (its creation is reported then). The loop
// ends when one of its three input channels closes.
// Failed sends to the other threads are broken invariants, which end the
// watcher thread.
#pragma once

#include <filesystem>
#include <vector>

#include "local/fs_daemon/src/server/watcher_state.h"

namespace zarp::fs_daemon {

// What the daemon hands the watcher thread.
struct WatcherStart {
  platform::Sender<WatcherMessage> output;
  platform::Receiver<WatcherCommand> commands;
  WatcherConfig config;
  std::vector<std::filesystem::path> roots;  // project folders to watch
};

// Appends `paths` to the roots, in order.
void add_watch_roots(WatcherStart& start, std::vector<std::filesystem::path> paths);

// The body of the watcher thread: start_watcher on the start record.
void run_fs_daemon_thread(WatcherStart start);
// Start-up, then run_watcher_loop until it returns. Returns early, sending
// nothing, when the actor thread ends during the initial watches.
void start_watcher(WatcherStart start);
// Serves the three input channels until one of them closes.
void run_watcher_loop(WatcherDaemon& watcher);
// Watches a path the path watcher reported: a Folder or File Created event
// for it, or nothing when nothing is there any more (it stays pending) or
// the watch failed (reported as an `Err`, and no longer waited for; at the
// watch limit the part watched is followed and the event still made).
std::optional<FsEvent> watch_found_path(WatcherDaemon& watcher, const std::filesystem::path& path);

}  // namespace zarp::fs_daemon
