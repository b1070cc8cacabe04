// How the graph, container and asset queries find what they answer about:
// the project by id, its checked graph, and folders on disk.
//
// A project is found by id among the projects whose folder is present and
// whose properties loaded, the first in state order; only that one is looked
// at afterwards. Paths joined to the project folder come from files, so they
// go through the confined joins: a data root, container name or stored asset
// path that would leave its folder is refused (logged, and answered by the
// caller as not found or skipped), never joined.
//
// Daemon main thread only; reads the state, changes nothing. Failures are
// `std::nullopt` or an error value, as each function says.
#pragma once

#include <filesystem>
#include <optional>

#include "local/project_daemon/src/query/graph_index.h"
#include "local/project_daemon/src/state/daemon_state.h"

namespace zarp::project_daemon {

struct QueryProject {
  const ProjectState* state = nullptr;
  const Project* properties = nullptr;
  const NodeGraph* graph = nullptr;  // null when the data graph is absent
};

// The project with this id; none when no present, loaded project has it.
std::optional<QueryProject> find_project_by_id(const DaemonState& state, const ResourceId& project);

// The checked index of the project's graph; none (logged) when the graph is
// absent or inconsistent.
std::optional<GraphIndex> query_graph_index(const QueryProject& project);

// The project's data folder; none (logged) when its data root is refused.
std::optional<std::filesystem::path> query_data_folder(const QueryProject& project);

// The folder of the container at the raw graph path `graph_path` inside
// `data_folder`; none (logged) when a name is refused.
std::optional<std::filesystem::path> query_container_folder(const std::filesystem::path& data_folder,
                                                            const std::filesystem::path& graph_path);

// The file of a stored asset path inside `container_folder`; none (logged)
// when the stored path is absolute or holds "..".
std::optional<std::filesystem::path> query_asset_file(const std::filesystem::path& container_folder,
                                                      const std::filesystem::path& asset_path);

}  // namespace zarp::project_daemon
