#include "local/project_daemon/src/server/run_daemon.h"

#include "local/fs_daemon/src/watcher.h"
#include "local/project_daemon/src/server/startup_load.h"
#include "local/project_daemon/src/service/publisher.h"
#include "local/project_daemon/src/service/query_actor.h"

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

std::string run_daemon(const DaemonConfig& config, std::vector<std::filesystem::path> roots,
                       DaemonEndpoints endpoints) {
  if (endpoints.updates.empty()) endpoints.updates = "tcp://127.0.0.1:" + std::to_string(config.update_port);
  auto publisher = Publisher::create(endpoints.updates);
  if (!publisher.ok()) return "could not bind the update socket " + endpoints.updates + ": " + describe(publisher.error());

  // This sender is kept for the life of the loop, so the query channel never
  // closes, even when the actor's thread ends.
  auto [query_sender, query_receiver] = platform::channel<QueryCommand>();
  auto actor = QueryActor::create(endpoints.queries, forward_queries_to(query_sender));
  if (!actor.ok()) return "could not bind the query socket " + endpoints.queries + ": " + describe(actor.error());

  EventConfig files = event_config(config);
  auto watcher = fs_daemon::start_fs_watcher(
      fs_daemon::daemon_watcher_config(files.user_manifest, files.project_manifest, files.local_config),
      std::move(roots));
  if (!watcher.ok()) return "could not start the file system watcher: " + platform::describe(watcher.error());
  auto actor_thread = start_query_actor_thread(std::move(actor).value());
  if (!actor_thread.ok()) return "could not start the query actor: " + platform::describe(actor_thread.error());

  auto first_report = watcher.value().messages.recv();
  if (!first_report.ok()) return "the watcher ended before its first report";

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
                }};
  return daemon_main_loop(daemon);
}

}  // namespace zarp::project_daemon
