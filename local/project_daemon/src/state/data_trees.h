// Where a path lies among the data trees the state holds: a project's data
// folder, read from its properties in one place (data_folder_of), the graph
// path of a folder below it, and the held container there; and the path
// forms that the indexes of the event path and of the daemon's writes key
// folders by.
//
// Main thread only for what reads the state; the path functions are pure.
// Nothing here changes the state or the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "local/project_daemon/src/state/daemon_state.h"
#include "local/project_daemon/src/state/node_graph.h"

namespace zarp {

// The graph path of `folder` inside `data_folder` ("/" for the folder
// itself); none when `folder` does not lie inside it or a component of the
// rest is "." or "..".
std::optional<std::filesystem::path> graph_path_below(const std::filesystem::path& data_folder,
                                                      const std::filesystem::path& folder);

// Whether `inner` is `outer` or lies below it.
bool covers(const std::filesystem::path& outer, const std::filesystem::path& inner);

// The key of a path in the indexes of a batch or a sub-tree: its normal
// form without a trailing separator.
std::string path_key(const std::filesystem::path& path);

// The path below a folder ("" for the folder itself).
std::filesystem::path below(const std::filesystem::path& base, const std::string& rel);

// The graph path below a graph path.
std::filesystem::path graph_below(const std::filesystem::path& graph_path, const std::string& rel);

// The data folder of `project` when its folder is present with loaded
// properties that name a usable one; none otherwise.
std::optional<std::filesystem::path> data_folder_of(const ProjectState& project);

// Where `folder` lies in a loaded data tree: the project that owns it must
// be present with loaded properties, a usable data folder and a present
// graph, and the folder must lie inside the data folder. Otherwise why not
// (the text of the log line), with nothing logged.
struct DataTreePlace {
  const ProjectState* project;
  std::filesystem::path data_folder;
  std::filesystem::path graph_path;  // "/" for the data folder itself
};
Result<DataTreePlace, std::string_view> data_tree_place(const DaemonState& state, const std::filesystem::path& folder);

// Whether the state holds a container at `folder`.
bool holds_container_at(const DaemonState& state, const std::filesystem::path& folder);

// The graph a project holds with the folder of its data tree, when it holds
// both.
struct HeldDataTree {
  const NodeGraph& graph;
  std::filesystem::path data_folder;
};
std::optional<HeldDataTree> held_data_tree(const ProjectState& project);

// A present project with loaded properties whose data tree holds a path, and
// its data folder (normal, without a trailing separator).
struct DataTreeOf {
  const ProjectState* project = nullptr;
  std::filesystem::path data_folder;
};
std::optional<DataTreeOf> data_tree_of(const DaemonState& state, const std::filesystem::path& path);

// Logs that an event, or a write owed for one, was dropped:
// "<what> dropped: <why>: <path>".
void log_dropped_event(std::string_view what, std::string_view why, const std::filesystem::path& path);

}  // namespace zarp
