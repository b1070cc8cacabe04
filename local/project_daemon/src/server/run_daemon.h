// The daemon's start-up: from its configuration to a running main loop.
//
// `run_daemon` binds the publisher socket and the query actor's socket,
// starts the watcher and the query actor on threads of their own, waits for
// the watcher's first report, loads the application files and every project
// of the manifest, and runs the main loop on the calling thread. Nothing is
// published during start-up; queries that arrive meanwhile wait and are
// answered from the loaded state.
//
// Returns only when the daemon has to end, with the report: a socket could
// not be bound (typically because another daemon holds the port), a thread
// could not start, the watcher ended, or updates could not be sent. The
// threads it started are never joined; the process ends after it returns.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "local/project_daemon/src/server/main_loop.h"
#include "local/project_daemon/src/service/daemon_config.h"
#include "local/project_daemon/src/service/query_actor.h"

namespace zarp::project_daemon {

struct DaemonEndpoints {
  std::string queries = "tcp://127.0.0.1:7047";
  std::string updates;  // empty: 127.0.0.1 and the configuration's update port
};

// The query actor's forwarding: a request text that reads as a query goes to
// the main loop over `commands`, with the end on which the reply comes; a
// text that is no query gives nullopt.
ForwardQuery forward_queries_to(platform::Sender<QueryCommand> commands);

std::string run_daemon(const DaemonConfig& config, std::vector<std::filesystem::path> roots,
                       DaemonEndpoints endpoints = {});

}  // namespace zarp::project_daemon
