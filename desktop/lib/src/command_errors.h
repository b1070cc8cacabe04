// The error records of the desktop commands, as they reject the front end's
// calls, and the per-item results of the bulk commands.
//
// Error records carry no message texts: a failure travels as the names of its
// variants and the data they hold (input/output error kinds, `IoSerde`
// records, paths, identifiers); the only texts are those the failure brought
// (a reader's message inside Serde, what the recycle bin reported, the
// message of Init). Every record follows the shape conventions of
// core/src/project/debug.h, which give both its debug text and its JSON value
// (error_value.h): {"AddUser":"InvalidEmail"}, {"fs":[{"error":
// "PermissionDenied","path":"/a"}],"update_analyses":null}.
//
// The add-user, set-active-user and user-lookup errors and the project
// duplication error belong to the local store, which raises them; only the
// forms that the commands send are defined here (namespace store).
//
// Each error_value returns the record's value, or the text of the failure
// that stopped building it: "path contains invalid UTF-8 characters", or
// "enum variant cannot be serialized: Uncategorized". rejection_value
// (error_value.h) turns either into what the front end receives. Plain
// values; pure functions; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/project/debug.h"
#include "core/src/project/model_error.h"
#include "desktop/lib/src/run_errors.h"
#include "local/src/system/users.h"

namespace zarp::desktop {

// The rejection of add_file_system_resources and file_size: one
// [path, kind name] pair per path that failed.
using PathKind = std::pair<std::filesystem::path, IoErrorKind>;
using PathFailures = std::vector<PathKind>;

// ------------------------------------------------------------------ the local store's errors

namespace store {

// Adding a user to "users.json", and recording the active user in
// "local_config.json": the store's own errors.
using AddUserError = local::AddUserError;
using SetActiveUserError = local::SetActiveUserError;

// Looking a user up by e-mail address; DuplicateEmail: two users share it.
struct GetUserError {
  ZARP_NEWTYPE_VARIANT(LoadUserManifest, IoSerde);
  ZARP_UNIT_VARIANT(DuplicateEmail);
  std::variant<LoadUserManifest, DuplicateEmail> value;
  bool operator==(const GetUserError&) const = default;
};

// Copying a project folder.
struct ProjectDuplicationError {
  ZARP_UNIT_VARIANT(SourceDoesNotExist);
  ZARP_NEWTYPE_VARIANT(InvalidSourceProperties, IoSerde);
  ZARP_NEWTYPE_VARIANT(InvalidSourceSettings, IoSerde);
  ZARP_UNIT_VARIANT(DestinationAlreadyExists);
  ZARP_NEWTYPE_VARIANT(CreateDestinationFolder, IoErrorKind);
  ZARP_NEWTYPE_VARIANT(SaveProject, IoErrorKind);
  ZARP_NEWTYPE_VARIANT(LoadAnalyses, IoSerde);
  ZARP_NEWTYPE_VARIANT(SaveAnalyses, IoErrorKind);
  ZARP_NEWTYPE_VARIANT(DuplicateAnalyses, std::vector<FsResource>);
  ZARP_NEWTYPE_VARIANT(LoadGraph, std::vector<FsResource>);
  ZARP_NEWTYPE_VARIANT(SaveGraph, FsResource);
  ZARP_NEWTYPE_VARIANT(RenameDestination, IoErrorKind);
  std::variant<SourceDoesNotExist, InvalidSourceProperties, InvalidSourceSettings, DestinationAlreadyExists,
               CreateDestinationFolder, SaveProject, LoadAnalyses, SaveAnalyses, DuplicateAnalyses, LoadGraph,
               SaveGraph, RenameDestination>
      value;
  bool operator==(const ProjectDuplicationError&) const = default;
};

}  // namespace store

// ------------------------------------------------------------------ users

namespace command::auth::error {

// register_user.
struct Register {
  ZARP_NEWTYPE_VARIANT(AddUser, store::AddUserError);
  ZARP_NEWTYPE_VARIANT(SetActiveUser, store::SetActiveUserError);
  std::variant<AddUser, SetActiveUser> value;
  bool operator==(const Register&) const = default;
};

// Signing in.
struct Login {
  ZARP_UNIT_VARIANT(InvalidCredentials);
  ZARP_NEWTYPE_VARIANT(GetUser, store::GetUserError);
  ZARP_NEWTYPE_VARIANT(SetActiveUser, store::SetActiveUserError);
  std::variant<InvalidCredentials, GetUser, SetActiveUser> value;
  bool operator==(const Login&) const = default;
};

}  // namespace command::auth::error

// ------------------------------------------------------------------ projects

namespace command::error {

// Moving a project to the recycle bin (delete_project).
struct Trash {
  struct Unknown {
    static constexpr std::string_view name = "Unknown";
    std::string description;
    static constexpr auto fields() { return std::tuple{json::Field{"description", &Unknown::description}}; }
    bool operator==(const Unknown&) const = default;
  };
  struct Os {
    static constexpr std::string_view name = "Os";
    int32_t code = 0;
    std::string description;
    static constexpr auto fields() {
      return std::tuple{json::Field{"code", &Os::code}, json::Field{"description", &Os::description}};
    }
    bool operator==(const Os&) const = default;
  };
  ZARP_UNIT_VARIANT(TargetedRoot);
  struct CouldNotAccess {
    static constexpr std::string_view name = "CouldNotAccess";
    std::string target;
    static constexpr auto fields() { return std::tuple{json::Field{"target", &CouldNotAccess::target}}; }
    bool operator==(const CouldNotAccess&) const = default;
  };
  struct CanonicalizePath {
    static constexpr std::string_view name = "CanonicalizePath";
    std::filesystem::path original;
    static constexpr auto fields() { return std::tuple{json::Field{"original", &CanonicalizePath::original}}; }
    bool operator==(const CanonicalizePath&) const = default;
  };
  std::variant<Unknown, Os, TargetedRoot, CouldNotAccess, CanonicalizePath> value;
  bool operator==(const Trash&) const = default;
};

}  // namespace command::error

namespace command::project::error {

// import_project.
struct Import {
  ZARP_NEWTYPE_VARIANT(Settings, IoSerde);
  ZARP_NEWTYPE_VARIANT(ProjectManifest, IoSerde);
  std::variant<Settings, ProjectManifest> value;
  bool operator==(const Import&) const = default;
};

// duplicate_project.
struct Duplicate {
  // The variant "Duplicate": copying the project folder failed. (A member
  // cannot share its class's name.)
  struct DuplicateFolder {
    static constexpr std::string_view name = "Duplicate";
    store::ProjectDuplicationError value;
    bool operator==(const DuplicateFolder&) const = default;
  };
  // Writing a file of the copy failed.
  struct DuplicateDesktop {
    static constexpr std::string_view name = "DuplicateDesktop";
    std::filesystem::path path;
    IoSerde error;
    static constexpr auto fields() {
      return std::tuple{json::Field{"path", &DuplicateDesktop::path}, json::Field{"error", &DuplicateDesktop::error}};
    }
    bool operator==(const DuplicateDesktop&) const = default;
  };
  ZARP_NEWTYPE_VARIANT(Register, IoSerde);
  std::variant<DuplicateFolder, DuplicateDesktop, Register> value;
  bool operator==(const Duplicate&) const = default;
};

// create_project and initialize_project. Init holds the command's message
// followed by the debug text of the underlying error.
struct Initialize {
  ZARP_UNIT_VARIANT(InvalidRootPath);
  ZARP_NEWTYPE_VARIANT(ProjectManifest, IoSerde);
  ZARP_NEWTYPE_VARIANT(Init, std::string);
  std::variant<InvalidRootPath, ProjectManifest, Init> value;
  bool operator==(const Initialize&) const = default;
};

// project_analysis_remove.
struct AnalysesUpdate {
  ZARP_NEWTYPE_VARIANT(AnalysesFile, IoSerde);
  ZARP_NEWTYPE_VARIANT(RemoveFile, IoErrorKind);
  std::variant<AnalysesFile, RemoveFile> value;
  bool operator==(const AnalysesUpdate&) const = default;
};

// trigger_analysis.
struct TriggerAnalysis {
  // Why the runner could not be made.
  struct From {
    ZARP_UNIT_VARIANT(InvalidAnalysesState);
    ZARP_UNIT_VARIANT(InvalidPropertiesState);
    ZARP_UNIT_VARIANT(NoAnalysisRoot);
    std::variant<InvalidAnalysesState, InvalidPropertiesState, NoAnalysisRoot> value;
    bool operator==(const From&) const = default;
  };
  ZARP_UNIT_VARIANT(GraphAbsent);
  ZARP_UNIT_VARIANT(InvalidContainer);
  ZARP_UNIT_VARIANT(InvalidTree);
  ZARP_UNIT_VARIANT(NoRoot);
  ZARP_NEWTYPE_VARIANT(RunnerCreation, From);
  ZARP_NEWTYPE_VARIANT(Analysis, runner::AnalyzerRun);
  std::variant<GraphAbsent, InvalidContainer, InvalidTree, NoRoot, RunnerCreation, Analysis> value;
  bool operator==(const TriggerAnalysis&) const = default;
};

}  // namespace command::project::error

// ------------------------------------------------------------------ containers

namespace command::graph::error::duplicate {

// Saving one container of the copied tree.
struct SaveContainer {
  ZARP_NEWTYPE_VARIANT(CreateDir, IoErrorKind);
  // Each field is absent when that file was saved.
  struct SaveFiles {
    static constexpr std::string_view name = "SaveFiles";
    std::optional<IoErrorKind> properties;
    std::optional<IoErrorKind> assets;
    std::optional<IoErrorKind> settings;
    static constexpr auto fields() {
      return std::tuple{json::Field{"properties", &SaveFiles::properties}, json::Field{"assets", &SaveFiles::assets},
                        json::Field{"settings", &SaveFiles::settings}};
    }
    bool operator==(const SaveFiles&) const = default;
  };
  std::variant<CreateDir, SaveFiles> value;
  bool operator==(const SaveContainer&) const = default;
};

// The failure for one container of the copied tree.
struct Duplicate {
  // Each field is absent when that file loaded.
  struct Load {
    static constexpr std::string_view name = "Load";
    std::optional<IoSerde> properties;
    std::optional<IoSerde> settings;
    static constexpr auto fields() {
      return std::tuple{json::Field{"properties", &Load::properties}, json::Field{"settings", &Load::settings}};
    }
    bool operator==(const Load&) const = default;
  };
  ZARP_NEWTYPE_VARIANT(Save, SaveContainer);
  std::variant<Load, Save> value;
  bool operator==(const duplicate::Duplicate&) const = default;
};

using ContainerFailure = std::pair<std::filesystem::path, Duplicate>;

// container_duplicate.
struct Error {
  ZARP_NEWTYPE_VARIANT(Filename, IoErrorKind);
  ZARP_NEWTYPE_VARIANT(Tmp, IoErrorKind);
  ZARP_NEWTYPE_VARIANT(Duplicate, std::vector<ContainerFailure>);
  ZARP_NEWTYPE_VARIANT(Move, IoErrorKind);
  std::variant<Filename, Tmp, Duplicate, Move> value;
  bool operator==(const Error&) const = default;
};

}  // namespace command::graph::error::duplicate

namespace command::container::bulk::error {

// container_rename_bulk: the paths, as given, of the containers whose new
// path is taken, in the order of the command's list.
struct Rename {
  ZARP_UNIT_VARIANT(ProjectNotFound);
  ZARP_NEWTYPE_VARIANT(NameCollision, std::vector<std::filesystem::path>);
  std::variant<ProjectNotFound, NameCollision> value;
  bool operator==(const Rename&) const = default;
};

// The failure for one container of a bulk container update.
struct Update {
  ZARP_NEWTYPE_VARIANT(Load, IoSerde);
  ZARP_NEWTYPE_VARIANT(Save, IoErrorKind);
  std::variant<Load, Save> value;
  bool operator==(const Update&) const = default;
};

}  // namespace command::container::bulk::error

namespace command::container::error {

// container_rename. DataRoot: the project's data folder itself could not be
// used.
struct Rename {
  ZARP_UNIT_VARIANT(ProjectNotFound);
  ZARP_UNIT_VARIANT(NameCollision);
  // The variant "Rename": the rename itself failed. (A member cannot share
  // its class's name.)
  struct RenameFailed {
    static constexpr std::string_view name = "Rename";
    IoErrorKind value;
    bool operator==(const RenameFailed&) const = default;
  };
  ZARP_NEWTYPE_VARIANT(DataRoot, IoErrorKind);
  std::variant<ProjectNotFound, NameCollision, RenameFailed, DataRoot> value;
  bool operator==(const Rename&) const = default;
};

// container_properties_update and container_analysis_associations_update:
// reading or writing "container.json".
struct Update {
  ZARP_UNIT_VARIANT(ProjectNotFound);
  ZARP_NEWTYPE_VARIANT(Load, IoSerde);
  ZARP_NEWTYPE_VARIANT(Save, IoErrorKind);
  std::variant<ProjectNotFound, Load, Save> value;
  bool operator==(const Update&) const = default;
};

// remove_all_project_analysis_associations.
struct RemoveProjectAnalysisAssociations {
  ZARP_UNIT_VARIANT(GraphNotPresent);
  ZARP_NEWTYPE_VARIANT(Update, std::vector<IoSerde>);
  std::variant<GraphNotPresent, Update> value;
  bool operator==(const RemoveProjectAnalysisAssociations&) const = default;
};

}  // namespace command::container::error

namespace command::asset::error {

// asset_properties_update: reading or writing "assets.json"; AssetNotFound:
// the container lists no asset at the given path.
struct Update {
  ZARP_UNIT_VARIANT(ProjectNotFound);
  ZARP_NEWTYPE_VARIANT(Load, IoSerde);
  ZARP_NEWTYPE_VARIANT(Save, IoErrorKind);
  ZARP_UNIT_VARIANT(AssetNotFound);
  std::variant<ProjectNotFound, Load, Save, AssetNotFound> value;
  bool operator==(const Update&) const = default;
};

}  // namespace command::asset::error

namespace command::asset::bulk::error {

// The failure for one ContainerAssets group of a bulk asset update; NotFound
// lists the requested assets that the container does not hold.
struct Update {
  ZARP_NEWTYPE_VARIANT(Load, IoSerde);
  ZARP_NEWTYPE_VARIANT(NotFound, std::vector<ResourceId>);
  ZARP_NEWTYPE_VARIANT(Save, IoErrorKind);
  std::variant<Load, NotFound, Save> value;
  bool operator==(const Update&) const = default;
};

}  // namespace command::asset::bulk::error

// ------------------------------------------------------------------ analyses

namespace command::analyses::error {

// The analyses file could not be updated with these analysis files.
struct UpdateAnalyses {
  static constexpr std::string_view name = "UpdateAnalyses";
  IoSerde error;
  std::vector<std::filesystem::path> resources;
  static constexpr auto fields() {
    return std::tuple{json::Field{"error", &UpdateAnalyses::error}, json::Field{"resources", &UpdateAnalyses::resources}};
  }
  bool operator==(const UpdateAnalyses&) const = default;
};

// project_add_analyses: update_analyses is absent when the analyses file was
// updated; fs has one entry per file that failed to be added.
struct AddAnalyses {
  static constexpr std::string_view name = "AddAnalyses";
  std::optional<UpdateAnalyses> update_analyses;
  std::vector<FsResource> fs;
  static constexpr auto fields() {
    return std::tuple{json::Field{"update_analyses", &AddAnalyses::update_analyses},
                      json::Field{"fs", &AddAnalyses::fs}};
  }
  bool operator==(const AddAnalyses&) const = default;
};

using ContainerLoadFailure = std::pair<std::filesystem::path, IoSerde>;

// analysis_toggle_associations.
struct ToggleSubtreeAssociations {
  ZARP_UNIT_VARIANT(ProjectNotFound);
  ZARP_UNIT_VARIANT(ProjectNotPresent);
  ZARP_NEWTYPE_VARIANT(InvalidProject, IoSerde);
  ZARP_UNIT_VARIANT(RootNotFound);
  ZARP_NEWTYPE_VARIANT(Container, std::vector<ContainerLoadFailure>);
  std::variant<ProjectNotFound, ProjectNotPresent, InvalidProject, RootNotFound, Container> value;
  bool operator==(const ToggleSubtreeAssociations&) const = default;
};

}  // namespace command::analyses::error

// ------------------------------------------------------------------ values

Result<json::Value, std::string> error_value(const IoSerde& error);
Result<json::Value, std::string> error_value(const PathFailures& error);
Result<json::Value, std::string> error_value(const command::auth::error::Register& error);
Result<json::Value, std::string> error_value(const command::auth::error::Login& error);
Result<json::Value, std::string> error_value(const command::error::Trash& error);
Result<json::Value, std::string> error_value(const command::project::error::Import& error);
Result<json::Value, std::string> error_value(const command::project::error::Duplicate& error);
Result<json::Value, std::string> error_value(const command::project::error::Initialize& error);
Result<json::Value, std::string> error_value(const command::project::error::AnalysesUpdate& error);
Result<json::Value, std::string> error_value(const command::project::error::TriggerAnalysis& error);
Result<json::Value, std::string> error_value(const command::graph::error::duplicate::Error& error);
Result<json::Value, std::string> error_value(const command::container::bulk::error::Rename& error);
Result<json::Value, std::string> error_value(const command::container::error::Rename& error);
Result<json::Value, std::string> error_value(const command::container::error::Update& error);
Result<json::Value, std::string> error_value(const command::asset::error::Update& error);
Result<json::Value, std::string> error_value(const IoErrorKind& error);
Result<json::Value, std::string> error_value(const command::container::error::RemoveProjectAnalysisAssociations& error);
Result<json::Value, std::string> error_value(const command::analyses::error::AddAnalyses& error);
Result<json::Value, std::string> error_value(const command::analyses::error::ToggleSubtreeAssociations& error);

// The per-item results of the bulk commands: {"Ok":null} or {"Err": error}.
using ContainerBulkResult = Result<void, command::container::bulk::error::Update>;
using AssetBulkResult = Result<void, command::asset::bulk::error::Update>;

// container_rename_bulk: the kind of each failed rename.
using RenameBulkResult = Result<void, IoErrorKind>;

// The success value of a bulk container or asset update or rename, one
// result per item, as compact JSON text. It is written item by item, never
// as a value tree: a list of a million items would take a hundred bytes of
// tree per item.
Result<std::string, std::string> bulk_results_text(const std::vector<ContainerBulkResult>& results);
Result<std::string, std::string> bulk_results_text(const std::vector<AssetBulkResult>& results);
Result<std::string, std::string> bulk_results_text(const std::vector<RenameBulkResult>& results);
// properties_update_bulk_mixed: [container results, asset results].
Result<std::string, std::string> mixed_bulk_results_text(const std::vector<ContainerBulkResult>& containers,
                                                         const std::vector<AssetBulkResult>& assets);

}  // namespace zarp::desktop
