// The four files of a container's ".zarp" folder ("container.json",
// "container_settings.json", "assets.json", "flags.json") created, removed
// or modified, and the ".zarp" folder itself created or removed: the handler
// reloads what the event names, stores it in the container's state when it
// differs from what is held, and returns one update per resource that
// changed.
//
// Every handler ends with the state equal to the file on disk, whatever
// order the watcher reports an editor's save in: a modification of a file
// held as missing is a creation, a modification that finds the file gone is
// a removal, a removal of a file already held as missing changes nothing,
// and a creation that finds the file gone again changes nothing (its
// removal follows).
//
// Main thread only; node locks are held only while the current value is
// read and are released before the state action. No file is written.
// Ordinary input that cannot be applied (no project, no node, a broken
// project) is logged and dropped; a state action that fails after every
// lookup succeeded is a broken invariant.
#pragma once

#include <vector>

#include "local/fs_daemon/src/event.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::project_daemon {

enum class ContainerFile { Properties, Settings, Assets, Flags };

// A created, removed or modified file of `kind` at `file` (inside the
// container's ".zarp" folder); `parent` is the event's id.
std::vector<Update> handle_container_file(EventContext& context, ContainerFile kind,
                                          const fs_daemon::StaticResourceEvent& change,
                                          const std::filesystem::path& file, const ResourceId& parent);

// The ".zarp" folder of a container created: its properties, settings and
// assets loaded, each file that exists stored and published as Created.
std::vector<Update> handle_config_dir_created(EventContext& context, const std::filesystem::path& config_dir,
                                              const ResourceId& parent);

// The ".zarp" folder of a container removed: properties, settings and
// assets held as missing (flags keep their value), each published as
// Removed.
std::vector<Update> handle_config_dir_removed(EventContext& context, const std::filesystem::path& config_dir,
                                              const ResourceId& parent);

// The four files of the container at `folder` read again, each stored and
// published (Created, Removed, Modified, Repaired, Corrupted) when it
// differs from what is held; nothing when no project's graph holds a
// container there (logged). Used where the records went away as a whole
// (the ".zarp" folder moved out of the project).
std::vector<Update> reload_container_records(EventContext& context, const std::filesystem::path& folder,
                                             const ResourceId& parent);

}  // namespace zarp::project_daemon
