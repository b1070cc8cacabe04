/*
 * Builds the starting records of a new container and defines the JSON fields of its two stored
 * files. StoredProperties::for_folder derives the name from the folder and hands it to
 * ContainerProperties::named, while the settings are created separately.
 */
#include "core/src/project/container.h"

#include "core/src/json/utf8.h"
#include "core/src/project/debug.h"
#include "platform/src/path_names.h"

namespace zarp {

ContainerProperties ContainerProperties::named(std::string name) {
  ContainerProperties p;
  p.name = std::move(name);
  return p;
}

StoredProperties StoredProperties::for_folder(const std::filesystem::path& folder) {
  // "a/b/" names the folder b, like "a/b"; a path without a last name gives
  // an empty name.
  const std::string last = platform::last_name(folder).value_or("");
  // The name is made valid UTF-8 because a folder name may hold arbitrary bytes and this one is
  // written as JSON text. The id is drawn anew on every call, so two calls for one folder give
  // records with different ids.
  return StoredProperties{ResourceId::new_v4(), ContainerProperties::named(json::to_utf8_lossy(last)), {}};
}

namespace container {

// Filled by position: creator, created, permissions. Reordering the members of Settings means
// reordering these values.
Settings Settings::create() { return Settings{std::nullopt, Timestamp::now(), {}}; }

}  // namespace container
}  // namespace zarp

namespace zarp::json {

template <>
struct RecordInfo<ContainerProperties> {
  static constexpr std::string_view name = "ContainerProperties";
  static constexpr auto fields = std::tuple{
      Field{"name", &ContainerProperties::name}, Field{"kind", &ContainerProperties::kind},
      Field{"description", &ContainerProperties::description}, Field{"tags", &ContainerProperties::tags},
      Field{"metadata", &ContainerProperties::metadata}};
};
ZARP_JSON_DEFINE_RECORD(ContainerProperties)

template <>
struct RecordInfo<StoredProperties> {
  static constexpr std::string_view name = "StoredProperties";
  // The associations are stored under "analyses", next to "properties" and not inside it.
  static constexpr auto fields =
      std::tuple{Field{"rid", &StoredProperties::rid}, Field{"properties", &StoredProperties::properties},
                 Field{"analyses", &StoredProperties::analyses}};
};
ZARP_JSON_DEFINE_RECORD(StoredProperties)

template <>
struct RecordInfo<container::Settings> {
  // The record name leaves out the namespace, although the type is qualified as
  // container::Settings elsewhere in this file.
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields =
      std::tuple{Field{"creator", &container::Settings::creator}, Field{"created", &container::Settings::created},
                 Field{"permissions", &container::Settings::permissions}};
};
ZARP_JSON_DEFINE_RECORD(container::Settings)

}  // namespace zarp::json

ZARP_DEBUG_DEFINE_RECORD(ContainerProperties)
ZARP_DEBUG_DEFINE_RECORD(StoredProperties)
ZARP_DEBUG_DEFINE_RECORD(container::Settings)
