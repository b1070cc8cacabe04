// ResourceTree: the in-memory tree of a project's containers, made of the
// records keyed by id (`nodes`), each node's ordered children (`edges`),
// every node's parent (`parents`, none for the root) and the `root`.
//
// build_resource_tree takes a node map and an edge map over and checks that
// every node has an edge entry, that exactly one node is nobody's child, and
// that every node is reached from that root without passing a node twice on
// one way down (no cycle), so that a walk of the tree ends. Children that are
// not nodes and nodes with two parents are accepted as they are. A plain
// value owned by its caller; the hash maps iterate in no fixed order. Not
// synchronised.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/src/ids/resource_id.h"
#include "core/src/project/model_error.h"
#include "platform/src/result.h"

namespace zarp::local {

// A node's children in their order, without repeats.
using ChildIds = std::vector<ResourceId>;

// The texts of a container graph that breaks the tree's rules (InvalidGraph).
inline constexpr std::string_view kNodeWithoutEdges = "node does not have edge map";
inline constexpr std::string_view kRootNotFound = "root `Node` not found";
inline constexpr std::string_view kMultipleRoots = "multiple root `Node`s found";
inline constexpr std::string_view kCycle = "cycle of `Node`s found";
inline constexpr std::string_view kUnreachable = "unreachable `Node` found";

template <class T>
struct ResourceTree {
  std::unordered_map<ResourceId, T> nodes;
  std::unordered_map<ResourceId, ChildIds> edges;
  std::unordered_map<ResourceId, std::optional<ResourceId>> parents;
  ResourceId root;
};

// The tree of the two maps. Visits the nodes in the node map's order; a
// child listed under two nodes gets the later visited one as parent. Fails
// with kNodeWithoutEdges for a node without edge entry, kRootNotFound when
// every node is somebody's child (or there is none), kMultipleRoots when
// more than one node is nobody's child, kCycle when a node is its own
// descendant, kUnreachable when a node cannot be reached from the root.
template <class T>
Result<ResourceTree<T>, InvalidGraph> build_resource_tree(std::unordered_map<ResourceId, T> nodes,
                                                          std::unordered_map<ResourceId, ChildIds> edges) {
  std::unordered_set<ResourceId> roots;
  roots.reserve(nodes.size());
  for (const auto& entry : nodes) roots.insert(entry.first);
  std::unordered_map<ResourceId, std::optional<ResourceId>> parents;
  parents.reserve(nodes.size());
  for (const auto& entry : nodes) {
    auto children = edges.find(entry.first);
    if (children == edges.end()) return Err{InvalidGraph{std::string(kNodeWithoutEdges)}};
    for (const ResourceId& child : children->second) {
      parents[child] = entry.first;
      roots.erase(child);
    }
  }
  if (roots.empty()) return Err{InvalidGraph{std::string(kRootNotFound)}};
  if (roots.size() > 1) return Err{InvalidGraph{std::string(kMultipleRoots)}};
  const ResourceId root = *roots.begin();

  // Depth first from the root, iteratively: a child still on the way down is
  // a cycle; a node never reached is unreachable.
  enum class Mark { Open, Done };
  std::unordered_map<ResourceId, Mark> marks;
  marks.reserve(nodes.size());
  struct Step {
    ResourceId id;
    std::size_t next = 0;
  };
  std::vector<Step> way{{root}};
  marks.emplace(root, Mark::Open);
  while (!way.empty()) {
    Step& step = way.back();
    const ChildIds& children = edges.at(step.id);
    if (step.next == children.size()) {
      marks[step.id] = Mark::Done;
      way.pop_back();
      continue;
    }
    const ResourceId child = children[step.next++];
    if (!nodes.contains(child)) continue;
    auto [mark, fresh] = marks.emplace(child, Mark::Open);
    if (fresh) {
      way.push_back(Step{child});
    } else if (mark->second == Mark::Open) {
      return Err{InvalidGraph{std::string(kCycle)}};
    }
  }
  if (marks.size() != nodes.size()) return Err{InvalidGraph{std::string(kUnreachable)}};
  parents[root] = std::nullopt;
  return ResourceTree<T>{std::move(nodes), std::move(edges), std::move(parents), root};
}

}  // namespace zarp::local
