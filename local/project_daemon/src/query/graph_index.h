// A checked index over one project's container graph, built once per query:
// the children and the parent of every node by identity, so that a query
// walks the graph in time linear in its size.
//
// Building the index checks the graph's records: the root first in the node
// list, every node listed once, one children entry per node, every child a
// node of the graph and the child of exactly one node, the parents table
// agreeing with the children lists, and every node reachable from the root.
// A graph that fails the check is refused with `InconsistentGraph` (the
// queries answer it as a value and log it); one that passes can be walked by
// the graph operations without meeting a broken invariant.
//
// The index refers to the graph's nodes and lists: it is valid while the
// graph is not changed (a query runs on the daemon's main thread, which alone
// changes the state). It locks no node. Not thread-safe to share while the
// graph changes; otherwise read-only.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "local/project_daemon/src/state/node_graph.h"
#include "platform/src/result.h"

namespace zarp::project_daemon {

struct InconsistentGraph {
  std::string problem;  // what the check met, for the log
};

class GraphIndex {
 public:
  // The index of `graph`, or what makes the graph inconsistent.
  static Result<GraphIndex, InconsistentGraph> build(const NodeGraph& graph);

  const NodeGraph& graph() const { return *graph_; }
  // The node's children in child order; null for a node not in the graph.
  const std::vector<Node>* children(const Node& node) const;
  // The node's parent; none for the root and for a node not in the graph.
  std::optional<Node> parent(const Node& node) const;
  bool contains(const Node& node) const { return parents_.count(node.identity()) != 0; }
  // [node, parent, ..., root]; empty for a node not in the graph.
  std::vector<Node> ancestors(const Node& node) const;

 private:
  explicit GraphIndex(const NodeGraph& graph) : graph_(&graph) {}
  const NodeGraph* graph_;
  std::unordered_map<const void*, const std::vector<Node>*> children_;
  std::unordered_map<const void*, const Node*> parents_;  // the root maps to null
};

}  // namespace zarp::project_daemon
