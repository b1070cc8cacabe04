// The container graph of one project's data folder as the daemon holds it:
// a tree of shared `Node`s, each guarding one container state with its own
// mutex, and the operations the state actions and the queries use on it.
//
// `Node` is a reference-counted handle; two nodes are the same node only when
// they share one allocation (operator== compares identities, never content).
// A graph and a copy of it share their nodes. The graph's lists have no lock:
// only the daemon's main thread changes them. A node's children and parent
// are found by identity through an index of positions in those lists, which
// checks each position it gives and is built again when a list changed
// under it; it has its own lock, so that threads reading one graph at once
// share it. The container inside a node may be read from worker threads
// (graph loading, query searches) and is reached only through the node's lock.
// Every operation here holds at most one node lock at a time, except
// graph::insert, which holds the sub-graph root's lock while it compares the
// names of the parent's children; no operation returns with a node locked.
//
// Ordinary failures are the small error enumerations below; on every error
// the graph is left unchanged. A graph that breaks its own invariants (a node
// without a children entry, a non-root node without a parent, a child not in
// the graph) throws BrokenInvariant.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/project/identifiers.h"
#include "local/project_daemon/src/state/record_stamps.h"
#include "local/project_daemon/src/state/records.h"
#include "platform/src/result.h"

namespace zarp {

// The container of a node, locked for as long as this guard lives.
class LockedContainer {
 public:
  LockedContainer(std::mutex& mutex, state::Container& container) : guard_(mutex), container_(container) {}
  state::Container& operator*() const { return container_; }
  state::Container* operator->() const { return &container_; }

 private:
  std::unique_lock<std::mutex> guard_;
  state::Container& container_;
};

// A shared handle to one container state guarded by its own mutex, with the
// names of the symbolic links that its folder held when it was last listed.
// Those names are no part of the container's record: an entry they back is
// there when its link's target is, which can change with no event in the
// folder, so they tell which entries to test again (settle_touched_folders)
// without a look at every entry's file.
class Node {
 public:
  explicit Node(state::Container container);

  // The container, locked until the guard is dropped. Never lock a node you
  // already hold (the mutex is not recursive).
  LockedContainer lock() const { return LockedContainer(cell_->mutex, cell_->container); }
  // A copy of the container, taken under the lock.
  state::Container snapshot() const;
  // A copy of the container's name, taken under the lock.
  OsString name() const;
  // The names of the links of its folder as last listed (under the lock);
  // none until a listing set them.
  std::vector<std::string> link_names() const;
  void set_link_names(std::vector<std::string> names) const;
  // The nodes whose folders held links when last listed, of every graph
  // (and of none, while a handle keeps such a node), in no set order: they
  // are kept apart as their link names are set, so that finding them costs
  // nothing for the nodes without links.
  static std::vector<Node> with_links();
  // The stamps of its folder's record files taken when the records it holds
  // were read (under the lock); none when they were not read so, or when an
  // action changed the container since.
  std::optional<RecordStamps> record_stamps() const;
  void set_record_stamps(std::optional<RecordStamps> stamps) const;

  // Identity: the same allocation.
  bool operator==(const Node& other) const { return cell_ == other.cell_; }
  const void* identity() const { return cell_.get(); }

 private:
  struct Cell : std::enable_shared_from_this<Cell> {
    std::mutex mutex;
    state::Container container;
    std::vector<std::string> links;
    std::optional<RecordStamps> stamps;
    Cell() = default;
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;
    ~Cell();  // leaves the cells with links
  };
  explicit Node(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<Cell> cell_;
};

// Where each node stands in a graph's `children` and `parents` lists, for
// the look-ups by identity (node_graph.cpp). Only a hint: a position is used
// once the list holds the node there, and a node the index misses is looked
// for in the list, which has the index built again when found. A copy of a
// graph builds its own; all indexes compare equal, as graphs compare by
// their lists.
struct NodeGraphPositions {
  NodeGraphPositions() = default;
  NodeGraphPositions(const NodeGraphPositions&) noexcept {}
  NodeGraphPositions(NodeGraphPositions&&) noexcept {}
  // REQUIRES: no other thread uses the graph (as for any change of it).
  NodeGraphPositions& operator=(const NodeGraphPositions&) noexcept {
    children.clear();
    parents.clear();
    return *this;
  }
  NodeGraphPositions& operator=(NodeGraphPositions&& other) noexcept { return *this = other; }
  bool operator==(const NodeGraphPositions&) const { return true; }

  mutable std::mutex mutex;
  mutable std::unordered_map<const void*, size_t> children, parents;  // by node identity
};

// The container tree of a data folder. Invariants: `nodes` holds every node
// exactly once, the root first, the others in insertion order; `parents`
// holds one (child, parent) pair for every node but the root; `children`
// holds one entry for every node (leaves with an empty list), each child
// list in insertion order.
struct NodeGraph {
  Node root;
  std::vector<Node> nodes;
  std::vector<std::pair<Node, Node>> parents;
  std::vector<std::pair<Node, std::vector<Node>>> children;
  NodeGraphPositions positions;

  // A graph of one node.
  explicit NodeGraph(state::Container root_container);
  // A graph of one existing node (which must belong to no other graph).
  explicit NodeGraph(Node root_node);

  // The same nodes (by identity) in the same arrangement; contents are not
  // compared.
  bool operator==(const NodeGraph&) const = default;
};

namespace graph {

enum class InsertError { ParentNotFound, NameCollision };
enum class RemoveError { NotFound, Root };
enum class MoveError { Root, NotFound, ParentNotFound, InvalidPath };
// A graph path that is not of the rooted form "/a/b".
struct InvalidPath {
  bool operator==(const InvalidPath&) const = default;
};

// The variant names ("NameCollision", "Root", "InvalidPath", ...).
std::string describe(InsertError e);
std::string describe(RemoveError e);
std::string describe(MoveError e);
std::string describe(InvalidPath e);


// Graph paths are rooted: "/" is the root, "/a/b" the node b below the
// root's child a. Components are split like any path (repeated separators
// and "." after the root are skipped, a trailing separator does not count);
// names compare byte for byte, letter case included.

// The node at `path`; none when no node has that path; InvalidPath when
// the path is empty, not rooted, or holds a ".." component. With two
// children of one name, the earlier in child order is found.
Result<std::optional<Node>, InvalidPath> find(const NodeGraph& graph, const std::filesystem::path& path);

// The first node (in `nodes` order) whose loaded properties carry `rid`;
// nodes whose properties are an error are skipped. None when no node matches.
std::optional<Node> find_by_id(const NodeGraph& graph, const ResourceId& rid);

// [node, its descendants...] in pre-order; none when the node is not in the
// graph.
std::optional<std::vector<Node>> descendants(const NodeGraph& graph, const Node& node);

// [node, parent, ..., root]; empty when the node is not in the graph.
std::vector<Node> ancestors(const NodeGraph& graph, const Node& node);

// The node's path with "/" separators ("/" for the root), names with U+FFFD
// in place of bytes that are not UTF-8; none when the node is not in the
// graph.
std::optional<std::string> path(const NodeGraph& graph, const Node& node);

// The children of `node` in child order; none when the node has no entry.
const std::vector<Node>* children_of(const NodeGraph& graph, const Node& node);

// The parent of `node`; none for the root and for a node not in the graph.
std::optional<Node> parent_of(const NodeGraph& graph, const Node& node);

// Hangs `subgraph` (consumed) under `parent`: its nodes, children entries
// and parent pairs are appended, then (root, parent) and the root at the end
// of the parent's child list. Fails, changing nothing, with ParentNotFound
// when `parent` is not in the graph and NameCollision when a child of
// `parent` already has the sub-graph root's name.
Result<void, InsertError> insert(NodeGraph& graph, const Node& parent, NodeGraph subgraph);

// Removes `node` and its descendants. Fails, changing nothing, with NotFound
// when the node is not in the graph and Root for the root.
Result<void, RemoveError> remove(NodeGraph& graph, const Node& node);

// Moves the node at `from` with its sub-tree under the node at the parent of
// `to`, at the end of its child list, and names it after the last component
// of `to`. Checks in order: a path not rooted → InvalidPath; either path the
// root → Root; `to` at or below `from` → InvalidPath; no node at `from` →
// NotFound; no node at the parent of `to` → ParentNotFound. When the node
// already hangs under that parent, nothing changes (name included) and the
// result is success. No check is made for a sibling of the same name.
Result<void, MoveError> move_node(NodeGraph& graph, const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// The serializable form: a copy of every container in `nodes` order and,
// per node, the positions of its children.
Graph to_serializable(const NodeGraph& graph);

// Writes what the Graph codec writes for to_serializable(graph), straight
// from the nodes (each locked while it is written): no copy of the graph.
// A container without JSON form marks the writer failed.
void write_graph(json::TextWriter& out, const NodeGraph& graph);

}  // namespace graph
}  // namespace zarp
