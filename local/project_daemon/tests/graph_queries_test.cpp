/*
 * Sends children and parent queries through handle_graph_query and compares each reply with its
 * exact JSON text. A table of named cases runs against one state, so the rows of a table share
 * whatever was set up before it. The broken-properties test changes its state between two tables,
 * which makes their order matter. The last test checks the path order by itself, without a state.
 */
#include "local/project_daemon/src/query/graph_queries.h"

#include <gtest/gtest.h>

#include "local/project_daemon/src/query/query_errors.h"
#include "local/project_daemon/tests/query_fixture.h"

namespace zarp::project_daemon {
namespace {

using namespace zarp::testing;

// Of the ids used below, 10 is the graph root, 11 is /a and 13 is its child /a/c; 9 is an unknown
// project and 99 an unknown container.
query::Graph graph_children_request(int project, int parent) { return query::Graph{query::Graph::Children{rid(project), rid(parent)}}; }
// The root goes in as plain text, so a case can also pass one that is not a valid path, such as
// "a" or "/a/../b".
query::Graph graph_parent_request(int project, const char* root, int container) {
  return query::Graph{query::Graph::Parent{rid(project), root, rid(container)}};
}

void expect_graph_replies(const DaemonState& state, const std::vector<QueryCase<query::Graph>>& cases) {
  expect_query_replies(state, cases, handle_graph_query);
}

TEST(GraphQueries, ChildrenAndParentOfTheFixture) {
  const DaemonState state = query_state();
  expect_graph_replies(state, {
      {"children of the root, with the root's metadata merged", graph_children_request(1, 10),
       R"({"Ok":[)" + a_summary_text() + "," + b_summary_text() + "]}"},
      {"children of a leaf", graph_children_request(1, 13), R"({"Ok":[]})"},
      {"children, unknown project", graph_children_request(9, 10), R"({"Err":"ProjectDoesNotExist"})"},
      {"children, graph absent", graph_children_request(2, 10), R"({"Err":"GraphDoesNotExist"})"},
      {"children, unknown container", graph_children_request(1, 99), R"({"Err":"ResourceDoesNotExist"})"},
      {"parent of a grandchild below the graph root", graph_parent_request(1, "/", 13), R"({"Ok":)" + a_summary_text() + "}"},
      {"parent of a direct child of the shown root", graph_parent_request(1, "/a", 13), R"({"Ok":)" + a_summary_text() + "}"},
      {"parent of the shown root itself", graph_parent_request(1, "/a", 11), R"({"Ok":null})"},
      {"parent of a container above the shown root", graph_parent_request(1, "/a/c", 11), R"({"Ok":null})"},
      {"parent of the graph root, root not examined", graph_parent_request(1, "not a path", 10), R"({"Ok":null})"},
      {"parent in another branch than the shown root", graph_parent_request(1, "/b", 13), R"({"Ok":null})"},
      {"parent, no container at root", graph_parent_request(1, "/zzz", 13), R"({"Err":"GraphRootDoesNotExist"})"},
      {"parent, root not rooted", graph_parent_request(1, "a", 13), R"({"Err":"InvalidRootPath"})"},
      {"parent, root with a parent component", graph_parent_request(1, "/a/../b", 13), R"({"Err":"InvalidRootPath"})"},
      {"parent, unknown project", graph_parent_request(9, "/", 13), R"({"Err":"ProjectDoesNotExist"})"},
      {"parent, graph absent", graph_parent_request(2, "/", 13), R"({"Err":"GraphDoesNotExist"})"},
      {"parent, unknown container", graph_parent_request(1, "/", 99), R"({"Err":"ResourceDoesNotExist"})"},
  });
}

TEST(GraphQueries, BrokenPropertiesOnTheWayUpAreListed) {
  // Not const, unlike in the test above: the insertion and each broken file change it.
  DaemonState state = query_state();
  // A second child of a, so that two children share the broken root.
  ASSERT_TRUE(graph::insert(query_graph(state), query_node(state, "/a"), NodeGraph(testing::container("d", 14))).ok());
  const std::string serde = R"({"Serde":"expected value at line 1 column 1"})";
  // With / and /a/c broken, /a and /a/d keep good properties. Children of 11 then meet / twice,
  // once through c and once through d, yet the reply lists it once.
  break_properties(state, "/", IoSerde::io(ErrorKind::NotFound));
  break_properties(state, "/a/c", IoSerde::serde("expected value at line 1 column 1"));
  expect_graph_replies(state, {
      {"children share the broken root once, sorted by path", graph_children_request(1, 11),
       R"({"Err":{"Inheritance":[{"err":{"Io":"NotFound"},"path":"/"},{"err":)" + serde + R"(,"path":"/a/c"}]}})"},
      {"a container whose properties failed has no id", graph_children_request(1, 10), R"({"Err":"ResourceDoesNotExist"})"},
      {"the parent's chain", graph_parent_request(1, "/", 14), R"({"Err":{"Inheritance":[{"err":{"Io":"NotFound"},"path":"/"}]}})"},
  });

  // Adds to the earlier breaks, so / is still broken. The chain from 14's parent now fails at /a
  // and then at /; sorted by path, / would come first, so this row tells the two orders apart.
  break_properties(state, "/a", IoSerde::io(ErrorKind::PermissionDenied));
  expect_graph_replies(state, {
      {"the parent's chain in chain order, nearest first", graph_parent_request(1, "/", 14),
       R"({"Err":{"Inheritance":[{"err":{"Io":"PermissionDenied"},"path":"/a"},{"err":{"Io":"NotFound"},"path":"/"}]}})"},
  });
}

TEST(GraphQueries, ErrorPathsSortByComponents) {
  // By whole texts "/a b" would sort between "/a" and "/a/x" (' ' < '/').
  EXPECT_TRUE(graph_path_less("/a", "/a/x"));
  // The first components decide: "a" is a prefix of "a b" and so sorts before it, whatever follows
  // in "x".
  EXPECT_TRUE(graph_path_less("/a/x", "/a b"));
  EXPECT_FALSE(graph_path_less("/a b", "/a/x"));
  // The root has no components, so it comes before every other path.
  EXPECT_TRUE(graph_path_less("/", "/a"));
  // Equal paths are not less than each other, as a strict ordering for sorting requires.
  EXPECT_FALSE(graph_path_less("/a", "/a"));
}

}  // namespace
}  // namespace zarp::project_daemon
