#include "core/src/project/asset.h"

namespace zarp {

AssetProperties AssetProperties::create() {
  AssetProperties p;
  p.created = Timestamp::now();
  p.creator = Creator::user(std::nullopt);
  return p;
}

Asset Asset::create(std::filesystem::path relative_path) {
  return Asset{ResourceId::new_v4(), AssetProperties::create(), std::move(relative_path)};
}

}  // namespace zarp
