/*
 * Checks the exact JSON replies of the container queries, first on an intact state and then on
 * damaged ones. Each table row pairs a query with its expected text, and expect_container_replies
 * runs the rows through handle_container_query. Each test builds its own state with query_state()
 * and damages it before asking. Within a test the damage adds up, so the order of the steps
 * matters. The last test also sends a graph query and an asset query, since they read the same
 * graph.
 */
#include "local/project_daemon/src/query/container_queries.h"

#include <gtest/gtest.h>

#include "local/project_daemon/src/query/asset_queries.h"
#include "local/project_daemon/src/query/graph_queries.h"
#include "local/project_daemon/tests/query_fixture.h"

namespace zarp::project_daemon {
namespace {

using namespace zarp::testing;
using C = query::Container;

// The state of /a/c as held: every resource with its load result.
const std::string kCState =
    R"({"assets":{"Ok":[{"fs_resource":"Present","inner":)" + asset_text(22, "sub/x.csv") +
    R"(}]},"flags":{"Ok":[]},"name":"c","properties":{"Ok":{"analyses":[],"properties":{"description":null,)"
    R"("kind":null,"metadata":{"depth":2},"name":"c13","tags":[]},"rid":")" + id_text(13) +
    R"("}},"settings":{"Ok":{"created":"2024-01-02T12:00:00Z","creator":null,"permissions":{}}}})";

// The default filter sets no condition, so a search with it returns the container at root and
// those below it.
C container_search_request(int project, const char* root, ContainerQuery filter = {}) { return C{C::Search{rid(project), root, std::move(filter)}}; }
// The fields are name, kind, tags and metadata. Passing std::optional<std::string>() is still a
// condition: it asks for containers that have no kind. To search without regard to the kind, leave
// the filter at its default.
ContainerQuery with_kind(TextCondition kind) { return ContainerQuery{std::nullopt, std::move(kind), {}, {}}; }

void expect_container_replies(const DaemonState& state, const std::vector<QueryCase<C>>& cases) {
  expect_query_replies(state, cases, handle_container_query);
}

// In project 1, id 10 is the root and id 13 is /a/c. Project 2 is known but has no graph, and
// project 9 is unknown. Only the search tells the last two apart, as RootDoesNotExist and
// ProjectDoesNotExist; the other queries asked of them here answer null.
TEST(ContainerQueries, EveryKindOnTheFixture) {
  const DaemonState state = query_state();
  // Queries by path wrap their reply in Ok, because a path can be refused with Err null; queries
  // by id have no such layer. Thus "for analysis" gives Ok within Ok, the inner one telling that
  // the inherited values could be read. The search by name asks for c13, the name stored in the
  // properties, not the folder name c.
  expect_container_replies(state, {
      {"get by path", C{C::Get{rid(1), "/a/c"}}, R"({"Ok":)" + kCState + "}"},
      {"get by path with repeated separators and dots", C{C::Get{rid(1), "//a/./c/"}}, R"({"Ok":)" + kCState + "}"},
      {"get, not rooted", C{C::Get{rid(1), "a/c"}}, R"({"Err":null})"},
      {"get, parent component", C{C::Get{rid(1), "/a/.."}}, R"({"Err":null})"},
      {"get, no container there", C{C::Get{rid(1), "/zzz"}}, R"({"Ok":null})"},
      {"get, unknown project", C{C::Get{rid(9), "/"}}, R"({"Ok":null})"},
      {"get, graph absent", C{C::Get{rid(2), "/"}}, R"({"Ok":null})"},
      {"get by id", C{C::GetById{rid(1), rid(13)}}, kCState},
      {"get by id, unknown", C{C::GetById{rid(1), rid(99)}}, "null"},
      {"get by id, unknown project", C{C::GetById{rid(9), rid(13)}}, "null"},
      {"for analysis", C{C::GetForAnalysis{rid(1), "/a/c"}}, R"({"Ok":{"Ok":)" + c_summary_text() + "}}"},
      {"for analysis, no container there", C{C::GetForAnalysis{rid(1), "/zzz"}}, R"({"Ok":null})"},
      {"for analysis, not rooted", C{C::GetForAnalysis{rid(1), "a"}}, R"({"Err":null})"},
      {"for analysis by id, the root", C{C::GetByIdForAnalysis{rid(1), rid(10)}}, R"({"Ok":)" + root_summary_text() + "}"},
      {"for analysis by id, unknown", C{C::GetByIdForAnalysis{rid(1), rid(99)}}, "null"},
      {"system path", C{C::SystemPathById{rid(1), rid(13)}}, R"("/proj/data/a/c")"},
      {"system path of the root", C{C::SystemPathById{rid(1), rid(10)}}, R"("/proj/data")"},
      {"system path, unknown", C{C::SystemPathById{rid(1), rid(99)}}, "null"},
      {"search everything, pre-order", container_search_request(1, "/"),
       R"({"Ok":[)" + root_summary_text() + "," + a_summary_text() + "," + c_summary_text() + "," + b_summary_text() + "]}"},
      {"search below a root still inherits from above it", container_search_request(1, "/a"),
       R"({"Ok":[)" + a_summary_text() + "," + c_summary_text() + "]}"},
      {"search by kind", container_search_request(1, "/", with_kind(std::optional<std::string>("sample"))),
       R"({"Ok":[)" + a_summary_text() + "]}"},
      {"search for containers without a kind", container_search_request(1, "/a", with_kind(std::optional<std::string>())),
       R"({"Ok":[)" + c_summary_text() + "]}"},
      {"search by name", container_search_request(1, "/", ContainerQuery{"c13", std::nullopt, {}, {}}), R"({"Ok":[)" + c_summary_text() + "]}"},
      {"search by repeated tag", container_search_request(1, "/", ContainerQuery{std::nullopt, std::nullopt, {"x", "x"}, {}}),
       R"({"Ok":[)" + a_summary_text() + "]}"},
      {"search by own metadata only, never inherited",
       container_search_request(1, "/", ContainerQuery{std::nullopt, std::nullopt, {}, {Metadatum{"unit", text_value("mm")}}}),
       R"({"Ok":[)" + a_summary_text() + "]}"},
      {"search, nothing matches", container_search_request(1, "/", ContainerQuery{"none", std::nullopt, {}, {}}), R"({"Ok":[]})"},
      {"search, root not rooted", container_search_request(1, "a"), R"({"Err":"InvalidPath"})"},
      {"search, no container at root", container_search_request(1, "/zzz"), R"({"Err":"RootDoesNotExist"})"},
      {"search, unknown project", container_search_request(9, "/"), R"({"Err":"ProjectDoesNotExist"})"},
      {"search, graph absent", container_search_request(2, "/"), R"({"Err":"RootDoesNotExist"})"},
  });
}

// Below a container whose properties cannot be read, nothing can be inherited, so summaries there
// are errors while plain queries by path still answer.
TEST(ContainerQueries, BrokenAncestorsAndRefusedRoots) {
  DaemonState state = query_state();
  Node a = query_node(state, "/a");
  // With c, the new d and e make three containers below /a. The search that returns a single
  // Inheritance entry thus shows that errors are given once for each broken ancestor, not for each
  // hit.
  ASSERT_TRUE(graph::insert(query_graph(state), a, NodeGraph(testing::container("d", 14))).ok());
  ASSERT_TRUE(graph::insert(query_graph(state), a, NodeGraph(testing::container("e", 15))).ok());
  // Only the properties of /a fail. Its assets and settings stay readable, but its id is lost,
  // because the id is stored in the properties.
  break_properties(state, "/a", IoSerde::io(ErrorKind::NotFound));
  // The error list has one place for each container on the way between the root and /a/c. The
  // middle one is /a, and null marks those whose properties were read.
  expect_container_replies(state, {
      {"for analysis below a broken parent", C{C::GetForAnalysis{rid(1), "/a/c"}},
       R"({"Ok":{"Err":[null,{"Io":"NotFound"},null]}})"},
      {"for analysis by id below a broken parent", C{C::GetByIdForAnalysis{rid(1), rid(13)}},
       R"({"Err":[null,{"Io":"NotFound"},null]})"},
      {"a container whose properties failed has no id", C{C::GetById{rid(1), rid(11)}}, "null"},
      {"the container itself is still held by path", C{C::Get{rid(1), "/a"}},
       R"({"Ok":{"assets":{"Ok":[{"fs_resource":"Present","inner":)" + asset_text(21, "raw.csv", R"({"unit":"cm"})") +
           R"(}]},"flags":{"Ok":[]},"name":"a","properties":{"Err":{"Io":"NotFound"}},)"
           R"("settings":{"Ok":{"created":"2024-01-02T12:00:00Z","creator":null,"permissions":{}}}}})"},
      {"three hits below one broken ancestor give one entry", container_search_request(1, "/"),
       R"({"Err":{"Inheritance":[{"err":{"Io":"NotFound"},"path":"/a"}]}})"},
      {"a broken container without hits below it is left out", container_search_request(1, "/b"), R"({"Ok":[)" + b_summary_text() + "]}"},
  });

  // A data root that would leave the project folder is never joined.
  state.projects[0].fs_resource.present->properties.value().data_root = "../elsewhere";
  // An unknown id gets the same null, so the reply alone does not tell a refused data root from a
  // missing container.
  expect_container_replies(state, {{"system path, refused data root", C{C::SystemPathById{rid(1), rid(12)}}, "null"}});
}

// A graph whose lists contradict each other is answered as if it were absent, with the replies
// that project 2 gets above.
TEST(ContainerQueries, InconsistentGraphIsAnsweredAsAValue) {
  DaemonState state = query_state();
  query_graph(state).children.pop_back();  // a node loses its children entry
  EXPECT_EQ(reply_text(handle_container_query(state, C{C::Get{rid(1), "/"}})), R"({"Ok":null})");
  EXPECT_EQ(reply_text(handle_container_query(state, container_search_request(1, "/"))), R"({"Err":"RootDoesNotExist"})");
  // The graph and asset handlers must notice the same damage; they name it GraphDoesNotExist,
  // where the container search says RootDoesNotExist.
  EXPECT_EQ(reply_text(handle_graph_query(state, query::Graph{query::Graph::Children{rid(1), rid(10)}})),
            R"({"Err":"GraphDoesNotExist"})");
  EXPECT_EQ(reply_text(handle_asset_query(state, query::Asset{query::Asset::Parent{rid(1), rid(20)}})),
            R"({"Err":"GraphDoesNotExist"})");

  // A new state is needed, or the missing children entry would still be there and hide whether the
  // doubled child is noticed by itself.
  state = query_state();
  // Two lists hold the same child.
  query_graph(state).children.front().second.push_back(query_node(state, "/a/c"));
  EXPECT_EQ(reply_text(handle_container_query(state, container_search_request(1, "/"))), R"({"Err":"RootDoesNotExist"})");
}

}  // namespace
}  // namespace zarp::project_daemon
