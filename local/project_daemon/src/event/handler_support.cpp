/*
 * Turns a refused state action into a thrown BrokenInvariant, and lets handlers check an event's
 * path count before they index into its paths.
 */
#include "local/project_daemon/src/event/handler_support.h"

#include "local/project_daemon/src/event/container_lookup.h"
#include "platform/src/invariant.h"

namespace zarp::project_daemon {

void apply_prepared(DaemonState& state, StateAction action) {
  auto applied = reduce(state, std::move(action));
  if (!applied.ok()) throw BrokenInvariant("called `Result::unwrap()` on an `Err` value: " + describe(applied.error()));
}

bool event_paths_fit(const fs_daemon::Event& event, size_t low, size_t high, std::string_view what) {
  if (event.paths.size() >= low && event.paths.size() <= high) return true;
  // An event without paths logs an empty one, since paths[0] would not exist.
  log_dropped_event(what, "unexpected number of paths", event.paths.empty() ? "" : event.paths[0]);
  return false;
}

}  // namespace zarp::project_daemon
