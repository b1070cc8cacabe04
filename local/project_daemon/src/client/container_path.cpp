/*
 * Joins a container's path to the data folder by checking both preconditions, tidying the data
 * root and leaving the refusal of bad names to join_container_path.
 */
#include "local/project_daemon/src/client/container_path.h"

#include "platform/src/invariant.h"

namespace zarp::daemon_client {

bool is_root_path(const std::filesystem::path& path) { return path.native().starts_with('/'); }

Result<std::filesystem::path, local::PathRefusal> container_path(const std::filesystem::path& data_root,
                                                                  const std::filesystem::path& container) {
  if (!data_root.is_absolute()) assertion_failed("data_root.as_ref().is_absolute()");
  if (!is_root_path(container)) assertion_failed("is_root_path(&container)");
  // Rebuilt name by name, so "/srv//data/./" becomes "/srv/data"; a ".." in the data root is kept.
  std::filesystem::path folder = "/";
  for (const std::filesystem::path& part : data_root.relative_path())
    if (!part.empty() && part != ".") folder /= part;
  return local::join_container_path(folder, container);
}

}  // namespace zarp::daemon_client
