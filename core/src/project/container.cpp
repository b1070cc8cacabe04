#include "core/src/project/container.h"

#include "core/src/json/utf8.h"

namespace zarp {

ContainerProperties ContainerProperties::named(std::string name) {
  ContainerProperties p;
  p.name = std::move(name);
  return p;
}

StoredProperties StoredProperties::for_folder(const std::filesystem::path& folder) {
  // "a/b/" names the folder b, like "a/b".
  std::filesystem::path last = folder.filename();
  if (last.empty()) last = folder.parent_path().filename();
  return StoredProperties{ResourceId::new_v4(), ContainerProperties::named(json::to_utf8_lossy(last.native())), {}};
}

namespace container {

Settings Settings::create() { return Settings{std::nullopt, Timestamp::now(), {}}; }

}  // namespace container
}  // namespace zarp
