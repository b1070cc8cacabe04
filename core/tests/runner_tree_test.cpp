/*
 * Checks that a tree of container nodes is built only from entries that describe one whole tree,
 * and that walks over it give the right nodes in the right order. Each entry pairs a node with its
 * list of children, and Tree::create turns the entries into either a Tree or a TreeError. The
 * tests keep the shared pointers they pass in, because later lookups go by raw pointer.
 */
#include <gtest/gtest.h>

#include "core/src/runner/tree.h"

namespace zarp::runner {
namespace {

NodeRef node(const std::string& name) {
  auto n = std::make_shared<ContainerNode>();
  n->properties.name = name;
  return n;
}

std::vector<std::string> names(const std::vector<NodeRef>& nodes) {
  std::vector<std::string> out;
  for (const NodeRef& n : nodes) out.push_back(n->properties.name);
  return out;
}

TEST(RunnerTree, RefusesWhatIsNotOneTree) {
  NodeRef r = node("R"), a = node("A"), b = node("B"), c = node("C"), x = node("X");
  struct Case {
    const char* what;
    std::vector<TreeEntry> entries;
    TreeError error;
  };
  // NoRoot stands for a list in which no node is free of a parent, the empty list included; two
  // such nodes give InvalidTree. In the cycle case r is the single candidate, but b and c reach
  // only each other, so counting roots alone would let it pass.
  std::vector<Case> cases = {
      {"no entries", {}, TreeError::NoRoot},
      {"everybody is a child", {{a, {b}}, {b, {a}}}, TreeError::NoRoot},
      {"two nodes nobody's child", {{r, {}}, {a, {}}}, TreeError::InvalidTree},
      {"a child of two nodes", {{r, {a, b}}, {a, {c}}, {b, {c}}, {c, {}}}, TreeError::InvalidTree},
      {"a cycle away from the root", {{r, {a}}, {a, {}}, {b, {c}}, {c, {b}}}, TreeError::InvalidTree},
      {"a child without an entry", {{r, {x}}, {a, {}}}, TreeError::InvalidTree},
      {"a node with two entries", {{r, {a}}, {a, {}}, {a, {}}}, TreeError::InvalidTree},
  };
  for (Case& c : cases) {
    auto tree = Tree::create(std::move(c.entries));
    ASSERT_FALSE(tree.ok()) << c.what;
    EXPECT_EQ(tree.error(), c.error) << c.what;
  }
}

TEST(RunnerTree, WalksChildrenAncestorsAndPaths) {
  NodeRef r = node("R"), a = node("A"), b = node("B"), c = node("C");
  Tree tree = Tree::create({{r, {a, b}}, {a, {c}}, {b, {}}, {c, {}}}).value();
  EXPECT_EQ(tree.root(), r);
  // Depth first, parent before children: C comes before B although B is nearer the root.
  EXPECT_EQ(names(tree.descendants(r.get())), (std::vector<std::string>{"R", "A", "C", "B"}));
  EXPECT_EQ(names(tree.descendants(a.get())), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(names(tree.ancestors(c.get())), (std::vector<std::string>{"C", "A", "R"}));
  EXPECT_EQ(names(tree.ancestors(r.get())), (std::vector<std::string>{"R"}));
  // The root's own name is left out, so C under A gives /A/C and the root itself gives a bare
  // slash.
  EXPECT_EQ(tree.path(c.get()), std::filesystem::path("/A/C"));
  EXPECT_EQ(tree.path(b.get()), std::filesystem::path("/B"));
  EXPECT_EQ(tree.path(r.get()), std::filesystem::path("/"));
  // A leaf has an empty list; null is the answer for a node outside the tree.
  ASSERT_NE(tree.children(b.get()), nullptr);
  EXPECT_TRUE(tree.children(b.get())->empty());

  // Nodes compare by identity: a copy with the same content is not in the tree.
  auto outsider = std::make_shared<ContainerNode>(*c);
  EXPECT_EQ(tree.children(outsider.get()), nullptr);
  EXPECT_TRUE(tree.descendants(outsider.get()).empty());
  EXPECT_TRUE(tree.ancestors(outsider.get()).empty());
  EXPECT_EQ(tree.path(outsider.get()), std::nullopt);

  Tree single = Tree::create({{r, {}}}).value();
  EXPECT_EQ(single.root(), r);
  EXPECT_EQ(names(single.descendants(r.get())), (std::vector<std::string>{"R"}));
  EXPECT_EQ(single.path(r.get()), std::filesystem::path("/"));
}

}  // namespace
}  // namespace zarp::runner
