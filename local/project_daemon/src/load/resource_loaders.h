// The daemon's loaders: every record the daemon keeps in its state is read
// from its one JSON file through one of these. A loader never fails as a
// call: it gives the record or the IoSerde that reading gave, ready to be
// stored in a DataResource:
//   * the file cannot be opened or found → Io with the error's kind
//     (NotFound for a missing file or ".zarp" folder);
//   * an input/output error while reading → Io with its kind;
//   * text that is not JSON or does not fit the record → Serde with the
//     reader's message (position included).
// Loaders that canonicalise their folder first say what a failed
// canonicalisation gives.
//
// Stateless; they only read (remove_project_from_manifest also writes the
// manifest) and may run on any thread, side by side.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/src/project/analysis.h"
#include "local/project_daemon/src/state/daemon_state.h"
#include "local/src/project/container.h"

namespace zarp {

// Whether the error stands for a missing file (Io NotFound).
inline bool is_missing_file(const IoSerde& error) { return error.is_io() && error.kind == ErrorKind::NotFound; }

template <class T>
bool held_as_missing_file(const DataResource<T>& resource) {
  return !resource.ok() && is_missing_file(resource.error());
}

// The application files, read from the given path.
UserManifestResource load_user_manifest(const std::filesystem::path& users_file);
ProjectManifestResource load_project_manifest(const std::filesystem::path& manifest_file);
LocalConfigResource load_local_config(const std::filesystem::path& local_config_file);

// "project.json" and "project_settings.json" of a project folder.
struct ProjectFiles {
  // The canonical project folder; none when canonicalisation failed, and
  // then both files are Io(NotFound) whatever the real cause.
  std::optional<std::filesystem::path> canonical;
  ProjectResource properties = Err{not_loaded()};
  ProjectSettingsResource settings = Err{not_loaded()};
};

// Canonicalises `project_folder`, then reads both files from its ".zarp"
// folder, the second also when the first failed.
ProjectFiles load_project_properties_and_settings(const std::filesystem::path& project_folder);

// One of the two files of the canonical folder; a failed canonicalisation
// gives Io with its real kind.
ProjectResource load_project_properties_resource(const std::filesystem::path& project_folder);
ProjectSettingsResource load_project_settings_resource(const std::filesystem::path& project_folder);

// "analyses.json" of the project folder (not canonicalised), keyed by id: of
// two records with one id the later stays.
struct ProjectAnalyses {
  std::filesystem::path project;
  AnalysisMap analyses;
};
Result<ProjectAnalyses, IoSerde> load_project_analyses(const std::filesystem::path& project_folder);

// The records of the map as a list (in id order).
std::vector<AnalysisKind> analysis_list(AnalysisMap analyses);

// "container.json", "assets.json" and "container_settings.json" of a
// container folder (not canonicalised), each read whatever the others gave.
using ContainerResources = local::LoadedContainerFiles;
ContainerResources load_container_resources(const std::filesystem::path& container_folder);

// "flags.json" of the container folder, one entry per resource path. The
// folder is not canonicalised first: opening the file resolves its links the
// same way and fails with the same kinds (NotFound for a vanished folder),
// without a lookup per path component.
FlagsResource load_container_flags(const std::filesystem::path& container_folder);

// The rid of every stored analysis that `current` no longer holds, in stored
// order.
std::vector<ResourceId> collect_removed_analysis_ids(const std::vector<state::Analysis>& stored,
                                                     const std::vector<AnalysisKind>& current);

// Drops every entry equal to `project` (by components, exactly) from the
// store's own "project_manifest.json" and saves it, also when nothing was
// dropped. A missing manifest reads as empty. Fails with the load's IoSerde
// (the file untouched), or Io with the save's kind.
Result<void, IoSerde> remove_project_from_manifest(const std::filesystem::path& project);

}  // namespace zarp
