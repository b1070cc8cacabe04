// The runner tree: a project's containers as a tree of shared container
// records, which the runner walks and the desktop's run commands read.
//
// A node is one shared, immutable `ContainerNode`; the tree compares nodes
// by identity (the same record), never by content or id. `Tree::create`
// takes the (node, children) entries and checks that they form one tree: a
// root that is nobody's child, every child an entry of its own, every node
// but the root the child of exactly one node, no cycle, every entry
// reachable from the root. So no operation can recurse or loop without end.
// Container paths are "/" for the root container and "/a/b" for a container
// b in a container a below it.
//
// A built tree never changes: any number of threads may read it at once.
// Lookups are linear scans (the containers of one project). Failures are
// `TreeError` values; operations on a node outside the tree give empty
// answers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/src/project/asset.h"
#include "core/src/project/association.h"
#include "core/src/project/container.h"

namespace zarp::runner {

struct ContainerNode {
  ResourceId rid;
  ContainerProperties properties;  // the tree reads only `name`
  AssetList assets;
  std::vector<AnalysisAssociation> analyses;  // in the container's order
};
using NodeRef = std::shared_ptr<const ContainerNode>;

struct TreeEntry {
  NodeRef node;
  std::vector<NodeRef> children;  // in the builder's order
};

enum class TreeError {
  NoRoot,       // every node is somebody's child, or there is none
  InvalidTree,  // the links do not form one tree under the root
};

class Tree {
 public:
  // The tree of `entries`: its root is the first node, in list order, that
  // is in no entry's children. Fails with NoRoot or InvalidTree.
  static Result<Tree, TreeError> create(std::vector<TreeEntry> entries);

  const NodeRef& root() const { return root_; }
  const std::vector<TreeEntry>& entries() const { return entries_; }
  // The first node whose rid is `rid`, or null.
  NodeRef find(const ResourceId& rid) const;

  // The node's children, or null for a node outside the tree.
  const std::vector<NodeRef>* children(const ContainerNode* node) const;
  // The node, then its sub-tree in pre-order, children in the tree's order;
  // empty for a node outside the tree.
  std::vector<NodeRef> descendants(const ContainerNode* node) const;
  // The node, its parent, and so on up to the root; empty for a node
  // outside the tree.
  std::vector<NodeRef> ancestors(const ContainerNode* node) const;
  // The container's path from the data root, or none for a node outside the
  // tree.
  std::optional<std::filesystem::path> path(const ContainerNode* node) const;

 private:
  const TreeEntry* entry_of(const ContainerNode* node) const;

  std::vector<TreeEntry> entries_;
  std::vector<std::pair<NodeRef, NodeRef>> parents_;  // (child, parent)
  NodeRef root_;
};

std::string describe(TreeError e);

}  // namespace zarp::runner
