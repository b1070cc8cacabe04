#include "desktop/app/src/commands/container.h"

#include <algorithm>

#include "desktop/app/src/commands/common.h"
#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "local/src/project/container.h"
#include "local/src/project/container_tree.h"
#include "platform/src/fs.h"
#include "platform/src/invariant.h"
#include "platform/src/path_names.h"
#include "platform/src/confined_folder.h"
#include "platform/src/error_kind.h"

namespace zarp::desktop::commands {
namespace {

namespace fs = std::filesystem;
using daemon_client::Client;
using RenameError = command::container::error::Rename;
using ContainerUpdateError = command::container::error::Update;
using BulkRenameError = command::container::bulk::error::Rename;

// The graph paths and the new name, checked before the project is looked up.
Checked<void> check_rename(const std::vector<fs::path>& containers, const std::string& name) {
  for (const auto& c : containers)
    if (!valid_graph_path(c) || is_root_container(c)) return Err{Refusal::InvalidPath};
  if (!renamed_path("/x", name).ok()) return Err{Refusal::InvalidName};
  // A hidden folder (the metadata folder and temporary entries among them)
  // is never loaded as a container: renamed so, the container would leave
  // the graph, and no graph path could name it again.
  if (platform::is_hidden_name(name)) return Err{Refusal::InvalidName};
  return {};
}

// Why a container could not be renamed before the rename itself: a
// refusal, or the kind the rename answers.
using RenameReach = Result<ProjectEntry, EntryFailure>;

// The container's folder as an entry of its parent held open, refused when
// the folder itself is a link (a link is no container).
RenameReach rename_entry(const ProjectFolders& project, const fs::path& container) {
  auto entry = open_container_entry(project, container);
  if (!entry.ok()) return entry;
  if (auto st = platform::entry_in(entry->parent, entry->name); st.ok() && S_ISLNK(st->st_mode))
    return Err{EntryFailure{Refusal::InvalidPath}};
  return entry;
}

// The rename under the parent held open: a folder of the path swapped for
// a link meanwhile moves nothing outside the project, and a name taken
// since the check is never replaced.
Result<void, platform::OsError> rename_held(const ProjectEntry& entry, const std::string& name) {
  return platform::rename_in(entry.parent, entry.name, name);
}

shell::CommandReply container_rename(Client& db, const ResourceId& project, const fs::path& container,
                                     const std::string& name) {
  ZARP_TRY_CHECKED(check_rename({container}, name));
  const ProjectFolders found = ZARP_TRY_CHECKED(find_project(db, project));
  auto entry = rename_entry(found, container);
  auto failed = [](ErrorKind kind) { return reject_error(RenameError{RenameError::RenameFailed{IoErrorKind{kind}}}); };
  if (!entry.ok()) {
    if (entry.error().refusal) return reject(*entry.error().refusal);
    return failed(entry.error().kind);
  }
  if (platform::entry_in(entry->parent, name).ok()) return reject_error(RenameError{RenameError::NameCollision{}});
  auto renamed = rename_held(entry.value(), name);
  if (renamed.ok()) return shell::resolve_null();
  // A target that appeared since the check is still a collision.
  if (renamed.error().code == EEXIST) return reject_error(RenameError{RenameError::NameCollision{}});
  return failed(error_kind_from_errno(renamed.error().code));
}

shell::CommandReply container_rename_bulk(Client& db, const ResourceId& project, const std::vector<fs::path>& containers,
                                          const std::string& name) {
  ZARP_TRY_CHECKED(check_rename(containers, name));
  const ProjectFolders found = ZARP_TRY_CHECKED(find_project(db, project));
  // The folders are reached again for the renames, not kept open: a long
  // list would hold a descriptor per container.
  std::vector<fs::path> collisions;
  for (const auto& c : containers) {
    auto entry = rename_entry(found, c);
    if (!entry.ok() && entry.error().refusal) return reject(*entry.error().refusal);
    if (entry.ok() && platform::entry_in(entry->parent, name).ok()) collisions.push_back(c);
  }
  if (!collisions.empty()) return reject_error(BulkRenameError{BulkRenameError::NameCollision{std::move(collisions)}});
  // One result per item, whatever happens meanwhile: a folder refused now
  // (it became a link since the first pass) fails alone, as a link met.
  std::vector<RenameBulkResult> results;
  results.reserve(containers.size());
  for (const auto& c : containers) {
    // A folder that became a link since the check is that item's failure.
    auto entry = rename_entry(found, c);
    if (!entry.ok()) {
      results.emplace_back(
          Err{IoErrorKind{entry.error().refusal ? ErrorKind::FilesystemLoop : entry.error().kind}});
      continue;
    }
    auto renamed = rename_held(entry.value(), name);
    if (renamed.ok())
      results.emplace_back();
    else
      results.emplace_back(Err{IoErrorKind{error_kind_from_errno(renamed.error().code)}});
  }
  return resolve_written(bulk_results_text(results));
}

// Loads "container.json" of the container, lets `edit` change the record and
// writes it back, under the file's lock, through the folder held open.
template <class Edit>
shell::CommandReply update_container(Client& db, const ResourceId& project, const fs::path& container, Edit edit) {
  if (!valid_graph_path(container)) return reject(Refusal::InvalidPath);
  const ProjectFolders found = ZARP_TRY_CHECKED(find_project(db, project));
  auto folder = container_folder(found, container);
  if (!folder.ok()) {
    if (folder.error().refusal) return reject(*folder.error().refusal);
    return reject_error(ContainerUpdateError{ContainerUpdateError::Load{IoSerde::io(folder.error().kind)}});
  }
  return with_file_locked(local::container_file_path(folder->shown()), [&]() -> shell::CommandReply {
    auto stored = local::load_container_properties(folder.value());
    if (!stored.ok()) return reject_error(ContainerUpdateError{ContainerUpdateError::Load{stored.error()}});
    StoredProperties record = std::move(stored).value();
    edit(record);
    auto saved = local::save_container_properties(record, folder.value());
    if (!saved.ok()) return reject_error(ContainerUpdateError{ContainerUpdateError::Save{IoErrorKind{saved.error().kind}}});
    return shell::resolve_null();
  });
}

template <class Bulk>
shell::CommandReply bulk_update(Client& db, const ResourceId& project, const std::vector<fs::path>& containers,
                                Bulk run) {
  ZARP_TRY_CHECKED(check_graph_paths(containers));
  auto found = find_project(db, project);
  if (!found.ok()) return reject_bulk_lookup(found.error());
  return resolve_written(bulk_results_text(run(found.value())));
}

// ---------------------------------------------------------------- flags

// Reads the container's flags, lets `edit` change them (or refuse with an
// IoSerde) and writes the file whole, under its lock.
shell::CommandReply edit_flags(Client& db, const fs::path& project, const fs::path& container,
                               const local::FlagsEdit& edit) {
  if (!valid_graph_path(container)) return reject(Refusal::InvalidPath);
  const ProjectFolders found = ZARP_TRY_CHECKED(find_project_at(db, project));
  auto folder = container_folder(found, container);
  if (!folder.ok()) {
    if (folder.error().refusal) return reject(*folder.error().refusal);
    return reject_error(IoSerde::io(folder.error().kind));
  }
  auto edited = local::edit_flags_file(folder.value(), edit);
  if (!edited.ok()) return reject_error(edited.error());
  return shell::resolve_null();
}

}  // namespace

void register_container_commands(HandlerTable& table) {
  table.set<cmd::ContainerRename>(&container_rename);
  table.set<cmd::ContainerRenameBulk>(&container_rename_bulk);

  table.set<cmd::ContainerPropertiesUpdate>(
      [](Client& db, ResourceId project, fs::path container, ContainerProperties properties) {
        return update_container(db, project, container,
                                [&](StoredProperties& r) { r.properties = std::move(properties); });
      });
  table.set<cmd::ContainerAnalysisAssociationsUpdate>(
      [](Client& db, ResourceId project, fs::path container, std::vector<AnalysisAssociation> associations) {
        return update_container(db, project, container,
                                [&](StoredProperties& r) { r.analyses = std::move(associations); });
      });

  table.set<cmd::ContainerPropertiesUpdateBulk>(
      [](Client& db, ResourceId project, std::vector<fs::path> containers,
         command::container::bulk::PropertiesUpdate update) {
        return bulk_update(db, project, containers, [&](const ProjectFolders& p) {
          return edit_containers(p, containers, [&](ContainerProperties& props) { apply_update(props, update); });
        });
      });
  table.set<cmd::ContainerAnalysisAssociationsUpdateBulk>(
      [](Client& db, ResourceId project, std::vector<fs::path> containers, AnalysisAssociationAction update) {
        return bulk_update(db, project, containers, [&](const ProjectFolders& p) {
          return edit_container_associations(p, containers, update);
        });
      });

  table.set<cmd::RemoveFlag>([](Client& db, fs::path project, fs::path container, fs::path resource, ResourceId flag) {
    return edit_flags(db, project, container, [&](FlagMap& map) -> Result<void, IoSerde> {
      auto entry = map.find(resource);
      // A resource without an entry has no flag to remove: the front end's
      // view is stale.
      if (entry == map.end()) return Err{IoSerde::io(ErrorKind::NotFound)};
      std::erase_if(entry->second, [&](const Flag& f) { return f.id == flag; });
      std::erase_if(map, [](const auto& e) { return e.second.empty(); });
      return {};
    });
  });
  table.set<cmd::RemoveAllFlags>([](Client& db, fs::path project, fs::path container, fs::path resource) {
    return edit_flags(db, project, container, [&](FlagMap& map) -> Result<void, IoSerde> {
      map.erase(resource);
      return {};
    });
  });
}

}  // namespace zarp::desktop::commands
