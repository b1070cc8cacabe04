// The Graph query group: the children of a container and the parent of a
// container, each replied as a `ContainerSummary` with inherited metadata.
//
// Graph Children replies {"Ok": [summary, ...]} in child order, or {"Err":
// e}: "ProjectDoesNotExist", "GraphDoesNotExist" (also for a graph whose
// records are inconsistent), "ResourceDoesNotExist" (no loaded container has
// the id), or {"Inheritance": [...]} when a child's chain holds containers
// whose properties did not load (sorted, one entry per path).
//
// Graph Parent replies {"Ok": summary}, {"Ok": null} (the container is the
// graph root, or is at or above the container at `root`, or lies outside the
// sub-tree below it) or {"Err": e}: the three above, "InvalidRootPath",
// "GraphRootDoesNotExist", or {"Inheritance": [...]} in chain order.
//
// Daemon main thread only; reads the state; every failure is a reply.
#pragma once

#include <optional>

#include "core/src/json/value.h"
#include "local/project_daemon/src/state/query_kinds.h"
#include "local/project_daemon/src/state/daemon_state.h"
#include "local/project_daemon/src/state/reply.h"

namespace zarp::project_daemon {

reply::ChildrenReply graph_children(const DaemonState& state, const query::Graph::Children& request);
reply::GraphParentReply graph_parent(const DaemonState& state, const query::Graph::Parent& request);

// The reply value of any Graph request.
std::optional<json::Value> handle_graph_query(const DaemonState& state, query::Graph request);

}  // namespace zarp::project_daemon
