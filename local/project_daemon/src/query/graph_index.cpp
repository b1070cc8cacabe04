/*
 * Builds parent and children lookups over a container graph and refuses a graph whose records
 * disagree. The checks in build run in a fixed order, each relying on the ones before, and end
 * with a walk that proves the graph is a tree. The lookups afterwards depend on that result:
 * ancestors() climbs parent by parent and ends only because there is no cycle.
 */
#include "local/project_daemon/src/query/graph_index.h"

namespace zarp::project_daemon {

Result<GraphIndex, InconsistentGraph> GraphIndex::build(const NodeGraph& graph) {
  GraphIndex index(graph);
  if (graph.nodes.empty() || !(graph.nodes.front() == graph.root))
    return Err{InconsistentGraph{"the first node is not the root"}};
  index.parents_.reserve(graph.nodes.size());
  // Null means no parent recorded yet. The children lists below fill it in, and a second non-null
  // write reveals a node with two parents.
  for (const Node& node : graph.nodes)
    if (!index.parents_.emplace(node.identity(), nullptr).second)
      return Err{InconsistentGraph{"a node is listed twice"}};

  index.children_.reserve(graph.children.size());
  for (const auto& [owner, list] : graph.children) {
    if (!index.contains(owner)) return Err{InconsistentGraph{"a children entry for a node not in the graph"}};
    if (!index.children_.emplace(owner.identity(), &list).second)
      return Err{InconsistentGraph{"a node with two children entries"}};
    for (const Node& child : list) {
      auto it = index.parents_.find(child.identity());
      if (it == index.parents_.end()) return Err{InconsistentGraph{"a child not in the graph"}};
      if (child == graph.root) return Err{InconsistentGraph{"the root is a child"}};
      if (it->second != nullptr) return Err{InconsistentGraph{"a node with two parents"}};
      it->second = &owner;
    }
  }
  // Foreign and repeated owners were refused above, so equal counts mean that every node has an
  // entry. The at() in the walk below relies on this.
  if (index.children_.size() != graph.nodes.size()) return Err{InconsistentGraph{"a node without a children entry"}};

  // The subtraction cannot wrap, because an empty node list was refused at the start.
  if (graph.parents.size() != graph.nodes.size() - 1)
    return Err{InconsistentGraph{"the parents table does not match the children lists"}};
  for (const auto& [child, parent] : graph.parents) {
    auto it = index.parents_.find(child.identity());
    if (it == index.parents_.end() || it->second == nullptr || !(*it->second == parent))
      return Err{InconsistentGraph{"the parents table does not match the children lists"}};
  }

  // Every node has one parent and the root none; the graph is a tree exactly
  // when the walk from the root reaches every node (no cycle off the root).
  size_t reached = 0;
  // Take nodes R, A and B where A and B are each other's child: both have one parent and the
  // parents table has 3 - 1 = 2 entries, so the earlier checks pass. The walk reaches only R, and
  // 1 is not 3.
  std::vector<const Node*> stack{&graph.root};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (++reached > graph.nodes.size()) break;
    for (const Node& child : *index.children_.at(node->identity())) stack.push_back(&child);
  }
  if (reached != graph.nodes.size()) return Err{InconsistentGraph{"a node not reachable from the root"}};
  return index;
}

// A leaf gives a pointer to an empty list, not null.
const std::vector<Node>* GraphIndex::children(const Node& node) const {
  auto it = children_.find(node.identity());
  return it == children_.end() ? nullptr : it->second;
}

std::optional<Node> GraphIndex::parent(const Node& node) const {
  auto it = parents_.find(node.identity());
  if (it == parents_.end() || it->second == nullptr) return std::nullopt;
  return *it->second;
}

// For the container at "/a/b" the result is [b, a, root].
std::vector<Node> GraphIndex::ancestors(const Node& node) const {
  std::vector<Node> out;
  if (!contains(node)) return out;
  out.push_back(node);
  while (auto up = parent(out.back())) out.push_back(std::move(*up));
  return out;
}

}  // namespace zarp::project_daemon
