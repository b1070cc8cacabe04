// Assets: the files of a container that the project tracks, each with an id
// of its own and descriptive properties. A container's assets are the file
// "assets.json" in its ".zarp" folder, a JSON array of `Asset` in stored
// order ("[]" for none).
//
// `Asset::path` is the file's path relative to the container's folder, read
// and written exactly as stored. Plain records read and written by the record
// engine: "name", "kind" and "description" of AssetProperties are optional,
// everything else is required. Writing fails for a path that is not UTF-8
// ("path contains invalid UTF-8 characters") and for a quantity whose
// magnitude is not finite (kQuantityMagnitudeNotFinite). Pure functions;
// thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/src/project/identifiers.h"
#include "core/src/project/metadata.h"

namespace zarp {

struct AssetProperties {
  Timestamp created;
  Creator creator;  // default: a user who is not recorded
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::optional<std::string> description;
  std::vector<std::string> tags;  // in stored order, repeats kept
  Metadata metadata;

  // Properties of a new asset: created now by an unrecorded user, nothing else.
  static AssetProperties create();
  bool operator==(const AssetProperties&) const = default;
};

struct Asset {
  ResourceId rid;
  AssetProperties properties;
  std::filesystem::path path;

  // The asset of a file at `relative_path` inside its container's folder
  // ("data.csv", "raw/data.csv"): a new random id and new properties.
  static Asset create(std::filesystem::path relative_path);
  bool operator==(const Asset&) const = default;
};

// The content of "assets.json".
using AssetList = std::vector<Asset>;

}  // namespace zarp

namespace zarp::json {

ZARP_JSON_CODEC(AssetProperties);

ZARP_JSON_CODEC(Asset);

}  // namespace zarp::json
