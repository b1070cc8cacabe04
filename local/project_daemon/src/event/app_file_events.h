// Events of the three application files: "users.json" (the user manifest),
// "project_manifest.json" (the registered project folders) and
// "local_config.json" (the active user). The handler reloads the file,
// stores it in the application part of the state and returns App updates.
// The project-manifest handling also keeps the project states and the
// watcher's watched folders in step with the manifest: projects that join
// are loaded and inserted and watched, projects that leave are removed and
// unwatched. No file is written.
//
// Every handling ends with the state equal to the file on disk, whatever
// order an editor's save is reported in: a creation over a file that is held
// as loaded is a modification, a modification that finds the file gone is a
// removal, a second removal changes nothing.
//
// Main thread only. Never fails as a value; an event for another path than
// the configured one, or with a wrong number of paths, is logged and
// dropped. Relative manifest paths get no state and no watch (logged).
#pragma once

#include <vector>

#include "local/fs_daemon/src/event.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::project_daemon {

// REQUIRES: the event's kind is Config. The configuration folder's own
// events (Created, Removed, Modified) change nothing.
std::vector<Update> handle_app_file_event(EventContext& context, const fs_daemon::Event& event);

}  // namespace zarp::project_daemon
