/*
 * Builds small container trees in memory and checks the operations that look up, walk, insert,
 * remove, move and serialize their nodes. Most cases start from the same four-node tree and pick
 * nodes out of it by path. A node is a handle compared by identity, so one taken before a change
 * can still be asked for its path afterwards, and a write through lock() also shows in a copy of
 * the graph. The parent and child lists belong to each graph: copies share nodes, not structure.
 */
#include "local/project_daemon/src/state/node_graph.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "local/project_daemon/tests/fixtures.h"

namespace zarp {
namespace {

using testing::container;

// root
// ├── a (2)
// │   └── b (3)
// └── x (4)
NodeGraph graph_fixture() {
  NodeGraph g(container("data", 1));
  // The subtree is completed before it is hung in, so the second insert has to carry over a graph
  // of two nodes. The insertion order matters: later checks rely on the order data, a, b, x.
  NodeGraph a(container("a", 2));
  EXPECT_TRUE(graph::insert(a, a.root, NodeGraph(container("b", 3))).ok());
  EXPECT_TRUE(graph::insert(g, g.root, std::move(a)).ok());
  EXPECT_TRUE(graph::insert(g, g.root, NodeGraph(container("x", 4))).ok());
  return g;
}

// The path must exist: a failed expectation doesn't stop the function, and the dereference after
// it needs a value. The returned handle refers to the graph's own node, so callers can edit the
// tree through it.
Node node_at(const NodeGraph& g, const char* path) {
  auto found = graph::find(g, path);
  EXPECT_TRUE(found.ok() && found.value().has_value()) << path;
  return **found;
}

std::string path_of(const NodeGraph& g, const Node& n) { return graph::path(g, n).value_or("<none>"); }

// The nodes with link names are found without a look at the others: a node
// is among them while it has names and a handle keeps it.
TEST(NodeLinks, NodesWithLinksAreKeptApart) {
  // Compares bare addresses, so a node that no longer exists can still be asked about. The handles
  // gathered here end with the call and keep no node alive between checks.
  auto among = [](const void* identity) {
    auto linked = Node::with_links();
    return std::any_of(linked.begin(), linked.end(), [&](const Node& n) { return n.identity() == identity; });
  };
  Node plain{state::Container{}};
  Node linked{state::Container{}};
  linked.set_link_names({"l"});
  EXPECT_TRUE(among(linked.identity()));
  EXPECT_FALSE(among(plain.identity()));
  linked.set_link_names({});
  EXPECT_FALSE(among(linked.identity()));
  const void* gone = nullptr;
  {
    Node dropped{state::Container{}};
    dropped.set_link_names({"l"});
    gone = dropped.identity();
    EXPECT_TRUE(among(gone));
  }
  // The only named handle went out of scope with its link names still set, so this covers removal
  // by destruction, not by clearing the names.
  EXPECT_FALSE(among(gone));
}

TEST(NodeGraphFind, PathsAreRootedAndExact) {
  NodeGraph g = graph_fixture();
  for (const char* root : {"/", "//", "///"}) EXPECT_EQ(node_at(g, root), g.root) << root;
  EXPECT_EQ(node_at(g, "//a/b").name().bytes, "b");
  EXPECT_EQ(node_at(g, "/a//b/").name().bytes, "b");
  EXPECT_EQ(node_at(g, "/a/./b").name().bytes, "b");
  // The lookup has two kinds of failure: a well-formed path that matches nothing succeeds with an
  // empty optional, while an empty, relative or ".." path is an error.
  EXPECT_FALSE(graph::find(g, "/A").value().has_value());
  EXPECT_FALSE(graph::find(g, "/a/missing").value().has_value());
  for (const char* bad : {"", "a/b", "/a/../b", "./a"}) EXPECT_FALSE(graph::find(g, bad).ok()) << bad;
}

TEST(NodeGraphFind, ByIdSkipsContainersWhosePropertiesFailed) {
  NodeGraph g = graph_fixture();
  EXPECT_EQ(graph::find_by_id(g, testing::rid(3)), node_at(g, "/a/b"));
  // The write reaches the node inside the graph. With its properties replaced by an error there is
  // no id left to match, so a container still in the tree stops being found by id.
  node_at(g, "/a/b").lock()->properties = Err{IoSerde::serde("bad")};
  EXPECT_FALSE(graph::find_by_id(g, testing::rid(3)).has_value());
  EXPECT_FALSE(graph::find_by_id(g, testing::rid(9)).has_value());
}

TEST(NodeGraphWalk, DescendantsAncestorsAndPaths) {
  NodeGraph g = graph_fixture();
  // Same name and id as the fixture's root but a separate node, which shows that membership goes
  // by identity and not by content.
  NodeGraph other(container("data", 1));
  auto names = [](const std::vector<Node>& nodes) {
    std::string out;
    for (const auto& n : nodes) out += n.name().bytes + ",";
    return out;
  };
  // Parents come before their children and siblings keep insertion order; the starting node is
  // included, as it is for ancestors.
  EXPECT_EQ(names(*graph::descendants(g, g.root)), "data,a,b,x,");
  EXPECT_EQ(names(*graph::descendants(g, node_at(g, "/a"))), "a,b,");
  EXPECT_FALSE(graph::descendants(g, other.root).has_value());
  EXPECT_EQ(names(graph::ancestors(g, node_at(g, "/a/b"))), "b,a,data,");
  EXPECT_EQ(names(graph::ancestors(g, g.root)), "data,");
  EXPECT_TRUE(graph::ancestors(g, other.root).empty());
  EXPECT_EQ(path_of(g, g.root), "/");
  EXPECT_EQ(path_of(g, node_at(g, "/a/b")), "/a/b");
  EXPECT_EQ(path_of(g, other.root), "<none>");
  node_at(g, "/x").lock()->name = OsString{"bad\xff"};
  // The node is taken from the last child list, x's, and not by its old path, as its name has just
  // changed. The invalid byte 0xFF appears in the path as U+FFFD, encoded EF BF BD.
  EXPECT_EQ(path_of(g, g.children.back().first), "/bad\xEF\xBF\xBD");
}

TEST(NodeGraphInsert, RefusesCollisionsAndForeignParents) {
  NodeGraph g = graph_fixture();
  NodeGraph other(container("data", 1));
  // The id 7 is new to the graph, so the name alone causes the refusal.
  EXPECT_EQ(graph::insert(g, g.root, NodeGraph(container("a", 7))).error(), graph::InsertError::NameCollision);
  EXPECT_EQ(graph::insert(g, other.root, NodeGraph(container("n", 8))).error(), graph::InsertError::ParentNotFound);
  EXPECT_EQ(graph::to_serializable(g), graph::to_serializable(graph_fixture()));
}

TEST(NodeGraphRemove, RemovesTheSubTreeAndCompactsPositions) {
  NodeGraph g = graph_fixture();
  NodeGraph other(container("data", 1));
  EXPECT_EQ(graph::remove(g, g.root).error(), graph::RemoveError::Root);
  EXPECT_EQ(graph::remove(g, other.root).error(), graph::RemoveError::NotFound);
  ASSERT_TRUE(graph::remove(g, node_at(g, "/a")).ok());
  EXPECT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.parents.size(), 1u);
  EXPECT_EQ(g.children.size(), 2u);
  Graph s = graph::to_serializable(g);
  ASSERT_EQ(s.nodes.size(), 2u);
  EXPECT_EQ(s.nodes[1].name.bytes, "x");
  // Removing a takes b along, and x moves from position 3 to 1. The root's child list must
  // therefore read {1}; a stale 3 would point past the two nodes left.
  EXPECT_EQ(s.children, (std::vector<std::vector<U64>>{{1}, {}}));
  EXPECT_FALSE(check_graph(s).has_value());
}

TEST(NodeGraphMove, ChecksInOrderThenRehangsAndRenames) {
  struct Case {
    const char* from;
    const char* to;
    std::optional<graph::MoveError> error;
  };
  // Some rows break two rules and so fix the order of the checks: moving "/" to "/x/r" also
  // targets a place below the source, yet Root is reported.
  const Case cases[] = {
      {"a", "/x/a", graph::MoveError::InvalidPath},      {"/a", "/", graph::MoveError::Root},
      {"/", "/x/r", graph::MoveError::Root},             {"/a", "/a/b", graph::MoveError::InvalidPath},
      {"/a", "/a", graph::MoveError::InvalidPath},       {"/q", "/x/q", graph::MoveError::NotFound},
      {"/a/b", "/nope/b", graph::MoveError::ParentNotFound},
  };
  for (const auto& c : cases) {
    NodeGraph g = graph_fixture();
    auto moved = graph::move_node(g, c.from, c.to);
    ASSERT_FALSE(moved.ok()) << c.from << " -> " << c.to;
    EXPECT_EQ(moved.error(), *c.error) << c.from << " -> " << c.to;
    EXPECT_EQ(graph::to_serializable(g), graph::to_serializable(graph_fixture()));
  }

  NodeGraph g = graph_fixture();
  Node b = node_at(g, "/a/b");
  ASSERT_TRUE(graph::move_node(g, "/a/b", "/x/c").ok());
  // The handle from before the move still resolves, so the same node was rehung and took its new
  // name from the destination.
  EXPECT_EQ(path_of(g, b), "/x/c");
  EXPECT_TRUE(graph::children_of(g, node_at(g, "/a"))->empty());
  EXPECT_EQ(graph::parent_of(g, b), node_at(g, "/x"));

  // A move under the same parent leaves the node as it is, name included.
  ASSERT_TRUE(graph::move_node(g, "/x/c", "/x/d").ok());
  EXPECT_EQ(path_of(g, b), "/x/c");
}

TEST(NodeGraphMove, SameNamedSiblingsFindTheEarlierOne) {
  NodeGraph g = graph_fixture();
  ASSERT_TRUE(graph::insert(g, node_at(g, "/x"), NodeGraph(container("b", 5))).ok());
  Node moved = node_at(g, "/x/b");
  // Unlike insert, a move accepts a name already taken under the new parent. The moved node goes
  // last, so the path keeps finding the child with id 3.
  ASSERT_TRUE(graph::move_node(g, "/x/b", "/a/b").ok());
  EXPECT_EQ(node_at(g, "/a/b").lock()->properties.value().rid, testing::rid(3));
  EXPECT_EQ(graph::children_of(g, node_at(g, "/a"))->back(), moved);
}

// The look-ups by identity go through an index of list positions: it must
// follow the lists wherever they change (the graph operations, code that
// fills the lists itself, a copy changed apart from its original).
TEST(NodeGraphFind, LooksUpNodesWhereverTheListsChanged) {
  NodeGraph g = graph_fixture();
  auto parent_name = [&](const char* path) {
    auto parent = graph::parent_of(g, node_at(g, path));
    return parent ? parent->name().bytes : "<none>";
  };
  EXPECT_EQ(parent_name("/a/b"), "a");

  // Removed and another hung in: the lists keep their sizes, the nodes
  // their places changed.
  ASSERT_TRUE(graph::remove(g, node_at(g, "/a/b")).ok());
  ASSERT_TRUE(graph::insert(g, node_at(g, "/x"), NodeGraph(container("y", 5))).ok());
  EXPECT_EQ(g.children.size(), 4u);
  EXPECT_EQ(parent_name("/x/y"), "x");
  EXPECT_FALSE(graph::find(g, "/a/b").value().has_value());
  EXPECT_TRUE(graph::children_of(g, node_at(g, "/a"))->empty());

  // The lists laid out again in another order, as a load fills them.
  std::reverse(g.children.begin(), g.children.end());
  // Only the order of the entries changes; each still pairs a node with its own relations.
  // Positions remembered from before the reversal would now lead to the wrong entries.
  std::reverse(g.parents.begin(), g.parents.end());
  EXPECT_EQ(parent_name("/x/y"), "x");
  EXPECT_EQ(path_of(g, node_at(g, "/x/y")), "/x/y");
  EXPECT_EQ(graph::children_of(g, g.root)->size(), 2u);

  // A copy changed apart leaves the original's look-ups as they were.
  NodeGraph copy = g;
  ASSERT_TRUE(graph::remove(copy, node_at(copy, "/x")).ok());
  ASSERT_TRUE(graph::insert(copy, copy.root, NodeGraph(container("z", 6))).ok());
  EXPECT_FALSE(graph::find(copy, "/x/y").value().has_value());
  EXPECT_EQ(parent_name("/x/y"), "x");
  EXPECT_FALSE(graph::find(g, "/z").value().has_value());
  EXPECT_FALSE(graph::parent_of(g, g.root).has_value());
  // The node lives on in the original, but the copy has no entry for it: the result is null,
  // whereas a known leaf gives an empty list.
  EXPECT_EQ(graph::children_of(copy, node_at(g, "/x")), nullptr);
}

TEST(NodeGraphSerializable, SingleNodeAndCopiesShareNodes) {
  NodeGraph single(container("data", 1));
  Graph s = graph::to_serializable(single);
  EXPECT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.children, (std::vector<std::vector<U64>>{{}}));

  NodeGraph g = graph_fixture();
  NodeGraph copy = g;
  node_at(copy, "/a").lock()->name = OsString{"renamed"};
  EXPECT_TRUE(graph::find(g, "/renamed").value().has_value());
  Graph full = graph::to_serializable(g);
  // The numbers are positions in the node list: data 0, a 1, b 2, x 3. The root thus lists {1, 3}
  // and a lists {2}.
  EXPECT_EQ(full.children, (std::vector<std::vector<U64>>{{1, 3}, {2}, {}, {}}));
}

}  // namespace
}  // namespace zarp
