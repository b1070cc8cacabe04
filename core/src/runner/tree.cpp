/*
 * Turns a flat list of entries into one checked tree and answers questions about it by scanning
 * that list. create picks the root, records a (child, parent) pair for each link, then walks down
 * from the root to prove the shape. The upward walk in ancestors and the downward walk in
 * descendants assert on that shape and do no cycle checks of their own, so they depend on create
 * having passed. path builds on ancestors.
 */
#include "core/src/runner/tree.h"

#include <algorithm>
#include <set>
#include <string>

namespace zarp::runner {

Result<Tree, TreeError> Tree::create(std::vector<TreeEntry> entries) {
  std::set<const ContainerNode*> children;
  for (const TreeEntry& e : entries)
    for (const NodeRef& c : e.children) children.insert(c.get());
  auto root = std::find_if(entries.begin(), entries.end(),
                           [&](const TreeEntry& e) { return !children.contains(e.node.get()); });
  if (root == entries.end()) return Err{TreeError::NoRoot};

  Tree tree;
  tree.root_ = root->node;
  for (const TreeEntry& e : entries)
    for (const NodeRef& c : e.children) tree.parents_.emplace_back(c, e.node);
  // A second root can show in this count: A with child B next to a lone C gives one link for three
  // entries, and 1 + 1 is not 3.
  if (tree.parents_.size() + 1 != entries.size()) return Err{TreeError::InvalidTree};

  // With one link fewer than nodes, reaching every entry exactly once from
  // the root is what makes it a tree: a cycle away from the root, a shared
  // child or a child without an entry of its own shows here.
  std::set<const ContainerNode*> entry_nodes;
  for (const TreeEntry& e : entries)
    if (!e.node || !entry_nodes.insert(e.node.get()).second) return Err{TreeError::InvalidTree};
  tree.entries_ = std::move(entries);
  std::set<const ContainerNode*> reached{tree.root_.get()};
  std::vector<const ContainerNode*> open{tree.root_.get()};
  while (!open.empty()) {
    // Not null: the root is an entry, and a child is pushed after entry_nodes has confirmed it.
    // The entries must be in the tree by now, as entry_of searches there.
    const TreeEntry* e = tree.entry_of(open.back());
    open.pop_back();
    for (const NodeRef& c : e->children) {
      if (!entry_nodes.contains(c.get()) || !reached.insert(c.get()).second) return Err{TreeError::InvalidTree};
      open.push_back(c.get());
    }
  }
  // Root A beside B and C that are each other's child has two links for three entries and passes
  // the count, but reached holds A alone.
  if (reached.size() != tree.entries_.size()) return Err{TreeError::InvalidTree};
  return tree;
}

NodeRef Tree::find(const ResourceId& rid) const {
  for (const TreeEntry& e : entries_)
    if (e.node->rid == rid) return e.node;
  return nullptr;
}

const TreeEntry* Tree::entry_of(const ContainerNode* node) const {
  for (const TreeEntry& e : entries_)
    if (e.node.get() == node) return &e;
  return nullptr;
}

const std::vector<NodeRef>* Tree::children(const ContainerNode* node) const {
  const TreeEntry* e = entry_of(node);
  return e ? &e->children : nullptr;
}

std::vector<NodeRef> Tree::descendants(const ContainerNode* node) const {
  std::vector<NodeRef> out;
  const TreeEntry* start = entry_of(node);
  if (!start) return out;
  // Depth first without recursion: children pushed in reverse come off in
  // order.
  std::vector<const TreeEntry*> open{start};
  while (!open.empty()) {
    const TreeEntry* e = open.back();
    open.pop_back();
    out.push_back(e->node);
    for (auto c = e->children.rbegin(); c != e->children.rend(); ++c) {
      const TreeEntry* child = entry_of(c->get());
      ZARP_ASSERT(child != nullptr);
      open.push_back(child);
    }
  }
  return out;
}

std::vector<NodeRef> Tree::ancestors(const ContainerNode* node) const {
  std::vector<NodeRef> out;
  const TreeEntry* e = entry_of(node);
  if (!e) return out;
  out.push_back(e->node);
  while (out.back() != root_) {
    auto pair = std::find_if(parents_.begin(), parents_.end(),
                             [&](const auto& p) { return p.first.get() == out.back().get(); });
    ZARP_ASSERT(pair != parents_.end());
    out.push_back(pair->second);
  }
  return out;
}

std::optional<std::filesystem::path> Tree::path(const ContainerNode* node) const {
  std::vector<NodeRef> line = ancestors(node);
  if (line.empty()) return std::nullopt;
  std::string p;
  // ancestors ends with the root, so the reverse walk starts one past it: {b, a, root} gives
  // "/a/b", and the root alone leaves p empty and becomes "/".
  for (auto n = line.rbegin() + 1; n != line.rend(); ++n) p += "/" + (*n)->properties.name;
  return std::filesystem::path(p.empty() ? "/" : p);
}

std::string describe(TreeError e) { return e == TreeError::NoRoot ? "NoRoot" : "InvalidTree"; }

}  // namespace zarp::runner
