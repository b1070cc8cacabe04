// The handlers of a container's files (properties, settings, asset list,
// flags) and of single assets.
#include <string>
#include <unordered_map>

#include "desktop/resource_db/src/server/database/update_handlers.h"
#include "desktop/resource_db/src/server/store/record_updates.h"
#include "desktop/resource_db/src/server/store/values.h"

namespace zarp::resource_db {

namespace {

struct HeldContainer {
  RecordId project;
  RecordId container;
  ContainerLinks links;
};

Result<HeldContainer, UpdateNotApplied> held(Database& db, const std::filesystem::path& project,
                                             const std::filesystem::path& container) {
  RecordId project_id = ZARP_TRY(held_project(db, project));
  RecordId container_id = ZARP_TRY(held_container(db, project_id, container));
  auto links = ZARP_TRY(at_step("container_links", container_links(db, container_id)));
  if (!links) return Err{not_held("the container record")};
  return HeldContainer{std::move(project_id), std::move(container_id), std::move(*links)};
}

// The record that a flag under `flagged` is about: the container for the
// root path, else the first of its assets at that path, else none.
Result<std::optional<RecordId>, UpdateNotApplied> flagged_resource(Database& db, const RecordId& container,
                                                                   const std::filesystem::path& flagged) {
  if (same_path(flagged, "/")) return std::optional<RecordId>(container);
  return at_step("asset_id_by_path", first_asset_id_by_path(db, container, flagged));
}

}  // namespace

Handled apply_container_properties_update(Database& db, const std::filesystem::path& project,
                                          const std::filesystem::path& container,
                                          const update::DataResource<StoredProperties>& change) {
  const FileChange<StoredProperties> file = file_change(change);
  if (file.untouched) return {};
  if (file.now && !file.replace) {
    // A Modified merges into the record of the container's resource id; only
    // a record that is missing needs the container.
    const RecordId record = record_id(Table::container_properties, file.now->rid);
    if (ZARP_TRY(at_step("merge_container_properties", merge_container_properties(db, record, file.now->properties))) > 0)
      return {};
  }
  const HeldContainer c = ZARP_TRY(held(db, project, container));
  if (c.links.properties)
    ZARP_TRY(at_step("delete_container_properties", delete_container_properties(db, project, container)));
  if (!file.now) return {};
  const RecordId created = ZARP_TRY(at_step(
      "create_container_properties",
      create_container_properties(db, c.project, c.container, file.now->rid, file.now->properties)));
  ZARP_TRY(at_step("link_container_properties", link_container_properties(db, c.container, created)));
  return {};
}

Handled apply_container_settings_update(Database& db, const std::filesystem::path& project,
                                        const std::filesystem::path& container,
                                        const update::DataResource<container::Settings>& change) {
  const FileChange<container::Settings> file = file_change(change);
  if (file.untouched) return {};
  const HeldContainer c = ZARP_TRY(held(db, project, container));
  if (file.now && !file.replace && c.links.settings &&
      ZARP_TRY(at_step("merge_container_settings", merge_container_settings(db, *c.links.settings, *file.now))) > 0)
    return {};
  if (c.links.settings)
    ZARP_TRY(at_step("delete_container_settings", delete_container_settings(db, project, container)));
  if (!file.now) return {};
  const RecordId created =
      ZARP_TRY(at_step("create_container_settings", create_container_settings(db, c.project, c.container, *file.now)));
  ZARP_TRY(at_step("link_container_settings", link_container_settings(db, c.container, created)));
  return {};
}

Handled apply_flags_update(Database& db, const std::filesystem::path& project, const std::filesystem::path& container,
                           const update::DataResource<ContainerFlags>& change) {
  const FileChange<ContainerFlags> file = file_change(change);
  if (file.untouched) return {};
  const RecordId project_id = ZARP_TRY(held_project(db, project));
  const RecordId container_id = ZARP_TRY(held_container(db, project_id, container));
  // Every change replaces the container's flags with the file's.
  ZARP_TRY(at_step("delete_container_flags", delete_container_flags(db, project, container)));
  if (!file.now) return {};
  for (const auto& [flagged, flags] : *file.now) {
    if (flags.empty()) continue;
    const std::optional<RecordId> resource = ZARP_TRY(flagged_resource(db, container_id, flagged));
    for (const Flag& flag : flags)
      ZARP_TRY(at_step("create_flag " + to_string(flag.id),
                       create_flag(db, project_id, container_id, flagged, resource, flag)));
  }
  return {};
}

Handled apply_assets_update(Database& db, const std::filesystem::path& project, const std::filesystem::path& container,
                            const update::DataResource<update::AssetStates>& change) {
  const FileChange<update::AssetStates> file = file_change(change);
  if (file.untouched) return {};
  const RecordId project_id = ZARP_TRY(held_project(db, project));
  const RecordId container_id = ZARP_TRY(held_container(db, project_id, container));
  if (!file.now || file.replace) {
    ZARP_TRY(at_step("delete_container_assets", delete_container_assets(db, project, container)));
    if (file.now) ZARP_TRY(at_step("insert_assets", insert_assets(db, project_id, container_id, *file.now)));
    return {};
  }

  // Reconcile: an asset whose record is stored at its path is merged into
  // it; every other stored record goes, and every other asset is created.
  // Records are keyed by the asset's resource id, so a stored record only
  // matches an asset that has its key: an asset that got another path, or a
  // path that now holds another asset, is made anew, and a search names the
  // asset that the daemon holds.
  const std::vector<AssetRecord> stored =
      ZARP_TRY(at_step("container_asset_records", container_asset_records(db, container_id)));
  std::unordered_map<std::string, size_t> by_key;  // record key -> stored record
  by_key.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) by_key.emplace(std::get<std::string>(stored[i].id.key), i);
  std::vector<std::optional<size_t>> target(file.now->size());
  std::vector<bool> kept(stored.size(), false);
  for (size_t a = 0; a < file.now->size(); ++a) {
    const state::Asset& asset = (*file.now)[a];
    const auto found = by_key.find(to_string(asset.inner.rid));
    if (found != by_key.end() && same_path(stored[found->second].path, asset.inner.path))
      target[a] = found->second, kept[found->second] = true;
  }
  for (size_t i = 0; i < stored.size(); ++i)
    if (!kept[i]) ZARP_TRY(at_step("delete_asset " + to_string(stored[i].id), delete_asset(db, stored[i].id)));
  for (size_t a = 0; a < file.now->size(); ++a) {
    const state::Asset& asset = (*file.now)[a];
    if (target[a])
      ZARP_TRY(at_step("merge_asset " + to_string(asset.inner.rid), merge_asset(db, stored[*target[a]].id, asset)));
    else
      ZARP_TRY(at_step("create_asset " + to_string(asset.inner.rid), create_asset(db, project_id, container_id, asset)));
  }
  return {};
}

Handled apply_single_asset_update(Database& db, const ResourceId& asset, const update::Asset& change) {
  const RecordId record = record_id(Table::asset, asset);
  std::int64_t changed = 0;
  if (std::holds_alternative<update::Asset::FileCreated>(change.value))
    changed = ZARP_TRY(at_step("set_asset_file_present", set_asset_file_present(db, record, true)));
  else if (std::holds_alternative<update::Asset::FileRemoved>(change.value))
    changed = ZARP_TRY(at_step("set_asset_file_present", set_asset_file_present(db, record, false)));
  else
    changed = ZARP_TRY(
        at_step("merge_asset", merge_asset(db, record, std::get<update::Asset::Properties>(change.value).value)));
  if (changed == 0) return Err{not_held("the asset " + to_string(asset))};
  return {};
}

}  // namespace zarp::resource_db
