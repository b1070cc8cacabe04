/*
 * Edits the stored properties or analysis associations of containers, and the properties of
 * assets, by loading a record, changing it in memory and writing it back. The forms that take
 * paths open the container's folder and hand it to the forms that take an open folder, so load and
 * save go through one descriptor. The batch functions run the path forms in input order and
 * collect one result per entry. An item's failure is returned as its result and does not stop the
 * later items.
 */
#include "local/src/project/bulk_update.h"

#include <algorithm>

#include "local/src/project/container.h"
#include "platform/src/error_kind.h"

namespace zarp::local {

namespace {

// The container's folder held open beneath the data folder (links in the
// data folder's own path followed, none below it), or the item's failure:
// a refused graph path, or the load's failure for a folder that cannot be
// opened (Io NotFound when missing, Io FilesystemLoop for a link).
template <class Error>
Result<platform::OpenFolder, Error> open_item(const std::filesystem::path& data_folder,
                                              const std::filesystem::path& graph_path) {
  // The joined path is thrown away: this call only tests the graph path, so a refused one is
  // reported as ItemPathRefused before any folder is opened.
  if (auto joined = join_container_path(data_folder, graph_path); !joined.ok())
    return Err{Error{ItemPathRefused{joined.error()}}};
  auto data = platform::OpenFolder::open(data_folder);
  // A data folder that fails to open puts its error into the same result, so the line below turns
  // both failures into ItemLoadFailed.
  auto folder = data.ok() ? open_container_folder(data.value(), graph_path)
                          : Result<platform::OpenFolder, platform::OsError>(Err{data.error()});
  if (!folder.ok()) return Err{Error{ItemLoadFailed{IoSerde::io(error_kind_from_errno(folder.error().code))}}};
  return std::move(folder).value();
}

// The edit receives the whole stored record, and whatever it leaves alone is written back as
// loaded. A failed load returns before the edit runs, and a failed save reports only the error's
// kind.
template <class Edit>
ContainerItemResult edit_stored_properties(const platform::OpenFolder& folder, const Edit& edit) {
  auto stored = load_container_properties(folder);
  if (!stored.ok()) return Err{ContainerItemError{ItemLoadFailed{stored.error()}}};
  StoredProperties record = std::move(stored).value();
  edit(record);
  auto saved = save_container_properties(record, folder);
  if (!saved.ok()) return Err{ContainerItemError{ItemSaveFailed{IoErrorKind{saved.error().kind}}}};
  return {};
}

}  // namespace

ContainerItemResult update_container_properties(const platform::OpenFolder& folder,
                                                const ContainerPropertiesEdit& edit) {
  // Only the properties are handed on, so a caller's edit cannot reach the associations held in
  // the same record.
  return edit_stored_properties(folder, [&](StoredProperties& r) { edit(r.properties); });
}

ContainerItemResult update_container_properties(const std::filesystem::path& data_folder,
                                                const std::filesystem::path& graph_path,
                                                const ContainerPropertiesEdit& edit) {
  auto folder = open_item<ContainerItemError>(data_folder, graph_path);
  if (!folder.ok()) return Err{folder.error()};
  return update_container_properties(folder.value(), edit);
}

ContainerItemResult update_container_associations(const platform::OpenFolder& folder,
                                                  const AnalysisAssociationAction& action) {
  return edit_stored_properties(folder, [&](StoredProperties& r) {
    // The list is moved out and at once assigned back, so the record holds a complete list again
    // before it is saved.
    r.analyses = apply_association_action(std::move(r.analyses), action);
  });
}

ContainerItemResult update_container_associations(const std::filesystem::path& data_folder,
                                                  const std::filesystem::path& graph_path,
                                                  const AnalysisAssociationAction& action) {
  auto folder = open_item<ContainerItemError>(data_folder, graph_path);
  if (!folder.ok()) return Err{folder.error()};
  return update_container_associations(folder.value(), action);
}

// Applies one edit to several assets of a container with a single load and a single save. An id
// given twice is edited twice, and an empty `ids` still rewrites the list unchanged.
AssetItemResult update_asset_properties(const platform::OpenFolder& folder, const std::vector<ResourceId>& ids,
                                        const AssetPropertiesEdit& edit) {
  auto loaded = load_container_assets(folder);
  if (!loaded.ok()) return Err{AssetItemError{ItemLoadFailed{loaded.error()}}};
  AssetList assets = std::move(loaded).value();
  std::vector<ResourceId> missing;
  // The search goes on after a miss so that the error names all the absent ids. With A and B
  // stored and ids A, X, B, both A and B are edited in memory, `missing` ends as X, and nothing is
  // saved. The edit may therefore have run although the item fails.
  for (const ResourceId& id : ids) {
    auto it = std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.rid == id; });
    if (it == assets.end()) {
      missing.push_back(id);
      continue;
    }
    edit(it->properties);
  }
  // The edits of the assets that were found go with the list: an item is
  // written whole or not at all.
  if (!missing.empty()) return Err{AssetItemError{ItemAssetsNotFound{std::move(missing)}}};
  auto saved = save_container_assets(assets, folder);
  if (!saved.ok()) return Err{AssetItemError{ItemSaveFailed{IoErrorKind{saved.error().kind}}}};
  return {};
}

AssetItemResult update_asset_properties(const std::filesystem::path& data_folder, const AssetTargets& target,
                                        const AssetPropertiesEdit& edit) {
  auto folder = open_item<AssetItemError>(data_folder, target.container);
  if (!folder.ok()) return Err{folder.error()};
  return update_asset_properties(folder.value(), target.assets, edit);
}

// Result i belongs to containers[i], failed or not, so callers can match them by position. A
// container listed twice is loaded afresh the second time and so builds on what the first pass
// saved.
std::vector<ContainerItemResult> update_containers_properties(const std::filesystem::path& data_folder,
                                                              const std::vector<std::filesystem::path>& containers,
                                                              const ContainerPropertiesEdit& edit) {
  std::vector<ContainerItemResult> results;
  results.reserve(containers.size());
  for (const auto& c : containers) results.push_back(update_container_properties(data_folder, c, edit));
  return results;
}

std::vector<ContainerItemResult> update_containers_associations(
    const std::filesystem::path& data_folder, const std::vector<std::filesystem::path>& containers,
    const AnalysisAssociationAction& action) {
  std::vector<ContainerItemResult> results;
  results.reserve(containers.size());
  for (const auto& c : containers) results.push_back(update_container_associations(data_folder, c, action));
  return results;
}

// Results line up with `targets`, not with single assets: one missing asset fails its whole
// target, while the other targets are still handled.
std::vector<AssetItemResult> update_assets_properties(const std::filesystem::path& data_folder,
                                                      const std::vector<AssetTargets>& targets,
                                                      const AssetPropertiesEdit& edit) {
  std::vector<AssetItemResult> results;
  results.reserve(targets.size());
  for (const auto& t : targets) results.push_back(update_asset_properties(data_folder, t, edit));
  return results;
}

}  // namespace zarp::local
