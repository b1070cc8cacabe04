// The edit records of the bulk property commands, the lists of assets and
// associations they apply to, and the functions that apply an edit to one
// container's or asset's properties.
//
// The edit records describe changes, not new values: kind, description (and
// an asset's name) are `OptionalTextEdit`s; tags and metadata entries are
// added and removed by lists (`TagsAction`, `MetadataAction`). The front end
// sends each edit record as JSON text inside a string argument; it is read
// with json::decode<T> (object or array form; every key required except the
// container form's plain optional `name`). `ContainerAssets` and
// `AnalysisAssociation` lists are read from the arguments' JSON value.
//
// Applying an edit, for each resource:
//   * text properties: leave, clear or set;
//   * tags: every tag equal to one of `remove` is taken out (all of its
//     occurrences), then each tag of `insert` that the list does not hold is
//     appended, in the order of `insert`;
//   * metadata: the keys of `remove` are deleted, then each pair of `update`
//     whose key is present takes the pair's value (absent keys are not
//     added), then each pair of `add` whose key is absent is inserted: `add`
//     never overwrites a value, so a key both removed and added holds the
//     added value.
// Tags and keys compare byte for byte. Readers return the first error and no
// partial record; applying never fails. Plain values; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/project/asset.h"
#include "core/src/project/association.h"
#include "core/src/project/container.h"
#include "core/src/project/metadata.h"
#include "desktop/lib/src/optional_text.h"

namespace zarp::desktop {

struct TagsAction {
  std::vector<std::string> insert;
  std::vector<std::string> remove;
  bool operator==(const TagsAction&) const = default;
};

using MetadataPair = std::pair<std::string, MetadataValue>;

struct MetadataAction {
  std::vector<MetadataPair> add;
  std::vector<MetadataPair> update;
  std::vector<std::string> remove;
  bool operator==(const MetadataAction&) const = default;
};

namespace command::asset::bulk {
struct PropertiesUpdate {
  OptionalTextEdit name;
  OptionalTextEdit kind;
  OptionalTextEdit description;
  TagsAction tags;
  MetadataAction metadata;
  bool operator==(const PropertiesUpdate&) const = default;
};
}  // namespace command::asset::bulk

namespace command::container::bulk {
struct PropertiesUpdate {
  // A plain optional text ("" is an empty name); the bulk command does not
  // apply it.
  std::optional<std::string> name;
  OptionalTextEdit kind;
  OptionalTextEdit description;
  TagsAction tags;
  MetadataAction metadata;
  bool operator==(const PropertiesUpdate&) const = default;
};
}  // namespace command::container::bulk

// For a selection of containers and assets together; it has no name.
namespace command::mixed_bulk {
struct PropertiesUpdate {
  OptionalTextEdit kind;
  OptionalTextEdit description;
  TagsAction tags;
  MetadataAction metadata;
  bool operator==(const PropertiesUpdate&) const = default;
};
}  // namespace command::mixed_bulk

// The assets of one container that a bulk asset edit applies to.
struct ContainerAssets {
  std::filesystem::path container;  // container path inside the project's data tree
  std::vector<ResourceId> assets;
  bool operator==(const ContainerAssets&) const = default;
};

// The "assets" argument: a JSON array of ContainerAssets.
Result<std::vector<ContainerAssets>, json::Error> read_container_assets(const json::Value& arg);
// The "associations" argument: a JSON array of AnalysisAssociation.
Result<std::vector<AnalysisAssociation>, json::Error> read_associations(const json::Value& arg);

void apply_tags(std::vector<std::string>& tags, const TagsAction& action);
void apply_metadata(Metadata& metadata, const MetadataAction& action);

// Kind, description, tags and metadata; the container form's name is not applied.
void apply_update(ContainerProperties& properties, const command::container::bulk::PropertiesUpdate& update);
// Name, kind, description, tags and metadata.
void apply_update(AssetProperties& properties, const command::asset::bulk::PropertiesUpdate& update);
void apply_update(ContainerProperties& properties, const command::mixed_bulk::PropertiesUpdate& update);
void apply_update(AssetProperties& properties, const command::mixed_bulk::PropertiesUpdate& update);

}  // namespace zarp::desktop

namespace zarp::json {

ZARP_JSON_CODEC(desktop::TagsAction);
ZARP_JSON_CODEC(desktop::MetadataAction);
ZARP_JSON_CODEC(desktop::command::asset::bulk::PropertiesUpdate);
ZARP_JSON_CODEC(desktop::command::container::bulk::PropertiesUpdate);
ZARP_JSON_CODEC(desktop::command::mixed_bulk::PropertiesUpdate);
ZARP_JSON_CODEC(desktop::ContainerAssets);

}  // namespace zarp::json
