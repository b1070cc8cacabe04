// The path watcher: waits for paths that do not exist yet.
//
// The notifier can only watch what exists. The watcher's main loop hands
// each path it could not watch for that reason to the path watcher (`Add`),
// which keeps it pending and checks every 2 s whether it has appeared;
// each check that finds pending paths existing sends them to the main loop
// as one report, in pending order. A path is reported at every check until
// the main loop sends `Remove` for it (once it has taken the path over, or
// when the daemon unwatches it). The path watcher never changes its pending
// list on its own and reads no notifications: the cost is one metadata read
// per pending path per check, none while nothing is pending.
//
// One thread owns the record; the main loop is its only sender and its
// only receiver of reports. The thread ends when the message channel
// closes, without a final check. A report that cannot be sent (the main
// loop has ended) is a broken invariant.
#pragma once

#include <chrono>
#include <filesystem>
#include <variant>
#include <vector>

#include "platform/src/channel.h"
#include "platform/src/file.h"
#include "platform/src/result.h"

namespace zarp::fs_daemon {

namespace path_watcher_message {
// Append the path to the pending list (duplicates are kept).
struct Add {
  std::filesystem::path path;
};
// Drop every pending entry equal to the path, component by component.
struct Remove {
  std::filesystem::path path;
};
}  // namespace path_watcher_message
using PathWatcherMessage = std::variant<path_watcher_message::Add, path_watcher_message::Remove>;

// The paths of one check that now exist; never empty.
using PathReport = std::vector<std::filesystem::path>;

struct PathWatcher {
  platform::Sender<PathReport> reports;
  platform::Receiver<PathWatcherMessage> messages;
  std::vector<std::filesystem::path> pending;
  std::chrono::steady_clock::duration check_interval = std::chrono::seconds(2);
  std::chrono::steady_clock::time_point last_check = std::chrono::steady_clock::now();
};

// A path watcher with nothing pending, a 2 s interval, last checked now.
PathWatcher new_path_watcher(platform::Sender<PathReport> reports,
                             platform::Receiver<PathWatcherMessage> messages);

// The body of the path-watcher thread; returns when the message channel
// closes.
void run_path_watcher(PathWatcher watcher);

// Starts "zarp local file system watcher path watcher" running `watcher`,
// not to be joined. Fails with the error of the thread creation.
Result<void, platform::OsError> start_path_watcher(PathWatcher watcher);

}  // namespace zarp::fs_daemon
