#include "desktop/app/src/commands/fs.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "desktop/app/src/commands/common.h"
#include "desktop/app/src/commands/fs_transfer.h"
#include "local/src/common/confined_path.h"
#include "local/src/common/layout.h"
#include "local/src/project/container.h"
#include "local/src/project/copy_dir.h"
#include "local/src/project/project_settings_files.h"
#include "local/src/common/names.h"
#include "platform/src/confined_folder.h"
#include "platform/src/fs.h"
#include "platform/src/path_names.h"

namespace zarp::desktop::commands {
namespace {

namespace fs = std::filesystem;
using daemon_client::Client;

// A waiter whose update has not come by then never will: the file went
// somewhere the daemon does not watch, or the daemon is gone.
constexpr std::chrono::minutes kWaiterLifetime{10};

// What a copied file's waiter sets on its asset.
struct AssetStamp {
  std::optional<std::string> kind;
  std::optional<Creator> creator;
  bool empty() const { return !kind && !creator; }
};

// What every resource of a call shares.
struct CallContext {
  const State& state;
  std::optional<ResourceId> user;
};

// Whether the update is the container's new asset list holding `asset`.
const update::AssetStates* new_asset_list(const Update& u, const fs::path& project, const fs::path& container) {
  const auto* p = std::get_if<UpdateKind::Project>(&u.kind.value);
  if (!p || p->path != project) return nullptr;
  const auto* c = std::get_if<update::Project::Container>(&p->update.value);
  if (!c || c->path != container) return nullptr;
  const auto* assets = std::get_if<update::Container::Assets>(&c->update.value);
  if (!assets) return nullptr;
  const auto* modified = std::get_if<update::DataResource<update::AssetStates>::Modified>(&assets->value.value);
  return modified ? &modified->value : nullptr;
}

bool lists_asset(const update::AssetStates& list, const fs::path& asset) {
  return std::any_of(list.begin(), list.end(), [&](const state::Asset& a) { return a.inner.path == asset; });
}

// Through the container's folder reached again when the daemon has listed
// the file: the folder held at the copy may have moved since, and one
// swapped for a link is not written through.
void stamp_asset(const ProjectFolders& project, const fs::path& graph_path, const fs::path& asset,
                 const AssetStamp& stamp) {
  auto folder = container_folder(project, graph_path);
  if (!folder.ok()) return;
  with_file_locked(local::assets_file_path(folder->shown()), [&] {
    auto assets = local::load_container_assets(folder.value());
    if (!assets.ok()) return;
    auto it = std::find_if(assets->begin(), assets->end(), [&](const Asset& a) { return a.path == asset; });
    if (it == assets->end()) return;
    if (stamp.kind) it->properties.kind = stamp.kind;
    if (stamp.creator) it->properties.creator = *stamp.creator;
    // The asset keeps what the daemon gave it when the write fails.
    (void)local::replace_container_assets(*assets, folder.value());
  });
}

UpdateWaiter stamp_waiter(ProjectFolders project, fs::path graph_path, fs::path asset, AssetStamp stamp) {
  UpdateWaiter w;
  w.predicate = [folder = project.project, graph_path, asset](const Update& u) {
    const update::AssetStates* list = new_asset_list(u, folder, graph_path);
    return list && lists_asset(*list, asset);
  };
  w.action = [project, graph_path, asset, stamp](const Update& u) {
    if (new_asset_list(u, project.project, graph_path)) stamp_asset(project, graph_path, asset, stamp);
  };
  w.expires = std::chrono::steady_clock::now() + kWaiterLifetime;
  return w;
}

AssetStamp stamp_for(const ProjectFolders& project, const std::optional<ResourceId>& user) {
  AssetStamp stamp;
  auto settings = local::load_project_desktop_settings_file(project.project);
  if (settings.ok()) stamp.kind = settings->asset_drag_drop_kind;
  if (user) stamp.creator = Creator::user(UserId::id(*user));
  return stamp;
}

// One resource, after its paths were checked.
struct Resource {
  // The call's own, which outlive its transfers: a copy per entry of a long
  // list would hold several full paths each.
  const AddFsGraphResourceData& data;
  const ProjectFolders& project;
  fs::path graph_path;  // "parent" as the daemon writes it ("/a", never "/a/")
};

PathFailures fail(const Resource& r, ErrorKind kind) { return one_failure(r.data.path, kind); }

// Why the container's folder could not be opened: a link met on the way (or
// a way out of the project) is a loop of links to the caller, never a
// crossing of devices, which the confined look-up reports it as.
ErrorKind folder_failure_kind(const platform::OsError& e) {
  return confinement_refused(e) ? ErrorKind::FilesystemLoop : error_kind_from_errno(e.code);
}

// The file copied whole into an unnamed file of the container's folder,
// which then takes the free name without replacing anything: a killed copy
// leaves no part of a file under a real name. The waiter is registered for
// the name picked before any byte is copied (the daemon sees nothing before
// the name is taken), and follows the name when another was taken meanwhile.
PathFailures copy_file(const CallContext& call, const Resource& r, const platform::OpenFolder& into,
                       const std::string& name) {
  const AssetStamp stamp = stamp_for(r.project, call.user);
  std::optional<uint64_t> waiter;
  fs::path waited;
  auto take_back = [&] {
    if (waiter) call.state.remove_waiter(*waiter);
    waiter.reset();
  };
  auto wait_for = [&](const fs::path& candidate) {
    if (stamp.empty() || (waiter && waited == candidate.filename())) return;
    take_back();
    waited = candidate.filename();
    waiter = call.state.register_waiter(stamp_waiter(r.project, r.graph_path, waited, stamp));
  };
  const fs::path target = into.path() / name;
  auto copied = platform::UnnamedCopy::copy(r.data.path, into, local::tmp_file_name(), [&] {
    if (auto first = local::unique_name(target); first.ok()) wait_for(first.value());
  });
  if (!copied.ok()) {
    take_back();
    return fail(r, error_kind_from_errno(copied.error().code));
  }
  auto claimed = claim_free_name(target, [&](const fs::path& candidate) {
    wait_for(candidate);
    return copied->name(candidate.filename().native());
  });
  if (!claimed.ok()) {
    take_back();
    return fail(r, claimed.error());
  }
  return {};
}

PathFailures copy_folder(const Resource& r, const platform::OpenFolder& into, const std::string& name) {
  std::optional<platform::OpenFolder> made;
  auto claimed = claim_free_name(into.path() / name, [&](const fs::path& c) -> Result<void, platform::OsError> {
    auto created = platform::create_folder_in(into, c.filename().native());
    if (!created.ok()) return Err{created.error()};
    made.emplace(std::move(created).value());
    return {};
  });
  if (!claimed.ok()) return fail(r, claimed.error());
  auto copied = local::copy_dir_into(r.data.path, *made, local::CopyDirOptions{true});
  if (copied.ok()) return {};
  PathFailures failures;
  for (const local::PathError& e : copied.error()) failures.emplace_back(e.path, e.error);
  return failures;
}

PathFailures add_resource(const CallContext& call, const Resource& r) {
  const fs::path& source = r.data.path;
  if (r.data.action == FsResourceAction::Reference) return fail(r, ErrorKind::Unsupported);
  const std::optional<std::string> name = platform::last_name(source);
  if (!name || !source.is_absolute()) return fail(r, ErrorKind::InvalidInput);

  // The container's folder, opened beneath the project's folder without
  // following a link, and worked in through that descriptor: a link planted
  // meanwhile leads nothing out of the project.
  auto into = open_container_folder(r.project, r.graph_path);
  if (!into.ok()) return fail(r, folder_failure_kind(into.error()));
  // Compared in canonical form, so that another spelling of the container
  // (through a link) is recognised. The source's own last name stays: a link
  // dropped is the link, not its target.
  const fs::path container = into->shown();
  auto own = platform::canonical_parent_path(source);
  if (!own.ok()) return fail(r, error_kind_from_errno(own.error().code));
  if (container / *name == own.value()) return fail(r, ErrorKind::AlreadyExists);

  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fail(r, error_kind_from_errno(errno));
  if (S_ISDIR(st.st_mode) && is_within(container, own.value())) return fail(r, ErrorKind::InvalidInput);

  if (r.data.action == FsResourceAction::Move) {
    auto moved = platform::rename_no_replace(source, into->path() / *name);
    if (!moved.ok()) return fail(r, error_kind_from_errno(moved.error().code));
    return {};
  }
  // A link dropped for copying is copied as what it names; a folder it names
  // is tested as the folder, so that a link to the container or one of its
  // ancestors is never copied into itself.
  if (S_ISLNK(st.st_mode)) {
    if (::stat(source.c_str(), &st) != 0) return fail(r, error_kind_from_errno(errno));
    auto resolved = platform::canonical_path(source);
    if (!resolved.ok()) return fail(r, error_kind_from_errno(resolved.error().code));
    if (S_ISDIR(st.st_mode) && is_within(container, resolved.value())) return fail(r, ErrorKind::InvalidInput);
  }
  if (S_ISREG(st.st_mode)) return copy_file(call, r, into.value(), *name);
  if (S_ISDIR(st.st_mode)) return copy_folder(r, into.value(), *name);
  return fail(r, ErrorKind::Unsupported);
}

shell::CommandReply add_file_system_resources(shell::Application& app, State& state, Client& db,
                                              const std::vector<AddFsGraphResourceData>& resources) {
  if (resources.empty()) return shell::resolve_null();
  for (const auto& r : resources)
    if (!valid_graph_path(r.parent)) return reject(Refusal::InvalidPath);

  // Each project is asked for once, in id order, before any file is touched.
  std::vector<ResourceId> ids;
  for (const auto& r : resources) ids.push_back(r.project);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<ResourceId, ProjectFolders> projects;
  for (const ResourceId& id : ids) {
    ProjectFolders found = ZARP_TRY_CHECKED(find_project(db, id));
    projects.emplace(id, std::move(found));
  }
  // The folders are checked here and worked out again in each transfer.
  auto resource_of = [&](const AddFsGraphResourceData& r) -> std::optional<Resource> {
    const ProjectFolders& project = projects.at(r.project);
    auto folder = container_folder(project, r.parent);
    auto graph_path = local::join_container_path("/", r.parent);
    // A missing folder is met by the transfer.
    if ((!folder.ok() && folder.error().refusal) || !graph_path.ok()) return std::nullopt;
    return Resource{r, project, std::move(graph_path).value()};
  };
  for (const auto& r : resources)
    if (!resource_of(r)) return reject(Refusal::InvalidPath);

  auto call = std::make_shared<CallContext>(CallContext{state, state.active_user()});
  std::vector<TransferJob> jobs;
  jobs.reserve(resources.size());
  for (const auto& r : resources)
    jobs.push_back(TransferJob{r.path, [call, &resource_of, &r] {
                                 // A folder that became a link since the check fails this resource
                                 // alone; the graph path itself passed, so only the way was refused.
                                 std::optional<Resource> resource = resource_of(r);
                                 if (!resource) return one_failure(r.path, ErrorKind::FilesystemLoop);
                                 return add_resource(*call, *resource);
                               }});
  PathFailures failures = run_on_blocking_pool(app.runtime(), std::move(jobs));
  if (failures.empty()) return shell::resolve_null();
  return reject_error(failures);
}

}  // namespace

void register_fs_commands(HandlerTable& table) {
  table.set<cmd::AddFileSystemResources>(&add_file_system_resources);
}

}  // namespace zarp::desktop::commands
