/*
 * Describes the bulk edit records to the JSON layer by listing their fields, and applies decoded
 * edits to the properties of containers and assets. The apply_update overloads share one template
 * for kind, description, tags and metadata; the asset form adds the name. Properties are changed
 * in place, and removals run before additions, so a tag or key named in both lists ends up
 * present.
 */
#include "desktop/lib/src/properties_update.h"

#include <algorithm>

namespace zarp::json {

template <>
struct RecordInfo<desktop::TagsAction> {
  using R = desktop::TagsAction;
  static constexpr std::string_view name = "TagsAction";
  // The order of the fields is part of the format: it fixes the order of written keys and the
  // positions in the array form. Swapping the two would turn insertions into removals for a sender
  // of arrays.
  static constexpr auto fields = std::tuple{Field{"insert", &R::insert}, Field{"remove", &R::remove}};
};
ZARP_JSON_DEFINE_RECORD(desktop::TagsAction)

template <>
struct RecordInfo<desktop::MetadataAction> {
  using R = desktop::MetadataAction;
  static constexpr std::string_view name = "MetadataAction";
  static constexpr auto fields =
      std::tuple{Field{"add", &R::add}, Field{"update", &R::update}, Field{"remove", &R::remove}};
};
ZARP_JSON_DEFINE_RECORD(desktop::MetadataAction)

template <>
struct RecordInfo<desktop::command::asset::bulk::PropertiesUpdate> {
  using R = desktop::command::asset::bulk::PropertiesUpdate;
  // The container and mixed records carry this same name, so a message that quotes it does not
  // tell the three apart.
  static constexpr std::string_view name = "PropertiesUpdate";
  static constexpr auto fields =
      std::tuple{Field{"name", &R::name}, Field{"kind", &R::kind}, Field{"description", &R::description},
                 Field{"tags", &R::tags}, Field{"metadata", &R::metadata}};
};
ZARP_JSON_DEFINE_RECORD(desktop::command::asset::bulk::PropertiesUpdate)

template <>
struct RecordInfo<desktop::command::container::bulk::PropertiesUpdate> {
  using R = desktop::command::container::bulk::PropertiesUpdate;
  static constexpr std::string_view name = "PropertiesUpdate";
  static constexpr auto fields =
      std::tuple{Field{"name", &R::name}, Field{"kind", &R::kind}, Field{"description", &R::description},
                 Field{"tags", &R::tags}, Field{"metadata", &R::metadata}};
};
ZARP_JSON_DEFINE_RECORD(desktop::command::container::bulk::PropertiesUpdate)

template <>
struct RecordInfo<desktop::command::mixed_bulk::PropertiesUpdate> {
  using R = desktop::command::mixed_bulk::PropertiesUpdate;
  static constexpr std::string_view name = "PropertiesUpdate";
  static constexpr auto fields = std::tuple{Field{"kind", &R::kind}, Field{"description", &R::description},
                                            Field{"tags", &R::tags}, Field{"metadata", &R::metadata}};
};
ZARP_JSON_DEFINE_RECORD(desktop::command::mixed_bulk::PropertiesUpdate)

template <>
struct RecordInfo<desktop::ContainerAssets> {
  using R = desktop::ContainerAssets;
  static constexpr std::string_view name = "ContainerAssets";
  static constexpr auto fields = std::tuple{Field{"container", &R::container}, Field{"assets", &R::assets}};
};
ZARP_JSON_DEFINE_RECORD(desktop::ContainerAssets)

}  // namespace zarp::json

namespace zarp::desktop {

Result<std::vector<ContainerAssets>, json::Error> read_container_assets(const json::Value& arg) {
  return json::from_value<std::vector<ContainerAssets>>(arg);
}

Result<std::vector<AnalysisAssociation>, json::Error> read_associations(const json::Value& arg) {
  return json::from_value<std::vector<AnalysisAssociation>>(arg);
}

void apply_tags(std::vector<std::string>& tags, const TagsAction& action) {
  // Removal comes first, so a tag in both lists moves to the end. With tags [a, b, a], remove [a]
  // and insert [a, c], this leaves [b] and the loop below gives [b, a, c].
  std::erase_if(tags, [&](const std::string& tag) {
    return std::find(action.remove.begin(), action.remove.end(), tag) != action.remove.end();
  });
  // Tested against the tags as removal left them, before anything is
  // appended: a new text given twice in `insert` is appended twice.
  const auto kept = static_cast<std::ptrdiff_t>(tags.size());
  // The end of the searched range is computed afresh from `kept` on each pass, because push_back
  // may reallocate and invalidate stored iterators.
  for (const std::string& tag : action.insert)
    if (std::find(tags.begin(), tags.begin() + kept, tag) == tags.begin() + kept) tags.push_back(tag);
}

void apply_metadata(Metadata& metadata, const MetadataAction& action) {
  // Deleting first means that a key in both `remove` and `update` stays deleted, since the update
  // loop no longer finds it.
  for (const std::string& key : action.remove) metadata.erase(key);
  for (const auto& [key, value] : action.update) {
    // Uses find because an absent key must not be created by an update.
    auto it = metadata.find(key);
    if (it != metadata.end()) it->second = value;
  }
  // `add` never overwrites a key that was there before it; among the pairs
  // for one new key the later one stays.
  std::vector<const MetadataPair*> fresh;
  // Choosing the pairs before inserting them keeps the test about the old keys. With k absent and
  // add [(k, 1), (k, 2)], both pairs are collected and k ends as 2; testing while inserting would
  // keep 1. The pointers refer into `action.add`, which is not modified here.
  for (const MetadataPair& pair : action.add)
    if (!metadata.contains(pair.first)) fresh.push_back(&pair);
  for (const MetadataPair* pair : fresh) metadata.insert_or_assign(pair->first, pair->second);
}

namespace {

// Works on types that have these four members. It does not touch a name, so the container update's
// name is dropped here.
template <class Properties, class Update>
void apply_common(Properties& properties, const Update& update) {
  apply_edit(properties.kind, update.kind);
  apply_edit(properties.description, update.description);
  apply_tags(properties.tags, update.tags);
  apply_metadata(properties.metadata, update.metadata);
}

}  // namespace

void apply_update(ContainerProperties& properties, const command::container::bulk::PropertiesUpdate& update) {
  apply_common(properties, update);
}

void apply_update(AssetProperties& properties, const command::asset::bulk::PropertiesUpdate& update) {
  apply_edit(properties.name, update.name);
  apply_common(properties, update);
}

void apply_update(ContainerProperties& properties, const command::mixed_bulk::PropertiesUpdate& update) {
  apply_common(properties, update);
}

void apply_update(AssetProperties& properties, const command::mixed_bulk::PropertiesUpdate& update) {
  apply_common(properties, update);
}

}  // namespace zarp::desktop
