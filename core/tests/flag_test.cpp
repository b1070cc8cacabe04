/*
 * Checks how flags and their sources are read, written and stored, in the message form and in the
 * file form. Reading is tested with tables of inputs and expected outcomes, and writing with exact
 * text that is then read back. ContainerFlags is a sequence of path and flag-list pairs that keeps
 * order and repeats, whereas FlagMap is an object keyed by path in which equivalent paths share
 * one entry. The file tests write a flag file to a temporary folder, load it as a FlagMap and
 * compare either the map or its re-encoded text.
 */
#include "core/tests/fixture_ids.h"
#include "core/src/project/flag.h"

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"
#include <unistd.h>

#include <fstream>

#include "core/tests/record_test_support.h"

namespace zarp {
namespace {

using fixture::kId;
using fixture::id_of;

using json::testing::expect_on_every_path;

// Differs from kId, so a reader that mixed up the flag's id and the source's script would fail the
// comparisons.
const std::string kScript = "12345678-1234-4234-8234-123456789abc";
// The q names hold an id with its JSON quotes, 38 characters in all. The expected columns below
// count on that length.
const std::string qId = "\"" + kId + "\"";
const std::string qScript = "\"" + kScript + "\"";


TEST(FlagReading, ObjectAndArrayFormsOnEveryPath) {
  // Every input is a single line, so only the column varies. For the two-element array it is 1 +
  // 38 + 1 + 9 + 1 = 50, the closing bracket.
  const std::string col = " at line 1 column ";
  // Each row is an input followed by its expected outcomes; the texts with a position come from
  // reading the text directly. Some rows need a further entry because outcomes differ: a repeated
  // id is a positioned error, then accepted, then an error without a position. Members may come in
  // any order and unknown ones are skipped. The array form needs the first three elements, and
  // only the source may be left off.
  expect_on_every_path<Flag>({
      {"{\"id\":" + qId + ",\"severity\":\"Error\",\"message\":\"m\",\"source\":{\"script\":" + qScript +
           ",\"line\":3}}",
       "ok", "ok"},
      {"{\"message\":\"m\",\"severity\":\"Info\",\"id\":" + qId + ",\"source\":null,\"extra\":[{}]}", "ok", "ok"},
      {"[" + qId + ",\"Warning\",\"m\"]", "ok", "ok"},
      {"[" + qId + ",\"Warning\",\"m\",null]", "ok", "ok"},
      {"[" + qId + ",\"Warning\",\"m\",[" + qScript + "]]", "ok", "ok"},
      {"[" + qId + ",\"Warning\"]", "invalid length 2, expected struct Flag with 4 elements" + col + "50",
       "invalid length 2, expected struct Flag with 4 elements"},
      {"[" + qId + ",\"Warning\",\"m\",null,1]", "trailing characters" + col + "60",
       "invalid length 5, expected fewer elements in array", "invalid length 5, expected 4 elements in sequence"},
      {"{\"id\":" + qId + ",\"severity\":\"Info\"}", "missing field `message`" + col + "63",
       "missing field `message`"},
      {"{\"message\":\"m\"}", "missing field `id`" + col + "15", "missing field `id`"},
      {"{\"id\":" + qId + ",\"id\":" + qId + ",\"severity\":\"Info\",\"message\":\"m\"}",
       "duplicate field `id`" + col + "49", "ok", "duplicate field `id`"},
      {"{\"id\":" + qId + ",\"severity\":\"warning\",\"message\":\"m\"}",
       "unknown variant `warning`, expected one of `Info`, `Warning`, `Error`" + col + "65",
       "unknown variant `warning`, expected one of `Info`, `Warning`, `Error`"},
      {"{\"id\":" + qId + ",\"severity\":{\"Warning\":null},\"message\":\"m\"}", "ok", "ok"},
      {"{\"id\":" + qId + ",\"severity\":\"Info\",\"message\":\"m\",\"source\":5}",
       "invalid type: integer `5`, expected struct Source" + col + "88",
       "invalid type: integer `5`, expected struct Source"},
      {"\"flag\"", "invalid type: string \"flag\", expected struct Flag" + col + "6",
       "invalid type: string \"flag\", expected struct Flag"},
  });
  // Only script is required. The line takes the full unsigned 64-bit range, so
  // 18446744073709551615 is accepted while -1 and 1.5 are refused with different messages.
  expect_on_every_path<Source>({
      {"[" + qScript + "]", "ok", "ok"},
      {"[" + qScript + ",null]", "ok", "ok"},
      {"{\"script\":" + qScript + ",\"line\":18446744073709551615}", "ok", "ok"},
      {"[]", "invalid length 0, expected struct Source with 2 elements" + col + "2",
       "invalid length 0, expected struct Source with 2 elements"},
      {"{\"line\":1}", "missing field `script`" + col + "10", "missing field `script`"},
      {"{\"script\":" + qScript + ",\"line\":-1}", "invalid value: integer `-1`, expected usize" + col + "59",
       "invalid value: integer `-1`, expected usize"},
      {"{\"script\":" + qScript + ",\"line\":1.5}", "invalid type: floating point `1.5`, expected usize" + col + "60",
       "invalid type: floating point `1.5`, expected usize"},
  });
}

TEST(FlagReading, ShortArraysAndNullsLeaveSourceAndLineAbsent) {
  // The expected value for three spellings: an array that stops early, an array ending in null,
  // and an object whose source is null.
  Flag without{id_of(kId), Severity::Warning, "m", std::nullopt};
  EXPECT_EQ(json::decode<Flag>("[" + qId + ",\"Warning\",\"m\"]").value(), without);
  EXPECT_EQ(json::decode<Flag>("[" + qId + ",\"Warning\",\"m\",null]").value(), without);
  EXPECT_EQ(json::decode<Flag>("{\"id\":" + qId + ",\"severity\":\"Warning\",\"message\":\"m\",\"source\":null}").value(),
            without);
  Flag with = without;
  // A one-element nested array still makes a source, just one without a line, which is distinct
  // from having no source.
  with.source = Source{id_of(kScript), std::nullopt};
  EXPECT_EQ(json::decode<Flag>("[" + qId + ",\"Warning\",\"m\",[" + qScript + "]]").value(), with);
  EXPECT_EQ(json::decode<Source>("[" + qScript + ",7]").value(), (Source{id_of(kScript), 7}));
}

TEST(FlagWriting, AbsentSourceAndLineAreLeftOut) {
  // An absent source is omitted on writing rather than written as null, although null is accepted
  // on reading.
  Flag flag{id_of(kId), Severity::Info, "no source", std::nullopt};
  EXPECT_EQ(json::encode_compact(flag).value(),
            "{\"id\":" + qId + ",\"severity\":\"Info\",\"message\":\"no source\"}");
  flag.source = Source{id_of(kScript), std::nullopt};
  EXPECT_EQ(json::encode_compact(flag).value(), "{\"id\":" + qId +
                                                    ",\"severity\":\"Info\",\"message\":\"no source\",\"source\":{"
                                                    "\"script\":" +
                                                    qScript + "}}");
  // Zero is a present line and must be written. Testing the number instead of the optional would
  // drop it.
  flag.source->line = 0;
  EXPECT_EQ(json::encode_pretty(flag).value(), "{\n  \"id\": " + qId +
                                                   ",\n  \"severity\": \"Info\",\n  \"message\": \"no source\",\n  "
                                                   "\"source\": {\n    \"script\": " +
                                                   qScript + ",\n    \"line\": 0\n  }\n}");
  // Each written form reads back to the same flag, on the text and value paths.
  for (auto source : {std::optional<Source>(), std::optional<Source>(Source{id_of(kScript), std::nullopt}),
                      std::optional<Source>(Source{id_of(kScript), UINT64_MAX})}) {
    // UINT64_MAX has no exact double, so a round trip through floating point would change it and
    // fail the comparison.
    flag.source = source;
    for (const std::string& text : {json::encode_compact(flag).value(), json::encode_pretty(flag).value()}) {
      EXPECT_EQ(json::decode<Flag>(text).value(), flag) << text;
      // Goes from the record to a JSON value and back without any text, so it can fail
      // independently of the line above.
      EXPECT_EQ(json::from_value<Flag>(json::to_value(flag).value()).value(), flag) << text;
    }
  }
}

TEST(ContainerFlags, WrittenAsPairsInsideADataResource) {
  Flag warning{id_of(kId), Severity::Warning, "w", std::nullopt};
  const std::string warning_text = "{\"id\":" + qId + ",\"severity\":\"Warning\",\"message\":\"w\"}";
  // The pairs convert to a successful Result, which adds the outer "Ok" key. Each pair is written
  // as a two-element array of path and flag list.
  FlagsResource one = ContainerFlags{{"data.csv", {warning}}};
  EXPECT_EQ(json::encode_compact(one).value(), "{\"Ok\":[[\"data.csv\",[" + warning_text + "]]]}");
  EXPECT_EQ(json::encode_compact(FlagsResource(ContainerFlags{})).value(), "{\"Ok\":[]}");
  EXPECT_EQ(json::encode_compact(FlagsResource(Err{IoSerde::io(ErrorKind::NotFound)})).value(),
            "{\"Err\":{\"Io\":\"NotFound\"}}");

  // Pairs keep their order and repeats when read back.
  ContainerFlags pairs = {{"b", {warning}}, {"a", {}}, {"b", {}}};
  // The path "b" occurs twice and before "a". Storing the pairs in a map on the way would lose the
  // second entry or the order.
  auto text = json::encode_compact(pairs).value();
  EXPECT_EQ(json::decode<ContainerFlags>(text).value(), pairs);
  // The file's keyed form is not the message form.
  expect_on_every_path<ContainerFlags>({{"{\"a\":[]}", "invalid type: map, expected a sequence at line 1 column 1",
                                         "invalid type: map, expected a sequence"}});

  // The byte 0xFF cannot occur in UTF-8, so the path has no JSON string form. The whole encoding
  // fails, even though the flag list itself is valid.
  ContainerFlags bad = {{std::filesystem::path("bad\xff.csv"), {warning}}};
  auto failed = json::encode_compact(FlagsResource(bad));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "path contains invalid UTF-8 characters");
}

class FlagsFile : public zarp::testing::TempDirTest {
 protected:
  // Hides the two-argument write of the base and fixes the file name. Repeated calls in one test
  // use the same path, so each file must be loaded before the next is written.
  std::filesystem::path write(const std::string& text) { return TempDirTest::write("flags.json", text); }
};

TEST_F(FlagsFile, PrettyFileReadsBackAsTheSameMap) {
  FlagMap map;
  map["a/data.csv"] = {Flag{id_of(kId), Severity::Error, "broken", Source{id_of(kScript), 12}}};
  map["b.txt"] = {};
  // Enough flags that the file spans several read buffers.
  for (int i = 0; i < 300; ++i) map["many"].push_back(Flag::create(Severity::Info, "note " + std::to_string(i)));
  std::string text = json::encode_pretty(map).value();
  // Guards the premise of the test: more than 24576 bytes are needed, which is about 82 bytes for
  // each of the 300 flags.
  ASSERT_GT(text.size(), 3 * 8192u);
  // rfind with start position 0 can match only at the beginning, so this is a prefix check.
  // "a/data.csv" comes first in the map's order.
  EXPECT_EQ(text.rfind("{\n  \"a/data.csv\": [\n    {\n      \"id\": " + qId, 0), 0u);
  EXPECT_NE(text.back(), '\n');

  auto loaded = load_json_file<FlagMap>(write(text));
  ASSERT_TRUE(loaded.ok()) << describe(loaded.error());
  EXPECT_EQ(*loaded, map);
  EXPECT_EQ(to_container_flags(*loaded).front().first, "a/data.csv");
}

TEST_F(FlagsFile, ABrokenFlagFailsTheWholeFile) {
  // On the third line the id value ends at column 53, and the missing field is noticed at the
  // closing brace in column 54. The valid "ok" entry read earlier is not returned.
  auto loaded = load_json_file<FlagMap>(write("{\n  \"ok\": [],\n  \"x\": [{\"id\": " + qId + "}]\n}"));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(describe(loaded.error()), "Serde(\"missing field `severity` at line 3 column 54\")");
  EXPECT_EQ(load_json_file<FlagMap>(dir_ / "missing.json").error(), IoSerde::io(ErrorKind::NotFound));
  EXPECT_EQ(load_json_file<FlagMap>(write("[]")).error(),
            IoSerde::serde("invalid type: sequence, expected a map at line 1 column 1"));
}

TEST_F(FlagsFile, KeysThatNameOnePathAreOneMemberWithTheLaterList) {
  // Both flags share one id, so the message alone tells whose list was kept.
  auto flag = [](const std::string& message) {
    return R"({"id":)" + qId + R"(,"severity":"Info","message":")" + message + "\"}";
  };
  struct Case {
    std::string first;  // two members, with the flags "a" and "b"
    std::string second;
    std::string written;   // the compact text written back
  };
  // The first spelling stays as the key and the later list replaces the earlier one: "x.csv" then
  // "x.csv/" gives the key "x.csv" with flag "b". Trailing and doubled slashes do not separate
  // keys. The last two rows stay apart and also show the order written, with "X.csv" before
  // "x.csv/" and the relative path before the absolute one.
  for (const Case& c : std::vector<Case>{
           {"x.csv", "x.csv/", R"({"x.csv":[)" + flag("b") + "]}"},
           {"x.csv/", "x.csv", R"({"x.csv/":[)" + flag("b") + "]}"},
           {"a/b/", "a//b", R"({"a/b/":[)" + flag("b") + "]}"},
           {"/", "/", R"({"/":[)" + flag("b") + "]}"},
           // Letter case counts, and a relative path is not an absolute one.
           {"X.csv", "x.csv/", R"({"X.csv":[)" + flag("a") + R"(],"x.csv/":[)" + flag("b") + "]}"},
           {"/x", "x/", R"({"x/":[)" + flag("b") + R"(],"/x":[)" + flag("a") + "]}"},
       }) {
    SCOPED_TRACE(c.first + " then " + c.second);
    auto loaded = load_json_file<FlagMap>(
        write("{\"" + c.first + "\":[" + flag("a") + "],\"" + c.second + "\":[" + flag("b") + "]}"));
    ASSERT_TRUE(loaded.ok()) << describe(loaded.error());
    EXPECT_EQ(json::encode_compact(*loaded).value(), c.written);
  }
}

TEST(FlagsFileWriting, APathThatIsNotUtf8FailsTheFile) {
  FlagMap map;
  map["fine"] = {};
  // One unwritable key is enough to fail the encoding, although the key "fine" is valid.
  map[std::filesystem::path("bad\xff")] = {};
  auto r = json::encode_pretty(map);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace zarp
