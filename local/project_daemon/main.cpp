// zarp-project-daemon: watches every registered project, keeps its state in
// memory and serves it over ZeroMQ (queries on 127.0.0.1:7047, updates on
// 127.0.0.1:7048). Takes no arguments; runs until it is ended from outside
// or cannot go on, and then exits with status 1 after logging why.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "local/project_daemon/src/server/run_daemon.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/src/system/app_files.h"
#include "platform/src/log.h"

int main() {
  using namespace zarp;
  using namespace zarp::project_daemon;
  try {
    auto config = load_daemon_config();
    if (!config.ok()) {
      platform::log_error("could not build the daemon's configuration: " + describe(config.error()));
      return 1;
    }
    // The first watch roots. A manifest that cannot be read gives none; the
    // state records its load error when start-up reads it again.
    std::vector<std::filesystem::path> roots;
    if (auto manifest = local::ProjectManifest::load(); manifest.ok()) 
      roots = registered_project_folders(manifest.value().projects);
    DaemonConfig verbatim = make_config_paths_verbatim(std::move(config).value());
    platform::log_error(run_daemon(verbatim, std::move(roots)));
  } catch (const std::exception& failure) {
    platform::log_error(failure.what());
  }
  // The watcher's and the query actor's threads are never joined: end the
  // process without running the destructors of what they may still use.
  std::fflush(stderr);
  std::_Exit(1);
}
