// The files of a project as a whole, in the ".zarp" folder of the project
// folder: "project.json" (the Project record) and "project_settings.json"
// (project::Settings); the builders of a new in-memory project; and the
// saving of a whole container tree.
//
// `LocalProject` pairs the two records with the project folder; it is a
// plain value owned by its caller, a snapshot that saving writes back whole.
// LocalProject::save creates and hides the metadata folder; the single-file
// savers do not hide it, and save_project_properties only rewrites an
// existing "project.json". Every write is atomic (json_file.h): a failed
// save leaves the file's old content. Loaders canonicalise the folder first,
// so a loaded project's base_path is its realpath.
//
// Stateless; caller's thread; no lock: two writers of one file are not
// ordered, the later one wins. Nothing here undoes a half-done operation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/src/project/io_serde.h"
#include "core/src/project/project.h"
#include "local/src/common/io_error.h"
#include "local/src/project/container.h"
#include "local/src/project/resource_tree.h"
#include "platform/src/result.h"

namespace zarp::local {

inline constexpr std::string_view kNoFileName = "file name could not be extracted from path";
inline constexpr std::string_view kFileNameNotText = "file name could not be converted to string";

struct LocalProject {
  Project properties;
  std::filesystem::path base_path;
  project::Settings settings;

  // A new project of `folder`, in memory only: a new id, named after the
  // folder's last component, data root "data", no description, no analysis
  // root, meta level 0, new settings; base_path as given. Fails with
  // InvalidFilename and kNoFileName for a path without a last name ("/",
  // "a/.."), or kFileNameNotText when that name is not UTF-8.
  static Result<LocalProject, IoError> create(const std::filesystem::path& folder);

  // Creates the metadata folder with its missing ancestors (the project
  // folder included), marks it hidden (a failure is ignored), then writes
  // "project.json" and, when that succeeded, "project_settings.json". Fails
  // with the first error; a file that failed keeps its old content.
  Result<void, IoError> save() const;

  // The data folder and the analysis folder (none without analysis root),
  // joined with join_project_root; fail as it does.
  Result<std::filesystem::path, RootError> data_root_path() const;
  Result<std::optional<std::filesystem::path>, RootError> analysis_root_path() const;

  bool operator==(const LocalProject&) const = default;
};

// A new project that takes over another project's properties.
struct LocalProjectBuilder {
  std::filesystem::path path;
  std::optional<Project> properties;
  // Accepted but never used: a built project always has new settings.
  std::optional<project::Settings> settings;

  explicit LocalProjectBuilder(std::filesystem::path folder) : path(std::move(folder)) {}
  // The project of `path` with the given properties (or the defaults of
  // LocalProject::create), always a new id and new settings. Fails as
  // LocalProject::create, whether or not properties were given.
  Result<LocalProject, IoError> build() &&;
};

// The error of load_project: each file's outcome, so that a caller sees
// which failed and keeps the one that loaded. At least one is an error.
struct LoadError {
  Result<Project, IoSerde> properties;
  Result<project::Settings, IoSerde> settings;
  bool operator==(const LoadError&) const = default;
};
// "LoadError { properties: Ok(<json>), settings: Err(Io(NotFound)) }".
std::string describe(const LoadError& e);

// Rewrites the existing "project.json" of the project folder. Fails with
// NotFound, creating nothing, when the file or its folder is missing; the
// metadata folder is neither created nor hidden.
Result<void, IoError> save_project_properties(const std::filesystem::path& project_folder, const Project& properties);

// Writes "project_settings.json", creating the metadata folder when it is
// missing (not hidden). Fails with the creation's or the write's error.
Result<void, IoError> save_project_settings(const project::Settings& settings,
                                            const std::filesystem::path& project_folder);

// The project of the folder: the folder canonicalised (failure: both fields
// Io NotFound, no file read), then both files read, each whatever the other
// gave. Fails with both outcomes when either failed.
Result<LocalProject, LoadError> load_project(const std::filesystem::path& folder);
// One file of the project folder; the canonicalisation's failure is Io with
// its own kind.
Result<Project, IoSerde> load_project_properties(const std::filesystem::path& folder);
Result<project::Settings, IoSerde> load_project_settings(const std::filesystem::path& folder);

// Saves the root container, then depth first every container below it, each
// before its children and children in their edge order. Stops at the first
// failure and returns the failing container's folder with its error; the
// containers saved before it stay written. A node without record or edge
// entry is a broken invariant.
Result<void, std::pair<std::filesystem::path, ContainerSaveError>> save_container_tree(
    const ResourceTree<Container>& tree);

}  // namespace zarp::local
