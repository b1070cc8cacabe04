/*
 * Creates the records of newly tracked files and defines their JSON fields. Asset::create draws
 * the id and takes its properties from AssetProperties::create, which stamps the time.
 */
#include "core/src/project/asset.h"

#include "core/src/project/debug.h"

namespace zarp {

AssetProperties AssetProperties::create() {
  // Members not set below keep their defaults: no name, kind or description, and empty tags and
  // metadata.
  AssetProperties p;
  p.created = Timestamp::now();
  p.creator = Creator::user(std::nullopt);
  return p;
}

Asset Asset::create(std::filesystem::path relative_path) {
  // The values are matched to members by position, so they must follow the declaration order in
  // Asset. The path is stored without being checked.
  return Asset{ResourceId::new_v4(), AssetProperties::create(), std::move(relative_path)};
}

}  // namespace zarp

namespace zarp::json {

template <>
struct RecordInfo<AssetProperties> {
  static constexpr std::string_view name = "AssetProperties";
  // The order counts too: in array form values are matched to fields by position.
  static constexpr auto fields = std::tuple{
      Field{"created", &AssetProperties::created},
      Field{"creator", &AssetProperties::creator},
      Field{"name", &AssetProperties::name},
      Field{"kind", &AssetProperties::kind},
      Field{"description", &AssetProperties::description},
      Field{"tags", &AssetProperties::tags},
      Field{"metadata", &AssetProperties::metadata}};
};
ZARP_JSON_DEFINE_RECORD(AssetProperties)

template <>
struct RecordInfo<Asset> {
  static constexpr std::string_view name = "Asset";
  static constexpr auto fields =
      std::tuple{Field{"rid", &Asset::rid}, Field{"properties", &Asset::properties}, Field{"path", &Asset::path}};
};
ZARP_JSON_DEFINE_RECORD(Asset)

}  // namespace zarp::json

ZARP_DEBUG_DEFINE_RECORD(AssetProperties)
ZARP_DEBUG_DEFINE_RECORD(Asset)
