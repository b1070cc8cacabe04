#include "local/src/project/bulk_update.h"

#include <algorithm>

#include "local/src/project/container.h"

namespace zarp::local {

namespace {

template <class Edit>
ContainerItemResult edit_stored_properties(const std::filesystem::path& data_folder,
                                           const std::filesystem::path& graph_path, const Edit& edit) {
  auto folder = join_container_path(data_folder, graph_path);
  if (!folder.ok()) return Err{ContainerItemError{ItemPathRefused{folder.error()}}};
  auto stored = load_container_properties(*folder);
  if (!stored.ok()) return Err{ContainerItemError{ItemLoadFailed{stored.error()}}};
  StoredProperties record = std::move(stored).value();
  edit(record);
  auto saved = save_container_properties(record, *folder);
  if (!saved.ok()) return Err{ContainerItemError{ItemSaveFailed{IoErrorKind{saved.error().kind}}}};
  return {};
}

}  // namespace

ContainerItemResult update_container_properties(const std::filesystem::path& data_folder,
                                                const std::filesystem::path& graph_path,
                                                const ContainerPropertiesEdit& edit) {
  return edit_stored_properties(data_folder, graph_path, [&](StoredProperties& r) { edit(r.properties); });
}

ContainerItemResult update_container_associations(const std::filesystem::path& data_folder,
                                                  const std::filesystem::path& graph_path,
                                                  const AnalysisAssociationAction& action) {
  return edit_stored_properties(data_folder, graph_path, [&](StoredProperties& r) {
    r.analyses = apply_association_action(std::move(r.analyses), action);
  });
}

AssetItemResult update_asset_properties(const std::filesystem::path& data_folder, const AssetTargets& target,
                                        const AssetPropertiesEdit& edit) {
  auto folder = join_container_path(data_folder, target.container);
  if (!folder.ok()) return Err{AssetItemError{ItemPathRefused{folder.error()}}};
  auto loaded = load_container_assets(*folder);
  if (!loaded.ok()) return Err{AssetItemError{ItemLoadFailed{loaded.error()}}};
  AssetList assets = std::move(loaded).value();
  std::vector<ResourceId> missing;
  for (const ResourceId& id : target.assets) {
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
  auto saved = save_container_assets(assets, *folder);
  if (!saved.ok()) return Err{AssetItemError{ItemSaveFailed{IoErrorKind{saved.error().kind}}}};
  return {};
}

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

std::vector<AssetItemResult> update_assets_properties(const std::filesystem::path& data_folder,
                                                      const std::vector<AssetTargets>& targets,
                                                      const AssetPropertiesEdit& edit) {
  std::vector<AssetItemResult> results;
  results.reserve(targets.size());
  for (const auto& t : targets) results.push_back(update_asset_properties(data_folder, t, edit));
  return results;
}

}  // namespace zarp::local
