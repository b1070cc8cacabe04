/*
 * Keeps a tree of shared, individually locked containers in flat lists, and finds, walks, changes
 * and writes it. Nodes are matched by the address of their shared cell. A hint index turns that
 * address into a list position, and because a hit is checked against the list, removals and moves
 * may leave the index stale. Paths are split into names and resolved one level at a time from the
 * root. The changing operations return their errors before they touch a list. Apart from the
 * graphs, a process-wide set tracks the cells that have link names, and setters and cell
 * destruction keep it in step.
 */
#include "local/project_daemon/src/state/node_graph.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/src/json/utf8.h"
#include "local/src/common/path_components.h"

namespace zarp {

Node::Node(state::Container container) : cell_(std::make_shared<Cell>()) { cell_->container = std::move(container); }

// The temporary guard lives to the end of the return expression, so the copy is complete before
// the mutex is released.
state::Container Node::snapshot() const { return *lock(); }

OsString Node::name() const { return lock()->name; }

std::vector<std::string> Node::link_names() const {
  std::lock_guard guard(cell_->mutex);
  return cell_->links;
}

namespace {

// The cells of the nodes with link names. Taken before a cell's own mutex,
// never after it.
struct LinkedCells {
  std::mutex mutex;
  // Plain addresses that own nothing, so being listed does not keep a cell alive. Cell is private
  // to Node and cannot be named here, hence the void pointers that with_links casts back.
  std::unordered_set<const void*> cells;
};

LinkedCells& linked_cells() {
  static LinkedCells& linked = *new LinkedCells;  // never destroyed: cells may end after it would
  return linked;
}

}  // namespace

// No handle is left when this runs, so links is read without the cell's mutex. Empty links mean
// the cell is not in the set, which spares most cells the shared mutex. A listed cell must leave
// before its memory goes, because with_links dereferences what the set holds.
Node::Cell::~Cell() {
  if (links.empty()) return;
  LinkedCells& linked = linked_cells();
  std::lock_guard guard(linked.mutex);
  linked.cells.erase(this);
}

// Const because it changes the shared cell and not the handle: all copies of the handle see the
// new names.
void Node::set_link_names(std::vector<std::string> names) const {
  {
    std::lock_guard guard(cell_->mutex);
    // Most folders hold no link before or after.
    if (names.empty() && cell_->links.empty()) return;
  }
  // The first lock had to be released before this point, since the set's mutex comes first in the
  // lock order. Membership and links then change under both locks, so a cell is in the set exactly
  // when its links are not empty.
  LinkedCells& linked = linked_cells();
  std::lock_guard linked_guard(linked.mutex);
  std::lock_guard guard(cell_->mutex);
  if (names.empty()) linked.cells.erase(cell_.get());
  else linked.cells.insert(cell_.get());
  cell_->links = std::move(names);
}

std::vector<Node> Node::with_links() {
  LinkedCells& linked = linked_cells();
  std::lock_guard guard(linked.mutex);
  std::vector<Node> out;
  out.reserve(linked.cells.size());
  // Holding the set's mutex keeps each listed cell's memory valid here, as a dying cell needs that
  // mutex to finish its destructor. For such a cell the weak pointer gives null and the cell is
  // skipped.
  for (const void* cell : linked.cells)
    // A cell whose last handle is going waits in its destructor to leave.
    if (auto held = static_cast<Cell*>(const_cast<void*>(cell))->weak_from_this().lock())
      out.push_back(Node(std::move(held)));
  return out;
}

std::optional<RecordStamps> Node::record_stamps() const {
  std::lock_guard guard(cell_->mutex);
  return cell_->stamps;
}

void Node::set_record_stamps(std::optional<RecordStamps> stamps) const {
  std::lock_guard guard(cell_->mutex);
  cell_->stamps = std::move(stamps);
}

NodeGraph::NodeGraph(state::Container root_container) : NodeGraph(Node(std::move(root_container))) {}

// The handle is copied into root and nodes first and moved only in the body. No parent pair is
// made, since the root has none, and the index starts empty: the first look-up that finds a node
// fills it.
NodeGraph::NodeGraph(Node root_node) : root(root_node), nodes{root_node} {
  children.emplace_back(std::move(root_node), std::vector<Node>{});
}

namespace graph {

namespace {

// A linear scan of nodes, which also holds the root. Callers use it to tell a node foreign to the
// graph from a broken graph.
bool node_graph_contains(const NodeGraph& graph, const Node& node) {
  return std::find(graph.nodes.begin(), graph.nodes.end(), node) != graph.nodes.end();
}

// The position of the first entry of `list` that `node` owns, none when no
// entry does. A deep path is looked up one level at a time, and a scan of
// the list per level made each look-up cost its depth times the graph's
// size: the index answers, and a miss is scanned for once.
template <class Entry>
std::optional<size_t> node_graph_position(std::unordered_map<const void*, size_t>& positions, std::mutex& mutex,
                                          const std::vector<Entry>& list, const Node& node) {
  std::lock_guard guard(mutex);
  // A hint counts only if it is within the list and the entry there is this node. Say a removal
  // took entry 3 of 6 and the node has slid from 5 to 4: position 5 is now out of range, so the
  // scan finds 4 and the index is rebuilt.
  if (auto known = positions.find(node.identity());
      known != positions.end() && known->second < list.size() && list[known->second].first == node)
    return known->second;
  auto owned = std::find_if(list.begin(), list.end(), [&](const Entry& entry) { return entry.first == node; });
  // A miss leaves the index alone, so asking for an absent node, such as the root in parents,
  // costs a scan but no rebuild.
  if (owned == list.end()) return std::nullopt;
  // The list changed since the index was built.
  positions.clear();
  positions.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) positions.emplace(list[i].first.identity(), i);
  return static_cast<size_t>(owned - list.begin());
}

std::optional<size_t> node_graph_children_position(const NodeGraph& graph, const Node& node) {
  return node_graph_position(graph.positions.children, graph.positions.mutex, graph.children, node);
}

// The children entry of a node of the graph.
std::vector<Node>& node_graph_children_entry(NodeGraph& graph, const Node& node) {
  // The reference points into graph.children and is invalid once that list grows or shrinks.
  if (auto at = node_graph_children_position(graph, node)) return graph.children[*at].second;
  throw BrokenInvariant("graph node without a children entry");
}

// Null both for the root and for a node outside the graph, so callers must tell these apart
// themselves. The pointer leads into graph.parents and must be used before that list changes.
const Node* node_graph_parent(const NodeGraph& graph, const Node& node) {
  auto at = node_graph_position(graph.positions.parents, graph.positions.mutex, graph.parents, node);
  return at ? &graph.parents[*at].second : nullptr;
}

// The components of a graph path after its root, or InvalidPath.
Result<std::vector<std::string>, InvalidPath> node_graph_components(const std::filesystem::path& path) {
  // The root separator is the first component and is dropped: "/a/b" gives {"a", "b"}, and "/"
  // gives an empty list, which stands for the root itself.
  auto parts = local::path_components(path);
  if (parts.empty() || parts.front() != "/") return Err{InvalidPath{}};
  parts.erase(parts.begin());
  for (const auto& part : parts)
    if (part == ".." || part == ".") return Err{InvalidPath{}};
  return parts;
}

std::optional<Node> node_graph_child_named(const NodeGraph& graph, const Node& parent, const std::string& name) {
  const auto* list = children_of(graph, parent);
  if (list == nullptr) throw BrokenInvariant("graph node without a children entry");
  for (const Node& child : *list)
    if (child.lock()->name.bytes == name) return child;
  return std::nullopt;
}

// With no parts the loop does not run and the root is returned.
std::optional<Node> node_graph_find_components(const NodeGraph& graph, const std::vector<std::string>& parts) {
  Node current = graph.root;
  for (const auto& part : parts) {
    auto next = node_graph_child_named(graph, current, part);
    if (!next) return std::nullopt;
    current = std::move(*next);
  }
  return current;
}

}  // namespace

// With only two enumerators a single test is enough; a third would be described as NameCollision
// until it gets its own case.
std::string describe(InsertError e) { return e == InsertError::ParentNotFound ? "ParentNotFound" : "NameCollision"; }

std::string describe(RemoveError e) { return e == RemoveError::NotFound ? "NotFound" : "Root"; }

std::string describe(MoveError e) {
  switch (e) {
    case MoveError::Root:
      return "Root";
    case MoveError::NotFound:
      return "NotFound";
    case MoveError::ParentNotFound:
      return "ParentNotFound";
    case MoveError::InvalidPath:
      return "InvalidPath";
  }
  // Reached only for a value that is none of the four enumerators.
  return "InvalidPath";
}

std::string describe(InvalidPath) { return "InvalidPath"; }

const std::vector<Node>* children_of(const NodeGraph& graph, const Node& node) {
  auto at = node_graph_children_position(graph, node);
  return at ? &graph.children[*at].second : nullptr;
}

std::optional<Node> parent_of(const NodeGraph& graph, const Node& node) {
  const Node* parent = node_graph_parent(graph, node);
  if (parent == nullptr) return std::nullopt;
  return *parent;
}

Result<std::optional<Node>, InvalidPath> find(const NodeGraph& graph, const std::filesystem::path& path) {
  auto parts = ZARP_TRY(node_graph_components(path));
  return node_graph_find_components(graph, parts);
}

std::optional<Node> find_by_id(const NodeGraph& graph, const ResourceId& rid) {
  for (const Node& node : graph.nodes) {
    auto container = node.lock();
    // ok() must be tested before value(). The handle is copied out while the container is still
    // locked, and the guard goes on return.
    if (container->properties.ok() && container->properties.value().rid == rid) return node;
  }
  return std::nullopt;
}

std::optional<std::vector<Node>> descendants(const NodeGraph& graph, const Node& node) {
  if (!node_graph_contains(graph, node)) return std::nullopt;
  // Pre-order with an explicit stack: a deep tree must not deepen the call stack.
  std::vector<Node> out;
  std::vector<Node> stack{node};
  while (!stack.empty()) {
    Node current = std::move(stack.back());
    stack.pop_back();
    const auto* list = children_of(graph, current);
    if (list == nullptr) throw BrokenInvariant("graph node without a children entry");
    // Pushed in reverse so that the first child is popped first. For a root with children a and b,
    // where a has child c, the stack goes {root}, {b, a}, {b, c}, {b}, and the result is root, a,
    // c, b.
    for (auto it = list->rbegin(); it != list->rend(); ++it) stack.push_back(*it);
    out.push_back(std::move(current));
  }
  return out;
}

std::vector<Node> ancestors(const NodeGraph& graph, const Node& node) {
  std::vector<Node> out;
  if (!node_graph_contains(graph, node)) return out;
  Node current = node;
  while (true) {
    out.push_back(current);
    // Tested before the parent look-up, because the root has no pair and would otherwise count as
    // a broken graph.
    if (current == graph.root) return out;
    const Node* parent = node_graph_parent(graph, current);
    if (parent == nullptr) throw BrokenInvariant("graph node without a parent");
    current = *parent;
  }
}

std::optional<std::string> path(const NodeGraph& graph, const Node& node) {
  auto chain = ancestors(graph, node);
  if (chain.empty()) return std::nullopt;
  std::string out;
  // chain ends with the root, which has no name in the path.
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
    out += '/';
    out += json::to_utf8_lossy(it->lock()->name.bytes);
  }
  if (out.empty()) out = "/";
  return out;
}

Result<void, InsertError> insert(NodeGraph& graph, const Node& parent_ref, NodeGraph subgraph) {
  const Node parent = parent_ref;  // the caller's handle may live in graph.nodes, which grows
  if (!node_graph_contains(graph, parent)) return Err{InsertError::ParentNotFound};
  auto& siblings = node_graph_children_entry(graph, parent);
  {
    auto root = subgraph.root.lock();
    for (const Node& child : siblings)
      if (child.lock()->name == root->name) return Err{InsertError::NameCollision};
  }
  // The parent's child list first: appending to `children` may move it.
  siblings.push_back(subgraph.root);
  graph.parents.reserve(graph.parents.size() + subgraph.parents.size() + 1);
  for (auto& node : subgraph.nodes) graph.nodes.push_back(std::move(node));
  // The appended entries join the index at once: a tree hung in one level
  // at a time would otherwise have it built again at each level.
  std::lock_guard guard(graph.positions.mutex);
  // Until the return no look-up may be made on this graph, since it would take the held mutex
  // again. Each position is the list size before the append: with 4 entries present and 2
  // arriving, they get 4 and 5. insert_or_assign is needed because a stale hint for the same
  // address may still be there.
  for (auto& entry : subgraph.children) {
    graph.positions.children.insert_or_assign(entry.first.identity(), graph.children.size());
    graph.children.push_back(std::move(entry));
  }
  // Added last, so the sub-graph's own pairs come first. The root handle can be moved from now, as
  // the parent's child list already has its copy.
  subgraph.parents.emplace_back(std::move(subgraph.root), parent);
  for (auto& pair : subgraph.parents) {
    graph.positions.parents.insert_or_assign(pair.first.identity(), graph.parents.size());
    graph.parents.push_back(std::move(pair));
  }
  return {};
}

Result<void, RemoveError> remove(NodeGraph& graph, const Node& node_ref) {
  const Node node = node_ref;  // the caller's handle may live in the lists this shrinks
  auto gone = descendants(graph, node);
  if (!gone) return Err{RemoveError::NotFound};
  // Points into graph.parents, so it is used up before the erasures below shrink that list.
  const Node* parent = node_graph_parent(graph, node);
  if (parent == nullptr) return Err{RemoveError::Root};
  auto& siblings = node_graph_children_entry(graph, *parent);
  siblings.erase(std::find(siblings.begin(), siblings.end(), node));

  // Sorted addresses make each membership test a binary search, so the three lists are filtered
  // without comparing every entry with every removed node. gone keeps the cells alive throughout,
  // so no address can be reused meanwhile. The index is left stale for later look-ups to correct.
  std::vector<const void*> ids;
  ids.reserve(gone->size());
  for (const Node& n : *gone) ids.push_back(n.identity());
  std::sort(ids.begin(), ids.end());
  auto is_gone = [&](const Node& n) { return std::binary_search(ids.begin(), ids.end(), n.identity()); };
  std::erase_if(graph.children, [&](const auto& entry) { return is_gone(entry.first); });
  std::erase_if(graph.parents, [&](const auto& pair) { return is_gone(pair.first); });
  std::erase_if(graph.nodes, is_gone);
  return {};
}

Result<void, MoveError> move_node(NodeGraph& graph, const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  auto from_parts = node_graph_components(from);
  auto to_parts = node_graph_components(to);
  if (!from_parts.ok() || !to_parts.ok()) return Err{MoveError::InvalidPath};
  if (from_parts->empty() || to_parts->empty()) return Err{MoveError::Root};
  // Compares whole components: moving "/a/b" to "/a/b/c" or onto itself is refused, since the
  // sub-tree would hang under itself, while "/a/bc" is allowed.
  if (to_parts->size() >= from_parts->size() &&
      std::equal(from_parts->begin(), from_parts->end(), to_parts->begin()))
    return Err{MoveError::InvalidPath};

  auto node = node_graph_find_components(graph, *from_parts);
  if (!node) return Err{MoveError::NotFound};
  // Copied before the pop, which turns to_parts into the path of the new parent.
  std::string new_name = to_parts->back();
  to_parts->pop_back();
  auto new_parent = node_graph_find_components(graph, *to_parts);
  if (!new_parent) return Err{MoveError::ParentNotFound};

  const Node* old_parent = node_graph_parent(graph, *node);
  if (old_parent == nullptr) throw BrokenInvariant("graph node without a parent");
  if (*old_parent == *new_parent) return {};

  auto& old_siblings = node_graph_children_entry(graph, *old_parent);
  old_siblings.erase(std::find(old_siblings.begin(), old_siblings.end(), *node));
  node_graph_children_entry(graph, *new_parent).push_back(*node);
  // Only now may the old pair go, as old_parent pointed into this list. The new pair goes to the
  // end; nodes keeps its order, so serialized positions of nodes do not shift with a move.
  std::erase_if(graph.parents, [&](const auto& pair) { return pair.first == *node; });
  graph.parents.emplace_back(*node, *new_parent);
  node->lock()->name = OsString{std::move(new_name)};
  return {};
}

namespace {

// Per node in `nodes` order, the positions of its children.
std::vector<std::vector<U64>> child_positions(const NodeGraph& graph) {
  if (graph.nodes.empty() || !(graph.nodes.front() == graph.root))
    throw BrokenInvariant("the first graph node is not the root");
  // Positions by identity, sorted, so the children lists resolve in n log n.
  std::vector<std::pair<const void*, uint64_t>> position;
  position.reserve(graph.nodes.size());
  for (uint64_t i = 0; i < graph.nodes.size(); ++i) position.emplace_back(graph.nodes[i].identity(), i);
  std::sort(position.begin(), position.end());
  auto index_of = [&](const Node& n) {
    // Position 0 is the smallest second value, so the search lands on the pair with this address
    // if there is one.
    auto it = std::lower_bound(position.begin(), position.end(), std::pair{n.identity(), uint64_t{0}});
    if (it == position.end() || it->first != n.identity()) throw BrokenInvariant("graph child not in the graph");
    return it->second;
  };
  std::vector<std::vector<U64>> children(graph.nodes.size());
  // Entries may stand in another order than nodes, so each is filed under its owner's position.
  // For nodes {root, a, b} with a and b below the root, the result is {{1, 2}, {}, {}}.
  for (const auto& [owner, list] : graph.children) {
    auto& slot = children[index_of(owner)];
    for (const Node& child : list) slot.emplace_back(index_of(child));
  }
  return children;
}

}  // namespace

Graph to_serializable(const NodeGraph& graph) {
  Graph out;
  out.children = child_positions(graph);
  out.nodes.reserve(graph.nodes.size());
  for (const Node& node : graph.nodes) out.nodes.push_back(node.snapshot());
  return out;
}

void write_graph(json::TextWriter& out, const NodeGraph& graph) {
  // Computed before the object is opened, so a broken graph throws before anything is written.
  const std::vector<std::vector<U64>> children = child_positions(graph);
  out.begin_object();
  // A writer that sorts keys would otherwise move the whole node list
  // behind "children" when the object closes.
  if (out.sorts_keys()) {
    out.key("children");
    json::Codec<std::vector<std::vector<U64>>>::write(out, children);
  }
  out.key("nodes");
  out.begin_array();
  // The guard is a temporary that lasts for the whole call, so the container stays locked until it
  // is written.
  for (const Node& node : graph.nodes) json::Codec<state::Container>::write(out, *node.lock());
  out.end_array();
  if (!out.sorts_keys()) {
    out.key("children");
    json::Codec<std::vector<std::vector<U64>>>::write(out, children);
  }
  out.end_object();
}

}  // namespace graph
}  // namespace zarp
