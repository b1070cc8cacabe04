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
};

struct EventContext {
  DaemonState& state;
  const EventConfig& config;
  // Null in tests that drive handlers without a watcher; handlers that send
  // watch commands skip the send then.
  const fs_daemon::WatcherClient* watcher = nullptr;
};

}  // namespace zarp::project_daemon
