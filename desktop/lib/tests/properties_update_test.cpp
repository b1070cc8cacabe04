/*
 * Checks how bulk property updates are read from JSON and what they do to assets and containers.
 * Decoding yields an update made of three-state text edits, a tags action and a metadata action;
 * apply_edit, apply_tags and apply_metadata are tested alone first, then together through
 * apply_update. Error texts are compared whole, columns included, so spacing in the JSON literals
 * matters.
 */
#include "desktop/lib/src/properties_update.h"

#include <gtest/gtest.h>

#include "core/tests/record_test_support.h"

namespace zarp::desktop {
namespace {

using AssetUpdate = command::asset::bulk::PropertiesUpdate;
using ContainerUpdate = command::container::bulk::PropertiesUpdate;
using MixedUpdate = command::mixed_bulk::PropertiesUpdate;
using Edit = OptionalTextEdit;

// Tags and metadata actions that change nothing, spliced in before the closing brace to complete
// an update. Its 89 characters count towards the columns in expected errors.
const std::string kEmpty = R"("tags": {"insert": [], "remove": []}, "metadata": {"add": [], "update": [], "remove": []})";

TEST(OptionalTextEdits, ThreeStates) {
  struct Case {
    std::string value;
    std::string expected;  // "leave", "clear", "set:<text>" or the error text
  };
  // Reads the value as an asset update's name and reports the resulting state. The text before the
  // value is nine characters long, so the value starts in column 10; "nul" therefore fails in
  // column 13, at the comma after its three letters.
  auto state = [](const std::string& value) -> std::string {
    auto r = json::decode<AssetUpdate>(R"({"name": )" + value + R"(, "kind": null, "description": null, )" + kEmpty + "}");
    if (!r.ok()) return r.error().text();
    switch (r->name.state) {
      case Edit::State::Leave: return "leave";
      case Edit::State::Clear: return "clear";
      case Edit::State::Set: return "set:" + r->name.text;
    }
    return "";
  };
  // Just the empty string clears. A space is text to set, as is a quoted "null", and escapes are
  // decoded before the state is chosen.
  for (const Case& c : std::vector<Case>{
           {"null", "leave"},
           {R"("")", "clear"},
           {R"(" ")", "set: "},
           {R"("null")", "set:null"},
           {R"("\u0041")", "set:A"},
           {"5", "invalid type: integer `5`, expected an optional string at line 1 column 11"},
           {"[]", "invalid type: sequence, expected an optional string at line 1 column 10"},
           {"nul", "expected ident at line 1 column 13"},
           {"x", "expected value at line 1 column 10"},
       })
    EXPECT_EQ(state(c.value), c.expected) << c.value;

  // The edits run on one variable in turn, so each expectation depends on the step before it.
  std::optional<std::string> text = "old";
  apply_edit(text, Edit::leave());
  EXPECT_EQ(text, "old");
  apply_edit(text, Edit::set("new"));
  EXPECT_EQ(text, "new");
  apply_edit(text, Edit::clear());
  EXPECT_EQ(text, std::nullopt);
  // Setting an empty text is the same edit as clearing, which lets all three states survive being
  // written and read again: null, "" and any other string.
  EXPECT_EQ(Edit::set(""), Edit::clear());
  EXPECT_EQ(json::encode_compact(Edit::set("x")).value(), "\"x\"");
  EXPECT_EQ(json::encode_compact(Edit::clear()).value(), "\"\"");
  EXPECT_EQ(json::encode_compact(Edit::leave()).value(), "null");
}

TEST(PropertiesUpdates, Reading) {
  using json::testing::via_text;
  // An asset update must have the name key even when the name is to be left alone. The error is
  // placed at the closing brace: 36 characters before kEmpty, its 89, and the brace make 126.
  EXPECT_EQ(via_text<AssetUpdate>(R"({"kind": null, "description": null, )" + kEmpty + "}"),
            "missing field `name` at line 1 column 126");
  EXPECT_EQ(via_text<ContainerUpdate>(R"({"kind": null, "description": null, )" + kEmpty + "}"), "ok");
  // The mixed form has no name, so the key is skipped as unknown and its wrongly typed value does
  // no harm.
  EXPECT_EQ(via_text<MixedUpdate>(R"({"name": 5, "kind": null, "description": null, )" + kEmpty + "}"), "ok");
  // An update may also be an array with its fields in order. Too few elements give a length error
  // at the closing bracket; too many, as in the next check, give a trailing characters error where
  // the first extra one starts.
  EXPECT_EQ(via_text<AssetUpdate>(R"([null, null, null, {"insert": [], "remove": []}])"),
            "invalid length 4, expected struct PropertiesUpdate with 5 elements at line 1 column 48");
  EXPECT_EQ(via_text<MixedUpdate>(R"([null, null, [[], []], [[], [], []], null])"),
            "trailing characters at line 1 column 38");
  EXPECT_EQ(via_text<TagsAction>(R"({"insert": null, "remove": []})"),
            "invalid type: null, expected a sequence at line 1 column 15");
  // The second key is refused as soon as it has been read, at its closing quote in column 23,
  // before its value is looked at.
  EXPECT_EQ(via_text<TagsAction>(R"({"insert": [], "insert": [], "remove": []})"),
            "duplicate field `insert` at line 1 column 23");
  EXPECT_EQ(via_text<MetadataAction>(R"({"add": {}, "update": [], "remove": []})"),
            "invalid type: map, expected a sequence at line 1 column 9");
  EXPECT_EQ(via_text<MetadataAction>(R"({"add": [["k"]], "update": [], "remove": []})"),
            "invalid length 1, expected a tuple of size 2 at line 1 column 14");

  // The container form's name is a plain optional text: "" is a name, not a clear.
  auto container = json::decode<ContainerUpdate>(R"(["", "", "x", [[], []], [[["", 1]], [], ["k"]]])").value();
  EXPECT_EQ(container.name, "");
  EXPECT_EQ(container.kind, Edit::clear());
  EXPECT_EQ(container.description, Edit::set("x"));
  EXPECT_EQ(container.metadata.add.at(0), (MetadataPair{"", MetadataValue::from_unsigned(1)}));

  // Decoding from a parsed tree has no source position, so these errors end without a line and
  // column.
  EXPECT_EQ(json::testing::via_tree<std::vector<ContainerAssets>>(R"([{"container": 1, "assets": []}])"),
            "invalid type: integer `1`, expected path string");
  EXPECT_EQ(read_container_assets(json::parse(R"([{"container": "/c"}])").value()).error().text(),
            "missing field `assets`");
  EXPECT_EQ(read_associations(json::parse(R"([{"analysis": "6fa459ea-ee8a-3ca4-894e-db77e160355e",)"
                                          R"( "autorun": "yes", "priority": 1}])").value())
                .error()
                .text(),
            "invalid type: string \"yes\", expected a boolean");
}

TEST(PropertiesUpdates, TagActions) {
  struct Case {
    std::vector<std::string> tags, insert, remove, expected;
  };
  // Removal comes first and takes out every copy of a tag; then the inserts not already present
  // are appended. Presence is judged before any insert is added: with a, b, a, removing a leaves
  // b, and inserting b, c, c skips b but keeps both c's. Case counts, so A is not a.
  for (const Case& c : std::vector<Case>{
           {{"a", "b"}, {"a", "c"}, {"a"}, {"b", "a", "c"}},
           {{"a", "a"}, {}, {"a"}, {}},
           {{"a"}, {"b", "b", "A"}, {}, {"a", "b", "b", "A"}},
           {{"x", "a"}, {"a"}, {}, {"x", "a"}},
           {{"a", "b", "a"}, {"b", "c", "c"}, {"a"}, {"b", "c", "c"}},
       }) {
    std::vector<std::string> tags = c.tags;
    apply_tags(tags, TagsAction{c.insert, c.remove});
    EXPECT_EQ(tags, c.expected);
  }
}

TEST(PropertiesUpdates, MetadataActions) {
  auto n = [](uint64_t v) { return MetadataValue::from_unsigned(v); };
  struct Case {
    const char* what;
    MetadataAction action;
    Metadata expected;
  };
  // The order is remove, update, add. Updates touch just keys that are still there, so a removed
  // key can come back through an add but not through an update. Adds skip keys present before the
  // adds began, so two adds of x leave 1, while two adds of the new key z leave the later value,
  // 2.
  for (const Case& c : std::vector<Case>{
           {"update skips absent keys", {{}, {{"y", n(2)}}, {}}, {{"x", n(1)}}},
           {"update changes present keys", {{}, {{"x", n(2)}}, {}}, {{"x", n(2)}}},
           {"add never overwrites", {{{"x", n(3)}, {"z", n(4)}}, {}, {}}, {{"x", n(1)}, {"z", n(4)}}},
           {"removed then added", {{{"x", n(3)}}, {}, {"x"}}, {{"x", n(3)}}},
           {"removed then updated", {{}, {{"x", n(5)}}, {"x"}}, {}},
           {"later of two adds", {{{"z", n(1)}, {"z", n(2)}}, {}, {}}, {{"x", n(1)}, {"z", n(2)}}},
           {"two adds of a present key", {{{"x", n(2)}, {"x", n(3)}}, {}, {}}, {{"x", n(1)}}},
           {"removed, updated, added", {{{"x", n(3)}}, {{"x", n(2)}}, {"x"}}, {{"x", n(3)}}},
       }) {
    Metadata m = {{"x", n(1)}};
    apply_metadata(m, c.action);
    EXPECT_EQ(m, c.expected) << c.what;
  }
}

TEST(PropertiesUpdates, ApplyingToProperties) {
  AssetProperties asset = AssetProperties::create();
  asset.name = "n";
  asset.kind = "k";
  asset.tags = {"t"};
  // One update covers the three states: null keeps the name, an empty kind clears it, and the
  // description is set.
  auto update = json::decode<AssetUpdate>(R"({"name": null, "kind": "", "description": "d", )" + kEmpty + "}").value();
  apply_update(asset, update);
  EXPECT_EQ(asset.name, "n");
  EXPECT_EQ(asset.kind, std::nullopt);
  EXPECT_EQ(asset.description, "d");
  EXPECT_EQ(asset.tags, std::vector<std::string>{"t"});

  ContainerProperties container = ContainerProperties::named("c");
  // A container update can carry a name, but applying it leaves the container's name as it was.
  // The kind set here gives the mixed update below something to clear.
  auto by_name = json::decode<ContainerUpdate>(R"({"name": "other", "kind": "K", "description": null, )" + kEmpty + "}").value();
  apply_update(container, by_name);
  EXPECT_EQ(container.name, "c");
  EXPECT_EQ(container.kind, "K");

  // One mixed update is applied to both records, and its tag joins the tags each already has: the
  // asset keeps t in front of m.
  MixedUpdate mixed{Edit::clear(), Edit::set("both"), TagsAction{{"m"}, {}}, {}};
  apply_update(container, mixed);
  apply_update(asset, mixed);
  EXPECT_EQ(container.kind, std::nullopt);
  EXPECT_EQ(asset.description, "both");
  EXPECT_EQ(container.tags, std::vector<std::string>{"m"});
  EXPECT_EQ(asset.tags, (std::vector<std::string>{"t", "m"}));
}

}  // namespace
}  // namespace zarp::desktop
