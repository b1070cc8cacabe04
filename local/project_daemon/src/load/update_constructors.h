// Building the updates that the event handlers publish, and the small
// operations several handlers share.
//
// Every update gets a new time-ordered identifier (version 7) of its own as
// `id`, drawn when it is built, so updates built one after the other sort in
// that order; its `parent` is the id of the event being handled. The
// constructors take their payload by value and cannot fail; nothing is
// looked up (a project update carries exactly the id it is given).
// Pure apart from drawing identifiers; thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "local/project_daemon/src/state/update.h"
#include "local/project_daemon/src/state/daemon_state.h"

namespace zarp {

// The constructors, by the payload they carry.
namespace make_update {

// A project update without the project's id (`path` the project folder).
Update project(std::filesystem::path path, update::Project payload, const ResourceId& parent);
// A project update with the project's id.
Update project_with_id(ResourceId project, std::filesystem::path path, update::Project payload,
                       const ResourceId& parent);
// A project update with the id as the caller found it in the project's state.
Update project_from_state(std::optional<ResourceId> project, std::filesystem::path path, update::Project payload,
                          const ResourceId& parent);
// Application-file updates.
Update app(update::App payload, const ResourceId& parent);
Update user_manifest(update::UserManifest payload, const ResourceId& parent);
Update project_manifest(update::ProjectManifest payload, const ResourceId& parent);

}  // namespace make_update

// The number of components of `path` that are exactly ".zarp" (letter case
// counts; the root, "." and ".." never count).
size_t count_app_dir_components(const std::filesystem::path& path);

// The rid of every reloaded analysis that no state holds, in reloaded order
// (repeats kept).
std::vector<ResourceId> added_analysis_ids(const std::vector<AnalysisKind>& reloaded,
                                           const std::vector<state::Analysis>& states);

// The folder of every project, in state order.
std::vector<std::filesystem::path> project_folder_paths(const std::vector<ProjectState>& projects);

}  // namespace zarp
