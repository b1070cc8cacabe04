// Small pieces that the application-file, project, graph and asset-file
// handlers share: applying a state action that the handler has just
// prepared, checking an event's paths, and the transition from a held file
// resource to a reloaded one (a missing file told from a broken one by
// load/resource_loaders.h).
//
// Main thread only (they read or change the daemon state). A prepared state
// action that the state refuses is a broken invariant (BrokenInvariant);
// everything else here is a plain value.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "local/fs_daemon/src/event.h"
#include "local/project_daemon/src/state/update.h"
#include "local/project_daemon/src/state/daemon_state.h"
#include "local/project_daemon/src/load/resource_loaders.h"

namespace zarp::project_daemon {

// Applies an action prepared just before on the same thread. Throws
// BrokenInvariant with the state's error when the state refuses it.
void apply_prepared(DaemonState& state, StateAction action);

// Whether the event carries between `low` and `high` paths; logs the drop
// (naming `what`) when it does not.
bool event_paths_fit(const fs_daemon::Event& event, size_t low, size_t high, std::string_view what);

// The file a Created event names: a file renamed into place comes with the
// temporary name first and the file last.
inline const std::filesystem::path& created_path(const fs_daemon::Event& event) { return event.paths.back(); }

// The change that takes a held file resource to the reloaded one, none when
// nothing changed: missing to anything is Created; anything to missing is
// Removed; an error to a record is Repaired; a record to a different record
// is Modified (`equal` decides); a record to an error, or an error to
// another error, is Corrupted. An error that stays the same error is no
// change unless `report_repeated_errors`.
template <class T, class Equal>
std::optional<update::DataResource<T>> resource_transition(const DataResource<T>& held, const DataResource<T>& reloaded,
                                                           Equal equal, bool report_repeated_errors = false) {
  using Change = update::DataResource<T>;
  if (held_as_missing_file(reloaded)) {
    if (held_as_missing_file(held)) return std::nullopt;
    return Change{typename Change::Removed{}};
  }
  if (held_as_missing_file(held)) return Change{typename Change::Created{reloaded}};
  if (reloaded.ok()) {
    if (!held.ok()) return Change{typename Change::Repaired{reloaded.value()}};
    if (equal(held.value(), reloaded.value())) return std::nullopt;
    return Change{typename Change::Modified{reloaded.value()}};
  }
  if (!report_repeated_errors && !held.ok() && held.error() == reloaded.error()) return std::nullopt;
  return Change{typename Change::Corrupted{reloaded.error()}};
}

}  // namespace zarp::project_daemon
