#include "local/project_daemon/src/server/main_loop.h"

#include "local/project_daemon/src/event/process_event.h"
#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/service/dispatch.h"
#include "local/project_daemon/src/server/run_daemon.h"
#include "local/project_daemon/src/service/state_queries.h"
#include "local/project_daemon/src/state/between_steps.h"
#include "platform/src/invariant.h"
#include "platform/src/log.h"
#include "platform/src/stop_signals.h"

namespace zarp::project_daemon {

namespace {

// A project's resources are the largest reply by far: written as text
// straight from the state, not built as a value tree first.
const ResourceId* main_loop_resources_request(const Query& query) {
  const auto* project = std::get_if<Query::Project>(&query.value);
  if (project == nullptr) return nullptr;
  const auto* resources = std::get_if<query::Project::Resources>(&project->value.value);
  return resources ? &resources->value : nullptr;
}

void main_loop_answer(Daemon& daemon, QueryCommand command) {
  QueryReply reply;
  try {
    if (const ResourceId* project = main_loop_resources_request(command.query)) {
      if (auto text = project_resources_text(daemon.state, *project)) reply = std::move(*text);
    } else if (auto value = dispatch_query(daemon.state, std::move(command.query))) {
      reply = std::move(*value);
    }
  } catch (const std::exception& broken) {
    // The client gets an empty frame; the state is only read by queries,
    // so the daemon can go on.
    platform::log_error(std::string("query handler failed: ") + broken.what());
  }
  // A closed reply channel means nobody waits any more: drop the reply.
  (void)command.reply.send(std::move(reply));
}

// How many waiting queries one turn between two steps of long work answers
// at most: the work goes on even while queries keep coming.
constexpr int kQueriesPerStep = 64;

// Returns the report when the daemon has to end.
std::optional<std::string> main_loop_publish(Daemon& daemon, const std::vector<Update>& updates) {
  // Once a stop is asked, walks list nothing more and writes are refused:
  // what the work in hand found since may be cut short, so it is not
  // published (the next start loads afresh).
  if (updates.empty() || platform::stop_requested()) return std::nullopt;
  std::vector<std::string> failures = daemon.publish(updates);
  if (failures.empty()) return std::nullopt;
  std::string report = "could not send updates: [";
  for (std::size_t i = 0; i < failures.size(); ++i) report += (i ? ", " : "") + failures[i];
  return report + "]";
}

// What the loop keeps of the message in hand for its turns between steps.
struct MessageInHand {
  // The state's count of actions when the last updates were published.
  std::uint64_t published_at = 0;
  // The count at the last step where the updates made described every
  // change (between_described_steps), and the count of updates_handed_back
  // then: while both hold, what is in hand still describes the whole state.
  std::uint64_t described_at = 0;
  std::uint64_t described_handed_back = 0;
  // Set once updates published between two steps could not be sent: the
  // loop ends after the message, and publishes nothing more.
  std::optional<std::string> failed;
};

// The loop's turn between two steps of long work on its thread (a deep tree
// taken in, a long reconciliation, the events of a batch;
// state/between_steps.h): the queries waiting meanwhile are answered. A
// reply reads only the state the published updates describe: while the
// work has changed nothing since the last publish, as if it had been
// answered then; else only while the updates in hand describe every change
// (at a described step, or after it as long as nothing changed since), and
// once they are published. Elsewhere the queries wait for such a step or
// the message's end.
void main_loop_between_steps(Daemon& daemon, MessageInHand& in_hand, bool described) {
  if (in_hand.failed || platform::stop_requested()) return;
  const std::uint64_t now = daemon.state.actions_reduced;
  if (described) {
    in_hand.described_at = now;
    in_hand.described_handed_back = updates_handed_back();
  }
  if (now != in_hand.published_at) {
    const bool in_hand_describes =
        now == in_hand.described_at && updates_handed_back() == in_hand.described_handed_back;
    if (!in_hand_describes || !daemon.queries.holds_value()) return;
    in_hand.failed = main_loop_publish(daemon, take_updates_in_hand());
    if (in_hand.failed) return;
    in_hand.published_at = now;
  }
  for (int i = 0; i < kQueriesPerStep; ++i) {
    auto command = daemon.queries.try_recv();
    if (!command.ok()) return;
    main_loop_answer(daemon, std::move(command).value());
  }
}

// How long the watcher has to stay quiet before the settle pass and owed
// work: a burst of changes is usually over by then (its notifications are
// gathered for 100 ms), so what is read holds still.
constexpr std::chrono::milliseconds kQuietBeforeOwedWork = kSettlePeriod;

// The updates a message's work made since its last turn between steps are
// published at its end, unless a turn's could not be sent.
std::optional<std::string> main_loop_publish_rest(Daemon& daemon, const MessageInHand& in_hand,
                                                  const std::vector<Update>& updates) {
  if (in_hand.failed) return in_hand.failed;
  return main_loop_publish(daemon, updates);
}

std::optional<std::string> main_loop_fs_message(Daemon& daemon, const MessageInHand& in_hand,
                                                fs_daemon::WatcherMessage message) {
  EventContext context{daemon.state, daemon.files, daemon.watcher ? &*daemon.watcher : nullptr, true,
                       daemon.files.arrivals_wait_for_still_disk};
  return main_loop_publish_rest(daemon, in_hand, process_watcher_message(context, std::move(message)));
}

std::optional<std::string> main_loop_owed_work(Daemon& daemon, const MessageInHand& in_hand) {
  EventContext context{daemon.state, daemon.files, daemon.watcher ? &*daemon.watcher : nullptr, false,
                       daemon.files.arrivals_wait_for_still_disk};
  std::vector<Update> updates;
  const UpdatesInHand held(updates);
  try {
    updates = settle_touched_folders(context);
  } catch (const std::exception& e) {
    platform::log_error(std::string("settle pass stopped: ") + e.what());
    owe_every_data_tree(daemon.state);
  }
  try {
    for (Update& u : renew_copied_ids(context)) updates.push_back(std::move(u));
  } catch (const std::exception& e) {
    platform::log_error(std::string("copied ids not renewed: ") + e.what());
  }
  try {
    for (Update& u : reconcile_owed(context)) updates.push_back(std::move(u));
  } catch (const std::exception& e) {
    platform::log_error(std::string("owed reconciliation stopped: ") + e.what());
  }
  return main_loop_publish_rest(daemon, in_hand, updates);
}

// Which channel to serve: 0 the queries, 1 the watcher, 2 the stop signals;
// 3 when the deadline (if any) passed first. With the queries closed and no
// stop signals (only tests run so), the watcher is waited for.
constexpr std::size_t kDeadlinePassed = 3;
std::size_t main_loop_ready(Daemon& daemon, bool queries_open,
                            const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  auto wait = [&](auto&... receivers) -> std::size_t {
    if (!deadline) return platform::select(receivers...);
    return platform::select_until(*deadline, receivers...).value_or(kDeadlinePassed);
  };
  if (daemon.stop_signals) {
    if (!queries_open) {
      const std::size_t ready = wait(daemon.watcher_messages, *daemon.stop_signals);
      return ready == kDeadlinePassed ? ready : ready + 1;
    }
    return wait(daemon.queries, daemon.watcher_messages, *daemon.stop_signals);
  }
  return queries_open ? wait(daemon.queries, daemon.watcher_messages) : 1;
}

// How long the watcher has to stay quiet, after a message that followed a
// stop signal, before the loop takes its batches for finished: its
// notifications are gathered for 100 ms, then classified.
constexpr std::chrono::milliseconds kQuietBeforeStop{500};

// After a stop signal: the batches the watcher has gathered or sent by then
// are finished, so that what a user did just before the stop (hundreds of
// files renamed) is followed whole and written, until the watcher is quiet
// or the stop is due (stop_requested, which cuts the work in hand short);
// a second signal ends it at once. Queries wait meanwhile. The first
// message is waited for until the stop is due: the changes made just before
// the signal reach the watcher's batch only after its quiet period and
// their classification, which a loaded machine draws out past any shorter
// wait, and a stop that gave up on them first would leave them unrecorded.
MainLoopEnd main_loop_finish_before_stop(Daemon& daemon, MessageInHand& in_hand, int signal) {
  const MainLoopEnd stopped{signal, "stopped by signal " + std::to_string(signal)};
  auto quiet_until = std::chrono::steady_clock::now() + kStopGrace;
  while (!platform::stop_requested()) {
    in_hand.published_at = in_hand.described_at = daemon.state.actions_reduced;
    in_hand.described_handed_back = updates_handed_back();
    const auto ready = platform::select_until(quiet_until, daemon.watcher_messages, *daemon.stop_signals);
    if (!ready || *ready == 1) break;
    auto message = daemon.watcher_messages.recv();
    if (!message.ok()) break;
    if (auto report = main_loop_fs_message(daemon, in_hand, std::move(message).value()))
      return MainLoopEnd{std::nullopt, *report};
    quiet_until = std::chrono::steady_clock::now() + kQuietBeforeStop;
  }
  return stopped;
}

}  // namespace

MainLoopEnd daemon_main_loop(Daemon& daemon) {
  bool queries_open = true;
  // Set while folders were touched since the last settle pass, or work is
  // owed (records that could not be written, folders that could not be
  // read): it is done once the watcher has been quiet that long, and not
  // again before the next watcher message.
  std::optional<std::chrono::steady_clock::time_point> owed_work_at;
  // What the start-up could not write is done once the watcher is quiet
  // too, even when no change comes.
  if (!daemon.state.owed_records.empty()) owed_work_at = std::chrono::steady_clock::now() + kQuietBeforeOwedWork;
  MessageInHand in_hand;
  const StepHook turn([&daemon, &in_hand](bool described) { main_loop_between_steps(daemon, in_hand, described); });
  for (;;) {
    in_hand.published_at = in_hand.described_at = daemon.state.actions_reduced;
    in_hand.described_handed_back = updates_handed_back();
    // A stop taken while a message was in hand ends the loop before anything
    // else is served from what that message left (the signal's number
    // follows the flag at once).
    if (daemon.stop_signals && platform::stop_requested()) {
      auto signal = daemon.stop_signals->recv();
      if (signal.ok()) return MainLoopEnd{*signal, "stopped by signal " + std::to_string(*signal)};
      daemon.stop_signals.reset();
    }
    const std::size_t ready = main_loop_ready(daemon, queries_open, owed_work_at);
    if (ready == kDeadlinePassed) {
      owed_work_at.reset();
      if (auto report = main_loop_owed_work(daemon, in_hand)) return MainLoopEnd{std::nullopt, *report};
      // An arriving tree that a command was still changing is looked at
      // again, even when the watcher has nothing more to tell of it.
      if (arrival_owed(daemon.state)) owed_work_at = std::chrono::steady_clock::now() + kQuietBeforeOwedWork;
      continue;
    }
    if (ready == 2) {
      auto signal = daemon.stop_signals->recv();
      if (signal.ok()) return main_loop_finish_before_stop(daemon, in_hand, *signal);
      // The signal thread is gone: no stop can come any more.
      daemon.stop_signals.reset();
      continue;
    }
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
    if (!message.ok()) return MainLoopEnd{std::nullopt, "the watcher's message channel is closed"};
    if (auto report = main_loop_fs_message(daemon, in_hand, std::move(message).value())) return MainLoopEnd{std::nullopt, *report};
    const QuietPeriodLedger& ledger = daemon.state.ledger;
    if (daemon.state.owed_records.empty() && ledger.touched_paths.empty() && !ledger.changes_lost)
      owed_work_at.reset();
    else owed_work_at = std::chrono::steady_clock::now() + kQuietBeforeOwedWork;
  }
}

}  // namespace zarp::project_daemon
