// The records of one container (a folder of a project's data tree), kept in
// its ".zarp" folder: `StoredProperties` is "container.json" (the container's
// id, its `ContainerProperties` and its analysis associations) and
// `container::Settings` is "container_settings.json" (creator, creation time,
// per-user permissions).
//
// Plain records read and written by the record engine: only "kind",
// "description" and "creator" are optional; keys a record does not have are
// skipped when read and so dropped by the next write. Metadata and permission
// maps are written sorted by key. Writing fails only when the metadata holds
// a quantity whose magnitude is not finite (kQuantityMagnitudeNotFinite).
// Pure functions; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/src/project/association.h"
#include "core/src/project/identifiers.h"
#include "core/src/project/metadata.h"
#include "core/src/project/user.h"

namespace zarp {

struct ContainerProperties {
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::string> description;
  std::vector<std::string> tags;  // in stored order, repeats kept
  Metadata metadata;

  // Properties with this name and nothing else.
  static ContainerProperties named(std::string name);
  bool operator==(const ContainerProperties&) const = default;
};

struct StoredProperties {
  ResourceId rid;
  ContainerProperties properties;
  std::vector<AnalysisAssociation> analyses;

  // The record of a folder that becomes a container: a new random id,
  // properties named after the folder's last component (bytes that are not
  // UTF-8 replaced by U+FFFD) and no analyses.
  static StoredProperties for_folder(const std::filesystem::path& folder);
  bool operator==(const StoredProperties&) const = default;
};

namespace container {

struct Settings {
  std::optional<UserId> creator;
  Timestamp created;
  PermissionsMap permissions;

  // New settings: no creator, created now, no permissions.
  static Settings create();
  bool operator==(const Settings&) const = default;
};

}  // namespace container
}  // namespace zarp

namespace zarp::json {

ZARP_JSON_CODEC(ContainerProperties);

ZARP_JSON_CODEC(StoredProperties);

ZARP_JSON_CODEC(container::Settings);

}  // namespace zarp::json
