// The runner's container tree of a project as the daemon reports it, and
// the container that a graph path names in it.
//
// `build_runner_tree` turns every container of the daemon's graph, in node
// order, into the runner's shared container record (its id, properties and
// associations from "container.json", its assets) and links them by the
// graph's child lists. A graph path is "/" for the tree's root and "/a/b"
// for the child b of the root's child a, names compared byte for byte;
// repeated and trailing separators add nothing.
//
// Pure functions; thread-safe. Failures are `GraphTreeError` values; a path
// that names no container gives null.
#pragma once

#include <filesystem>

#include "core/src/runner/tree.h"
#include "local/project_daemon/src/state/records.h"

namespace zarp::runner {

enum class GraphTreeError {
  InvalidContainer,  // a container's properties or assets did not load
  InvalidTree,       // not every container hangs below the root
  NoRoot,            // every container is somebody's child, or there is none
};

Result<Tree, GraphTreeError> build_runner_tree(const Graph& graph);

// The container of `tree` at `graph_path`; null when the path does not
// begin with "/", holds a "." or ".." component, or a name that no child of
// the container before it carries.
NodeRef find_graph_path(const Tree& tree, const std::filesystem::path& graph_path);

}  // namespace zarp::runner
