// What a benchmark needs to run the daemon's main loop in its own process
// over one project watched by the real file-system watcher.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "local/fs_daemon/src/watcher.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/load/project_loading.h"

namespace zarp::bench {

struct WatchedDaemon {
  project_daemon::EventConfig files;  // the application files, in the benchmark's folder
  fs_daemon::WatcherHandles watcher;  // its first report taken
  DaemonState state;                  // the project loaded
};

// Starts the watcher over `project`, with the application files in `root`,
// and loads the project; aborts when the watcher cannot start.
inline WatchedDaemon watch_project(const std::filesystem::path& root, const std::filesystem::path& project) {
  project_daemon::EventConfig files{root / "users.json", root / "project_manifest.json", root / "local_config.json",
                                    true};
  auto handles = fs_daemon::start_fs_watcher(
      fs_daemon::daemon_watcher_config(files.user_manifest, files.project_manifest, files.local_config), {project});
  if (!handles.ok() || !handles->messages.recv().ok()) std::abort();  // the first report
  DaemonState loaded;
  loaded.projects.push_back(load_project_state(project));
  return WatchedDaemon{std::move(files), std::move(handles).value(), std::move(loaded)};
}

}  // namespace zarp::bench
