// zarp-project-daemon: watches every registered project, keeps its state in
// memory and serves it over ZeroMQ (queries on 127.0.0.1:7047, updates on
// 127.0.0.1:7048). Takes no arguments; runs until SIGTERM or SIGINT ends it
// (exit status 0, after the batches the watcher had gathered, for at most
// kStopGrace, and with its sockets closed) or it cannot go on (status 1, after
// logging why).
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "local/project_daemon/src/server/run_daemon.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/src/system/app_files.h"
#include "platform/src/log.h"
#include "platform/src/stop_signals.h"

int main() {
  using namespace zarp;
  using namespace zarp::project_daemon;
  int status = 1;
  try {
    // Before any thread starts, so that every thread inherits the mask and
    // only the signal thread ever takes a stop.
    if (auto blocked = platform::block_stop_signals(); !blocked.ok()) {
      platform::log_error("could not block the stop signals: " + platform::describe(blocked.error()));
      return 1;
    }
    auto stop_signals = platform::watch_stop_signals(kStopGrace);
    if (!stop_signals.ok()) {
      platform::log_error("could not start the stop signal thread: " + platform::describe(stop_signals.error()));
      return 1;
    }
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
    DaemonEnd end = run_daemon(verbatim, std::move(roots), {}, std::move(stop_signals).value());
    if (end.stopped) {
      platform::log_info(end.report);
      status = 0;
    } else {
      platform::log_error(end.report);
    }
  } catch (const std::exception& failure) {
    platform::log_error(failure.what());
  }
  // The watcher's and the query actor's threads are never joined: end the
  // process without running the destructors of what they may still use.
  std::fflush(stderr);
  std::_Exit(status);
}
