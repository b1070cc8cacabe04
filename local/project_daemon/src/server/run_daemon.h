// The daemon's start-up: from its configuration to a running main loop.
//
// `run_daemon` binds the publisher socket and the query actor's socket,
// starts the watcher and the query actor on threads of their own, waits for
// the watcher's first report, loads the application files and every project
// of the manifest, logs where it listens and how many projects it holds
// ("listening on <queries> for queries and on <updates> for updates, with N
// projects"), and runs the main loop on the calling thread. Nothing is
// published during start-up; queries that arrive meanwhile wait and are
// answered from the loaded state.
//
// Returns only when the daemon has to end, with the report: a stop signal
// came (see below), a socket could not be bound (typically because another
// daemon holds the port), a thread could not start, the watcher ended, or
// updates could not be sent. The watcher's thread is never joined; the
// process ends after it returns.
//
// Stopping: a number on `stop_signals` (stop_signals.h) ends the main loop
// after the message in hand and the batches that the watcher had gathered
// by then (until it is quiet, or the stop is due: kStopGrace after the
// signal, or at a second one), so no file write is cut. The query actor is
// then stopped (a query it waits on gets an empty frame) and its socket
// closed, and the update socket is closed after at most 0.25 s of sending
// what is queued. Closing that takes over 0.4 s in all ends the process
// there with status 0 (the files are whole by then), and so does a stop
// that has been due for 0.4 s, once no file replacement is in flight: the
// process ends within 2 s of the first signal.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local/project_daemon/src/server/main_loop.h"
#include "local/project_daemon/src/service/daemon_config.h"
#include "local/project_daemon/src/service/query_actor.h"
#include "platform/src/channel.h"

namespace zarp::project_daemon {

// How long after the first stop signal the stop is due: the time the daemon
// gives itself to finish the batches the watcher had gathered by then.
// Passed to watch_stop_signals.
inline constexpr std::chrono::milliseconds kStopGrace{1200};

struct DaemonEndpoints {
  std::string queries = std::string(kQueryEndpoint);
  std::string updates;  // empty: 127.0.0.1 and the configuration's update port
};

struct DaemonEnd {
  bool stopped = false;  // ended by a stop signal, everything closed
  std::string report;
};

// The query actor's forwarding: a request text that reads as a query goes to
// the main loop over `commands`, with the end on which the reply comes; a
// text that is no query gives nullopt.
ForwardQuery forward_queries_to(platform::Sender<QueryCommand> commands);

DaemonEnd run_daemon(const DaemonConfig& config, std::vector<std::filesystem::path> roots,
                     DaemonEndpoints endpoints = {}, std::optional<platform::Receiver<int>> stop_signals = {});

}  // namespace zarp::project_daemon
