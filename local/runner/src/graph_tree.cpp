/*
 * Converts the daemon's graph, a node list with child positions in a parallel list, into a tree of
 * shared records, and looks containers up in it by path. The build makes all records first and
 * links them second, because a child may stand later in the list than its parent. Tree::create
 * then judges the overall shape.
 */
#include "local/runner/src/graph_tree.h"

#include "local/src/common/confined_path.h"

namespace zarp::runner {

Result<Tree, GraphTreeError> build_runner_tree(const Graph& graph) {
  std::vector<NodeRef> nodes;
  nodes.reserve(graph.nodes.size());
  for (const state::Container& c : graph.nodes) {
    // One container that failed to load refuses the whole graph; the check must precede the
    // value() calls below.
    if (!c.properties.ok() || !c.assets.ok()) return Err{GraphTreeError::InvalidContainer};
    auto node = std::make_shared<ContainerNode>();
    const StoredProperties& stored = c.properties.value();
    node->rid = stored.rid;
    node->properties = stored.properties;
    node->analyses = stored.analyses;
    node->assets.reserve(c.assets.value().size());
    for (const state::Asset& a : c.assets.value()) node->assets.push_back(a.inner);
    nodes.push_back(std::move(node));
  }
  std::vector<TreeEntry> entries;
  entries.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    TreeEntry entry{nodes[i], {}};
    // A node without a child list of its own counts as a leaf.
    if (i < graph.children.size())
      for (const U64& child : graph.children[i])
        // A position past the nodes cannot pass the graph reader's check.
        if (child.value < nodes.size()) entry.children.push_back(nodes[child.value]);
    entries.push_back(std::move(entry));
  }
  auto tree = Tree::create(std::move(entries));
  if (!tree.ok()) return Err{tree.error() == TreeError::NoRoot ? GraphTreeError::NoRoot : GraphTreeError::InvalidTree};
  return std::move(tree).value();
}

NodeRef find_graph_path(const Tree& tree, const std::filesystem::path& graph_path) {
  // The confined join checks every component; joined onto "/" it is the
  // path's normal form.
  auto normal = local::join_container_path("/", graph_path);
  if (!normal.ok()) return nullptr;
  NodeRef at = tree.root();
  // For "/" the relative part is empty, so the loop is skipped and the root returned.
  for (const std::filesystem::path& name : normal.value().relative_path()) {
    const std::vector<NodeRef>* children = tree.children(at.get());
    if (!children) return nullptr;
    NodeRef next;
    for (const NodeRef& child : *children)
      if (child->properties.name == name.native()) {
        // Among siblings with equal names the first wins.
        next = child;
        break;
      }
    if (!next) return nullptr;
    at = std::move(next);
  }
  return at;
}

}  // namespace zarp::runner
