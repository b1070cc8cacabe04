/*
 * Resolves what a query names in steps, each feeding the next: the id gives a project, the project
 * its graph index or data folder, the data folder a container folder, and that an asset file. A
 * step that fails returns an empty optional, so callers must check it before going on. The
 * `QueryProject` passed between steps only borrows from the daemon state.
 */
#include "local/project_daemon/src/query/project_lookup.h"

#include <string>

#include "core/src/json/utf8.h"
#include "local/src/common/confined_path.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

namespace {

// Lossy on purpose: a path without a UTF-8 form still gives a readable log line. Use the result
// for messages only, never to open a file.
std::string lookup_shown(const std::filesystem::path& path) { return json::to_utf8_lossy(path.native()); }

}  // namespace

// The pointers returned point into `state`, so they must not outlive the project entry or its
// loaded resources.
std::optional<QueryProject> find_project_by_id(const DaemonState& state, const ResourceId& project) {
  for (const ProjectState& candidate : state.projects) {
    if (!candidate.fs_resource.present) continue;
    const ProjectResources& resources = *candidate.fs_resource.present;
    // `ok()` has to be tested first, since `value()` is read only for properties that loaded.
    if (!resources.properties.ok() || resources.properties.value().rid != project) continue;
    // A missing graph doesn't hide the project: it is still found, with `graph` null.
    const NodeGraph* graph = resources.graph.present ? &*resources.graph.present : nullptr;
    return QueryProject{&candidate, &resources.properties.value(), graph};
  }
  return std::nullopt;
}

std::optional<GraphIndex> query_graph_index(const QueryProject& project) {
  // An absent graph ends here without a log line; only a graph that fails the build below is
  // reported.
  if (project.graph == nullptr) return std::nullopt;
  auto index = GraphIndex::build(*project.graph);
  if (!index.ok()) {
    platform::log_error("query refused the inconsistent container graph of " + lookup_shown(project.state->path) +
                        ": " + index.error().problem);
    return std::nullopt;
  }
  return std::move(index).value();
}

std::optional<std::filesystem::path> query_data_folder(const QueryProject& project) {
  auto folder = project.properties->data_folder(project.state->path);
  if (!folder.ok()) {
    platform::log_warn("query skipped the data root of " + lookup_shown(project.state->path) + ": " +
                       describe(folder.error()));
    return std::nullopt;
  }
  return std::move(folder).value();
}

std::optional<std::filesystem::path> query_container_folder(const std::filesystem::path& data_folder,
                                                            const std::filesystem::path& graph_path) {
  // `graph_path` is joined beneath `data_folder`, so pass the folder that `query_data_folder`
  // returned, not the project folder.
  auto folder = local::join_container_path(data_folder, graph_path);
  if (!folder.ok()) {
    platform::log_warn("query skipped the container " + lookup_shown(graph_path) + ": " +
                       local::describe(folder.error()));
    return std::nullopt;
  }
  return std::move(folder).value();
}

std::optional<std::filesystem::path> query_asset_file(const std::filesystem::path& container_folder,
                                                      const std::filesystem::path& asset_path) {
  auto file = local::join_asset_path(container_folder, asset_path);
  if (!file.ok()) {
    platform::log_warn("query skipped the asset path " + lookup_shown(asset_path) + " of " +
                       lookup_shown(container_folder) + ": " + local::describe(file.error()));
    return std::nullopt;
  }
  return std::move(file).value();
}

}  // namespace zarp::project_daemon
