// The table of the front end's 55 commands: for each its name, how it runs
// (synchronously on the "main" loop, as a task on the workers, or as a task
// whose work runs on the pool for blocking work) and its parameters in the
// handler's order, each with its key, kind and type:
//
//   Arg<key, T>          a front-end argument, required: the arguments must be
//                        a JSON object holding `key` with a value read as T
//   OptionalArg<key, T>  a front-end argument that may be missing or null
//                        (then none)
//   InText<T>            as T of an Arg: a JSON string whose whole text holds
//                        a T
//   Managed<key, T>      the managed value of type T (the arguments are not
//                        consulted)
//   AppHandle<key>       the application handle
//   Channel<key>         the front-end channel that the value under `key`
//                        refers to
//
// Each `Command` also names the handler's signature: a function of the
// parameters' types (a managed value by reference) that returns the reply.
// Pure declarations: nothing here runs or fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/src/project/association.h"
#include "core/src/project/container.h"
#include "core/src/project/identifiers.h"
#include "core/src/project/project.h"
#include "core/src/project/settings.h"
#include "desktop/app/src/shell/analyzer_action.h"
#include "desktop/app/src/shell/invocation.h"
#include "desktop/app/src/state/state.h"
#include "desktop/lib/src/command_args.h"
#include "desktop/lib/src/properties_update.h"
#include "local/project_daemon/src/client/daemon_client.h"

namespace zarp::desktop::shell {
// A declaration is enough here because `AppHandle` names the class only by reference. A source
// that calls into it, as asset.cpp does with `app.trash()`, needs the full definition.
class Application;
}

namespace zarp::desktop::commands {

// The mode is no part of a handler's signature, so moving a command to another mode compiles
// unchanged while its handler then runs on other threads. State shared between modes therefore
// needs its own lock: trigger_analysis is a Task and cancel_analysis is Sync, and both take the
// mutex of the same holder.
enum class Mode { Sync, Task, BlockingTask };
// Tells the parameter templates apart at compile time through their common member `kind`. Test it
// before naming members that not every template has: `optional` and `read_as` exist only for
// Argument, `value_type` only for Managed.
enum class ParamKind { Argument, Managed, App, Channel };

// A key or name as a template argument.
template <size_t N>
struct Key {
  // Public because a class used as the type of a template argument must have only public members.
  // Keys are compared by this content, so `Arg<"project", Path>` written in two commands is one
  // and the same type.
  char text[N]{};
  // Left implicit so that a bare literal can stand where a `Key` is expected. N is deduced from
  // the literal and counts its closing zero: "db" gives Key<3>.
  constexpr Key(const char (&s)[N]) {
    // Copied element by element, closing zero included, since an array member cannot be
    // initialised from another array.
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  // Leaves out the closing zero: for "db" N is 3 and the view has length 2. With the zero counted,
  // the view would not compare equal to a plain "db". The view points into this object; taken from
  // a template argument, as the parameter templates below do, it stays valid for the whole
  // program, but taken from a local `Key` it ends with that local.
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// An empty marker that holds no T. It survives in `FrontEndArg::read_as`, where it selects the way
// of reading, and is removed from the type the handler receives.
template <class T>
struct InText {};

// Maps the type an argument is read as to the type the handler gets. Without a marker the two are
// the same.
template <class T>
struct ArgValue {
  using type = T;
};
// Strips one `InText` layer, which is why asset_properties_update can take a plain
// `AssetProperties` although its argument is declared as `InText<AssetProperties>`.
template <class T>
struct ArgValue<InText<T>> {
  using type = T;
};

// The handler's type of a front-end argument read as T.
template <class T, bool Optional>
using ArgType = std::conditional_t<Optional, std::optional<typename ArgValue<T>::type>, typename ArgValue<T>::type>;

// Keeps two types apart: `read_as` is how the JSON value is read, `type` is what the handler is
// given. For `OptionalArg<"name", string>` they are `string` and `std::optional<string>`; for
// `Arg<"properties", InText<AssetProperties>>` they are `InText<AssetProperties>` and
// `AssetProperties`. The signature passes `type` by value, which a handler may still accept as a
// const reference, as asset.cpp does with its paths.
template <Key K, class T, bool Optional>
struct FrontEndArg {
  static constexpr ParamKind kind = ParamKind::Argument;
  static constexpr std::string_view key = K.view();
  // Comes from the same template argument as the `std::optional` in `type`, so the two cannot
  // disagree.
  static constexpr bool optional = Optional;
  using read_as = T;
  using type = ArgType<T, Optional>;
};
// An alias, not a type of its own, so a specialization on `FrontEndArg` matches required and
// optional arguments alike.
template <Key K, class T>
using Arg = FrontEndArg<K, T, false>;
template <Key K, class T>
using OptionalArg = FrontEndArg<K, T, true>;

// The handler gets a reference to the shared object, not a copy, so changes made through it are
// seen by the other commands that name the same T.
template <Key K, class T>
struct Managed {
  static constexpr ParamKind kind = ParamKind::Managed;
  // Does not identify the value: the `AnalyzerActionHolder` is "analyzerAction" in
  // trigger_analysis and "action" in cancel_analysis. `value_type` does.
  static constexpr std::string_view key = K.view();
  using value_type = T;
  using type = T&;
};

template <Key K>
struct AppHandle {
  static constexpr ParamKind kind = ParamKind::App;
  static constexpr std::string_view key = K.view();
  using type = shell::Application&;
};

// Passed by value, so the handler owns its channel and may keep it after replying:
// trigger_analysis moves it into the controller, which goes on sending while the run lasts.
template <Key K>
struct Channel {
  static constexpr ParamKind kind = ParamKind::Channel;
  static constexpr std::string_view key = K.view();
  using type = shell::FrontEndChannel;
};

// Carries a list of types and has no data. It serves both for a command's parameters and for the
// list of all commands.
template <class... Ts>
struct TypeList {
  // Counts entries, not distinct types: a type listed twice counts twice.
  static constexpr size_t size = sizeof...(Ts);
};

// The order of P is the order of the handler's parameters, so a change to one has to be made in
// the other. A handler whose types do not fit cannot be stored in `Handler`, but two neighbours of
// the same type can be swapped unnoticed: "container" and "asset" of asset_remove_file are both
// `Path`.
template <Key N, Mode M, class... P>
struct Command {
  static constexpr std::string_view name = N.view();
  static constexpr Mode mode = M;
  using Params = TypeList<P...>;
  using Handler = std::function<shell::CommandReply(typename P::type...)>;
};

namespace cmd {

using daemon_client::Client;
using Path = std::filesystem::path;
using Paths = std::vector<std::filesystem::path>;
using std::string;
using Db = Managed<"db", Client>;
using St = Managed<"state", State>;
using App = AppHandle<"app">;
// A Sync handler occupies the "main" loop until it returns, its daemon requests and file work
// included.
constexpr Mode Sync = Mode::Sync;
// The reply of a Task need not mark the end of its work: trigger_analysis resolves once the run
// has started, and its controller continues as further tasks.
constexpr Mode Task = Mode::Task;
// Used by pick_file_with_location and the two search commands; the other two pickers are plain
// tasks.
constexpr Mode Blocking = Mode::BlockingTask;

// clang-format off
using ActiveUser = Command<"active_user", Sync, St, Db>;
using AddFileSystemResources = Command<"add_file_system_resources", Task, App, St, Db,
    Arg<"resources", std::vector<AddFsGraphResourceData>>>;
using AnalysisToggleAssociations = Command<"analysis_toggle_associations", Task, Db, Arg<"project", Path>,
    Arg<"root", Path>, Arg<"analysis", ResourceId>, Arg<"enable", bool>>;
using AppSettings = Command<"app_settings", Sync, App>;
using AppSettingsUpdate = Command<"app_settings_update", Sync, App, Arg<"update", settings::app::Settings>>;
using AssetPropertiesUpdate = Command<"asset_properties_update", Sync, Db, Arg<"project", ResourceId>,
    Arg<"container", Path>, Arg<"asset", Path>, Arg<"properties", InText<AssetProperties>>>;
using AssetPropertiesUpdateBulk = Command<"asset_properties_update_bulk", Sync, Db, Arg<"project", ResourceId>,
    Arg<"assets", std::vector<ContainerAssets>>, Arg<"update", InText<command::asset::bulk::PropertiesUpdate>>>;
using AssetRemoveFile = Command<"asset_remove_file", Sync, App, Db, Arg<"project", ResourceId>,
    Arg<"container", Path>, Arg<"asset", Path>>;
using CancelAnalysis = Command<"cancel_analysis", Sync, Managed<"action", AnalyzerActionHolder>>;
using ContainerAnalysisAssociationsUpdate = Command<"container_analysis_associations_update", Sync, Db,
    Arg<"project", ResourceId>, Arg<"container", Path>, Arg<"associations", std::vector<AnalysisAssociation>>>;
using ContainerAnalysisAssociationsUpdateBulk = Command<"container_analysis_associations_update_bulk", Sync, Db,
    Arg<"project", ResourceId>, Arg<"containers", Paths>, Arg<"update", AnalysisAssociationAction>>;
using ContainerDuplicate = Command<"container_duplicate", Task, Db, Arg<"project", ResourceId>,
    Arg<"container", Path>>;
using ContainerPropertiesUpdate = Command<"container_properties_update", Sync, Db, Arg<"project", ResourceId>,
    Arg<"container", Path>, Arg<"properties", ContainerProperties>>;
using ContainerPropertiesUpdateBulk = Command<"container_properties_update_bulk", Sync, Db,
    Arg<"project", ResourceId>, Arg<"containers", Paths>,
    Arg<"update", InText<command::container::bulk::PropertiesUpdate>>>;
using ContainerRename = Command<"container_rename", Sync, Db, Arg<"project", ResourceId>, Arg<"container", Path>,
    Arg<"name", string>>;
using ContainerRenameBulk = Command<"container_rename_bulk", Sync, Db, Arg<"project", ResourceId>,
    Arg<"containers", Paths>, Arg<"name", string>>;
using ContainerTrash = Command<"container_trash", Sync, App, Db, Arg<"project", ResourceId>,
    Arg<"container", Path>>;
using CreateChildContainer = Command<"create_child_container", Sync, Db, Arg<"project", ResourceId>,
    Arg<"path", Path>>;
using CreateProject = Command<"create_project", Sync, Arg<"user", ResourceId>, Arg<"path", Path>>;
using DeleteProject = Command<"delete_project", Sync, App, Arg<"project", Path>>;
using DeregisterProject = Command<"deregister_project", Sync, Arg<"project", Path>>;
using DuplicateProject = Command<"duplicate_project", Task, St, Arg<"project", Path>>;
using FileSize = Command<"file_size", Task, Arg<"paths", Paths>>;
using ImportProject = Command<"import_project", Sync, Arg<"user", ResourceId>, Arg<"path", Path>>;
using InitializeProject = Command<"initialize_project", Sync, Arg<"user", ResourceId>, Arg<"path", Path>>;
using KillAnalysis = Command<"kill_analysis", Sync, Managed<"action", AnalyzerActionHolder>>;
using Login = Command<"login", Sync, Arg<"email", string>>;
using Logout = Command<"logout", Sync>;
using OpenFile = Command<"open_file", Sync, App, Arg<"path", Path>>;
using PickFileWithLocation = Command<"pick_file_with_location", Blocking, App, Arg<"title", string>,
    Arg<"dir", Path>>;
using PickFolder = Command<"pick_folder", Task, App, Arg<"title", string>>;
using PickFolderWithLocation = Command<"pick_folder_with_location", Task, App, Arg<"title", string>,
    Arg<"dir", Path>>;
using ProjectAddAnalyses = Command<"project_add_analyses", Task, App, Db, Arg<"project", ResourceId>,
    Arg<"resources", std::vector<AddFsAnalysisResourceData>>>;
using ProjectAnalysisRemove = Command<"project_analysis_remove", Sync, App, Db, Arg<"project", ResourceId>,
    Arg<"path", Path>>;
using ProjectPropertiesUpdate = Command<"project_properties_update", Sync, Db, Arg<"update", Project>>;
using ProjectResources = Command<"project_resources", Sync, Db, Arg<"project", ResourceId>>;
using ProjectSettings = Command<"project_settings", Sync, Arg<"project", Path>>;
using ProjectSettingsAnalysisUpdate = Command<"project_settings_analysis_update", Sync, Arg<"project", Path>,
    Arg<"update", settings::project::Analysis>>;
using ProjectSettingsDesktopUpdate = Command<"project_settings_desktop_update", Sync, Arg<"project", Path>,
    Arg<"update", settings::project::Desktop>>;
using ProjectSettingsRunnerUpdate = Command<"project_settings_runner_update", Sync, Arg<"project", Path>,
    Arg<"update", settings::project::Runner>>;
using PropertiesUpdateBulkMixed = Command<"properties_update_bulk_mixed", Sync, Db, Arg<"project", ResourceId>,
    Arg<"containers", Paths>, Arg<"assets", std::vector<ContainerAssets>>,
    Arg<"update", InText<command::mixed_bulk::PropertiesUpdate>>>;
using RegisterUser = Command<"register_user", Sync, Arg<"email", string>, OptionalArg<"name", string>>;
using RemoveAllFlags = Command<"remove_all_flags", Sync, Db, Arg<"project", Path>, Arg<"container", Path>,
    Arg<"resource", Path>>;
using RemoveAllProjectAnalysisAssociations = Command<"remove_all_project_analysis_associations", Task, Db,
    Arg<"project", ResourceId>>;
using RemoveFlag = Command<"remove_flag", Sync, Db, Arg<"project", Path>, Arg<"container", Path>,
    Arg<"resource", Path>, Arg<"flag", ResourceId>>;
using SearchProject = Command<"search_project", Blocking, App, Arg<"query", string>, Arg<"project", Path>>;
using SearchProjectAssets = Command<"search_project_assets", Blocking, App, Arg<"query", string>,
    Arg<"project", Path>>;
using TargetOs = Command<"target_os", Sync>;
using TriggerAnalysis = Command<"trigger_analysis", Task, Db, St, Managed<"analyzerAction", AnalyzerActionHolder>,
    Channel<"rx">, Arg<"project", ResourceId>, Arg<"root", Path>,
    Arg<"disableAnalysisAfter", DisableAnalysisAfter>, App>;
using UserCount = Command<"user_count", Sync, Db>;
using UserProjects = Command<"user_projects", Sync, Db, Arg<"user", ResourceId>>;
using UserSettings = Command<"user_settings", Sync, St>;
using UserSettingsAnalysisUpdate = Command<"user_settings_analysis_update", Sync, St, Arg<"user", ResourceId>,
    Arg<"update", settings::user::Analysis>>;
using UserSettingsDesktopUpdate = Command<"user_settings_desktop_update", Sync, St, Arg<"user", ResourceId>,
    Arg<"update", settings::user::Desktop>>;
using UserSettingsRunnerUpdate = Command<"user_settings_runner_update", Sync, St, Arg<"user", ResourceId>,
    Arg<"update", settings::user::Runner>>;
// clang-format on

}  // namespace cmd

using AllCommands = TypeList<
    cmd::ActiveUser, cmd::AddFileSystemResources, cmd::AnalysisToggleAssociations, cmd::AppSettings,
    cmd::AppSettingsUpdate, cmd::AssetPropertiesUpdate, cmd::AssetPropertiesUpdateBulk, cmd::AssetRemoveFile,
    cmd::CancelAnalysis, cmd::ContainerAnalysisAssociationsUpdate, cmd::ContainerAnalysisAssociationsUpdateBulk,
    cmd::ContainerDuplicate, cmd::ContainerPropertiesUpdate, cmd::ContainerPropertiesUpdateBulk,
    cmd::ContainerRename, cmd::ContainerRenameBulk, cmd::ContainerTrash, cmd::CreateChildContainer,
    cmd::CreateProject, cmd::DeleteProject, cmd::DeregisterProject, cmd::DuplicateProject, cmd::FileSize,
    cmd::ImportProject, cmd::InitializeProject, cmd::KillAnalysis, cmd::Login, cmd::Logout, cmd::OpenFile,
    cmd::PickFileWithLocation, cmd::PickFolder, cmd::PickFolderWithLocation, cmd::ProjectAddAnalyses,
    cmd::ProjectAnalysisRemove, cmd::ProjectPropertiesUpdate, cmd::ProjectResources, cmd::ProjectSettings,
    cmd::ProjectSettingsAnalysisUpdate, cmd::ProjectSettingsDesktopUpdate, cmd::ProjectSettingsRunnerUpdate,
    cmd::PropertiesUpdateBulkMixed, cmd::RegisterUser, cmd::RemoveAllFlags,
    cmd::RemoveAllProjectAnalysisAssociations, cmd::RemoveFlag, cmd::SearchProject, cmd::SearchProjectAssets,
    cmd::TargetOs, cmd::TriggerAnalysis, cmd::UserCount, cmd::UserProjects, cmd::UserSettings,
    cmd::UserSettingsAnalysisUpdate, cmd::UserSettingsDesktopUpdate, cmd::UserSettingsRunnerUpdate>;

// Fails the build when an entry is added to or dropped from the list without changing the number.
// It does not notice an alias in `cmd` that was never listed, nor one command listed twice in
// place of another, so a new command needs its alias, its entry here and the new count.
static_assert(AllCommands::size == 55);

}  // namespace zarp::desktop::commands
