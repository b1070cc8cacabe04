// Finding the container that a container event names: the project that owns
// the path, the project's data folder, the container's graph path and its
// node in the project's graph.
//
// Main thread only (it reads the daemon state). Nothing here changes the
// state or the disk. Every lookup that fails logs one line saying why (the
// event is then dropped by the caller) and returns none: a container event
// for a project whose files are broken or whose graph is gone is ordinary
// input, never a broken invariant.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/src/project/identifiers.h"
#include "local/project_daemon/src/state/daemon_state.h"
#include "local/project_daemon/src/state/data_trees.h"

namespace zarp::project_daemon {

// Where a container event lands.
struct ContainerTarget {
  std::filesystem::path project;     // the project's folder as registered
  ResourceId project_id;             // the rid of its properties
  std::filesystem::path folder;      // the container's folder
  std::filesystem::path graph_path;  // "/" for the data folder, "/a/b" below it
};

// The target of `container_folder`: the project that owns it must be
// present with loaded properties, a usable data folder and a present graph,
// and the folder must lie inside the data folder. `what` names the event in
// the log line. None (logged) otherwise.
std::optional<ContainerTarget> find_container_target(const DaemonState& state,
                                                     const std::filesystem::path& container_folder,
                                                     std::string_view what);

// The data folder of the target's project. REQUIRES: `target` was found by
// find_container_target in this state.
std::filesystem::path target_data_folder(const DaemonState& state, const ContainerTarget& target);

// Whether the target's container, renamed or moved to `to`, is there at a
// place that graph loading does not enter (a hidden or ignored name, below
// a hidden or ignored folder): it has left the graph as if moved out of the
// data tree. False while `to` is gone (a later report says where it went).
bool left_the_data_tree(const DaemonState& state, const ContainerTarget& target, const std::filesystem::path& to);

// The node at the target's graph path; none (logged with `what`) when the
// project's graph has none there.
std::optional<Node> find_target_node(const DaemonState& state, const ContainerTarget& target, std::string_view what);

// The node at the target's graph path, or none, without a log line.
std::optional<Node> held_node(const DaemonState& state, const ContainerTarget& target);

// Where the moves of the period (QuietPeriodLedger::follow_moves) took the
// folder `folder`, when the state holds no
// container there and holds one at that place: an event reported after the
// move of its folder names the folder's old place. None otherwise.
std::optional<std::filesystem::path> container_moved_from(const DaemonState& state,
                                                          const std::filesystem::path& folder);

}  // namespace zarp::project_daemon
