#include "local/fs_daemon/src/server/batch_router.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "platform/src/thread.h"

#include "local/fs_daemon/src/server/fs_processor.h"

namespace zarp::fs_daemon {

namespace {

struct RouteOutcome {
  std::optional<EventBatch> events;
  std::optional<ProcessingError> error;
};

RouteOutcome route_one(const WatcherDaemon& watcher, const FsEvent& e, ProjectLookupMemo& memo) {
  auto outcome = process_fs_event(watcher, e, &memo);
  if (outcome) return RouteOutcome{std::move(outcome).value(), std::nullopt};
  const auto kind = outcome.error().message ? ProcessingErrorKind::InvalidState : ProcessingErrorKind::LoadProject;
  // The event's own paths name it even when no notification is at hand
  // (so that the daemon reads again only what holds them).
  return RouteOutcome{std::nullopt, ProcessingError{e.sources, kind, fs_event_paths(e)}};
}

// Contiguous parts on a few threads; the calling thread takes the first
// part, and every part whose thread cannot be started (the system is out of
// threads), and waits for the rest. An exception of a part is rethrown here.
std::vector<RouteOutcome> route_parallel(const WatcherDaemon& watcher, const std::vector<FsEvent>& events) {
  std::vector<RouteOutcome> out(events.size());
  const std::size_t workers =
      std::min<std::size_t>(events.size(), std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
  // The events of a batch name the folders of a few trees: each part keeps
  // what the look-ups of their projects found, for the batch.
  if (workers <= 1) {
    ProjectLookupMemo memo;
    for (std::size_t i = 0; i < events.size(); ++i) out[i] = route_one(watcher, events[i], memo);
    return out;
  }
  std::vector<std::exception_ptr> failures(workers);
  auto run_part = [&](std::size_t part) {
    try {
      ProjectLookupMemo memo;
      const std::size_t begin = events.size() * part / workers, end = events.size() * (part + 1) / workers;
      for (std::size_t i = begin; i < end; ++i) out[i] = route_one(watcher, events[i], memo);
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  std::vector<platform::NamedThread> threads;
  std::vector<std::size_t> own_parts{0};
  for (std::size_t part = 1; part < workers; ++part) {
    auto thread = platform::spawn_thread("zarp local file system watcher classifier", [&run_part, part] { run_part(part); });
    if (thread) threads.push_back(std::move(thread).value());
    else own_parts.push_back(part);
  }
  for (std::size_t part : own_parts) run_part(part);
  for (auto& thread : threads) thread.join();
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
  return out;
}

void route_send(const WatcherDaemon& watcher, EventBatch events, std::vector<ProcessingError> errors) {
  if (!events.empty()) watcher.output.send(watcher_message::Ok{std::move(events)}).unwrap();
  if (!errors.empty()) watcher.output.send(watcher_message::Err{into_watcher_errors(std::move(errors))}).unwrap();
}

EventBatch route_flatten(std::vector<EventBatch> lists) {
  EventBatch all;
  for (auto& list : lists)
    for (auto& e : list) all.push_back(std::move(e));
  return all;
}

}  // namespace

std::pair<std::vector<EventBatch>, std::vector<ProcessingError>> process_fs_events(std::vector<FsEvent> events,
                                                                                   const WatcherDaemon& watcher) {
  std::vector<EventBatch> lists;
  std::vector<ProcessingError> errors;
  for (auto& o : route_parallel(watcher, events)) {
    if (o.events) lists.push_back(std::move(*o.events));
    else errors.push_back(std::move(*o.error));
  }
  return {std::move(lists), std::move(errors)};
}

std::vector<WatcherError> into_watcher_errors(std::vector<ProcessingError> errors) {
  std::vector<WatcherError> out;
  out.reserve(errors.size());
  for (auto& e : errors) {
    watcher_error::Processing p{{}, e.kind, std::move(e.paths)};
    for (auto* n : e.events) p.events.push_back(*n);
    out.emplace_back(std::move(p));
  }
  return out;
}

void finish_notification_batch(const WatcherDaemon& watcher, std::vector<FsEvent> events,
                               std::vector<ProcessingError> earlier_errors) {
  auto [lists, errors] = process_fs_events(std::move(events), watcher);
  EventBatch batch = route_flatten(std::move(lists));
  std::stable_sort(batch.begin(), batch.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
  for (auto& e : errors) earlier_errors.push_back(std::move(e));
  route_send(watcher, std::move(batch), std::move(earlier_errors));
}

void finish_path_report(const WatcherDaemon& watcher, std::vector<FsEvent> events) {
  auto [lists, errors] = process_fs_events(std::move(events), watcher);
  route_send(watcher, route_flatten(std::move(lists)), std::move(errors));
}

}  // namespace zarp::fs_daemon
