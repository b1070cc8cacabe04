#include "desktop/app/src/commands/asset.h"

#include <algorithm>

#include "desktop/app/src/commands/common.h"
#include "local/src/common/layout.h"
#include "local/src/project/container.h"
#include "platform/src/confined_folder.h"

namespace zarp::desktop::commands {
namespace {

namespace fs = std::filesystem;
using daemon_client::Client;
using AssetUpdateError = command::asset::error::Update;

Checked<void> check_asset_paths(const fs::path& container, const fs::path& asset) {
  if (!valid_graph_path(container)) return Err{Refusal::InvalidPath};
  return asset_file("/", asset).ok() ? Checked<void>{} : Err{Refusal::InvalidPath};
}

shell::CommandReply asset_properties_update(Client& db, const ResourceId& project, const fs::path& container,
                                            const fs::path& asset, AssetProperties properties) {
  ZARP_TRY_CHECKED(check_asset_paths(container, asset));
  const ProjectFolders found = ZARP_TRY_CHECKED(find_project(db, project));
  auto folder = container_folder(found, container);
  if (!folder.ok()) {
    if (folder.error().refusal) return reject(*folder.error().refusal);
    return reject_error(AssetUpdateError{AssetUpdateError::Load{IoSerde::io(folder.error().kind)}});
  }
  return with_file_locked(local::assets_file_path(folder->shown()), [&]() -> shell::CommandReply {
    auto loaded = local::load_container_assets(folder.value());
    if (!loaded.ok()) return reject_error(AssetUpdateError{AssetUpdateError::Load{loaded.error()}});
    AssetList assets = std::move(loaded).value();
    auto it = std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.path == asset; });
    if (it == assets.end()) return reject_error(AssetUpdateError{AssetUpdateError::AssetNotFound{}});
    it->properties = std::move(properties);
    auto saved = local::replace_container_assets(assets, folder.value());
    if (!saved.ok()) return reject_error(AssetUpdateError{AssetUpdateError::Save{IoErrorKind{saved.error().kind}}});
    return shell::resolve_null();
  });
}

// The kind that stands for an asset list that could not be read: its own for
// a file that could not be read, InvalidData for one that did not parse.
IoErrorKind load_kind(const IoSerde& e) { return IoErrorKind{e.is_io() ? e.kind : ErrorKind::InvalidData}; }

shell::CommandReply asset_remove_file(shell::Application& app, Client& db, const ResourceId& project,
                                      const fs::path& container, const fs::path& asset) {
  ZARP_TRY_CHECKED(check_asset_paths(container, asset));
  const ProjectFolders found = ZARP_TRY_CHECKED(find_project(db, project));
  auto folder = container_folder(found, container);
  if (!folder.ok() && folder.error().refusal) return reject(*folder.error().refusal);
  // The file is reached as the trash reaches a container: its folder (the
  // asset path's own folders included) opened without following a link,
  // and the file moved by its name from there. A folder on the way that is
  // missing means the file is gone.
  auto entry = open_asset_entry(found, container, asset);
  if (!entry.ok() && entry.error().refusal) return reject(*entry.error().refusal);
  if (entry.ok() && platform::entry_in(entry->parent, entry->name).ok()) {
    // The daemon drops the asset from the list once it sees the file go.
    auto trashed = app.trash().trash_entry(entry->parent, entry->name);
    if (!trashed.ok()) return reject_error(trash_error_kind(trashed.error()));
    return shell::resolve_null();
  }
  if (!folder.ok()) return reject_error(IoErrorKind{folder.error().kind});
  return with_file_locked(local::assets_file_path(folder->shown()), [&]() -> shell::CommandReply {
    auto loaded = local::load_container_assets(folder.value());
    if (!loaded.ok()) return reject_error(load_kind(loaded.error()));
    AssetList assets = std::move(loaded).value();
    // Every entry of that path goes: none of them has a file any more.
    if (std::erase_if(assets, [&](const Asset& a) { return a.path == asset; }) == 0) return shell::resolve_null();
    auto saved = local::save_container_assets(assets, folder.value());
    if (!saved.ok()) return reject_error(IoErrorKind{saved.error().kind});
    return shell::resolve_null();
  });
}

}  // namespace

void register_asset_commands(HandlerTable& table) {
  table.set<cmd::AssetPropertiesUpdate>(&asset_properties_update);
  table.set<cmd::AssetRemoveFile>(&asset_remove_file);
  table.set<cmd::AssetPropertiesUpdateBulk>(
      [](Client& db, ResourceId project, std::vector<ContainerAssets> groups,
         command::asset::bulk::PropertiesUpdate update) -> shell::CommandReply {
        ZARP_TRY_CHECKED(check_graph_paths(group_containers(groups)));
        auto found = find_project(db, project);
        if (!found.ok())
          return reject_bulk_lookup(found.error());
        return resolve_written(bulk_results_text(
            edit_assets(found.value(), groups, [&](AssetProperties& props) { apply_update(props, update); })));
      });
}

}  // namespace zarp::desktop::commands
