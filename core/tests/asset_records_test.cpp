/*
 * Pins down how asset records are decoded from JSON, encoded again and created, down to exact
 * error texts and positions. Two builders splice JSON fragments into a full record, so a case can
 * spoil one part and leave the rest valid. The decoding table goes to a shared helper, while other
 * tests call the encoder and decoder directly. The final suite sends lists through files and
 * compares what was loaded with what was built in memory.
 */
#include "core/tests/fixture_ids.h"
#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

#include <filesystem>
#include <fstream>

#include "core/src/project/asset.h"
#include "core/src/project/io_serde.h"
#include "core/tests/record_test_support.h"

namespace zarp {
namespace {

using fixture::kRidText;
using fixture::kRid;

namespace fs = std::filesystem;
using json::testing::expect_on_every_path;

// The offset makes reading normalise the time: 15:07:09+01:00 is expected back as 14:07:09Z.
// Changing the length of this text would shift the expected columns.
const std::string kCreated = R"("created": "2024-03-05T15:07:09+01:00")";

// Both arguments are raw JSON, so callers supply the quotes and can pass a wrong type such as 5.
// With the 38-character quoted id, the properties start at column 63.
std::string asset(const std::string& properties, const std::string& path = R"("data.csv")") {
  return "{\"rid\": " + kRid + ", \"properties\": " + properties + ", \"path\": " + path + "}";
}
std::string props(const std::string& creator, const std::string& rest = R"(, "tags": [], "metadata": {})") {
  return "{" + kCreated + ", \"creator\": " + creator + rest + "}";
}

TEST(AssetRecords, ReadingAssets) {
  const std::string user = R"({"User": null})";
  // The first expectation carries a position. A missing key is reported at the closing brace:
  // without `tags` the properties take 83 characters from column 63, ending at 145. A repeated
  // `path` is accepted in the second expectation but refused in the first and third.
  expect_on_every_path<Asset>({
      {asset(props(user)), "ok", "ok"},
      {asset(props(R"({"Script": )" + kRid + "}",
                   R"(, "name": "", "kind": null, "tags": ["x", "x"], "metadata": {}, "extra": {"a": []})")),
       "ok", "ok"},
      {asset(props(user), R"("")"), "ok", "ok"},
      {asset(props(user), "5"), "invalid type: integer `5`, expected path string at line 1 column 169",
       "invalid type: integer `5`, expected path string"},
      {asset(props(user, R"(, "metadata": {})")), "missing field `tags` at line 1 column 145", "missing field `tags`"},
      {asset("{" + kCreated + R"(, "metadata": {}})"), "missing field `creator` at line 1 column 118",
       "missing field `creator`"},
      {asset(props(R"("User")")), "invalid type: unit variant, expected newtype variant at line 1 column 120",
       "invalid type: unit variant, expected newtype variant"},
      {asset(props("null")), "expected value at line 1 column 115", "invalid type: null, expected string or map"},
      {asset(props(R"({"Robot": null})")), "unknown variant `Robot`, expected `User` or `Script` at line 1 column 122",
       "unknown variant `Robot`, expected `User` or `Script`"},
      {asset(props(user, R"(, "tags": [], "metadata": {"q": {"magnitude": 1}})")),
       "missing field `unit` at line 1 column 176", "missing field `unit`"},
      {asset(R"(["2024-03-05T14:07:09Z", {"User": null}, null, null, null, []])"),
       "invalid length 6, expected struct AssetProperties with 7 elements at line 1 column 124",
       "invalid length 6, expected struct AssetProperties with 7 elements"},
      {"[" + kRid + R"(, ["2024-03-05T14:07:09Z", {"User": null}, null, null, null, [], {}], "raw/data.csv"])", "ok",
       "ok"},
      {"[" + kRid + ", " + props(user) + "]",
       "invalid length 2, expected struct Asset with 3 elements at line 1 column 137",
       "invalid length 2, expected struct Asset with 3 elements"},
      {"{\"rid\": " + kRid + ", \"properties\": " + props(user) + ", \"path\": \"a\", \"path\": \"b\"}",
       "duplicate field `path` at line 1 column 178", "ok", "duplicate field `path`"},
  });

  // An empty name must stay distinct from an absent one, so it is kept as `""` while the omitted
  // `kind` is written as null. The unknown `extra` key is accepted, then lost on writing.
  auto a = json::decode<Asset>(asset(props(user, R"(, "name": "", "tags": [], "metadata": {}, "extra": 1)"))).value();
  EXPECT_EQ(a.properties.name, std::optional<std::string>(""));
  EXPECT_EQ(a.properties.kind, std::nullopt);
  EXPECT_EQ(json::encode_compact(a).value(),
            "{\"rid\":" + kRid +
                R"(,"properties":{"created":"2024-03-05T14:07:09Z","creator":{"User":null},"name":"","kind":null,)"
                R"("description":null,"tags":[],"metadata":{}},"path":"data.csv"})");
}

TEST(AssetRecords, AssetListsFailWhole) {
  const std::string good = asset(props(R"({"User": null})"));
  EXPECT_EQ(json::decode<AssetList>("[" + good + ", " + good + "]").value().size(), 2u);
  // The column counts from the start of the list: bracket 1, first asset 178, separator 2, then
  // 129 characters to the brace closing the second properties object, which makes 310.
  EXPECT_EQ(json::testing::via_text<AssetList>("[" + good + ", " + asset(props("{\"User\": null}", "")) + "]"),
            "missing field `tags` at line 1 column 310");
  EXPECT_EQ(json::testing::via_tree<AssetList>("{}"), "invalid type: map, expected a sequence");
  EXPECT_EQ(json::encode_pretty(AssetList{}).value(), "[]");
}

TEST(AssetRecords, NewAssets) {
  Timestamp before = Timestamp::now();
  for (std::string path : {"data.csv", "raw/data.csv"}) {
    Asset a = Asset::create(path);
    EXPECT_EQ(a.rid.version(), 4);
    EXPECT_EQ(a.path.native(), path);
    EXPECT_LE(before, a.properties.created);
    // The id and creation time differ from run to run, so both are fixed before comparing text.
    // The fraction .12 also shows padding to three digits.
    a.rid = parse_resource_id(kRidText).value();
    a.properties.created = parse_timestamp("2024-03-05T14:07:09.12Z").value();
    EXPECT_EQ(json::encode_compact(a).value(),
              "{\"rid\":" + kRid +
                  R"(,"properties":{"created":"2024-03-05T14:07:09.120Z","creator":{"User":null},"name":null,)"
                  R"("kind":null,"description":null,"tags":[],"metadata":{}},"path":")" +
                  path + "\"}");
  }
  EXPECT_NE(Asset::create("a").rid, Asset::create("a").rid);
}

TEST(AssetRecords, APathThatIsNotUtf8CannotBeWritten) {
  // The byte 0xFE cannot occur in UTF-8. The valid first asset does not rescue the list: encoding
  // returns an error instead of partial text.
  AssetList assets = {Asset::create("ok.csv"), Asset::create("bad\xfe.csv")};
  auto text = json::encode_pretty(assets);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text(), "path contains invalid UTF-8 characters");
}

class AssetFiles : public zarp::testing::TempDirTest {};

TEST_F(AssetFiles, RoundTripThroughTheFile) {
  auto empty = load_json_file<AssetList>(write("empty.json", json::encode_pretty(AssetList{}).value()));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  Asset first = Asset::create("data.csv");
  first.properties.creator = Creator::script(ResourceId::new_v4());
  first.properties.name = "Data";
  first.properties.tags = {"raw", "raw"};
  // Equality alone would miss a lost sign, since -0.0 == 0.0, hence the separate signbit check
  // below. The text value adds a non-ASCII letter and a tab, which JSON must escape.
  first.properties.metadata = {{"z", MetadataValue::quantity(5, "m")},
                               {"a", MetadataValue::list({MetadataValue::from_float(-0.0)})},
                               {"m", MetadataValue::text("é\t")}};
  Asset second = Asset::create("raw/more data.csv");
  second.properties.creator = Creator::user(UserId::email("a@b.c"));
  AssetList assets = {first, second, Asset::create("raw\\odd.csv")};

  std::string pretty = json::encode_pretty(assets).value();
  auto loaded = load_json_file<AssetList>(write("assets.json", pretty));
  ASSERT_TRUE(loaded.ok()) << describe(loaded.error());
  EXPECT_EQ(*loaded, assets);
  EXPECT_EQ(json::decode<AssetList>(json::encode_compact(assets).value()).value(), assets);
  EXPECT_EQ(json::from_value<AssetList>(json::to_value(assets).value()).value(), assets);
  // Negative zero keeps its sign through the file.
  EXPECT_TRUE(std::signbit(*loaded->at(0).properties.metadata.at("a").if_list()->at(0).if_number()->if_float()));

  // Column 49 is the closing brace on the second line: two spaces, 8 characters of key, 38 of id,
  // then the brace.
  auto broken = load_json_file<AssetList>(write("broken.json", "[\n  {\"rid\": " + kRid + "}\n]"));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), IoSerde::serde("missing field `properties` at line 2 column 49"));
}

}  // namespace
}  // namespace zarp
