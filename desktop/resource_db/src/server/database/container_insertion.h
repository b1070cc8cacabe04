// The insertion of one container of a project, as the daemon's state holds
// it, into the search database: its `container` record, the properties and
// settings records with the links to them, one `asset` record per asset and
// one `flag` record per flag raised on the container or its assets. It does
// not descend into children: spawn_insert_container_tree walks a graph and
// inserts its nodes one after another, root first.
//
// A data resource that did not load only suppresses the records made from
// it. A write that the database refuses (a resource id that another record
// already keys, as in a copied project; a path that is not UTF-8) is logged
// with the record it concerns and skipped; the container's other records are
// still written. Without its own `container` record a container gets no
// records at all. Each container is written in one transaction, committed
// at its end, so a refused write undoes nothing but itself.
//
// Functions on the search database's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "desktop/resource_db/src/server/store/records.h"

namespace zarp::resource_db {

// What one container insertion wrote.
struct ContainerInsertion {
  RecordId container;
  // The asset records in the order of the container's list; none when the
  // list did not load. An asset whose record was refused is left out.
  std::optional<std::vector<RecordId>> assets;
};

// Writes the records of `container` at `path` (its path in the project's
// graph, "/" for the data folder) of the project record `project`. None
// when the container's own record was refused (logged).
std::optional<ContainerInsertion> insert_container(Database& db, const RecordId& project,
                                                   const std::filesystem::path& path,
                                                   const state::Container& container);

// The path of every node of `graph`, index-aligned with its nodes: "/" for
// node 0, below it the parent's path, "/" and the node's folder name; a node
// that no walk from node 0 reaches keeps the empty path. Throws
// BrokenInvariant for an index in `children` outside `nodes` or a reached
// node without an entry in `children`.
std::vector<std::filesystem::path> container_graph_paths(const Graph& graph);

// Inserts every node of `graph` with insert_container, node 0 first, each to
// its end before the next. With `base`, the path of an inserted sub-graph's
// root, each node's path is `base` followed by its path in the graph ("/"
// between names). A node whose insertion breaks an invariant is logged and
// the next node follows.
void spawn_insert_container_tree(Database& db, const RecordId& project, const Graph& graph,
                                 const std::optional<std::filesystem::path>& base = std::nullopt);

}  // namespace zarp::resource_db
