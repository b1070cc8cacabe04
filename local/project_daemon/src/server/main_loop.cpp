#include "local/project_daemon/src/server/main_loop.h"

#include "local/project_daemon/src/event/process_event.h"
#include "local/project_daemon/src/service/dispatch.h"
#include "platform/src/invariant.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

namespace {

void main_loop_answer(Daemon& daemon, QueryCommand command) {
  QueryReply reply;
  try {
    reply = dispatch_query(daemon.state, std::move(command.query));
  } catch (const std::exception& broken) {
    // The client gets an empty frame; the state is only read by queries,
    // so the daemon can go on.
    platform::log_error(std::string("query handler failed: ") + broken.what());
  }
  // A closed reply channel means nobody waits any more: drop the reply.
  (void)command.reply.send(std::move(reply));
}

// Returns the report when the daemon has to end.
std::optional<std::string> main_loop_fs_message(Daemon& daemon, fs_daemon::WatcherMessage message) {
  EventContext context{daemon.state, daemon.files, daemon.watcher ? &*daemon.watcher : nullptr};
  std::vector<Update> updates = process_watcher_message(context, std::move(message));
  if (updates.empty()) return std::nullopt;
  std::vector<std::string> failures = daemon.publish(updates);
  if (failures.empty()) return std::nullopt;
  std::string report = "could not send updates: [";
  for (std::size_t i = 0; i < failures.size(); ++i) report += (i ? ", " : "") + failures[i];
  return report + "]";
}

}  // namespace

std::string daemon_main_loop(Daemon& daemon) {
  bool queries_open = true;
  for (;;) {
    const std::size_t ready = queries_open ? platform::select(daemon.queries, daemon.watcher_messages) : 1;
    if (ready == 0) {
      auto command = daemon.queries.recv();
      if (command.ok()) {
        main_loop_answer(daemon, std::move(command).value());
      } else {
        // Only tests close it: the daemon keeps a sender for its whole life.
        queries_open = false;
      }
      continue;
    }
    auto message = daemon.watcher_messages.recv();
    if (!message.ok()) return "the watcher's message channel is closed";
    if (auto report = main_loop_fs_message(daemon, std::move(message).value())) return *report;
  }
}

}  // namespace zarp::project_daemon
