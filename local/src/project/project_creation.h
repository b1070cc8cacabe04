// Turning an existing folder into a project: create_project_folder for an
// empty folder (project files, an empty analyses file, registration), and
// initialize_project_folder for a folder that holds data (after the same
// steps its content moves into the data folder, its scripts into the
// analysis folder as analyses, the data tree becomes containers, and each
// script is associated with the container it was found in).
//
// A folder may become a project only when it neither is, lies inside, nor
// contains a registered project. The test compares real paths (links
// resolved, "." and ".." gone, both for the folder and for the manifest's
// entries), so another spelling of a folder cannot make two projects own
// the same files.
//
// Both run on the caller's thread and undo nothing: what was written, moved
// or registered before a failure stays, and the error says which step
// failed. The folder is registered before its content moves, so the
// project daemon may report the moves while they happen. Moves never
// replace an existing entry. No lock beyond the manifest's (app_files.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/src/project/debug.h"
#include "core/src/project/io_serde.h"
#include "local/src/common/io_error.h"
#include "local/src/project/container_tree.h"
#include "platform/src/result.h"

namespace zarp::local {

struct InitOptions {
  std::filesystem::path data_root = std::string(kDefaultDataRoot);
  // None: scripts stay data, and no analysis is made.
  std::optional<std::filesystem::path> analysis_root = std::filesystem::path(std::string(kDefaultAnalysisRoot));
  bool operator==(const InitOptions&) const = default;
};

struct CreateError {
  // The folder is, lies inside or contains a registered project.
  ZARP_UNIT_VARIANT(InvalidRootPath);
  // The manifest could not be read, or the folder not registered in it.
  ZARP_NEWTYPE_VARIANT(ProjectManifest, IoSerde);
  // ".zarp" could not be created (AlreadyExists, or NotFound without folder).
  ZARP_NEWTYPE_VARIANT(CreateAppDir, IoError);
  // The project could not be made for the folder, or its files not written.
  ZARP_NEWTYPE_VARIANT(Properties, IoError);
  // The empty analyses file could not be written.
  ZARP_NEWTYPE_VARIANT(Analyses, IoError);
  std::variant<InvalidRootPath, ProjectManifest, CreateAppDir, Properties, Analyses> value;
  bool operator==(const CreateError&) const = default;
};

struct InitializeError {
  // The folder's path could not be resolved (missing, or no access).
  ZARP_UNIT_VARIANT(InvalidPath);
  ZARP_NEWTYPE_VARIANT(Create, CreateError);
  // Moving content or scripts, making folders, searching, writing the
  // analyses file or a container failed; also a root of the options that
  // would leave the folder (InvalidInput), and a project that cannot be read
  // back or saved again.
  ZARP_NEWTYPE_VARIANT(FileSystem, IoError);
  ZARP_NEWTYPE_VARIANT(Build, local::Build);
  ZARP_NEWTYPE_VARIANT(LoadAnalyses, IoSerde);
  std::variant<InvalidPath, Create, FileSystem, Build, LoadAnalyses> value;
  bool operator==(const InitializeError&) const = default;
};

// "CreateAppDir(Os { code: 17, kind: AlreadyExists, message: \"File exists\" })",
// "Create(InvalidRootPath)".
std::string describe(const CreateError& e);
std::string describe(const InitializeError& e);

// The message of a temporary folder name that cannot be made.
inline constexpr std::string_view kNoUniqueName = "could not create unique file name";
// The temporary folder that takes the content during initialisation.
inline constexpr std::string_view kTmpDataFolder = "__tmp_data__";

// Whether `folder` overlaps no registered project (compared by real paths;
// a path that cannot be resolved is compared in its absolute, lexically
// normal form). Fails with the strict load's IoSerde (Io NotFound without a
// manifest file).
Result<bool, IoSerde> is_free_of_registered_projects(const std::filesystem::path& folder);

// Makes the empty folder a project: ".zarp" (hidden) with "project.json",
// "project_settings.json" and an empty "analyses.json", and the folder
// registered. Makes no data folder, analysis folder or container. Returns
// the project's id. Fails as the CreateError variants describe, in the
// order the steps run (the overlap test first, before anything is written).
Result<ResourceId, CreateError> create_project_folder(const std::filesystem::path& folder);

// Makes the folder that holds data a project as described above, the
// folder's real path used throughout; records the active user (if any) as
// creator with every permission. Returns the project's id. Fails with the
// InitializeError of the step that failed; nothing is rolled back.
Result<ResourceId, InitializeError> initialize_project_folder(const InitOptions& options,
                                                              const std::filesystem::path& folder);

}  // namespace zarp::local
