/*
 * Turns what a desktop command receives (a project id or folder, graph paths, asset paths, names)
 * into checked folders and open handles, or into a refusal. A project lookup yields a
 * ProjectFolders whose data path is already resolved; the openers then walk down from that path
 * and hand back a held folder, or a parent folder plus a name. Path checks must come before the
 * openers, because the step that makes a graph path relative asserts that it is valid. The bulk
 * edits build on the same openers, adding a file lock around the store's update and collecting one
 * result per item.
 */
#include "desktop/app/src/commands/common.h"

#include <map>
#include <memory>

#include "core/src/json/writer.h"
#include "local/project_daemon/src/client/container_path.h"
#include "local/project_daemon/src/client/reply_reading.h"
#include "local/src/common/confined_path.h"
#include "local/src/common/file_locks.h"
#include "local/src/common/layout.h"
#include "local/src/system/app_files.h"
#include "platform/src/fs.h"
#include "platform/src/invariant.h"

namespace zarp::desktop::commands {

std::string_view refusal_text(Refusal r) {
  switch (r) {
    case Refusal::DaemonUnavailable:
      return kDaemonUnavailable;
    case Refusal::ProjectNotFound:
      return kProjectNotFound;
    case Refusal::InvalidPath:
      return kInvalidPath;
    case Refusal::InvalidName:
      return kInvalidName;
  }
  // Reached only by a value outside the four enumerators, since all of those return inside the
  // switch.
  return kDaemonUnavailable;
}

shell::CommandReply reject(Refusal r) { return shell::reject_text(std::string(refusal_text(r))); }

shell::CommandReply reject_bulk_lookup(Refusal r) {
  // Null stands in for ProjectNotFound alone; the other refusals keep their text, so a caller can
  // still tell an unknown project from a daemon that did not answer.
  if (r == Refusal::ProjectNotFound) return Err{json::Value(nullptr)};
  return reject(r);
}

namespace {

// Shared end of both lookups: it takes the folder by value so that the path can be moved into the
// result.
Checked<ProjectFolders> folders_of(std::filesystem::path folder, const ProjectData& data) {
  auto props = daemon_client::properties(data);
  // Properties that cannot be had from the project's data count as an unknown project, since
  // without them no data folder can be worked out.
  if (!props.ok()) return Err{Refusal::ProjectNotFound};
  auto data_folder = stored_data_folder(*props.value(), folder);
  if (!data_folder.ok()) return Err{data_folder.error()};
  // The data root is resolved here, once, links allowed: what lies below
  // it is reached without following one.
  return ProjectFolders{std::move(folder), project_folder_key(data_folder.value())};
}

}  // namespace

Checked<std::filesystem::path> stored_data_folder(const Project& properties, const std::filesystem::path& folder) {
  auto data = properties.data_folder(folder);
  // Two separate conditions: the root must resolve against the project folder, and the stored root
  // itself must be an acceptable one. Both give the same refusal.
  if (!data.ok() || !local::valid_project_root(properties.data_root)) return Err{Refusal::InvalidPath};
  return std::move(data).value();
}

Checked<std::optional<std::filesystem::path>> stored_analysis_folder(const Project& properties,
                                                                     const std::filesystem::path& folder) {
  auto analyses = properties.analysis_folder(folder);
  if (!analyses.ok()) return Err{Refusal::InvalidPath};
  // A project without an analysis root skips the root check and returns an empty optional as
  // success. The dereference relies on the folder being present just when the root is.
  if (analyses.value() && !local::valid_project_root(*properties.analysis_root)) return Err{Refusal::InvalidPath};
  return std::move(analyses).value();
}

Checked<ProjectFolders> find_project(const daemon_client::Client& db, const ResourceId& project) {
  auto found = db.project.get_by_id(project);
  // Two layers are unpacked here: a failed call means the daemon gave no usable reply, while a
  // successful call with an empty value means it does not know the id.
  if (!found.ok()) return Err{Refusal::DaemonUnavailable};
  if (!found.value()) return Err{Refusal::ProjectNotFound};
  // The binding refers into `found`, so the folder can be moved out while `data` stays alive for
  // the call below.
  auto& [folder, data] = *found.value();
  return folders_of(std::move(folder), data);
}

Checked<ProjectFolders> find_project_at(const daemon_client::Client& db, const std::filesystem::path& folder) {
  // The lookup goes by key, so the path is made canonical first; the same canonical path then
  // becomes the project folder in the result, not the spelling the caller used.
  const std::filesystem::path canonical = project_folder_key(folder);
  auto found = db.project.get(canonical);
  if (!found.ok()) return Err{Refusal::DaemonUnavailable};
  if (!found.value() || !found.value()->fs_resource.present) return Err{Refusal::ProjectNotFound};
  return folders_of(canonical, *found.value()->fs_resource.present);
}

std::filesystem::path project_folder_key(const std::filesystem::path& folder) {
  auto canonical = platform::canonical_path(folder);
  // An unresolvable path is no failure here. For a project folder that is gone, the lookup still
  // asks the daemon with the path as given, and a missing data folder shows up later, when it is
  // opened.
  return canonical.ok() ? std::move(canonical).value() : folder;
}

// Unlike project_folder_key this has no fallback to the path as given: both sides of the
// comparison must resolve. If the manifest lists "/home/u/link", a link to "/disk/p", then passing
// either path returns "/disk/p".
Checked<std::filesystem::path> registered_project_folder(const std::filesystem::path& folder) {
  auto canonical = platform::canonical_path(folder);
  if (!canonical.ok()) return Err{Refusal::ProjectNotFound};
  auto manifest = local::ProjectManifest::load();
  if (!manifest.ok()) return Err{Refusal::ProjectNotFound};
  for (const auto& entry : manifest.value().projects) {
    auto registered = platform::canonical_path(entry);
    // An entry that cannot be resolved is skipped rather than ending the search, so one vanished
    // project does not hide the others.
    if (registered.ok() && registered.value() == canonical.value()) return std::move(canonical).value();
  }
  return Err{Refusal::ProjectNotFound};
}

bool valid_graph_path(const std::filesystem::path& graph_path) {
  if (!daemon_client::is_root_path(graph_path)) return false;
  // The joined path is thrown away; what counts is whether the join accepts the components.
  // relative_container later relies on this answer.
  return local::join_container_path("/", graph_path).ok();
}

// Stops at the first refused path; an empty list passes.
Checked<void> check_graph_paths(const std::vector<std::filesystem::path>& graph_paths) {
  for (const auto& p : graph_paths)
    if (!valid_graph_path(p)) return Err{Refusal::InvalidPath};
  return {};
}

// Compares the joined path instead of the text, so that "//" counts as the root too. A path the
// join refuses gives false, which is why a caller must test validity separately.
bool is_root_container(const std::filesystem::path& graph_path) {
  auto joined = local::join_container_path("/", graph_path);
  return joined.ok() && joined.value() == "/";
}

Result<platform::OpenFolder, EntryFailure> container_folder(const ProjectFolders& project,
                                                            const std::filesystem::path& graph_path) {
  if (!valid_graph_path(graph_path)) return Err{EntryFailure{Refusal::InvalidPath}};
  auto opened = open_container_folder(project, graph_path);
  if (opened.ok()) return std::move(opened).value();
  if (confinement_refused(opened.error())) return Err{EntryFailure{Refusal::InvalidPath}};
  // With no refusal set, the kind carries the reason, for example NotFound for ENOENT. Callers
  // look at `refusal` first and at `kind` only when it is empty.
  return Err{EntryFailure{std::nullopt, error_kind_from_errno(opened.error().code)}};
}

// ELOOP stands for a link met on the way, EXDEV for a path that leaves the folder it must stay
// beneath. Other codes, such as ENOENT, are ordinary failures that the callers turn into an error
// kind.
bool confinement_refused(const platform::OsError& e) { return e.code == ELOOP || e.code == EXDEV; }

Result<platform::OpenFolder, platform::OsError> open_in_project(const std::filesystem::path& project_folder,
                                                                const std::filesystem::path& relative,
                                                                bool create_missing) {
  // The root is the one the daemon holds, or resolved from it (links
  // resolved once): everything below it is opened without following one.
  auto root = platform::OpenFolder::open(project_folder);
  // A root that fails to open comes back as the same OsError type as a failure below it. A caller
  // that must tell the two apart opens the root itself, as open_project_entry does.
  if (!root.ok()) return Err{root.error()};
  return platform::open_beneath(root.value(), relative, create_missing);
}

namespace {

// The container's folder relative to the data folder.
std::filesystem::path relative_container(const std::filesystem::path& graph_path) {
  // Joining onto an empty base gives a relative path, "/a/b" becoming "a/b", which is the form
  // needed for opening beneath a root.
  auto joined = local::join_container_path({}, graph_path);
  // Callers must have passed the path through valid_graph_path; a failure here is a programming
  // error, not a refusal to report.
  ZARP_ASSERT(joined.ok());
  return std::move(joined).value();
}

}  // namespace

Result<platform::OpenFolder, platform::OsError> open_container_folder(const ProjectFolders& project,
                                                                      const std::filesystem::path& graph_path,
                                                                      bool create_missing) {
  return open_in_project(project.data, relative_container(graph_path), create_missing);
}

Result<ProjectEntry, EntryFailure> open_project_entry(const std::filesystem::path& project_folder,
                                                      const std::filesystem::path& relative) {
  // An empty path and one ending in a slash, such as "a/", have no last name, so there would be no
  // entry to name within the parent.
  if (!relative.has_filename()) return Err{EntryFailure{Refusal::InvalidPath}};
  auto root = platform::OpenFolder::open(project_folder);
  if (!root.ok()) return Err{EntryFailure{Refusal::ProjectNotFound}};
  // For a single name such as "a" the parent path is empty, and the parent is the project folder
  // itself.
  auto parent = platform::open_beneath(root.value(), relative.parent_path());
  if (!parent.ok()) {
    if (confinement_refused(parent.error())) return Err{EntryFailure{Refusal::InvalidPath}};
    return Err{EntryFailure{std::nullopt, error_kind_from_errno(parent.error().code)}};
  }
  // The last name is neither opened nor looked up, so success does not mean that the entry exists;
  // the caller finds that out when it acts on the name.
  return ProjectEntry{std::move(parent).value(), relative.filename().native()};
}

Result<ProjectEntry, EntryFailure> open_container_entry(const ProjectFolders& project,
                                                        const std::filesystem::path& graph_path) {
  // Validity is tested first because relative_container asserts on a refused path. The root is
  // turned away because it has no name within a parent.
  if (!valid_graph_path(graph_path) || is_root_container(graph_path)) return Err{EntryFailure{Refusal::InvalidPath}};
  return open_project_entry(project.data, relative_container(graph_path));
}

Result<ProjectEntry, EntryFailure> open_asset_entry(const ProjectFolders& project,
                                                    const std::filesystem::path& graph_path,
                                                    const std::filesystem::path& asset) {
  // Nothing is checked here: an absolute `asset` would replace the left side of the join, so it
  // must have passed asset_file. Container "/a" with asset "img/x.png" gives "a/img/x.png", hence
  // parent "a/img" and name "x.png".
  return open_project_entry(project.data, relative_container(graph_path) / asset);
}

Checked<ProjectEntry> registered_project_entry(const std::filesystem::path& canonical) {
  // "/home/u/p" splits into the root "/" and "home/u/p", so the walk covers all folders above the
  // project. For "/" the relative part is empty, which open_project_entry refuses as InvalidPath.
  auto entry = open_project_entry(canonical.root_path(), canonical.relative_path());
  // A failure without a refusal, such as a missing parent folder, becomes ProjectNotFound, because
  // this function's error type has no room for a kind.
  if (!entry.ok()) return Err{entry.error().refusal.value_or(Refusal::ProjectNotFound)};
  // A link in the folder's place is another folder than the one registered.
  auto st = platform::entry_in(entry->parent, entry->name);
  if (!st.ok() || !S_ISDIR(st->st_mode)) return Err{Refusal::ProjectNotFound};
  return std::move(entry).value();
}

Checked<std::filesystem::path> asset_file(const std::filesystem::path& container_folder,
                                          const std::filesystem::path& asset_path) {
  // The store's join skips "." components; the front end sends stored paths,
  // which never hold one, so anything but plain names is refused here. An
  // asset is a file of the data tree: a component that names the records or
  // a temporary entry ("c//.zarp" as much as ".zarp") is no asset's, as it
  // is no container's.
  for (const auto& part : asset_path)
    if (part.empty() || part == "." || part == ".." || local::is_metadata_name(part.native()))
      return Err{Refusal::InvalidPath};
  // The loop has also refused a trailing slash, whose last component is empty. The join makes the
  // remaining checks and builds the full path.
  auto file = local::join_asset_path(container_folder, asset_path);
  if (!file.ok()) return Err{Refusal::InvalidPath};
  return std::move(file).value();
}

Checked<std::filesystem::path> renamed_path(const std::filesystem::path& folder, const std::string& name) {
  // The new name is put in place of the last one: "/d/a" renamed to "b" gives "/d/b". `folder`
  // must not end in a slash, or its parent path would be the folder itself.
  auto target = local::join_new_name(folder.parent_path(), name);
  if (!target.ok()) return Err{Refusal::InvalidName};
  return std::move(target).value();
}

bool entry_taken(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the link and not at its target; the error_code overload keeps a failed
  // lookup from throwing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::unique_lock<std::mutex> lock_file(const std::filesystem::path& file) { return local::lock_project_file(file); }

namespace {

// Turns the store's per-item error into the command's own error type `Out`, alternative by
// alternative.
template <class Out, class In>
Result<void, Out> bulk_result(const In& item) {
  if (item.ok()) return {};
  const auto& error = item.error();
  if (const auto* e = std::get_if<local::ItemLoadFailed>(&error)) return Err{Out{typename Out::Load{e->error}}};
  if (const auto* e = std::get_if<local::ItemSaveFailed>(&error)) return Err{Out{typename Out::Save{e->error}}};
  // An `Out` without a NotFound member compiles without this branch, so for it a missing-assets
  // error would end in the throw below.
  if constexpr (requires { typename Out::NotFound; })
    if (const auto* e = std::get_if<local::ItemAssetsNotFound>(&error))
      return Err{Out{typename Out::NotFound{e->assets}}};
  // What is left is an error that the earlier path check should have ruled out, so it is thrown as
  // a broken promise and not reported as an item's result.
  throw BrokenInvariant("assertion failed: graph paths checked before the edit");
}

// The item's failure when its container's folder cannot be opened: one
// refused (it meets a link on its way) is not loaded, as a folder that is
// no container is not; one missing is not loaded as a record that is not
// there.
template <class Out>
Result<void, Out> unopened_item(const EntryFailure& failure) {
  // Any refusal maps to the link error, whatever its cause; that is accurate only when the graph
  // paths were checked beforehand, leaving a link as the reason.
  const ErrorKind kind = failure.refusal ? ErrorKind::FilesystemLoop : failure.kind;
  return Err{Out{typename Out::Load{IoSerde::io(kind)}}};
}

}  // namespace

namespace {

// `step` for each container under the lock of its "container.json".
template <class Step>
std::vector<ContainerBulkResult> each_container_locked(const ProjectFolders& project,
                                                       const std::vector<std::filesystem::path>& containers,
                                                       const Step& step) {
  std::vector<ContainerBulkResult> results;
  results.reserve(containers.size());
  using Out = command::container::bulk::error::Update;
  for (const auto& c : containers) {
    auto folder = container_folder(project, c);
    if (!folder.ok()) {
      // A failed item still adds its result before moving on, so that result i belongs to
      // container i.
      results.push_back(unopened_item<Out>(folder.error()));
      continue;
    }
    // The lock lasts for one pass of the loop and is released before the next container, so at
    // most one is held here and a container listed twice is edited twice in turn instead of
    // waiting on itself.
    auto lock = lock_file(local::container_file_path(folder->shown()));
    results.push_back(bulk_result<Out>(step(folder.value())));
  }
  return results;
}

}  // namespace

std::vector<ContainerBulkResult> edit_containers(const ProjectFolders& project,
                                                 const std::vector<std::filesystem::path>& containers,
                                                 const local::ContainerPropertiesEdit& edit) {
  return each_container_locked(project, containers, [&](const platform::OpenFolder& folder) {
    return local::update_container_properties(folder, edit);
  });
}

// Takes the same lock as edit_containers, since both rewrite the container file; edits of the two
// kinds to one container therefore run one after the other.
std::vector<ContainerBulkResult> edit_container_associations(const ProjectFolders& project,
                                                             const std::vector<std::filesystem::path>& containers,
                                                             const AnalysisAssociationAction& action) {
  return each_container_locked(project, containers, [&](const platform::OpenFolder& folder) {
    return local::update_container_associations(folder, action);
  });
}

// Follows the same pattern as each_container_locked but locks the assets file, so it does not wait
// for an edit of the container file. The result is one per group, not one per asset.
std::vector<AssetBulkResult> edit_assets(const ProjectFolders& project, const std::vector<ContainerAssets>& groups,
                                         const local::AssetPropertiesEdit& edit) {
  std::vector<AssetBulkResult> results;
  results.reserve(groups.size());
  for (const auto& g : groups) {
    auto folder = container_folder(project, g.container);
    if (!folder.ok()) {
      results.push_back(unopened_item<command::asset::bulk::error::Update>(folder.error()));
      continue;
    }
    auto lock = lock_file(local::assets_file_path(folder->shown()));
    results.push_back(bulk_result<command::asset::bulk::error::Update>(
        local::update_asset_properties(folder.value(), g.assets, edit)));
  }
  return results;
}

// Keeps order and duplicates, so the paths line up with the groups.
std::vector<std::filesystem::path> group_containers(const std::vector<ContainerAssets>& groups) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(groups.size());
  for (const auto& g : groups) paths.push_back(g.container);
  return paths;
}

// The success text is passed on as it stands, already written out; the failure text becomes a
// rejection.
shell::CommandReply resolve_written(Result<std::string, std::string> written) {
  if (!written.ok()) return shell::reject_text(std::move(written).error());
  return std::move(written).value();
}

IoErrorKind trash_error_kind(const command::error::Trash& failure) {
  using T = command::error::Trash;
  // The alternative is chosen at compile time from the decayed type, as `f` arrives as a const
  // reference. The last branch takes whatever is not named above it, so a newly added alternative
  // would compile and report Other.
  return std::visit(
      [](const auto& f) -> IoErrorKind {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, T::Os>)
          return IoErrorKind{error_kind_from_errno(f.code)};
        else if constexpr (std::is_same_v<F, T::CouldNotAccess>)
          return IoErrorKind{ErrorKind::PermissionDenied};
        else if constexpr (std::is_same_v<F, T::CanonicalizePath>)
          return IoErrorKind{ErrorKind::NotFound};
        else if constexpr (std::is_same_v<F, T::TargetedRoot>)
          return IoErrorKind{ErrorKind::InvalidInput};
        else
          return IoErrorKind{ErrorKind::Other};
      },
      failure.value);
}

}  // namespace zarp::desktop::commands
