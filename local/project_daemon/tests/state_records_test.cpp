/*
 * Pins the JSON and debug texts of the daemon's state records, so a change of field order, variant
 * shape or error wording shows up as a failing comparison. A record is written in two ways,
 * straight to text and through a value tree, and the expected strings differ because the tree form
 * prints its keys sorted. Reading is checked along both ways too, with malformed input expected to
 * give an exact message. The graph cases go further than shape and check that the children lists
 * describe one tree rooted at node 0.
 */
#include <gtest/gtest.h>

#include "core/src/project/debug.h"
#include "core/tests/record_test_support.h"
#include "local/project_daemon/src/state/records.h"
#include "local/project_daemon/tests/fixtures.h"

namespace zarp {
namespace {

using json::testing::expect_on_every_path;
using json::testing::PathCase;
using testing::asset;
using testing::container;
using testing::flag;
using testing::rid;

// Writes the record directly, which keeps the fields in the record's own order. It takes the
// result's value unchecked, so it suits only records that can be encoded; the failure cases call
// the encoder themselves.
std::string text_of(const auto& record) { return json::encode_compact(record).value(); }
std::string value_of(const auto& record) { return json::to_compact(json::to_value(record).value()); }

TEST(StateRecords, ContainerInBothForms) {
  state::Container c = container("data", 1);
  // One resource fails while the others hold data, which shows that an error is stored inside its
  // own field and does not stop the rest of the container from being written.
  c.settings = Err{IoSerde::io(ErrorKind::PermissionDenied)};
  c.assets = std::vector<state::Asset>{state::Asset{asset(2, "a.csv"), FileResource::Absent}};
  c.flags = ContainerFlags{{"a.csv", {flag(3, "low")}}};

  // Shared only with the text form below: there "rid" comes before "properties", while the sorted
  // value form needs the same object spelled out again in another order.
  const std::string props =
      R"({"rid":"00000000-0000-4000-8000-000000000001","properties":{"name":"c1","kind":null,"description":null,)"
      R"("tags":[],"metadata":{}},"analyses":[]})";
  EXPECT_EQ(text_of(c),
            R"({"name":"data","properties":{"Ok":)" + props +
                R"(},"settings":{"Err":{"Io":"PermissionDenied"}},"assets":{"Ok":[{"inner":{"rid":"00000000-0000-4000-8000-000000000002",)"
                R"("properties":{"created":"2024-01-02T12:00:00Z","creator":{"User":null},"name":null,"kind":null,)"
                R"("description":null,"tags":[],"metadata":{}},"path":"a.csv"},"fs_resource":"Absent"}]},)"
                R"("flags":{"Ok":[["a.csv",[{"id":"00000000-0000-4000-8000-000000000003","severity":"Warning","message":"low"}]]]}})");

  EXPECT_EQ(value_of(c),
            R"({"assets":{"Ok":[{"fs_resource":"Absent","inner":{"path":"a.csv","properties":{"created":"2024-01-02T12:00:00Z",)"
            R"("creator":{"User":null},"description":null,"kind":null,"metadata":{},"name":null,"tags":[]},)"
            R"("rid":"00000000-0000-4000-8000-000000000002"}}]},)"
            R"("flags":{"Ok":[["a.csv",[{"id":"00000000-0000-4000-8000-000000000003","message":"low","severity":"Warning"}]]]},)"
            R"("name":"data","properties":{"Ok":{"analyses":[],"properties":{"description":null,"kind":null,"metadata":{},)"
            R"("name":"c1","tags":[]},"rid":"00000000-0000-4000-8000-000000000001"}},)"
            R"("settings":{"Err":{"Io":"PermissionDenied"}}})");

  // Both forms read back to the same record, from text and from a value tree.
  EXPECT_EQ(json::decode<state::Container>(text_of(c)).value(), c);
  EXPECT_EQ(json::from_value<state::Container>(json::to_value(c).value()).value(), c);
}

TEST(StateRecords, ProjectsAndGraphsInTheirShapes) {
  state::Project gone{"/p/gone", FolderResource<ProjectData>::absent()};
  EXPECT_EQ(value_of(gone), R"({"fs_resource":"Absent","path":"/p/gone"})");

  ProjectData data;  // nothing loaded: every resource NotFound
  // An empty list is a loaded result and prints as "Ok":[], unlike the two fields left alone,
  // which print as errors.
  data.analyses = std::vector<state::Analysis>{};
  EXPECT_EQ(text_of(state::Project{"/p", {data}}),
            R"({"path":"/p","fs_resource":{"Present":{"properties":{"Err":{"Io":"NotFound"}},)"
            R"("settings":{"Err":{"Io":"NotFound"}},"analyses":{"Ok":[]}}}})");
  EXPECT_EQ(value_of(data), R"({"analyses":{"Ok":[]},"properties":{"Err":{"Io":"NotFound"}},"settings":{"Err":{"Io":"NotFound"}}})");

  // Children are positions in the node list: node 0 has children 1 and 2, node 2 has child 3, and
  // the leaves keep empty lists so that both lists stay equally long.
  Graph tree{{container("root", 1), container("a", 2), container("b", 3), container("c", 4)}, {{1, 2}, {}, {3}, {}}};
  std::string text = text_of(tree);
  EXPECT_EQ(text.substr(0, 10), R"({"nodes":[)");
  // The 31 characters are the length of the expected tail, so the whole children list is compared
  // without spelling out the four containers.
  EXPECT_EQ(text.substr(text.size() - 31), R"(],"children":[[1,2],[],[3],[]]})");
  EXPECT_EQ(json::decode<Graph>(text).value(), tree);
}

TEST(StateRecords, NamesAreLossyButPathsMustBeUtf8) {
  // The literal is split because a hex escape takes every hex digit that follows, and "e" would be
  // read as part of it. The byte 0xFF cannot occur in UTF-8, so the name is written with U+FFFD
  // (EF BF BD) in its place.
  state::Container c = container(std::string("d\xff" "e"), 1);
  EXPECT_EQ(text_of(c).substr(0, 16), "{\"name\":\"d\xEF\xBF\xBD" "e\",");

  // The container still has its invalid name, yet the error is about the path: only the flag's
  // path makes the write fail, in both forms.
  c.flags = ContainerFlags{{std::string("bad\xff"), {}}};
  EXPECT_EQ(json::encode_compact(c).error().message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(json::to_value(c).error().message, "path contains invalid UTF-8 characters");

  state::Project p{std::string("/p\xff"), FolderResource<ProjectData>::absent()};
  EXPECT_EQ(json::to_value(p).error().message, "path contains invalid UTF-8 characters");

  ProjectData data;
  data.properties = Err{IoSerde::io(ErrorKind::Uncategorized)};
  EXPECT_EQ(json::to_value(data).error().message, "enum variant cannot be serialized: Uncategorized");
}

TEST(StateRecords, ReadingRefusesWrongShapes) {
  // Each case gives the input, the result of reading it as text, and the result of reading it as a
  // value tree, which has no line or column to report. The first two show that fields may come as
  // an array in order and that an unknown field is skipped.
  expect_on_every_path<state::Project>({
      {R"(["/p","Absent"])", "ok", "ok"},
      {R"({"fs_resource":"Absent","path":"/p","extra":[1]})", "ok", "ok"},
      {R"(["/p"])", "invalid length 1, expected struct Project with 2 elements at line 1 column 6",
       "invalid length 1, expected struct Project with 2 elements"},
      {R"({"path":"/p"})", "missing field `fs_resource` at line 1 column 13", "missing field `fs_resource`"},
      {R"({"path":5,"fs_resource":"Absent"})", "invalid type: integer `5`, expected path string at line 1 column 10",
       "invalid type: integer `5`, expected path string"},
      {R"(["/p","Present"])", "invalid type: unit variant, expected newtype variant at line 1 column 15",
       "invalid type: unit variant, expected newtype variant"},
  });
  expect_on_every_path<state::Container>({
      {R"({"name":"x"})", "missing field `properties` at line 1 column 12", "missing field `properties`"},
      {R"({"name":null})", "invalid type: null, expected os string at line 1 column 12",
       "invalid type: null, expected os string"},
  });
  // With two keys the readers fail at different points: the text reader stops at the comma in
  // column 9, where the object should close, while the tree reader sees the whole map and refuses
  // its size.
  expect_on_every_path<AssetStatesResource>({
      {R"("Ok")", "invalid type: unit variant, expected newtype variant at line 1 column 4",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"Err":{"Io":"NotFound"}})", "ok", "ok"},
      {R"({"Ok":[],"Err":{"Io":"NotFound"}})", "expected value at line 1 column 9",
       "invalid value: map, expected map with a single key"},
  });
  // Flags are a list of pairs of path and flags, as the written form above shows, so an object
  // keyed by path is refused.
  expect_on_every_path<FlagsResource>({
      {R"({"Ok":{"a":[]}})", "invalid type: map, expected a sequence at line 1 column 7",
       "invalid type: map, expected a sequence"},
  });
}

TEST(StateRecords, GraphCheckRefusesWhatIsNoTree) {
  // Every node is a copy of this one, rid included, so the sound cases with three nodes also show
  // that the check goes by position and does not compare rids.
  const std::string node = text_of(container("n", 1));
  auto graph = [&](size_t nodes, const std::string& children) {
    std::string text = R"({"nodes":[)";
    for (size_t i = 0; i < nodes; ++i) text += (i ? "," : "") + node;
    return text + R"(],"children":)" + children + "}";
  };
  struct Case {
    size_t nodes;
    std::string children;
    std::string problem;  // empty: sound
  };
  // The third case is sound although node 2 is the parent of node 1: a child may stand before its
  // parent. In the cycle case nodes 1 and 2 have exactly one parent each, so counting parents
  // finds nothing and only the walk from the root can tell.
  const std::vector<Case> cases = {
      {1, "[[]]", ""},
      {3, "[[1,2],[],[]]", ""},
      {3, "[[2],[],[1]]", ""},
      {0, "[]", "invalid graph: no root node"},
      {3, "[[1,2],[]]", "invalid graph: 2 children lists for 3 nodes"},
      {3, "[[7],[],[]]", "invalid graph: node 0 has child 7, beyond the last node"},
      {2, "[[1],[0]]", "invalid graph: the root is the child of node 1"},
      {3, "[[1,2],[2],[]]", "invalid graph: node 2 has more than one parent"},
      {3, "[[1],[],[]]", "invalid graph: node 2 has no parent"},
      {3, "[[],[2],[1]]", "invalid graph: the children form a cycle that the root does not reach"},
      {2, "[[1],[1]]", "invalid graph: node 1 has more than one parent"},
  };
  for (const Case& c : cases) {
    std::string text = graph(c.nodes, c.children);
    auto from_text = json::decode<Graph>(text);
    auto from_tree = json::from_value<Graph>(json::parse(text).value());
    if (c.problem.empty()) {
      EXPECT_TRUE(from_text.ok() && from_tree.ok()) << c.children;
      continue;
    }
    // Leaves the whole test at the first graph wrongly accepted, before its error is asked for;
    // the later cases then do not run.
    ASSERT_FALSE(from_text.ok()) << c.children;
    EXPECT_EQ(from_text.error().message, c.problem);
    ASSERT_FALSE(from_tree.ok()) << c.children;
    EXPECT_EQ(from_tree.error().message, c.problem);
  }
}

TEST(StateRecords, ChildPositionsAreU64) {
  // The first number is 2^64 - 1, the largest that fits. A number written with a fraction is
  // refused even when it is whole, as 1.0 is.
  expect_on_every_path<U64>({
      {"18446744073709551615", "ok", "ok"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2", "invalid value: integer `-1`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3",
       "invalid type: floating point `1.0`, expected u64"},
  });
}

TEST(StateRecords, DebugTexts) {
  const ResourceId id = parse_resource_id("6fa459ea-ee8a-3ca4-894e-db77e160355e").value();
  Script script{id, "s.py", std::nullopt, std::nullopt, ScriptEnv{}, std::nullopt, Timestamp{}};
  const std::string analysis = debug::text(state::Analysis{AnalysisKind{script}, FileResource::Absent});
  EXPECT_TRUE(analysis.starts_with("Analysis { properties: Script(Script { ")) << analysis;
  EXPECT_TRUE(analysis.ends_with(" }), fs_resource: Absent }")) << analysis;
  // Only the start and end are compared, leaving out the rid's value. The variable hides the
  // helper function of the same name from here to the end of the test.
  const std::string asset = debug::text(state::Asset{Asset::create("a.csv"), FileResource::Present});
  EXPECT_TRUE(asset.starts_with("Asset { inner: Asset { rid: ResourceId(")) << asset;
  EXPECT_TRUE(asset.ends_with(R"(path: "a.csv" }, fs_resource: Present })")) << asset;
}

}  // namespace
}  // namespace zarp
