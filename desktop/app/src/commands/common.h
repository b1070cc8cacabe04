// What every project command of the desktop does the same way: find the
// project through the daemon, check the paths and names the front end sends
// before anything is read, map a container's graph path onto its folder,
// change a project file under the file's lock, and answer with a value, an
// error record or one of the fixed rejections below.
//
// Fixed rejections (each a JSON string, `reject(Refusal)`):
//   "project daemon unavailable"  the daemon did not answer within the
//                                 client's time-out, or its reply could not
//                                 be read;
//   "ProjectNotFound"             the daemon knows no project with that id or
//                                 at that folder (for commands whose error
//                                 has no variant of that name);
//   "InvalidPath"                 a graph path, asset path or stored root
//                                 that would reach outside the project;
//   "InvalidName"                 a new name that is not one plain name.
// A refused path or name changes nothing: callers check every path of a call
// before the first file is touched.
//
// A command's own "ProjectNotFound" variant is written as the same text, so
// reject(found.error()) answers for it too; a bulk command whose outer error
// has no fields answers an unknown project with null (reject_bulk_lookup).
// A typical handler:
//   if (!valid_graph_path(container)) return reject(Refusal::InvalidPath);
//   const ProjectFolders found = ZARP_TRY_CHECKED(find_project(db, project));
//   auto folder = container_folder(found, container);  // held open
//   if (!folder.ok()) ...  // a refusal, or the kind of a folder that is missing
//   return with_file_locked(local::container_file_path(folder->shown()), [&] { ...
//     return failed ? reject_error(the_commands_error) : shell::resolve_null(); });
//
// Path rules: a graph path begins with "/" and holds only normal names ("/",
// "/a", "/a/b"; "a", "/..", "/a/../b", "/." are refused), none of them
// ".zarp" or beginning with ".~zarptmp." (metadata and temporary folders are
// no containers). An asset path is relative and holds only normal names. A
// new name is one normal name without "/" or NUL.
//
// Links: a graph path names containers, and a symbolic link is never one.
// The project's folder and its data folder are resolved once, links
// allowed (a data folder kept on another disk through a link is the data
// folder); container folders are opened beneath the data folder one
// component at a time without following a link
// (platform/src/confined_folder.h), and a path that meets a link is
// "InvalidPath" like any other refused path. Every command that reads,
// writes, renames or trashes in a container works through its folder held
// open (container_folder) and never through the path's text again, so
// that a folder swapped for a link meanwhile cannot lead it out of the
// project; the ones that move an entry (a container, an asset's file, an
// analysis file, a project folder) hold its parent folder open so and move
// the entry by its name from there (open_project_entry).
//
// Threads: every function may run on any thread; the daemon calls block the
// caller for at most the client's time-out. The file locks order the
// read-modify-write of one file among this program's threads only (another
// program writing the same file is not ordered by them). Failures are
// values; a broken promise of the daemon client is a BrokenInvariant.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/project/identifiers.h"
#include "desktop/app/src/commands/reply.h"
#include "desktop/app/src/shell/invocation.h"
#include "desktop/lib/src/command_errors.h"
#include "desktop/lib/src/properties_update.h"
#include "local/project_daemon/src/client/daemon_client.h"
#include "local/src/project/bulk_update.h"
#include "platform/src/confined_folder.h"
#include "platform/src/result.h"

namespace zarp::desktop::commands {

enum class Refusal { DaemonUnavailable, ProjectNotFound, InvalidPath, InvalidName };

inline constexpr std::string_view kDaemonUnavailable = "project daemon unavailable";
inline constexpr std::string_view kProjectNotFound = "ProjectNotFound";
inline constexpr std::string_view kInvalidPath = "InvalidPath";
inline constexpr std::string_view kInvalidName = "InvalidName";

std::string_view refusal_text(Refusal r);
// The rejection with the refusal's text as a JSON string.
shell::CommandReply reject(Refusal r);

template <class T>
using Checked = Result<T, Refusal>;

// The value of a checked step (a Checked<T>); a refusal ends the handler,
// which answers reject(refusal). A handler's steps thus read as a sequence:
//   ZARP_TRY_CHECKED(check_graph_paths(containers));
//   const ProjectFolders found = ZARP_TRY_CHECKED(find_project(db, project));
#define ZARP_TRY_CHECKED(...)                                                          \
  ({                                                                                   \
    auto&& zarp_checked_r_ = (__VA_ARGS__);                                            \
    if (!zarp_checked_r_.ok())                                                         \
      return ::zarp::desktop::commands::reject(std::move(zarp_checked_r_).error());    \
    std::move(zarp_checked_r_).take_checked();                                         \
  })

// For the bulk commands whose outer error is a record without fields: an
// unknown project rejects with null, any other refusal with its text.
shell::CommandReply reject_bulk_lookup(Refusal r);

// A project as the commands use it: its folder as the daemon holds it
// (canonical), and its data folder with links resolved once (canonical when
// it exists; it may lie elsewhere through a link).
struct ProjectFolders {
  std::filesystem::path project;
  std::filesystem::path data;
};

// The project with id `project` (ProjectClient::get_by_id). Fails with
// DaemonUnavailable, ProjectNotFound, or InvalidPath when its stored data
// root would leave the project folder or names no folder below it (the
// project folder itself, its metadata folder: local::valid_project_root).
Checked<ProjectFolders> find_project(const daemon_client::Client& db, const ResourceId& project);
// The project registered at `folder` (ProjectClient::get), found by the
// folder's canonical path whatever form it is given in (through a link,
// say). A registered project whose folder is gone or whose properties did
// not load is ProjectNotFound too: there is no data folder to work in.
Checked<ProjectFolders> find_project_at(const daemon_client::Client& db, const std::filesystem::path& folder);
// The data folder that `properties` give the project at `folder`.
// InvalidPath when its stored root cannot be resolved, or names no folder
// below the project folder (the folder itself, its records): a root written
// into the project file by hand (local::valid_project_root).
Checked<std::filesystem::path> stored_data_folder(const Project& properties, const std::filesystem::path& folder);
// The analysis folder, by the same rule; none when the project has no
// analysis root.
Checked<std::optional<std::filesystem::path>> stored_analysis_folder(const Project& properties,
                                                                     const std::filesystem::path& folder);
// The project folder `folder` names as the daemon holds projects: its
// canonical path, or the path as given when it cannot be resolved.
std::filesystem::path project_folder_key(const std::filesystem::path& folder);

// The canonical path of `folder` when it is a registered project: its real
// path (links resolved) equals the real path of an entry of the project
// manifest. ProjectNotFound for every other folder, for one that cannot be
// resolved, and when the manifest cannot be read. For the commands that name
// a project by its folder and must not touch any other folder of the user.
Checked<std::filesystem::path> registered_project_folder(const std::filesystem::path& folder);

// Whether the path is a graph path as the front end must send it.
bool valid_graph_path(const std::filesystem::path& graph_path);
// InvalidPath unless every path is valid.
Checked<void> check_graph_paths(const std::vector<std::filesystem::path>& graph_paths);
// The root container "/" (the data folder itself), in any spelling ("//").
bool is_root_container(const std::filesystem::path& graph_path);
// An entry of a project's folder named as an entry of its parent folder
// (what trash and duplicate work on: the last name is not followed, so a
// link there is the link itself).
struct ProjectEntry {
  platform::OpenFolder parent;
  std::string name;
};
// Why an entry could not be reached: a refusal, or no refusal and the kind
// of the failure to open a folder on its way (NotFound when missing).
struct EntryFailure {
  std::optional<Refusal> refusal;
  ErrorKind kind = ErrorKind::Other;
};

// The container's folder held open beneath the data folder: what every
// read, write and rename of its records goes through. Fails with the
// refusal InvalidPath for a refused graph path and for one that meets a
// symbolic link on its way (the container's own folder included), and with
// no refusal and the kind when a folder is missing (NotFound) or cannot be
// opened otherwise: the command answers that as it answers a record that
// cannot be read.
Result<platform::OpenFolder, EntryFailure> container_folder(const ProjectFolders& project,
                                                            const std::filesystem::path& graph_path);

// Whether opening a folder of the project failed because the path met a
// link or left the project (rather than a missing folder, say).
bool confinement_refused(const platform::OsError& e);
// The folder `relative` to a root of the project (its folder, its data or
// analysis folder, each resolved once, links allowed), opened beneath it
// without following a link; with `create_missing`, missing folders are made
// on the way. Fails as platform::open_beneath.
Result<platform::OpenFolder, platform::OsError> open_in_project(const std::filesystem::path& project_folder,
                                                                const std::filesystem::path& relative,
                                                                bool create_missing = false);
// The folder of the container `graph_path` (which passed valid_graph_path),
// opened beneath the data folder so; with `create_missing`, missing folders
// are made on the way.
Result<platform::OpenFolder, platform::OsError> open_container_folder(const ProjectFolders& project,
                                                                      const std::filesystem::path& graph_path,
                                                                      bool create_missing = false);
// The entry `relative` (one name or more) of the folder `project_folder`:
// its parent opened beneath that folder one component at a time without
// following a link. Fails with the refusal ProjectNotFound when the folder
// itself cannot be opened (the project moved or is gone), InvalidPath when
// the way meets a link or leaves the folder (and for a `relative` without
// a name), and with no refusal and the kind otherwise.
Result<ProjectEntry, EntryFailure> open_project_entry(const std::filesystem::path& project_folder,
                                                      const std::filesystem::path& relative);
// The container `graph_path` so, beneath the data folder; InvalidPath also
// for a refused graph path and for "/" (the data folder has no parent in
// the project).
Result<ProjectEntry, EntryFailure> open_container_entry(const ProjectFolders& project,
                                                        const std::filesystem::path& graph_path);
// The file of the asset `asset` (which passed asset_file) of the container
// `graph_path` (which passed valid_graph_path) so, beneath the data folder.
Result<ProjectEntry, EntryFailure> open_asset_entry(const ProjectFolders& project,
                                                    const std::filesystem::path& graph_path,
                                                    const std::filesystem::path& asset);
// The folder `canonical` of a registered project (registered_project_folder)
// as an entry of its parent, reached from "/" without following a link, so
// that the folder moved to the trash is the one the manifest names even when
// a folder above it is swapped for a link meanwhile. ProjectNotFound when
// the folder has moved or gone (or is no folder any more), InvalidPath when
// a link now stands on its way, and for "/" itself.
Checked<ProjectEntry> registered_project_entry(const std::filesystem::path& canonical);
// The file of an asset inside its container's folder; InvalidPath unless the
// asset path is relative and holds only normal names, none of them ".zarp"
// or beginning with ".~zarptmp." (as in a graph path).
Checked<std::filesystem::path> asset_file(const std::filesystem::path& container_folder,
                                          const std::filesystem::path& asset_path);
// `folder`'s sibling named `name` (the target of a rename); InvalidName
// unless the name is one normal name.
Checked<std::filesystem::path> renamed_path(const std::filesystem::path& folder, const std::string& name);

// Whether anything stands at `path`, a dangling link included.
bool entry_taken(const std::filesystem::path& path);

// The lock of one project file for a read-modify-write by this program;
// held until the returned lock goes. Paths are compared as given, lexically
// normalised: callers lock the path they then read and write.
std::unique_lock<std::mutex> lock_file(const std::filesystem::path& file);

// Runs `edit` while holding the lock of `file`; returns what it returns.
template <class F>
auto with_file_locked(const std::filesystem::path& file, F&& edit) {
  auto lock = lock_file(file);
  return std::forward<F>(edit)();
}

// The read-modify-write of one container's "container.json" or "assets.json"
// per item of a bulk command, each through the container's folder held open
// and under the lock of its file, one result per item in order (the store's
// per-item step does the work). The graph paths must have passed
// check_graph_paths; an item whose folder meets a link is not touched and
// fails with Load {"Io": "FilesystemLoop"}, one whose folder is missing with
// Load {"Io": "NotFound"}.
std::vector<ContainerBulkResult> edit_containers(const ProjectFolders& project,
                                                 const std::vector<std::filesystem::path>& containers,
                                                 const local::ContainerPropertiesEdit& edit);
std::vector<ContainerBulkResult> edit_container_associations(const ProjectFolders& project,
                                                             const std::vector<std::filesystem::path>& containers,
                                                             const AnalysisAssociationAction& action);
std::vector<AssetBulkResult> edit_assets(const ProjectFolders& project, const std::vector<ContainerAssets>& groups,
                                         const local::AssetPropertiesEdit& edit);
// The graph paths of the groups, for check_graph_paths.
std::vector<std::filesystem::path> group_containers(const std::vector<ContainerAssets>& groups);

// Resolves with a text written by command_errors.h (bulk results), or
// rejects with the writer's failure.
shell::CommandReply resolve_written(Result<std::string, std::string> written);

// An error record of command_errors.h as the call's rejection.
template <class E>
shell::CommandReply reject_error(const E& error) {
  return reject_with(error_value(error));
}

// The recycle bin (the application's Trash facility; GIO's failures become
// the record through trash_error_from, gio_trash.h) fails with
// command::error::Trash: a command whose error is that record rejects with
// reject_error(failure) as it stands.
//
// The error kind that stands for a failed move to the recycle bin, for the
// commands whose error is an error kind: an operating-system failure by its
// errno, a path that could not be accessed PermissionDenied, one that could
// not be made canonical NotFound, the root of a volume InvalidInput, and an
// unknown failure Other.
IoErrorKind trash_error_kind(const command::error::Trash& failure);

}  // namespace zarp::desktop::commands
