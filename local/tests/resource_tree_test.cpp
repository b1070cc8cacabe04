/*
 * Exercises the building of a tree from two maps, one holding the nodes and one the ordered child
 * list of each. The root is not passed in: it is the node that no child list names, which is why
 * some malformed maps fail for want of a root and others for having two.
 */
#include "local/src/project/resource_tree.h"

#include <gtest/gtest.h>

namespace zarp::local {
namespace {

using Nodes = std::unordered_map<ResourceId, int>;
using Edges = std::unordered_map<ResourceId, ChildIds>;

TEST(ResourceTree, Failures) {
  const ResourceId a = ResourceId::new_v4(), b = ResourceId::new_v4(), c = ResourceId::new_v4(),
                   d = ResourceId::new_v4();
  struct Case {
    const char* what;
    Nodes nodes;
    Edges edges;
    std::string_view message;
  };
  // The message depends on where the cycle lies. If a and b name each other, both are children and
  // no root is left. If a leads to b, and b and c name each other, the root a exists and the cycle
  // is met below it. If a leads only to d, then b and c are never reached.
  const Case cases[] = {
      {"no nodes", {}, {}, "root `Node` not found"},
      {"a node without edges", {{a, 1}, {b, 2}}, {{a, {b}}}, "node does not have edge map"},
      {"two roots", {{a, 1}, {b, 2}}, {{a, {}}, {b, {}}}, "multiple root `Node`s found"},
      {"a cycle", {{a, 1}, {b, 2}}, {{a, {b}}, {b, {a}}}, "root `Node` not found"},
      {"a cycle below the root", {{a, 1}, {b, 2}, {c, 3}}, {{a, {b}}, {b, {c}}, {c, {b}}}, "cycle of `Node`s found"},
      {"a node its own child", {{a, 1}, {b, 2}}, {{a, {b}}, {b, {b}}}, "cycle of `Node`s found"},
      {"a cycle beside the root", {{a, 1}, {b, 2}, {c, 3}, {d, 4}}, {{a, {d}}, {b, {c}}, {c, {b}}, {d, {}}},
       "unreachable `Node` found"},
  };
  for (const Case& k : cases) {
    auto r = build_resource_tree(k.nodes, k.edges);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().value, k.message) << k.what;
  }
}

TEST(ResourceTree, BuildsParentsAndKeepsChildOrder) {
  const ResourceId root = ResourceId::new_v4(), x = ResourceId::new_v4(), y = ResourceId::new_v4(),
                   z = ResourceId::new_v4(), stray = ResourceId::new_v4();
  // The node type is spelled out because it cannot be deduced from braced lists.
  auto single = build_resource_tree<int>({{root, 0}}, {{root, {}}});
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->root, root);
  EXPECT_EQ(single->parents, (std::unordered_map<ResourceId, std::optional<ResourceId>>{{root, std::nullopt}}));

  // A child that is no node still gets its parent; y, listed under the root
  // and under x, gets one of them.
  auto tree = build_resource_tree<int>({{root, 0}, {x, 1}, {y, 2}, {z, 3}},
                                       {{root, {z, stray, x, y}}, {x, {y}}, {y, {}}, {z, {}}});
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->root, root);
  EXPECT_EQ(tree->edges.at(root), (ChildIds{z, stray, x, y}));
  EXPECT_EQ(tree->parents.at(stray), root);
  EXPECT_EQ(tree->parents.at(x), root);
  EXPECT_EQ(tree->parents.at(root), std::nullopt);
  // The stray child has an entry among the parents but does not become a node: four went in, four
  // remain.
  EXPECT_EQ(tree->nodes.size(), 4u);
}

}  // namespace
}  // namespace zarp::local
