// Bulk property updates: the per-item step behind the desktop commands that
// edit many containers or assets at once. Each item reads one container's
// "container.json" or "assets.json", applies the edit in memory and writes
// the whole record back, even when the edit changes nothing.
//
// The edit itself is given as a function, so that the records the front end
// sends (and their apply functions) stay with the commands; associations are
// edited with apply_association_action of the core model.
//
// Items run one after another on the calling thread, in target order; a
// container named twice is edited twice, the second time on the first
// result. Nothing is locked: another program writing the same file between
// an item's read and its write loses that write. A failed item is reported in
// its own result and never stops the list; nothing is undone.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/project/asset.h"
#include "core/src/project/association.h"
#include "core/src/project/container.h"
#include "core/src/project/io_serde.h"
#include "local/src/common/confined_path.h"
#include "platform/src/confined_folder.h"

namespace zarp::local {

// Why one item failed.
struct ItemLoadFailed {
  IoSerde error;  // the read of the container's file
  bool operator==(const ItemLoadFailed&) const = default;
};
struct ItemSaveFailed {
  IoErrorKind error;  // the write of the container's file
  bool operator==(const ItemSaveFailed&) const = default;
};
// The graph path is not rooted, or holds "." or ".." components or a NUL:
// it would name a folder outside the data tree, so nothing is read.
struct ItemPathRefused {
  PathRefusal refusal;
  bool operator==(const ItemPathRefused&) const = default;
};
// Requested asset ids that the container does not hold, in request order.
struct ItemAssetsNotFound {
  std::vector<ResourceId> assets;
  bool operator==(const ItemAssetsNotFound&) const = default;
};

using ContainerItemError = std::variant<ItemLoadFailed, ItemSaveFailed, ItemPathRefused>;
using AssetItemError = std::variant<ItemLoadFailed, ItemAssetsNotFound, ItemSaveFailed, ItemPathRefused>;
using ContainerItemResult = Result<void, ContainerItemError>;
using AssetItemResult = Result<void, AssetItemError>;

using ContainerPropertiesEdit = std::function<void(ContainerProperties&)>;
using AssetPropertiesEdit = std::function<void(AssetProperties&)>;

// One container of an asset edit and the ids of its assets to edit.
struct AssetTargets {
  std::filesystem::path container;  // graph path, "/" is the data folder
  std::vector<ResourceId> assets;
  bool operator==(const AssetTargets&) const = default;
};

// `edit` applied to the properties in "container.json" of the container at
// `graph_path` below `data_folder`; its rid and associations are kept. The
// container's folder is opened beneath the data folder without following a
// link and the record changed through it (container.h): a folder that meets
// a link, or is missing, fails with ItemLoadFailed and the kind
// (FilesystemLoop, NotFound). Fails with ItemPathRefused, with
// ItemLoadFailed (nothing written) or with ItemSaveFailed (the file as far
// as the write got).
ContainerItemResult update_container_properties(const std::filesystem::path& data_folder,
                                                const std::filesystem::path& graph_path,
                                                const ContainerPropertiesEdit& edit);
// The same for a container folder held open already.
ContainerItemResult update_container_properties(const platform::OpenFolder& folder,
                                                const ContainerPropertiesEdit& edit);

// `action` applied to the associations in "container.json"; the properties
// stay as loaded. Fails as update_container_properties.
ContainerItemResult update_container_associations(const std::filesystem::path& data_folder,
                                                  const std::filesystem::path& graph_path,
                                                  const AnalysisAssociationAction& action);
ContainerItemResult update_container_associations(const platform::OpenFolder& folder,
                                                  const AnalysisAssociationAction& action);

// `edit` applied to each requested asset of the container's "assets.json"
// (the first asset with that rid). When any id is missing, fails with
// ItemAssetsNotFound listing all of them and writes nothing; otherwise saves
// the whole list (also for an empty id list). Fails further as
// update_container_properties.
AssetItemResult update_asset_properties(const std::filesystem::path& data_folder, const AssetTargets& target,
                                        const AssetPropertiesEdit& edit);
// The same for the assets `ids` of a container folder held open already.
AssetItemResult update_asset_properties(const platform::OpenFolder& folder, const std::vector<ResourceId>& ids,
                                        const AssetPropertiesEdit& edit);

// The loops of the bulk commands: one result per target, in target order.
std::vector<ContainerItemResult> update_containers_properties(const std::filesystem::path& data_folder,
                                                              const std::vector<std::filesystem::path>& containers,
                                                              const ContainerPropertiesEdit& edit);
std::vector<ContainerItemResult> update_containers_associations(
    const std::filesystem::path& data_folder, const std::vector<std::filesystem::path>& containers,
    const AnalysisAssociationAction& action);
std::vector<AssetItemResult> update_assets_properties(const std::filesystem::path& data_folder,
                                                      const std::vector<AssetTargets>& targets,
                                                      const AssetPropertiesEdit& edit);

}  // namespace zarp::local
