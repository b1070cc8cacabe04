#include "local/project_daemon/src/server/run_daemon.h"

#include <zmq.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "local/fs_daemon/src/watcher.h"
#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/server/startup_load.h"
#include "local/project_daemon/src/service/publisher.h"
#include "local/project_daemon/src/service/query_actor.h"
#include "platform/src/fs.h"
#include "platform/src/log.h"
#include "platform/src/stop_signals.h"
#include "platform/src/thread.h"

namespace zarp::project_daemon {

ForwardQuery forward_queries_to(platform::Sender<QueryCommand> commands) {
  return [commands = std::move(commands)](std::string_view text) -> std::optional<platform::Receiver<QueryReply>> {
    auto query = read_query(text);
    if (!query.ok()) return std::nullopt;
    auto [reply, answer] = platform::reply_channel<QueryReply>();
    // The main loop holds the receiver for the whole life of the process.
    (void)commands.send(QueryCommand{std::move(query).value(), std::move(reply)});
    return std::move(answer);
  };
}

DaemonEnd run_daemon(const DaemonConfig& config, std::vector<std::filesystem::path> roots, DaemonEndpoints endpoints,
                     std::optional<platform::Receiver<int>> stop_signals) {
  auto failed = [](std::string report) { return DaemonEnd{false, std::move(report)}; };
  if (endpoints.updates.empty()) endpoints.updates = "tcp://127.0.0.1:" + std::to_string(config.update_port);
  auto publisher = Publisher::create(endpoints.updates);
  if (!publisher.ok()) return failed("could not bind the update socket " + endpoints.updates + ": " + describe(publisher.error()));

  // This sender is kept for the life of the loop, so the query channel never
  // closes, even when the actor's thread ends.
  auto [query_sender, query_receiver] = platform::channel<QueryCommand>();
  auto actor = QueryActor::create(endpoints.queries, forward_queries_to(query_sender));
  if (!actor.ok()) return failed("could not bind the query socket " + endpoints.queries + ": " + describe(actor.error()));

  EventConfig files = event_config(config);
  files.arrivals_wait_for_still_disk = true;
  auto watcher = fs_daemon::start_fs_watcher(
      fs_daemon::daemon_watcher_config(files.user_manifest, files.project_manifest, files.local_config),
      std::move(roots));
  if (!watcher.ok()) return failed("could not start the file system watcher: " + platform::describe(watcher.error()));
  const QueryActorStop actor_stop = actor.value().stop_hook();
  const std::string query_endpoint = actor.value().endpoint();
  auto actor_thread = start_query_actor_thread(std::move(actor).value());
  if (!actor_thread.ok()) return failed("could not start the query actor: " + platform::describe(actor_thread.error()));

  auto first_report = watcher.value().messages.recv();
  if (!first_report.ok()) return failed("the watcher ended before its first report");

  Daemon daemon{load_daemon_state(files, triage_first_report(files, first_report.value())),
                files,
                std::move(watcher.value().client),
                std::move(query_receiver),
                std::move(watcher.value().messages),
                [&publisher](const std::vector<Update>& updates) {
                  std::vector<std::string> failures;
                  for (const ZmqError& error : publish_batch(publisher.value(), updates))
                    failures.push_back(describe(error));
                  return failures;
                },
                std::move(stop_signals)};
  // The main loop takes a stop between two messages, finishes the batches
  // the watcher has gathered by then (for kStopGrace at most), and the work
  // of one message ends early once the stop is due (walks list nothing, no
  // file is begun), but some of it is neither: a stop still ends the daemon
  // within the 2 s promised, as soon as no file replacement is in flight, so
  // every file is whole and no temporary file is left. It waits 0.4 s once
  // the stop is due: the flush of a replacement in flight and the end of the
  // process take the rest, even on a loaded machine.
  if (daemon.stop_signals)
    (void)platform::spawn_detached_thread("zarp stop backstop", [] {
      platform::wait_for_stop_request();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      platform::wait_until_no_file_replacement_in_flight();
      platform::log_warn("the work in hand did not end in time after the stop; ending now");
      std::fflush(stderr);
      std::_Exit(0);
    });
  {
    EventContext start{daemon.state, daemon.files, &*daemon.watcher};
    write_records_owed_at_start(start);
  }
  // The one line of a start that went well, so that a user can tell the
  // daemon runs.
  const size_t projects = daemon.state.projects.size();
  platform::log_info("listening on " + query_endpoint + " for queries and on " + publisher.value().endpoint() +
                     " for updates, with " + std::to_string(projects) + (projects == 1 ? " project" : " projects"));
  MainLoopEnd end = daemon_main_loop(daemon);
  if (!end.signal) return failed(std::move(end.report));

  // Closing waits on peers (a reply or updates still queued for a slow
  // client); the files are whole already, so a close that takes too long is
  // cut short and the process ends as stopped.
  (void)platform::spawn_detached_thread("zarp stop deadline", [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    platform::log_warn("closing the sockets took too long; ending now");
    std::fflush(stderr);
    std::_Exit(0);
  });

  // Dropping the loop's end of the query channel answers what it still
  // holds with empty frames and refuses what comes after; the actor then
  // ends on its stopped context and closes its socket.
  { auto dropped = std::move(daemon.queries); }
  actor_stop.stop();
  if (actor_thread.value().joinable()) (void)actor_thread.value().join();
  const int linger_ms = 250;
  (void)zmq_setsockopt(publisher.value().socket(), ZMQ_LINGER, &linger_ms, sizeof linger_ms);
  { Publisher closed = std::move(publisher).value(); }
  return DaemonEnd{true, std::move(end.report)};
}

}  // namespace zarp::project_daemon
