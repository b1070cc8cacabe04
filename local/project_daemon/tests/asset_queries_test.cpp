/*
 * Sends parent and search queries for assets to handle_asset_query and compares the replies with
 * expected JSON text. Each test builds its own state with query_state(), may damage some
 * containers in it, and then passes a table of label, query and reply to one helper. Order matters
 * only where a test breaks the state in stages, since later tables see the earlier damage too.
 */
#include "local/project_daemon/src/query/asset_queries.h"

#include <gtest/gtest.h>

#include "local/project_daemon/tests/query_fixture.h"

namespace zarp::project_daemon {
namespace {

using namespace zarp::testing;
using A = query::Asset;

A asset_search_request(int project, const char* root, AssetQuery filter = {}) {
  return A{A::Search{rid(project), root, std::move(filter)}};
}
// Fields are filled by position, and std::nullopt or an empty list sets no condition. In the first
// field, std::nullopt differs from an empty std::optional<std::string>: the latter asks for assets
// that have no name.
AssetQuery asset_filter_path(const char* path) { return AssetQuery{std::nullopt, std::nullopt, {}, {}, path}; }
AssetQuery asset_filter_metadatum(const char* key, const char* value) {
  return AssetQuery{std::nullopt, std::nullopt, {}, {Metadatum{key, text_value(value)}}, std::nullopt};
}

// The fixture's assets as the search replies them: absolute paths, merged
// metadata, the asset's own value winning.
const std::string kTop = asset_text(20, "/proj/data/top.txt", R"({"site":"A","unit":"m"})");
// The unit "cm" is the asset's own and can be searched for. The site "A" comes from a container
// above, so it shows in the reply, yet a search for it finds nothing.
const std::string kRaw = asset_text(21, "/proj/data/a/raw.csv", R"({"site":"A","unit":"cm"})");
const std::string kX = asset_text(22, "/proj/data/a/c/sub/x.csv", R"({"depth":2,"site":"A","unit":"mm"})");
const std::string kOk = asset_text(25, "/proj/data/b/ok.csv", R"({"site":"A","unit":"km"})");

void expect_asset_replies(const DaemonState& state, const std::vector<QueryCase<A>>& cases) {
  expect_query_replies(state, cases, handle_asset_query);
}

// The filter "sub//./x.csv" splits into "sub" and "x.csv" and so equals the stored path of kX,
// while "x.csv" alone lacks a component and finds nothing. For project 2, which has no graph, the
// two queries fail differently: Parent with GraphDoesNotExist, Search with RootDoesNotExist.
TEST(AssetQueries, ParentAndSearchOnTheFixture) {
  const DaemonState state = query_state();
  expect_asset_replies(state, {
      {"parent of an asset of the root", A{A::Parent{rid(1), rid(20)}}, R"({"Ok":)" + root_summary_text() + "}"},
      {"parent of a grandchild's asset", A{A::Parent{rid(1), rid(22)}}, R"({"Ok":)" + c_summary_text() + "}"},
      {"parent, unknown asset", A{A::Parent{rid(1), rid(99)}}, R"({"Err":"ResourceDoesNotExist"})"},
      {"parent, unknown project", A{A::Parent{rid(9), rid(20)}}, R"({"Err":"ProjectDoesNotExist"})"},
      {"parent, graph absent", A{A::Parent{rid(2), rid(20)}}, R"({"Err":"GraphDoesNotExist"})"},
      {"search everything; stored paths that leave their folder are left out", asset_search_request(1, "/"),
       R"({"Ok":[)" + kTop + "," + kRaw + "," + kX + "," + kOk + "]}"},
      {"search below a root still inherits from above it", asset_search_request(1, "/a"),
       R"({"Ok":[)" + kRaw + "," + kX + "]}"},
      {"search by stored path, compared by components", asset_search_request(1, "/", asset_filter_path("sub//./x.csv")),
       R"({"Ok":[)" + kX + "]}"},
      {"search by path is no suffix match", asset_search_request(1, "/", asset_filter_path("x.csv")), R"({"Ok":[]})"},
      {"search by own metadata", asset_search_request(1, "/", asset_filter_metadatum("unit", "cm")),
       R"({"Ok":[)" + kRaw + "]}"},
      {"inherited metadata never matches", asset_search_request(1, "/", asset_filter_metadatum("site", "A")),
       R"({"Ok":[]})"},
      {"search for assets without a name", asset_search_request(1, "/b", AssetQuery{std::optional<std::string>(), std::nullopt, {}, {}, std::nullopt}),
       R"({"Ok":[)" + kOk + "]}"},
      {"search, root not rooted", asset_search_request(1, "a"), R"({"Err":"InvalidPath"})"},
      {"search, no container at root", asset_search_request(1, "/zzz"), R"({"Err":"RootDoesNotExist"})"},
      {"search, unknown project", asset_search_request(9, "/"), R"({"Err":"ProjectDoesNotExist"})"},
      {"search, graph absent", asset_search_request(2, "/"), R"({"Err":"RootDoesNotExist"})"},
  });
}

TEST(AssetQueries, SearchGivesStoredPathsJoinedAsTheyAre) {
  DaemonState state = query_state();
  // Changes the stored path in memory only. The doubled slash in the root "//a/c" must not reach
  // the reply, but the "." of the stored path must.
  query_node(state, "/a/c").lock()->assets.value().at(0).inner.path = "sub/./x.csv";
  expect_asset_replies(state, {
      {"a \".\" of the stored path stays", asset_search_request(1, "//a/c"),
       R"({"Ok":[)" + asset_text(22, "/proj/data/a/c/sub/./x.csv", R"({"depth":2,"site":"A","unit":"mm"})") + "]}"},
  });
}

TEST(AssetQueries, BrokenContainersAndAssetLists) {
  DaemonState state = query_state();
  // With its list failed, asset 25 can't be found at all, so Parent answers ResourceDoesNotExist
  // and the parse error itself isn't reported.
  query_node(state, "/b").lock()->assets = Err{IoSerde::serde("expected `,` at line 3 column 4")};
  break_properties(state, "/a", IoSerde::io(ErrorKind::NotFound));
  expect_asset_replies(state, {
      {"parent below a broken container", A{A::Parent{rid(1), rid(22)}},
       R"({"Err":{"Inheritance":[{"err":{"Io":"NotFound"},"path":"/a"}]}})"},
      {"an asset list that failed holds no asset", A{A::Parent{rid(1), rid(25)}}, R"({"Err":"ResourceDoesNotExist"})"},
      {"hits in two containers below one broken ancestor give one entry", asset_search_request(1, "/"),
       R"({"Err":{"Inheritance":[{"err":{"Io":"NotFound"},"path":"/a"}]}})"},
      {"a container whose asset list failed is left out", asset_search_request(1, "/b"), R"({"Ok":[]})"},
  });

  // Adds to the damage done to "/a" above. The chain of asset 22 now has two broken containers,
  // listed from the nearest, "/a/c", up to "/a".
  break_properties(state, "/a/c", IoSerde::io(ErrorKind::PermissionDenied));
  expect_asset_replies(state, {
      {"parent's chain in chain order", A{A::Parent{rid(1), rid(22)}},
       R"({"Err":{"Inheritance":[{"err":{"Io":"PermissionDenied"},"path":"/a/c"},{"err":{"Io":"NotFound"},"path":"/a"}]}})"},
  });
}

}  // namespace
}  // namespace zarp::project_daemon
