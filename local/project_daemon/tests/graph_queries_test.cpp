#include "local/project_daemon/src/query/graph_queries.h"

#include <gtest/gtest.h>

#include "local/project_daemon/tests/query_fixture.h"

namespace zarp::project_daemon {
namespace {

using namespace zarp::testing;

const std::string kRootMeta = R"({"site":"A","unit":"m"})";
const std::string kAMeta = R"({"site":"A","unit":"mm"})";
const std::string kBAssets = asset_text(23, "../escape.csv") + "," + asset_text(24, "/etc/passwd") + "," +
                             asset_text(25, "ok.csv", R"({"unit":"km"})");
const std::string kASummary =
    summary_text(11, kAMeta, asset_text(21, "raw.csv", R"({"unit":"cm"})"), R"("sample")", R"(["x","y"])");
const std::string kBSummary = summary_text(12, kRootMeta, kBAssets);

query::Graph children(int project, int parent) { return query::Graph{query::Graph::Children{rid(project), rid(parent)}}; }
query::Graph parent(int project, const char* root, int container) {
  return query::Graph{query::Graph::Parent{rid(project), root, rid(container)}};
}

struct GraphCase {
  const char* what;
  query::Graph request;
  std::string expected;
};

void expect_replies(const DaemonState& state, const std::vector<GraphCase>& cases) {
  for (const GraphCase& c : cases) EXPECT_EQ(reply_text(handle_graph_query(state, c.request)), c.expected) << c.what;
}

TEST(GraphQueries, ChildrenAndParentOfTheFixture) {
  const DaemonState state = query_state();
  expect_replies(state, {
      {"children of the root, with the root's metadata merged", children(1, 10),
       R"({"Ok":[)" + kASummary + "," + kBSummary + "]}"},
      {"children of a leaf", children(1, 13), R"({"Ok":[]})"},
      {"children, unknown project", children(9, 10), R"({"Err":"ProjectDoesNotExist"})"},
      {"children, graph absent", children(2, 10), R"({"Err":"GraphDoesNotExist"})"},
      {"children, unknown container", children(1, 99), R"({"Err":"ResourceDoesNotExist"})"},
      {"parent of a grandchild below the graph root", parent(1, "/", 13), R"({"Ok":)" + kASummary + "}"},
      {"parent of a direct child of the shown root", parent(1, "/a", 13), R"({"Ok":)" + kASummary + "}"},
      {"parent of the shown root itself", parent(1, "/a", 11), R"({"Ok":null})"},
      {"parent of a container above the shown root", parent(1, "/a/c", 11), R"({"Ok":null})"},
      {"parent of the graph root, root not examined", parent(1, "not a path", 10), R"({"Ok":null})"},
      {"parent in another branch than the shown root", parent(1, "/b", 13), R"({"Ok":null})"},
      {"parent, no container at root", parent(1, "/zzz", 13), R"({"Err":"GraphRootDoesNotExist"})"},
      {"parent, root not rooted", parent(1, "a", 13), R"({"Err":"InvalidRootPath"})"},
      {"parent, root with a parent component", parent(1, "/a/../b", 13), R"({"Err":"InvalidRootPath"})"},
      {"parent, unknown project", parent(9, "/", 13), R"({"Err":"ProjectDoesNotExist"})"},
      {"parent, graph absent", parent(2, "/", 13), R"({"Err":"GraphDoesNotExist"})"},
      {"parent, unknown container", parent(1, "/", 99), R"({"Err":"ResourceDoesNotExist"})"},
  });
}

TEST(GraphQueries, BrokenPropertiesOnTheWayUpAreListed) {
  DaemonState state = query_state();
  // A second child of a, so that two children share the broken root.
  ASSERT_TRUE(graph::insert(query_graph(state), query_node(state, "/a"), NodeGraph(testing::container("d", 14))).ok());
  const std::string serde = R"({"Serde":"expected value at line 1 column 1"})";
  break_properties(state, "/", IoSerde::io(ErrorKind::NotFound));
  break_properties(state, "/a/c", IoSerde::serde("expected value at line 1 column 1"));
  expect_replies(state, {
      {"children share the broken root once, sorted by path", children(1, 11),
       R"({"Err":{"Inheritance":[{"err":{"Io":"NotFound"},"path":"/"},{"err":)" + serde + R"(,"path":"/a/c"}]}})"},
      {"a container whose properties failed has no id", children(1, 10), R"({"Err":"ResourceDoesNotExist"})"},
      {"the parent's chain", parent(1, "/", 14), R"({"Err":{"Inheritance":[{"err":{"Io":"NotFound"},"path":"/"}]}})"},
  });

  break_properties(state, "/a", IoSerde::io(ErrorKind::PermissionDenied));
  expect_replies(state, {
      {"the parent's chain in chain order, nearest first", parent(1, "/", 14),
       R"({"Err":{"Inheritance":[{"err":{"Io":"PermissionDenied"},"path":"/a"},{"err":{"Io":"NotFound"},"path":"/"}]}})"},
  });
}

}  // namespace
}  // namespace zarp::project_daemon
