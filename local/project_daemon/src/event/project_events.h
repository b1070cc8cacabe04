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

// REQUIRES: the event's kind is Project. A project folder moved, renamed or
// reported modified (also one that appeared where it was missing) has the
// projects its paths name read again (resync_projects_at).
std::vector<Update> handle_project_event(EventContext& context, const fs_daemon::Event& event);

// Every registered project whose folder is one of `paths` or lies below one
// of them (every project when `paths` is empty) made equal to a fresh load of
// its folder: it becomes absent (FolderRemoved) when the folder is gone, is
// loaded and published whole when it appeared, and otherwise has each file
// that differs published as its change and a differing graph as Graph
// Created (Removed when it is gone). Projects stay registered.
std::vector<Update> resync_projects_at(EventContext& context, const std::vector<std::filesystem::path>& paths,
                                       const ResourceId& parent);

}  // namespace zarp::project_daemon
