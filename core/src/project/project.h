// The records of a project as a whole: `Project` (its properties, the file
// "project.json") and `project::Settings` (format version, creation, creator
// and per-user permissions, the file "project_settings.json").
//
// The readers take `data_root` and `analysis_root` exactly as stored, any
// text included. Because those texts come from files and from the front end,
// nothing may join them to the project folder directly: join_project_root is
// the one place that does, and it refuses a root that would leave the project
// folder (absolute, or with a ".." component) with a RootError value.
//
// Plain records read and written by the record engine; permission maps are
// keyed by user id (two texts of one id: the later entry wins) and written
// sorted. Writing fails only for a root that is not UTF-8 ("path contains
// invalid UTF-8 characters"). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/project/identifiers.h"
#include "core/src/project/user.h"

namespace zarp {

// Why a stored root cannot be joined to the project folder.
enum class RootError : uint8_t {
  Absolute,         // the root begins with "/"
  ParentComponent,  // a component of the root is ".."
};
// "root is an absolute path" or "root contains a \"..\" component".
std::string describe(RootError e);

// The folder `root` names inside `project_folder`: the two joined, or the
// project folder itself for an empty root (or one of only "." components).
// Fails with Absolute or ParentComponent; never touches the file system.
Result<std::filesystem::path, RootError> join_project_root(const std::filesystem::path& project_folder,
                                                           const std::filesystem::path& root);

// The roots the system chooses itself.
inline constexpr std::string_view kDefaultDataRoot = "data";
inline constexpr std::string_view kDefaultAnalysisRoot = "analysis";

struct Project {
  ResourceId rid;
  std::string name;
  std::optional<std::string> description;
  std::filesystem::path data_root;
  std::optional<std::filesystem::path> analysis_root;
  uint16_t meta_level = 0;

  // The properties of a folder that becomes a project: a new random id, the
  // given name, data root "data", no description, no analysis root, level 0.
  static Project create(std::string name);

  // The project's data folder inside `project_folder`; fails as join_project_root.
  Result<std::filesystem::path, RootError> data_folder(const std::filesystem::path& project_folder) const;
  // The analysis folder, or none when the project has no analysis root;
  // fails as join_project_root.
  Result<std::optional<std::filesystem::path>, RootError> analysis_folder(
      const std::filesystem::path& project_folder) const;

  bool operator==(const Project&) const = default;
};

namespace project {

// The format version that new projects record; no reader checks it.
inline constexpr std::string_view kLocalFormatVersion = "0.11.1";

struct Settings {
  std::string local_format_version;
  Timestamp created;
  std::optional<UserId> creator;
  PermissionsMap permissions;

  // New settings: format version "0.11.1", created now, no creator, no
  // permissions.
  static Settings create();
  bool operator==(const Settings&) const = default;
};

}  // namespace project
}  // namespace zarp

namespace zarp::json {

ZARP_JSON_CODEC(Project);

ZARP_JSON_CODEC(project::Settings);

}  // namespace zarp::json
