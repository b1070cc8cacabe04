// What a path is in the on-disk layout: the project that encloses it, and
// the classification of file and folder paths (application file, project or
// container metadata file, data file, analysis script, a project's fixed
// folders, container folder, or nothing of interest).
//
// Free functions, safe to call from many threads at once. They read the
// disk without a lock, so a project changed between two calls can give
// different answers. Nothing is cached between calls unless the caller
// passes a `ProjectLookupMemo`, which answers as the disk stood when it was
// first asked (one per batch of events and thread). Failures are
// `ClassifyError` values: NotInProject (with the path asked about) or
// LoadProject (with the project folder found and why its files did not
// load).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/src/ids/resource_id.h"
#include "core/src/project/io_serde.h"
#include "local/fs_daemon/src/server/watcher_state.h"
#include "local/src/project/local_project.h"

namespace zarp::fs_daemon {

namespace classify_error {
struct NotInProject {
  bool operator==(const NotInProject&) const = default;
};
struct LoadProject {
  local::LoadError error;
  bool operator==(const LoadProject&) const = default;
};
struct LoadProjectManifest {
  IoSerde error;
  bool operator==(const LoadProjectManifest&) const = default;
};
}  // namespace classify_error
using ClassifyErrorKind =
    std::variant<classify_error::NotInProject, classify_error::LoadProject, classify_error::LoadProjectManifest>;

struct ClassifyError {
  std::filesystem::path path;
  ClassifyErrorKind kind;
  bool operator==(const ClassifyError&) const = default;
};
// `Error { path: "/p", kind: NotInProject }`, the form error texts carry.
std::string describe(const ClassifyError& e);
// A path in its quoted, escaped form: "\"/a/b\"".
std::string quote_path(const std::filesystem::path& path);

enum class AppFileKind { ProjectManifest, UserManifest, LocalConfig };
enum class ProjectFileKind { Properties, Settings, Analyses };
enum class ContainerFileKind { Properties, Settings, Assets, Flags };

namespace file_kind_of {
struct AppFile {
  AppFileKind kind;
  bool operator==(const AppFile&) const = default;
};
struct ProjectFile {
  std::filesystem::path project;  // canonical base path, or the folder as found
  ProjectFileKind kind;
  bool operator==(const ProjectFile&) const = default;
};
struct ContainerFile {
  ResourceId project;
  ContainerFileKind kind;
  bool operator==(const ContainerFile&) const = default;
};
struct DataFile {
  ResourceId project;
  bool operator==(const DataFile&) const = default;
};
struct AnalysisScript {
  ResourceId project;
  bool operator==(const AnalysisScript&) const = default;
};
struct Nonresource {
  bool operator==(const Nonresource&) const = default;
};
}  // namespace file_kind_of
using FileKind = std::variant<file_kind_of::AppFile, file_kind_of::ProjectFile, file_kind_of::ContainerFile,
                              file_kind_of::DataFile, file_kind_of::AnalysisScript, file_kind_of::Nonresource>;

enum class DirKindTag {
  ProjectRoot,
  ProjectConfig,
  DataRoot,
  AnalysisRoot,
  AppConfig,
  Container,
  Folder,
  ContainerConfig,
  Nonresource,
};
struct DirKind {
  DirKindTag tag;
  ResourceId project;  // the zero id for AppConfig
  bool operator==(const DirKind&) const = default;
};
// "Root", "Config", "Data" or "Analysis" for a project's fixed folders.
std::optional<std::string> project_dir_name(DirKindTag tag);

// What the look-ups of the enclosing project learned of the disk: which
// folders were entered and whether each holds a project file, and the
// projects loaded. The events of one batch name many paths of one tree (the
// record writes in every level of an arriving chain): with a memo each
// folder is tested once per batch instead of once per event, a walk down
// the whole path each time. It answers as the disk stood when first asked,
// so it serves the events of one batch only. Not thread-safe: one per
// thread.
class ProjectLookupMemo {
 public:
  ProjectLookupMemo();
  ~ProjectLookupMemo();
  ProjectLookupMemo(const ProjectLookupMemo&) = delete;
  ProjectLookupMemo& operator=(const ProjectLookupMemo&) = delete;

  struct State;  // the folders and projects seen (project_paths.cpp)
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The project folder enclosing `path` (the path itself first, then each
// ancestor): the nearest folder whose ".zarp/project.json" exists. With a
// memo, the folders it has seen are not tested again.
std::optional<std::filesystem::path> find_project_root(const std::filesystem::path& path,
                                                       ProjectLookupMemo* memo = nullptr);
// The project of the folder, or why its files did not load.
Result<local::LocalProject, local::LoadError> load_project_files(const std::filesystem::path& folder);
// The enclosing project, loaded; NotInProject or LoadProject otherwise.
// With a memo, a project folder's files are loaded once.
Result<local::LocalProject, ClassifyError> load_project_for_path(const std::filesystem::path& path,
                                                                 ProjectLookupMemo* memo = nullptr);

// The application file that `path` is: equal to a configured path, or the
// same entry once both folders are resolved (event paths have their folders
// in canonical form, while the configuration folder may be reached through
// a link).
std::optional<AppFileKind> app_file_kind(const std::filesystem::path& path, const WatcherConfig& config);
// The configured path of an application file.
const std::filesystem::path& app_file_path(AppFileKind kind, const WatcherConfig& config);
// Whether `path` is the local store's configuration folder, compared in the
// same way.
bool is_app_config_dir(const std::filesystem::path& path);

// Fails as load_project_for_path, except that a broken project still has
// its own three metadata files classified.
Result<FileKind, ClassifyError> file_kind(const std::filesystem::path& path, const WatcherConfig& config,
                                          ProjectLookupMemo* memo = nullptr);
// Fails as load_project_for_path.
Result<DirKind, ClassifyError> dir_kind(const std::filesystem::path& path, ProjectLookupMemo* memo = nullptr);
// No extension, or "py" or "r" in any letter case.
bool is_script_path(const std::filesystem::path& path);

}  // namespace zarp::fs_daemon
