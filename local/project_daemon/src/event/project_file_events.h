// The project-file part of the project event handler: "project.json",
// "project_settings.json" and "analyses.json" reloaded and compared with the
// held resources, and the pieces the folder branches share with it.
//
// Main thread only. Never fails as a value; see project_events.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "local/fs_daemon/src/event.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::project_daemon {

enum class ProjectFile { Properties, Settings, Analyses };

// The present project registered at exactly `folder`; null (logged with
// `what`) when there is none or it is absent.
const ProjectState* find_present_project(const DaemonState& state, const std::filesystem::path& folder,
                                         std::string_view what);

// The rid of the project's loaded properties; none when they are not loaded.
std::optional<ResourceId> stored_project_id(const ProjectState& project);

// A project update for the project at `folder` with the id given.
Update project_update(const std::optional<ResourceId>& id, const std::filesystem::path& folder,
                      update::Project payload, const ResourceId& parent);

// One of the three files of the project at `project_folder` created, removed
// or modified.
std::vector<Update> handle_project_file(EventContext& context, ProjectFile file,
                                        const fs_daemon::StaticResourceEvent& change,
                                        const std::filesystem::path& project_folder, const ResourceId& parent);

// The ".zarp" folder of the project appeared: each of its three files that
// exists is stored and reported, properties first.
std::vector<Update> reload_project_files(EventContext& context, const std::filesystem::path& project_folder,
                                         const ResourceId& parent);

}  // namespace zarp::project_daemon
