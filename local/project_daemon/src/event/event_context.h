// What every file-system event handler of the daemon works with: the state
// it changes, the configuration it reads, and the watcher it sends watch
// commands to.
//
// The handlers run on the daemon's main thread, one event at a time, so the
// context is never shared between threads while a handler runs. The context
// only refers to what the daemon owns; it owns nothing.
#pragma once

#include <filesystem>

#include "local/fs_daemon/src/client/watcher_client.h"
#include "local/project_daemon/src/state/daemon_state.h"

namespace zarp::project_daemon {

// The part of the daemon's configuration the event handlers read.
struct EventConfig {
  std::filesystem::path user_manifest;     // "users.json"
  std::filesystem::path project_manifest;  // "project_manifest.json"
  std::filesystem::path local_config;      // "local_config.json"
  // Whether handlers write project records themselves so that they follow
  // what the user changed on disk (a new folder becomes a container, a
  // renamed container's name follows its folder). The daemon turns it on.
  bool sync_records = true;
  // Whether the main loop has an arriving tree wait until the disk shows it
  // unchanged for a while (EventContext::arrivals_wait_for_still_disk). The
  // daemon turns it on; tests of the loop's other work leave it off.
  bool arrivals_wait_for_still_disk = false;
};

struct EventContext {
  DaemonState& state;
  const EventConfig& config;
  // Null in tests that drive handlers without a watcher; handlers that send
  // watch commands skip the send then.
  const fs_daemon::WatcherClient* watcher = nullptr;
  // Set by the main loop while it handles the watcher's messages: the
  // records the daemon owes to folders (an arriving tree's ids and new
  // containers, records whose write failed) are then only noted as owed,
  // and written by the settle pass once the watcher has been quiet for the
  // settle period, so that no command still at work in a folder (`rm -rf`
  // of a copy just made) finds a write of ours there and fails. Unset (the
  // settle pass, handlers driven one event at a time) they are written at
  // once.
  bool writes_wait_for_quiet = false;
  // Set by the main loop when the configuration asks for it: an arriving
  // tree also waits until the disk shows it unchanged for a while
  // (tree_changed_lately), as the watcher tells of a command at work there
  // only once it has gathered its report. Unset (tests that drive the
  // handlers and passes themselves, the work of taking a tree in) it does
  // not.
  bool arrivals_wait_for_still_disk = false;
};

}  // namespace zarp::project_daemon
