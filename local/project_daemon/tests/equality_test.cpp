/*
 * Checks the comparisons that tell whether a reloaded value differs from the one held, on small
 * values built in memory. Flag entries are compared without regard to order but with their repeats
 * counted, while asset and association lists are compared position by position. Many cases change
 * one field of a copy, so a failure points at the field that was ignored. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "local/project_daemon/src/state/equality.h"
#include "local/project_daemon/tests/fixtures.h"

namespace zarp {
namespace {

using testing::asset;
using testing::flag;

TEST(FlagEntriesEq, OrderDoesNotMatterButEveryFlagCounts) {
  Flag f = flag(1, "f"), g = flag(2, "g");
  // `g_line` differs from `g` only in its source and `g_text` only in its message, so an unequal
  // result shows that this one field was compared.
  Flag g_line = g;
  g_line.source = Source{testing::rid(9), 12};
  Flag g_text = g;
  g_text.message = "h";
  struct Case {
    ContainerFlags held, reloaded;
    bool equal;
  };
  // Keys compare as paths: "a//b" equals "a/b", but "A" is not "a". The repeat cases run in both
  // directions because a one-way search would find both flags of {f, f} in {f, g} and call them
  // equal.
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{{"a", {f}}, {"b", {g}}}, {{"b", {g}}, {"a", {f}}}, true},
      {{{"a", {f, g}}}, {{"a", {g, f}}}, true},
      {{{"a//b", {f}}}, {{"a/b", {f}}}, true},
      {{{"A", {f}}}, {{"a", {f}}}, false},
      {{{"a", {g}}}, {{"a", {g_line}}}, false},
      {{{"a", {g}}}, {{"a", {g_text}}}, false},
      {{{"a", {}}}, {{"a", {f}}}, false},
      {{{"a", {}}}, {{"b", {}}}, false},
      // Repeats are counted: neither side's extra flag or entry hides a change.
      {{{"a", {f, f}}}, {{"a", {f, g}}}, false},
      {{{"a", {f, g}}}, {{"a", {f, f}}}, false},
      {{{"a", {f}}, {"a", {f}}}, {{"a", {f}}, {"a", {g}}}, false},
      {{{"a", {f}}}, {{"a", {f}}, {"b", {}}}, false},
  };
  // The cases have no names, so the message gives their index, counted from 0.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(flag_entries_eq(cases[i].held, cases[i].reloaded), cases[i].equal) << "case " << i;
}

TEST(AssetListEq, PositionFieldsAndPresenceCount) {
  state::Asset a{asset(1, "x.csv"), FileResource::Present};
  state::Asset b{asset(2, "y.csv"), FileResource::Present};
  EXPECT_TRUE(asset_list_eq({}, {}));
  EXPECT_TRUE(asset_list_eq({a, b}, {a, b}));
  EXPECT_FALSE(asset_list_eq({a, b}, {b, a}));
  EXPECT_FALSE(asset_list_eq({a}, {a, b}));

  state::Asset gone = a;
  gone.fs_resource = FileResource::Absent;
  EXPECT_FALSE(asset_list_eq({a}, {gone}));

  state::Asset same_path = a;
  same_path.inner.path = "./x.csv";
  EXPECT_FALSE(asset_list_eq({a}, {same_path}));  // "." is a component of its own

  // The same number under two kinds, unsigned 1 and float 1.0, counts as a change of the metadata.
  state::Asset int_meta = a, float_meta = a;
  int_meta.inner.properties.metadata["n"] = MetadataValue::from_unsigned(1);
  float_meta.inner.properties.metadata["n"] = MetadataValue::from_float(1.0);
  EXPECT_TRUE(asset_list_eq({int_meta}, {int_meta}));
  EXPECT_FALSE(asset_list_eq({int_meta}, {float_meta}));

  // NaN is unequal to itself, so a list holding one never equals even its own copy, and comparing
  // it reports a change each time.
  state::Asset nan = a;
  nan.inner.properties.metadata["q"] = MetadataValue::quantity(std::nan(""), "m");
  EXPECT_FALSE(asset_list_eq({nan}, {nan}));
}

TEST(MetadataValueEq, KindsAndNumbers) {
  using V = MetadataValue;
  // Floats compare by value, not by bits: 0.0 and -0.0 are equal though their sign bits differ.
  EXPECT_TRUE(metadata_value_eq({V::from_float(0.0)}, {V::from_float(-0.0)}));
  EXPECT_FALSE(metadata_value_eq({V::from_unsigned(1)}, {V::from_float(1.0)}));
  EXPECT_FALSE(metadata_value_eq({V::null()}, {V::boolean(false)}));
  EXPECT_TRUE(metadata_value_eq({V::list({V::text("a"), V::from_signed(-2)})}, {V::list({V::text("a"), V::from_signed(-2)})}));
  EXPECT_FALSE(metadata_value_eq({V::quantity(1, "m")}, {V::quantity(1, "M")}));
  EXPECT_FALSE(metadata_value_eq({V::text("a")}, {}));
}

TEST(AnalysisAssociationsEq, OrderAndEveryFieldCount) {
  AnalysisAssociation a{testing::rid(1), true, 0}, b{testing::rid(2), false, -1};
  EXPECT_TRUE(analysis_associations_eq({a, b}, {a, b}));
  EXPECT_FALSE(analysis_associations_eq({a, b}, {b, a}));
  // `a` and `b` differ in all their fields, so this copy changes the priority alone, from 0 to 1.
  AnalysisAssociation a2 = a;
  a2.priority = 1;
  EXPECT_FALSE(analysis_associations_eq({a}, {a2}));
}

TEST(DataSelectionEq, VariantsAndColumns) {
  // Fixes the other two fields of the spreadsheet, so that two sheets can differ only in their
  // columns.
  auto sheet = [](ColumnsSpec c) { return DataSelection{Spreadsheet{std::move(c), 0, std::nullopt}}; };
  // Both hold no columns, yet naming them by header and by index remain different choices.
  EXPECT_FALSE(data_selection_eq(sheet(ColumnsSpec::header({})), sheet(ColumnsSpec::indices({}))));
  EXPECT_TRUE(data_selection_eq(sheet(ColumnsSpec::header({})), sheet(ColumnsSpec::header({}))));
  // One list {a, b} against two lists {a} and {b}: flattened, the names are the same, so the
  // grouping has to count. The next line does the same for a trailing empty list.
  EXPECT_FALSE(data_selection_eq(sheet(ColumnsSpec::header({{"a", "b"}})), sheet(ColumnsSpec::header({{"a"}, {"b"}}))));
  EXPECT_FALSE(data_selection_eq(sheet(ColumnsSpec::header({{"a"}})), sheet(ColumnsSpec::header({{"a"}, {}}))));
  EXPECT_FALSE(data_selection_eq(sheet(ColumnsSpec::indices({1, 2})), sheet(ColumnsSpec::indices({2, 1}))));
  // The name "1" and the index 1 look alike as text but select differently, so neither is
  // converted to the other.
  DataSelection by_name{ExcelWorkbook{ColumnSelector::name("1"), ColumnsSpec::indices({}), 0}};
  DataSelection by_index{ExcelWorkbook{ColumnSelector::index(1), ColumnsSpec::indices({}), 0}};
  EXPECT_FALSE(data_selection_eq(by_name, by_index));
  EXPECT_FALSE(data_selection_eq(sheet(ColumnsSpec::indices({})), by_index));
}

}  // namespace
}  // namespace zarp
