/*
 * Checks how request text is read into a Query and how a Query is written back as text. One table
 * pairs texts with the Query they must read as, and each of those queries is also written and read
 * again, so the reader and the writer are held to one format. Other tables hold texts that must
 * read alike and texts that must be refused. The filter tests wrap a bare filter in a complete
 * Search request, read that, and take the filter out of the result. No query is run against a
 * project here.
 */
#include "local/project_daemon/src/state/query_request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local/project_daemon/tests/fixtures.h"

namespace zarp::project_daemon {
namespace {

using testing::rid;

// These must stay the text forms of rid(1) and rid(2), because the tables put the text in the
// request and rid(n) in the expected Query.
const std::string kId = "00000000-0000-4000-8000-000000000001";
const std::string kId2 = "00000000-0000-4000-8000-000000000002";
// The JSON string form, quotes included, for splicing between raw string pieces as a whole value;
// kId is used where the raw string already supplies the quotes. Strings at namespace scope in one
// source file are initialised in the order they are defined, so kId has to stay above this line.
const std::string ID = "\"" + kId + "\"";
const std::string ID2 = "\"" + kId2 + "\"";

struct ReadCase {
  std::string text;
  // Used in both directions: what the text must read as, and what the writer is given.
  Query expected;
};

// The initialisers are positional: name, kind, tags, metadata. An outer nullopt means the filter
// says nothing about that field, which is a different state from an optional that is set but holds
// an empty one.
ContainerQuery no_container_conditions() { return ContainerQuery{std::nullopt, std::nullopt, {}, {}}; }
// Here the path comes last, after the metadata, and the array form of the filter uses the same
// order.
AssetQuery no_asset_conditions() { return AssetQuery{std::nullopt, std::nullopt, {}, {}, std::nullopt}; }

// Project and root have to equal those in the Container Search row of every_kind, since the whole
// Query is compared there.
Query container_search(ContainerQuery filter) {
  return Query{Query::Container{query::Container{query::Container::Search{rid(1), "/", std::move(filter)}}}};
}
// The root is "/a" here but "/" for containers, and both the Asset Search row and the exact text
// in the write-back test depend on it.
Query asset_search(AssetQuery filter) {
  return Query{Query::Asset{query::Asset{query::Asset::Search{rid(1), "/a", std::move(filter)}}}};
}

// A Query holds two nested choices: Query::Project picks the group, and the query::Project inside
// it picks the kind, such as Get or Path. That is why each expected value repeats the group name.
// A new kind needs a row here to be covered by the round trip.
std::vector<ReadCase> every_kind() {
  using S = query::State;
  using P = query::Project;
  using C = query::Container;
  // The GetMany row lists "/b", "/a", "/b" so that sorting the paths or dropping the repeated one
  // would fail the comparison.
  return {
      {R"({"Config": "Id"})", Query{Query::Config{}}},
      {R"({"State": "UserManifest"})", Query{Query::State{S{S::UserManifest{}}}}},
      {R"({"State": "ProjectManifest"})", Query{Query::State{S{S::ProjectManifest{}}}}},
      {R"({"State": "LocalConfig"})", Query{Query::State{S{S::LocalConfig{}}}}},
      {R"({"State": "Projects"})", Query{Query::State{S{S::Projects{}}}}},
      {R"({"State": {"Graph": "/proj"}})", Query{Query::State{S{S::Graph{"/proj"}}}}},
      {R"({"State": {"Asset": {"project": "/proj", "container": "/", "asset": "a.txt"}}})",
       Query{Query::State{S{S::Asset{"/proj", "/", "a.txt"}}}}},
      {R"({"User": {"Info": )" + ID + "}}", Query{Query::User{query::User{query::User::Info{rid(1)}}}}},
      {R"({"User": {"Projects": )" + ID + "}}", Query{Query::User{query::User{query::User::Projects{rid(1)}}}}},
      {R"({"Project": {"Get": "/proj"}})", Query{Query::Project{P{P::Get{"/proj"}}}}},
      {R"({"Project": {"GetById": )" + ID + "}}", Query{Query::Project{P{P::GetById{rid(1)}}}}},
      {R"({"Project": {"Path": )" + ID + "}}", Query{Query::Project{P{P::Path{rid(1)}}}}},
      {R"({"Project": {"GetMany": ["/b", "/a", "/b"]}})", Query{Query::Project{P{P::GetMany{{"/b", "/a", "/b"}}}}}},
      {R"({"Project": {"Resources": )" + ID + "}}", Query{Query::Project{P{P::Resources{rid(1)}}}}},
      {R"({"Graph": {"Parent": {"project": )" + ID + R"(, "root": "/", "container": )" + ID2 + "}}}",
       Query{Query::Graph{query::Graph{query::Graph::Parent{rid(1), "/", rid(2)}}}}},
      {R"({"Graph": {"Children": {"project": )" + ID + R"(, "parent": )" + ID2 + "}}}",
       Query{Query::Graph{query::Graph{query::Graph::Children{rid(1), rid(2)}}}}},
      {R"({"Container": {"Get": {"project": )" + ID + R"(, "container": "/a"}}})",
       Query{Query::Container{C{C::Get{rid(1), "/a"}}}}},
      {R"({"Container": {"GetById": {"project": )" + ID + R"(, "container": )" + ID2 + "}}}",
       Query{Query::Container{C{C::GetById{rid(1), rid(2)}}}}},
      {R"({"Container": {"GetForAnalysis": {"project": )" + ID + R"(, "container": "/a"}}})",
       Query{Query::Container{C{C::GetForAnalysis{rid(1), "/a"}}}}},
      {R"({"Container": {"GetByIdForAnalysis": {"project": )" + ID + R"(, "container": )" + ID2 + "}}}",
       Query{Query::Container{C{C::GetByIdForAnalysis{rid(1), rid(2)}}}}},
      {R"({"Container": {"SystemPathById": {"project": )" + ID + R"(, "container": )" + ID2 + "}}}",
       Query{Query::Container{C{C::SystemPathById{rid(1), rid(2)}}}}},
      {R"({"Container": {"Search": {"project": )" + ID + R"(, "root": "/", "query": {"tags": [], "metadata": []}}}})",
       container_search(no_container_conditions())},
      {R"({"Asset": {"Parent": {"project": )" + ID + R"(, "asset": )" + ID2 + "}}}",
       Query{Query::Asset{query::Asset{query::Asset::Parent{rid(1), rid(2)}}}}},
      {R"({"Asset": {"Search": {"project": )" + ID + R"(, "root": "/a", "query": {"tags": [], "metadata": []}}}})",
       asset_search(no_asset_conditions())},
  };
}

// A single wrong row ends the test, because the later steps call value() on the earlier results.
TEST(QueryRequest, EveryKindReadsAndWritesBack) {
  for (const ReadCase& c : every_kind()) {
    auto read = read_query(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().message;
    EXPECT_EQ(read.value(), c.expected) << c.text;
    auto written = write_query(c.expected);
    ASSERT_TRUE(written.ok()) << c.text;
    // The written text is read again instead of being compared with c.text, because the table's
    // texts have spaces after colons and commas while the writer's output is compact.
    auto again = read_query(written.value());
    ASSERT_TRUE(again.ok()) << written.value();
    EXPECT_EQ(again.value(), c.expected) << written.value();
  }
}

// The round trip cannot notice a change between "Id" and {"Id":null}, since both read as the same
// Query. The exact output is therefore fixed here, with GetById as the contrast: a kind that
// carries a value is written as an object.
TEST(QueryRequest, WriterUsesBareNamesForUnitKinds) {
  EXPECT_EQ(write_query(Query{Query::Config{}}).value(), R"({"Config":"Id"})");
  EXPECT_EQ(write_query(Query{Query::State{query::State{query::State::Projects{}}}}).value(), R"({"State":"Projects"})");
  EXPECT_EQ(write_query(Query{Query::Project{query::Project{query::Project::GetById{rid(1)}}}}).value(),
            R"({"Project":{"GetById":")" + kId + R"("}})");
}

// Forms that read like another, simpler form of the same request.
TEST(QueryRequest, EquivalentForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Config": {"Id": null}})", R"({"Config": "Id"})"},
      {"{\"Config\": \"Id\"}\n \t\r", R"({"Config": "Id"})"},
      {" \n{\"Config\":\"Id\"}", R"({"Config": "Id"})"},
      {R"({"State": {"Projects": null}})", R"({"State": "Projects"})"},
      {R"({"State": "Pro\u006aects"})", R"({"State": "Projects"})"},
      {R"({"Graph": {"Children": [)" + ID + ", " + ID2 + "]}}",
       R"({"Graph": {"Children": {"parent": )" + ID2 + R"(, "project": )" + ID + "}}}"},
      {R"({"Graph": {"Children": {"project": )" + ID + R"(, "parent": )" + ID2 + R"(, "depth": [3, {"x": null}]}}})",
       R"({"Graph": {"Children": {"project": )" + ID + R"(, "parent": )" + ID2 + "}}}"},
      // The four text forms of one identifier.
      {R"({"User": {"Info": "00000000000040008000000000000001"}})", R"({"User": {"Info": )" + ID + "}}"},
      {R"({"User": {"Info": "{00000000-0000-4000-8000-000000000001}"}})", R"({"User": {"Info": )" + ID + "}}"},
      {R"({"User": {"Info": "urn:uuid:00000000-0000-4000-8000-000000000001"}})", R"({"User": {"Info": )" + ID + "}}"},
      {R"({"User": {"Info": "0000000A-0000-4000-8000-000000000001"}})",
       R"({"User": {"Info": "0000000a-0000-4000-8000-000000000001"}})"},
  };
  // Both texts go through the reader and the resulting queries are compared, so differences in
  // spacing, key order or letter case of an id do not count.
  for (const auto& [text, same_as] : cases) {
    auto a = read_query(text);
    auto b = read_query(same_as);
    ASSERT_TRUE(a.ok()) << text << ": " << a.error().message;
    ASSERT_TRUE(b.ok()) << same_as << ": " << b.error().message;
    EXPECT_EQ(a.value(), b.value()) << text;
  }
}

// Group and kind names are case sensitive, an object that picks a group or kind has exactly one
// key, and nothing but whitespace may follow the request. Unknown keys are tolerated only among
// the fields of a record, where a repeated known key is still an error.
TEST(QueryRequest, RefusedRequests) {
  // A request that is valid by itself, so the last row can fail only because of the " }" added
  // after it.
  const std::string children = R"({"Graph": {"Children": {"project": )" + ID + R"(, "parent": )" + ID2 + "}}}";
  // Several rows are one step away from an accepted form: an id one digit short, an id ending in
  // "g", an array with one or three elements where Children takes two, and {"Projects": {}} where
  // null would be read. The row with "x": [ shows that a skipped field must still be well-formed.
  const std::vector<std::string> cases = {
      "",
      "   ",
      "{}",
      "null",
      "[]",
      "3",
      R"("Config")",
      R"({"Config": null})",
      R"({"Config": {}})",
      R"({"Config": {"Id": {}}})",
      R"({"Config": {"Id": false}})",
      R"({"Config": "id"})",
      R"({"Config": "ID"})",
      R"({"config": "Id"})",
      R"({"Config": "Id", "State": "Projects"})",
      R"({"Config": "Id"} x)",
      R"({"Config": "Id"}{"Config": "Id"})",
      R"({"Config": "Id"},)",
      "\xEF\xBB\xBF{\"Config\": \"Id\"}",
      R"({"Nothing": "Id"})",
      R"({"State": {"Projects": {}}})",
      R"({"State": "Graph"})",
      R"({"State": "Asset"})",
      R"({"State": {"Graph": null}})",
      R"({"State": {"Graph": 3}})",
      "{\"State\": {\"Graph\": \"/a\xff\"}}",  // not UTF-8
      R"({"Graph": {"CHILDREN": {"project": )" + ID + R"(, "parent": )" + ID2 + "}}}",
      R"({"State": {"Projects": null, "LocalConfig": null}})",
      R"({"State": {"Asset": {"project": "/p", "container": "/"}}})",
      R"({"State": {"Asset": ["/p", "/"]}})",
      R"({"User": "Info"})",
      R"({"User": {"Info": "00000000-0000-4000-8000-00000000001"}})",
      R"({"User": {"Info": "00000000-0000-4000-8000-00000000000g"}})",
      R"({"User": {"Info": 1}})",
      R"({"Project": {"GetMany": "/a"}})",
      R"({"Project": {"GetMany": ["/a", 1]}})",
      R"({"Graph": {"Children": {"project": )" + ID + "}}}",
      R"({"Graph": {"Children": {"project": )" + ID + R"(, "parent": )" + ID2 + R"(, "parent": )" + ID2 + "}}}",
      R"({"Graph": {"Children": [)" + ID + "]}}",
      R"({"Graph": {"Children": [)" + ID + ", " + ID2 + ", " + ID2 + "]}}",
      R"({"Graph": {"Children": {"project": )" + ID + R"(, "parent": )" + ID2 + R"(, "x": [}}})",
      R"({"Asset": {"Children": {"project": )" + ID + R"(, "parent": )" + ID2 + "}}}",
      R"({"Graph": {"children": {"project": )" + ID + R"(, "parent": )" + ID2 + "}}}",
      children + " }",
  };
  // Only the refusal is checked, so the wording of these errors can change without touching the
  // table.
  for (const std::string& text : cases) EXPECT_FALSE(read_query(text).ok()) << text;
}

// The limit applies to values that are kept, such as a metadata value, and not to the values of
// unknown keys.
TEST(QueryRequest, NestingIsLimited) {
  auto metadata_nested = [](int depth) {
    // The request's own object and the kinds take 6 levels before the value.
    std::string value = std::string(depth, '[') + std::string(depth, ']');
    // The brackets are balanced, so the text is valid JSON at any depth and only the nesting can
    // make the reader refuse it.
    return R"({"Asset": {"Search": {"project": )" + ID +
           R"(, "root": "/", "query": {"tags": [], "metadata": [{"key": "k", "value": )" + value + "}]}}}}";
  };
  // With the 6 outer levels this is 16 deep in total and the next case is 206. The limit may lie
  // anywhere between them; its exact value is not fixed by this test.
  EXPECT_TRUE(read_query(metadata_nested(10)).ok());
  EXPECT_FALSE(read_query(metadata_nested(200)).ok());
  // A skipped value may nest deeper, but must still be valid JSON.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // Children has no field "x", so its value is skipped, and 1000 levels pass where 200 kept levels
  // were refused.
  EXPECT_TRUE(read_query(R"({"Graph": {"Children": {"project": )" + ID + R"(, "parent": )" + ID2 + R"(, "x": )" +
                         deep + "}}}")
                  .ok());
}

// ------------------------------------------------------------------ filters

Result<ContainerQuery, json::Error> read_container_filter(const std::string& filter) {
  // The filter text is spliced in unchecked, so a malformed filter makes the whole request
  // malformed and shows up as a read error.
  auto q = read_query(R"({"Container": {"Search": {"project": )" + ID + R"(, "root": "/", "query": )" + filter + "}}}");
  if (!q.ok()) return Err{q.error()};
  // Unwraps the group and then the kind. std::get throws if the reader produced another
  // alternative, so a wrongly chosen kind fails the test instead of yielding some other filter.
  return std::get<query::Container::Search>(std::get<Query::Container>(q.value().value).value.value).query;
}

// Works like read_container_filter; the project and root are needed only to complete the request
// and are dropped from the result.
Result<AssetQuery, json::Error> read_asset_filter(const std::string& filter) {
  auto q = read_query(R"({"Asset": {"Search": {"project": )" + ID + R"(, "root": "/a", "query": )" + filter + "}}}");
  if (!q.ok()) return Err{q.error()};
  return std::get<query::Asset::Search>(std::get<Query::Asset>(q.value().value).value.value).query;
}

// Every text of `accepted` reads, through `read`, as its filter.
template <class Filter, class Read>
void expect_filters(const std::vector<std::pair<std::string, Filter>>& accepted, Read read) {
  for (const auto& [text, expected] : accepted) {
    auto filter = read(text);
    // A failed ASSERT returns from this helper only, so the calling test still goes on to its
    // refused texts.
    ASSERT_TRUE(filter.ok()) << text << ": " << filter.error().message;
    EXPECT_EQ(filter.value(), expected) << text;
  }
}

// Tags and metadata are required and may not be null, while name and kind may be left out or null,
// which both mean no condition.
TEST(QueryRequest, ContainerFilter) {
  const ContainerQuery none = no_container_conditions();
  // An empty name stays a condition with empty text, unlike an empty kind below.
  ContainerQuery empty_name = none;
  empty_name.name = "";
  // The outer optional is set and the inner one is empty. This is what "kind": "" reads as, and it
  // must not compare equal to a kind that was left out.
  ContainerQuery kind_unset = none;
  kind_unset.kind = std::optional<std::string>();
  // Only the empty string gets the special reading; a single space is kept as text, so nothing is
  // trimmed.
  ContainerQuery kind_blank = none;
  kind_blank.kind = std::optional<std::string>(" ");
  // The repeated "t" must survive reading, and a metadata value of null is a real value, not a
  // missing one.
  ContainerQuery full{"n", std::optional<std::string>("k"), {"t", "t", "s"},
                      {Metadatum{"unit", MetadataValue::text("mm")}, Metadatum{"x", MetadataValue::null()}}};
  // "Name" with a capital is an unknown key and is skipped, so that row equals a filter without
  // conditions. A metadata entry follows the same record rules: keys in either order, an extra
  // "unit" skipped, or the two-element form ["unit", "mm"].
  const std::vector<std::pair<std::string, ContainerQuery>> accepted = {
      {R"({"tags": [], "metadata": []})", none},
      {R"({"name": null, "kind": null, "tags": [], "metadata": []})", none},
      {R"([null, null, [], []])", none},
      {R"({"Name": "x", "tags": [], "metadata": []})", none},
      {R"({"name": "", "tags": [], "metadata": []})", empty_name},
      {R"({"kind": "", "tags": [], "metadata": []})", kind_unset},
      {R"({"kind": " ", "tags": [], "metadata": []})", kind_blank},
      {R"({"metadata": [{"key": "unit", "value": "mm"}, {"value": null, "key": "x", "unit": 1}],
           "tags": ["t", "t", "s"], "kind": "k", "name": "n"})",
       full},
      {R"(["n", "k", ["t", "t", "s"], [["unit", "mm"], ["x", null]]])", full},
  };
  expect_filters(accepted, read_container_filter);
  // The array form needs exactly four elements, even when the leading ones are null. A key given
  // twice is refused although both values are null, and a metadata entry must have both key and
  // value.
  const std::vector<std::string> refused = {
      "{}",
      R"({"tags": []})",
      R"({"metadata": []})",
      R"({"tags": null, "metadata": []})",
      R"({"tags": ["a", 1], "metadata": []})",
      R"({"tags": [], "metadata": null})",
      R"({"kind": null, "kind": null, "tags": [], "metadata": []})",
      R"({"Name": [, "tags": [], "metadata": []})",
      R"({"name": 3, "tags": [], "metadata": []})",
      R"(["x"])",
      R"([])",
      R"([null, null, []])",
      R"([null, null, [], [], null])",
      R"({"tags": [], "metadata": [{"key": "k"}]})",
      R"({"tags": [], "metadata": [{"value": 1}]})",
      R"({"tags": [], "metadata": [[]]})",
      R"({"tags": [], "metadata": [["k"]]})",
      R"({"tags": [], "metadata": [["k", 1, 2]]})",
      R"({"tags": [], "metadata": [3]})",
      "null",
      R"("filter")",
  };
  for (const std::string& text : refused) EXPECT_FALSE(read_container_filter(text).ok()) << text;
}

TEST(QueryRequest, AssetFilter) {
  const AssetQuery none = no_asset_conditions();
  // For assets an empty name reads as set but empty, as kind does, whereas a container's name
  // keeps the empty text.
  AssetQuery name_unset = none;
  name_unset.name = std::optional<std::string>();
  AssetQuery name_blank = none;
  name_blank.name = std::optional<std::string>(" ");
  // The path has no such special case: "" stays an empty path and differs from a path that was not
  // given.
  AssetQuery empty_path = none;
  empty_path.path = "";
  AssetQuery full{std::optional<std::string>("n"), std::optional<std::string>(), {"t"},
                  {Metadatum{"k", MetadataValue::from_unsigned(2)}}, "sub/x.csv"};
  // The array form has five elements with the path last, and the path needs a placeholder null
  // when there is no condition on it.
  const std::vector<std::pair<std::string, AssetQuery>> accepted = {
      {R"({"tags": [], "metadata": []})", none},
      {R"({"name": null, "kind": null, "path": null, "tags": [], "metadata": []})", none},
      {R"([null, null, [], [], null])", none},
      {R"({"Name": "x", "tags": [], "metadata": []})", none},
      {R"({"name": "", "tags": [], "metadata": []})", name_unset},
      {R"({"name": " ", "tags": [], "metadata": []})", name_blank},
      {R"({"path": "", "tags": [], "metadata": []})", empty_path},
      {R"({"name": "n", "kind": "", "tags": ["t"], "metadata": [{"key": "k", "value": 2}], "path": "sub/x.csv"})",
       full},
      {R"(["n", "", ["t"], [["k", 2]], "sub/x.csv"])", full},
  };
  expect_filters(accepted, read_asset_filter);
  // Four elements, the full length of a container filter, are one too few here, and six are one
  // too many.
  const std::vector<std::string> refused = {
      "{}",
      R"({"tags": []})",
      R"({"path": null, "path": null, "tags": [], "metadata": []})",
      R"({"path": 3, "tags": [], "metadata": []})",
      R"({"Name": [, "tags": [], "metadata": []})",
      R"([null, null, [], []])",
      R"([null, null, [], [], null, null])",
      R"([null, null, [], [], null,])",
      R"([])",
  };
  for (const std::string& text : refused) EXPECT_FALSE(read_asset_filter(text).ok()) << text;
}

TEST(QueryRequest, FiltersWriteBackWithTheirThreeStates) {
  AssetQuery asset{std::optional<std::string>(), std::optional<std::string>("k"), {"a", "b"},
                   {Metadatum{"m", MetadataValue::text("v")}}, ""};
  // Name holds empty text while kind is set but empty, so the round trip shows that the two fields
  // come back in their own distinct states.
  ContainerQuery container{"", std::optional<std::string>(), {"t"}, {}};
  for (const Query& q : {asset_search(asset), container_search(container), asset_search(no_asset_conditions()),
                         container_search(no_container_conditions())}) {
    auto text = write_query(q);
    ASSERT_TRUE(text.ok());
    auto again = read_query(text.value());
    ASSERT_TRUE(again.ok()) << text.value();
    EXPECT_EQ(again.value(), q) << text.value();
  }
  // The set but empty name has to be written as "". Written as null it would read back as no
  // condition, and the filter would match more than was asked.
  EXPECT_EQ(write_query(asset_search(asset)).value(),
            R"({"Asset":{"Search":{"project":")" + kId +
                R"(","root":"/a","query":{"name":"","kind":"k","tags":["a","b"],"metadata":[{"key":"m","value":"v"}],"path":""}}}})");
}

TEST(QueryRequest, WritingAPathWithoutUtf8Fails) {
  // The byte 0xFF never occurs in UTF-8. A path held in a Query can contain it, but JSON text
  // cannot carry it.
  Query q{Query::State{query::State{query::State::Graph{std::string("/pro\xff")}}}};
  // The writer has to report the failure, because a replaced or dropped byte would name a
  // different path.
  auto written = write_query(q);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace zarp::project_daemon
