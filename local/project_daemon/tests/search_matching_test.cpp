/*
 * Checks in tables which stored records a search filter accepts. The first test compares single
 * metadata values, where the filter and the stored value have different roles; the second builds
 * on it and checks whole container and asset filters. A row that fails is named by its label. A
 * new matching rule belongs here together with a row for the nearest input that must not match.
 */
#include "local/project_daemon/src/query/search_matching.h"

#include <gtest/gtest.h>

namespace zarp::project_daemon {
namespace {

MetadataValue matching_text(const char* s) { return MetadataValue::text(s); }
MetadataValue matching_list(std::vector<MetadataValue> items) { return MetadataValue::list(std::move(items)); }

TEST(SearchMatching, MetadatumValues) {
  const MetadataValue five_m = MetadataValue::quantity(5, "m");
  // 2^53 + 1 is 9007199254740993, which a double cannot hold and rounds to 9007199254740992. So
  // big and big - 1 are equal once converted to double and different as integers, which lets the
  // rows tell the two ways of comparing apart.
  const uint64_t big = (uint64_t{1} << 53) + 1;  // the same double as 2^53
  struct Case {
    const char* what;
    MetadataValue filter;
    MetadataValue stored;
    bool matches;
  };
  // Filter and stored value are not interchangeable: the text "5 m" finds the quantity 5 m, but a
  // quantity filter does not find the stored text. Quantity text must be exactly two words split
  // by whitespace, a number and a unit of the same case; "+0.5e1 m" matches since 0.5e1 is 5.
  // Outside arrays numbers compare as doubles, so 2 equals 2.0; inside arrays the kind and the
  // exact value count, and text is not read as a quantity.
  const std::vector<Case> cases = {
      {"quantity text", matching_text("5 m"), five_m, true},
      {"quantity text with a fraction", matching_text("5.0 m"), five_m, true},
      {"quantity text with an exponent and sign", matching_text("+0.5e1 m"), five_m, true},
      {"quantity text with Unicode blanks around", matching_text("\u3000 5\u00a0\u00a0m\n"), five_m, true},
      {"quantity text as one word", matching_text("5m"), five_m, false},
      {"quantity text of three words", matching_text("5 m x"), five_m, false},
      {"quantity text, unit case counts", matching_text("5 M"), five_m, false},
      {"quantity text, not a number", matching_text("five m"), five_m, false},
      {"quantity text, a bare dot", matching_text(". m"), five_m, false},
      {"quantity text, other magnitude", matching_text("5.1 m"), five_m, false},
      {"quantity against quantity", MetadataValue::quantity(5, "m"), five_m, true},
      {"quantity filter against a stored text", five_m, matching_text("5 m"), false},
      {"numbers of different kinds", MetadataValue::from_unsigned(2), MetadataValue::from_float(2.0), true},
      {"negative numbers of different kinds", MetadataValue::from_signed(-3), MetadataValue::from_float(-3.0), true},
      {"integers equal as doubles", MetadataValue::from_unsigned(big), MetadataValue::from_unsigned(big - 1), true},
      {"inside arrays an integer is no float", matching_list({MetadataValue::from_unsigned(2)}),
       matching_list({MetadataValue::from_float(2.0)}), false},
      {"inside arrays integers compare exactly", matching_list({MetadataValue::from_unsigned(big)}),
       matching_list({MetadataValue::from_unsigned(big - 1)}), false},
      {"equal arrays", matching_list({matching_text("a"), MetadataValue::null()}),
       matching_list({matching_text("a"), MetadataValue::null()}), true},
      {"arrays of different lengths", matching_list({matching_text("a")}), matching_list({}), false},
      {"no quantity text inside arrays", matching_list({matching_text("5 m")}), matching_list({five_m}), false},
      {"text never equals a number", matching_text("2"), MetadataValue::from_unsigned(2), false},
      {"texts byte for byte", matching_text("Ab"), matching_text("ab"), false},
      {"nulls", MetadataValue::null(), MetadataValue::null(), true},
      {"booleans", MetadataValue::boolean(true), MetadataValue::boolean(false), false},
  };
  for (const Case& c : cases) EXPECT_EQ(metadatum_matches(c.filter, c.stored), c.matches) << c.what;
}

TEST(SearchMatching, ConditionsOfBothFilters) {
  // Has a name, two tags and one metadatum but no kind, so a condition on each field has something
  // to meet or miss.
  ContainerProperties container = ContainerProperties::named("Site");
  container.tags = {"a", "b"};
  container.metadata = {{"n", MetadataValue::from_unsigned(1)}};
  struct Case {
    const char* what;
    ContainerQuery query;
    bool matches;
  };
  // Name and kind have three states: std::nullopt sets no condition, an empty inner optional
  // demands that the field be unset, and a string demands equality. Every tag and metadatum asked
  // for must be there. The metadata filter 1.0 finds the stored integer 1 by the number rule
  // above, while a null filter for the key m fails, as a missing key is not a null value.
  const std::vector<Case> cases = {
      {"no condition", {}, true},
      {"name case counts", {"site", std::nullopt, {}, {}}, false},
      {"kind must be unset", {std::nullopt, std::optional<std::string>(), {}, {}}, true},
      {"kind must equal", {std::nullopt, std::optional<std::string>("k"), {}, {}}, false},
      {"every tag, repeats harmless", {std::nullopt, std::nullopt, {"a", "a", "b"}, {}}, true},
      {"a missing tag", {std::nullopt, std::nullopt, {"a", "c"}, {}}, false},
      {"metadata key and value", {std::nullopt, std::nullopt, {}, {Metadatum{"n", MetadataValue::from_float(1.0)}}}, true},
      {"metadata key missing", {std::nullopt, std::nullopt, {}, {Metadatum{"m", MetadataValue::null()}}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(container_query_matches(c.query, container), c.matches) << c.what;

  // The reverse of the container: the kind is set and the name is not, so asking for an unset kind
  // fails and for an unset name succeeds.
  Asset asset;
  asset.path = "raw/data.csv";
  asset.properties.kind = "csv";
  const AssetQuery kind_unset{std::nullopt, std::optional<std::string>(), {}, {}, std::nullopt};
  const AssetQuery name_unset{std::optional<std::string>(), std::nullopt, {}, {}, std::nullopt};
  // Paths compare by their components, so the doubled separator, the "." and the trailing
  // separator make no difference and this equals raw/data.csv.
  const AssetQuery by_path{std::nullopt, std::nullopt, {}, {}, "raw//./data.csv/"};
  const AssetQuery empty_path{std::nullopt, std::nullopt, {}, {}, ""};
  EXPECT_FALSE(asset_query_matches(kind_unset, asset));
  EXPECT_TRUE(asset_query_matches(name_unset, asset));
  EXPECT_TRUE(asset_query_matches(by_path, asset));
  EXPECT_FALSE(asset_query_matches(empty_path, asset));
}

}  // namespace
}  // namespace zarp::project_daemon
