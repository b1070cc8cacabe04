#include "local/fs_daemon/src/server/path_watcher.h"

#include <algorithm>
#include <memory>

#include "local/src/common/path_components.h"
#include "platform/src/fs.h"
#include "platform/src/thread.h"

namespace zarp::fs_daemon {

namespace {

using Clock = std::chrono::steady_clock;

void apply(PathWatcher& w, PathWatcherMessage message) {
  if (auto* add = std::get_if<path_watcher_message::Add>(&message)) {
    w.pending.push_back(std::move(add->path));
    return;
  }
  const auto& gone = std::get<path_watcher_message::Remove>(message).path;
  std::erase_if(w.pending, [&](const std::filesystem::path& p) { return local::same_path(p, gone); });
}

// Reports the pending paths that exist now (whatever they are: a failed
// metadata read, for any reason, counts as absent).
void check(PathWatcher& w) {
  PathReport found;
  for (const auto& p : w.pending)
    if (platform::entry_exists(p)) found.push_back(p);
  if (!found.empty()) w.reports.send(std::move(found)).unwrap();
  w.last_check = Clock::now();
}

}  // namespace

PathWatcher new_path_watcher(platform::Sender<PathReport> reports,
                             platform::Receiver<PathWatcherMessage> messages) {
  return PathWatcher{std::move(reports), std::move(messages), {}, std::chrono::seconds(2), Clock::now()};
}

void run_path_watcher(PathWatcher w) {
  for (;;) {
    auto message = w.pending.empty() ? w.messages.recv() : w.messages.recv_timeout(w.check_interval);
    if (!message) {
      if (message.error() == platform::RecvError::Closed) return;
      check(w);  // a quiet interval with paths pending
      continue;
    }
    apply(w, std::move(message).value());
    // While messages keep coming, check at the first one that arrives more
    // than an interval after the last check (an idle watcher checks a new
    // path at once).
    if (Clock::now() - w.last_check > w.check_interval) check(w);
  }
}

Result<void, platform::OsError> start_path_watcher(PathWatcher watcher) {
  auto shared = std::make_shared<PathWatcher>(std::move(watcher));
  return platform::spawn_detached_thread(
      "zarp local file system watcher path watcher",
      [shared] { run_path_watcher(std::move(*shared)); });
}

}  // namespace zarp::fs_daemon
