/*
 * Checks the JSON form of analysis associations and the result of applying a batch of changes to a
 * list of them. Decoding tables cover a stored association, a partial update and the action that
 * groups additions, updates and removals. A table of small scenarios then applies actions to one
 * fixed starting list, which settles the order of the three steps and the treatment of repeated
 * analyses.
 */
#include "core/src/project/association.h"

#include <gtest/gtest.h>

#include "core/tests/record_test_support.h"

namespace zarp {
namespace {

using json::testing::expect_on_every_path;

// The quotes are part of the value because it is spliced into JSON; parsing the id directly, as
// done further down, needs the bare text.
const std::string kA = "\"11111111-2222-4333-8444-555555555555\"";

TEST(AnalysisAssociations, Reading) {
  auto with = [](const std::string& rest) { return "{\"analysis\": " + kA + rest + "}"; };
  // Priorities must fit a signed 32-bit integer: both limits are read, and one step beyond either
  // is refused, as is 3.0 despite its whole value. Range errors point one past the number:
  // 2147483648 fills columns 83 to 92 and the error says 93.
  expect_on_every_path<AnalysisAssociation>({
      {with(R"(, "autorun": true, "priority": -2147483648, "x": {"y": 1})"), "ok", "ok"},
      {with(R"(, "autorun": false, "priority": 2147483647)"), "ok", "ok"},
      {with(R"(, "autorun": true, "priority": 2147483648)"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 93",
       "invalid value: integer `2147483648`, expected i32"},
      {with(R"(, "autorun": true, "priority": -2147483649)"),
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 94",
       "invalid value: integer `-2147483649`, expected i32"},
      {with(R"(, "autorun": true, "priority": 3.0)"),
       "invalid type: floating point `3.0`, expected i32 at line 1 column 86",
       "invalid type: floating point `3.0`, expected i32"},
      {with(R"(, "autorun": null, "priority": 0)"), "invalid type: null, expected a boolean at line 1 column 68",
       "invalid type: null, expected a boolean"},
      {with(R"(, "priority": 0)"), "missing field `autorun` at line 1 column 67", "missing field `autorun`"},
      {with(R"(, "autorun": true, "autorun": true, "priority": 0)"), "duplicate field `autorun` at line 1 column 79",
       "ok", "duplicate field `autorun`"},
      {"[" + kA + ", true, -5]", "ok", "ok"},
      {"[" + kA + ", true]",
       "invalid length 2, expected struct AnalysisAssociation with 3 elements at line 1 column 46",
       "invalid length 2, expected struct AnalysisAssociation with 3 elements"},
      {"[" + kA + ", true, 1, 2]", "trailing characters at line 1 column 51",
       "invalid length 4, expected fewer elements in array", "invalid length 4, expected 3 elements in sequence"},
  });
  // In object form, absent and null both leave a field unchanged, so an id alone is enough. The
  // array form has no such shortcut: all three positions must be present, with null for the unused
  // ones.
  expect_on_every_path<AnalysisAssociationUpdate>({
      {with(""), "ok", "ok"},
      {with(R"(, "autorun": null, "priority": null, "x": 1)"), "ok", "ok"},
      {"[" + kA + ", null, null]", "ok", "ok"},
      {"[" + kA + "]",
       "invalid length 1, expected struct AnalysisAssociationUpdate with 3 elements at line 1 column 40",
       "invalid length 1, expected struct AnalysisAssociationUpdate with 3 elements"},
      {R"({"autorun": true})", "missing field `analysis` at line 1 column 17", "missing field `analysis`"},
  });
  // All three lists are required even when empty. Entries may be positional arrays too, while
  // `remove` holds bare ids.
  expect_on_every_path<AnalysisAssociationAction>({
      {R"({"add": [], "update": [], "remove": []})", "ok", "ok"},
      {"[[[" + kA + ", true, 1]], [[" + kA + ", null, 2]], [" + kA + "]]", "ok", "ok"},
      {R"({"add": [], "update": []})", "missing field `remove` at line 1 column 25", "missing field `remove`"},
      {R"({"add": [], "update": {}, "remove": []})", "invalid type: map, expected a sequence at line 1 column 23",
       "invalid type: map, expected a sequence"},
      {R"([[], []])", "invalid length 2, expected struct AnalysisAssociationAction with 3 elements at line 1 column 8",
       "invalid length 2, expected struct AnalysisAssociationAction with 3 elements"},
  });
}

TEST(AnalysisAssociations, WritingRoundTrips) {
  std::vector<AnalysisAssociation> list = {{ResourceId::new_v4(), true, -5}, {ResourceId::new_v4(), false, 0}};
  list.push_back(list[0]);  // a stored list may name an analysis twice; it is kept as it is
  for (const std::string& text : {json::encode_compact(list).value(), json::encode_pretty(list).value()})
    EXPECT_EQ(json::decode<std::vector<AnalysisAssociation>>(text).value(), list) << text;
  AnalysisAssociation one{parse_resource_id("11111111-2222-4333-8444-555555555555").value(), true, -1};
  EXPECT_EQ(json::encode_compact(one).value(), "{\"analysis\":" + kA + ",\"autorun\":true,\"priority\":-1}");
}

TEST(AnalysisAssociations, ApplyingAnAction) {
  const ResourceId a = ResourceId::new_v4(), b = ResourceId::new_v4(), c = ResourceId::new_v4();
  // The analysis `a` appears twice with different values, so cases can tell a change to the first
  // match from a change to all matches.
  const std::vector<AnalysisAssociation> start = {{a, true, 1}, {b, true, 2}, {a, false, 3}};
  struct Case {
    std::string what;
    AnalysisAssociationAction action;
    std::vector<AnalysisAssociation> expected;
  };
  // Actions are braced in the order add, update, remove, but the results require remove, then
  // update, then add. For example, updating `b` to 20 while adding it with 50 leaves 20, because
  // the add finds `b` already present. Removing `a` while adding it with 10 drops both old entries
  // and appends the new one at the end. Additions are also checked against earlier additions, so
  // the second `c` is skipped.
  const Case cases[] = {
      {"nothing", {}, start},
      {"remove takes off every association of the analysis", {{}, {}, {a}}, {{b, true, 2}}},
      {"remove of an unknown analysis", {{}, {}, {c}}, start},
      {"update changes the first match, only the fields given",
       {{}, {{a, false, std::nullopt}, {b, std::nullopt, -7}}, {}},
       {{a, false, 1}, {b, true, -7}, {a, false, 3}}},
      {"update without fields, or of an absent analysis", {{}, {{a}, {c, true, 9}}, {}}, start},
      {"add appends only analyses not yet associated",
       {{{b, false, 0}, {c, false, 5}}, {}, {}},
       {{a, true, 1}, {b, true, 2}, {a, false, 3}, {c, false, 5}}},
      {"add of one analysis twice takes the first", {{{c, true, 1}, {c, false, 2}}, {}, {}},
       {{a, true, 1}, {b, true, 2}, {a, false, 3}, {c, true, 1}}},
      {"remove comes before add, so an analysis can be replaced",
       {{{a, true, 10}}, {}, {a}},
       {{b, true, 2}, {a, true, 10}}},
      {"update comes before add, and add does not overwrite",
       {{{b, false, 50}}, {{b, std::nullopt, 20}}, {}},
       {{a, true, 1}, {b, true, 20}, {a, false, 3}}},
      {"update after remove finds nothing", {{}, {{a, true, 99}}, {a}}, {{b, true, 2}}},
  };
  // Each case begins again from the same constant list, so the scenarios do not build on one
  // another.
  for (const Case& k : cases) EXPECT_EQ(apply_association_action(start, k.action), k.expected) << k.what;
}

}  // namespace
}  // namespace zarp
