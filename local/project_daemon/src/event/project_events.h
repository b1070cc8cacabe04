// Events of a project's own folders and files: the project folder appearing
// or vanishing, its ".zarp" folder, data folder and analysis folder created,
// removed or renamed, and "project.json", "project_settings.json" and
// "analyses.json" created, removed or modified. The handler reloads what the
// event names, applies the difference to the project's state and returns the
// updates that describe it. With sync_records on it also writes: a vanished
// project leaves "project_manifest.json", a renamed data or analysis folder
// is written into "project.json" (and the data folder's name into the root
// "container.json"), and analyses that disappeared from "analyses.json" lose
// their associations in every container.
//
// The project files end equal to the disk whatever order an editor's save is
// reported in: a creation over a held file is a modification, a
// modification that finds the file gone is a removal, a second removal
// changes nothing. A file that stays broken is reported Corrupted on every
// modification.
//
// Main thread only; graph node locks are taken one at a time and never held
// while a file is read or written. Never fails as a value: events that do
// not fit the state (no such project, an absent project, properties that a
// branch needs but that are not loaded, a path that is not the folder the
// branch serves) are logged and dropped; a prepared state action that fails
// is a broken invariant.
#pragma once

#include <vector>

#include "local/fs_daemon/src/event.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::project_daemon {

// REQUIRES: the event's kind is Project.
std::vector<Update> handle_project_event(EventContext& context, const fs_daemon::Event& event);

}  // namespace zarp::project_daemon
