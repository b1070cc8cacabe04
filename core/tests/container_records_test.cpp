/*
 * Fixes the JSON form of a container's stored properties and its settings, and the defaults given
 * to new ones. Decoding tables record which keys are required, which may be absent or null, and
 * where each error is reported. Further tests compare the written text exactly, covering key
 * order, time format and indentation. A result type holding either properties or an error is read
 * and written as well, and the last suite saves both kinds of record to files and loads them back.
 */
#include "core/tests/fixture_ids.h"
#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

#include <filesystem>
#include <fstream>

#include "core/src/project/container.h"
#include "core/src/project/io_serde.h"
#include "core/tests/record_test_support.h"

namespace zarp {
namespace {

using fixture::kRidText;
using fixture::kRid;
using fixture::kUser;

namespace fs = std::filesystem;
using json::testing::expect_on_every_path;

const std::string kAnalysis = "\"11111111-2222-4333-8444-555555555555\"";

TEST(ContainerRecords, ReadingStoredProperties) {
  // The trailing `analyses` key is a parameter so that a case can leave it out or fill it; any
  // replacement brings its own leading comma.
  auto stored = [](const std::string& properties, const std::string& rest = R"(, "analyses": [])") {
    return "{\"rid\": " + kRid + ", \"properties\": " + properties + rest + "}";
  };
  // Unknown keys are tolerated in the record and in its properties (`extra`, `color`), but a
  // metadata quantity is strict and refuses `x` beside `magnitude` and `unit`. When several
  // required keys are absent, one is named: `{"name": "c"}` lacks both `tags` and `metadata`, and
  // the error mentions `tags`. Its column, 75, is the closing brace of the properties, 62
  // characters of prefix plus 13. The array form needs a place for each field, including the
  // optional ones.
  expect_on_every_path<StoredProperties>({
      {stored(R"({"name": "c", "kind": "k", "description": "d", "tags": ["t"], "metadata": {"m": 1}})"), "ok", "ok"},
      {stored(R"({"name": "", "tags": [], "metadata": {}})"), "ok", "ok"},
      {stored(R"({"name": "c", "kind": null, "tags": [], "metadata": {}, "color": {"r": [1]}})",
              R"(, "analyses": [], "extra": 1)"),
       "ok", "ok"},
      {stored(R"({"name": "c"})"), "missing field `tags` at line 1 column 75", "missing field `tags`"},
      {stored(R"({"name": "c", "tags": []})"), "missing field `metadata` at line 1 column 87",
       "missing field `metadata`"},
      {stored(R"({"name": "c", "tags": null, "metadata": {}})"),
       "invalid type: null, expected a sequence at line 1 column 88", "invalid type: null, expected a sequence"},
      {stored(R"({"name": "c", "name": "d", "tags": [], "metadata": {}})"),
       "duplicate field `name` at line 1 column 82", "ok", "duplicate field `name`"},
      {stored(R"({"name": "c", "tags": [], "metadata": {"q": {"magnitude": 1, "unit": "m", "x": 0}}})"),
       "unknown field `x`, expected `magnitude` or `unit` at line 1 column 139",
       "unknown field `x`, expected `magnitude` or `unit`"},
      {stored(R"({"name": "c", "tags": [], "metadata": {}})", ""), "missing field `analyses` at line 1 column 104",
       "missing field `analyses`"},
      {stored(R"({"name": "c", "tags": [], "metadata": {}})",
              ", \"analyses\": [{\"analysis\": " + kAnalysis + R"(, "autorun": true, "priority": 2147483648}])"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 211",
       "invalid value: integer `2147483648`, expected i32"},
      {"[" + kRid + R"(, ["c", null, null, [], {}], []])", "ok", "ok"},
      {"[" + kRid + "]", "invalid length 1, expected struct StoredProperties with 3 elements at line 1 column 40",
       "invalid length 1, expected struct StoredProperties with 3 elements"},
      {"[" + kRid + R"(, ["c", null, null, []], []])",
       "invalid length 4, expected struct ContainerProperties with 5 elements at line 1 column 62",
       "invalid length 4, expected struct ContainerProperties with 5 elements"},
      {"7", "invalid type: integer `7`, expected struct StoredProperties at line 1 column 1",
       "invalid type: integer `7`, expected struct StoredProperties"},
  });

  // Absent and null optional keys give the same record; tags keep order and repeats.
  auto a = json::decode<StoredProperties>(stored(R"({"name": "c", "tags": ["b", "a", "b", ""], "metadata": {}})"));
  auto b = json::decode<StoredProperties>(
      stored(R"({"name": "c", "kind": null, "description": null, "tags": ["b", "a", "b", ""], "metadata": {}})"));
  // Both results are dereferenced below, so a failed decode has to end the test here.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->properties.tags, (std::vector<std::string>{"b", "a", "b", ""}));
  // Writing does not depend on how the input was spelled: keys that were absent in the text are
  // still written, as null.
  EXPECT_EQ(json::encode_compact(a->properties).value(),
            R"({"name":"c","kind":null,"description":null,"tags":["b","a","b",""],"metadata":{}})");
}

TEST(ContainerRecords, ReadingSettings) {
  const std::string created = R"("created": "2024-05-01T12:00:00+02:00")";
  // Here `creator` may be absent or null, whereas `created` and `permissions` are required.
  // Permissions can be given as three booleans instead of an object. A date without a time is a
  // string of the right type but fails while being parsed, hence `premature end of input` at the
  // closing quote, column 24, rather than a type error.
  expect_on_every_path<container::Settings>({
      {"{" + created + R"(, "permissions": {}})", "ok", "ok"},
      {R"({"creator": null, )" + created + R"(, "permissions": {}})", "ok", "ok"},
      {R"({"creator": {"Email": "a@b"}, )" + created + R"(, "permissions": {)" + kUser + ": [true, true, false]}}",
       "ok", "ok"},
      {R"({"creator": null, "creator": null, )" + created + R"(, "permissions": {}})",
       "duplicate field `creator` at line 1 column 27", "ok", "duplicate field `creator`"},
      {R"({"creator": null})", "missing field `created` at line 1 column 17", "missing field `created`"},
      {"{" + created + "}", "missing field `permissions` at line 1 column 40", "missing field `permissions`"},
      {R"({"created": 17, "permissions": {}})",
       "invalid type: integer `17`, expected an RFC 3339 formatted date and time string at line 1 column 15",
       "invalid type: integer `17`, expected an RFC 3339 formatted date and time string"},
      {R"({"created": "2024-05-01", "permissions": {}})", "premature end of input at line 1 column 24",
       "premature end of input"},
      {R"({"creator": 5, )" + created + R"(, "permissions": {}})", "expected value at line 1 column 13",
       "invalid type: integer `5`, expected string or map"},
      {R"([null, "2024-05-01T10:00:00Z", {}])", "ok", "ok"},
      {R"([null, "2024-05-01T10:00:00Z"])",
       "invalid length 2, expected struct Settings with 3 elements at line 1 column 30",
       "invalid length 2, expected struct Settings with 3 elements"},
  });

  // The upper-case key names the same user as the first one, since ids compare by value and not by
  // spelling. The two entries therefore collapse into one and the later one wins, leaving all
  // three permissions false. Unlike a repeated struct field, this is not an error. The array input
  // is written back as an object with named flags.
  auto s = json::decode<container::Settings>(
               "{" + created + R"(, "permissions": {)" + kUser +
               R"(: [true, true, true], "0A1B2C3D-1D3A-4C5B-9E7F-6F1C2B8E4E5F": [false, false, false]}})")
               .value();
  EXPECT_EQ(json::encode_compact(s).value(),
            R"({"creator":null,"created":"2024-05-01T10:00:00Z","permissions":{)" + kUser +
                R"(:{"read":false,"write":false,"execute":false}}})");
  // Fractions are written in groups of three digits, with as many groups as the value needs: .5
  // grows to .500, .000001 keeps six digits, and .000 disappears.
  for (auto [in, out] : {std::pair{"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
                         std::pair{"2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z"},
                         std::pair{"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"}}) {
    auto t = json::decode<container::Settings>(std::string(R"({"created": ")") + in + R"(", "permissions": {}})");
    EXPECT_EQ(json::encode_compact(t.value()).value(),
              std::string(R"({"creator":null,"created":")") + out + R"(","permissions":{}})");
  }
}

TEST(ContainerRecords, NewContainerFiles) {
  // The name comes from the last folder in the path, and the trailing slash must not turn it into
  // an empty string. The byte 0xFF is invalid in UTF-8 and becomes U+FFFD, the three bytes EF BF
  // BD, so that the name can be written as JSON. An asset path gets no such replacement and fails
  // on encoding instead.
  StoredProperties stored = StoredProperties::for_folder("/projects/p/data/Sample \xff 1/");
  EXPECT_EQ(stored.rid.version(), 4);
  EXPECT_EQ(stored.properties.name, "Sample \xEF\xBF\xBD 1");
  EXPECT_EQ(StoredProperties::for_folder("/projects/p/data").properties.name, "data");
  // The random id is swapped for a known one so that the whole text can be compared.
  stored.rid = parse_resource_id(kRidText).value();
  stored.properties.name = "Sample";
  // Pretty output indents by two spaces, keeps empty lists and maps on one line, and ends without
  // a newline.
  const std::string container_json =
      "{\n"
      "  \"rid\": \"" + kRidText + "\",\n"
      "  \"properties\": {\n"
      "    \"name\": \"Sample\",\n"
      "    \"kind\": null,\n"
      "    \"description\": null,\n"
      "    \"tags\": [],\n"
      "    \"metadata\": {}\n"
      "  },\n"
      "  \"analyses\": []\n"
      "}";
  EXPECT_EQ(json::encode_pretty(stored).value(), container_json);

  // The clock is read first so that the creation time has a lower bound; its exact value cannot be
  // predicted.
  Timestamp before = Timestamp::now();
  container::Settings settings = container::Settings::create();
  EXPECT_LE(before, settings.created);
  EXPECT_EQ(settings.creator, std::nullopt);
  EXPECT_TRUE(settings.permissions.empty());
  settings.created = parse_timestamp("2024-05-01T10:00:00Z").value();
  EXPECT_EQ(json::encode_pretty(settings).value(),
            "{\n"
            "  \"creator\": null,\n"
            "  \"created\": \"2024-05-01T10:00:00Z\",\n"
            "  \"permissions\": {}\n"
            "}");
}

TEST(ContainerRecords, DataResources) {
  using Resource = zarp::Result<StoredProperties, IoSerde>;
  const std::string stored =
      "{\"rid\": " + kRid + R"(, "properties": {"name": "c", "tags": [], "metadata": {}}, "analyses": []})";
  // The outcome is an object with one key, `Ok` or `Err`, wrapping the payload. A bare `"Ok"` has
  // no payload and an empty object names no variant, so both are refused. An error inside the
  // payload keeps its position in the full text: 7 characters of wrapper plus 47 of record give
  // column 54.
  expect_on_every_path<Resource>({
      {R"({"Ok": )" + stored + "}", "ok", "ok"},
      {R"({"Err": {"Io": "NotFound"}})", "ok", "ok"},
      {R"({"Ok": {"rid": )" + kRid + "}}", "missing field `properties` at line 1 column 54",
       "missing field `properties`"},
      {R"("Ok")", "invalid type: unit variant, expected newtype variant at line 1 column 4",
       "invalid type: unit variant, expected newtype variant"},
      {"{}", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
  });
  // Two results are nested here. The outer one says that decoding worked, and `value()` unwraps
  // it; the inner one is the decoded data, which is itself an error. A stored failure is thus read
  // successfully and written back unchanged.
  auto err = json::decode<Resource>(R"({"Err": {"Io": "NotFound"}})").value();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), IoSerde::io(ErrorKind::NotFound));
  EXPECT_EQ(json::encode_compact(err).value(), R"({"Err":{"Io":"NotFound"}})");
}

class ContainerFiles : public zarp::testing::TempDirTest {};

TEST_F(ContainerFiles, RoundTripThroughTheFiles) {
  StoredProperties stored = StoredProperties::for_folder(dir_);
  stored.properties.kind = "sample";
  stored.properties.tags = {"b", "a", "b", ""};
  // The values cover the different kinds of metadata, with a quote to be escaped and a list of
  // mixed types. The `ratio` of 2 is a float with a whole value: it must not come back as an
  // integer, which the `if_float` check below confirms.
  stored.properties.metadata = {
      {"temperature", MetadataValue::quantity(21.5, "°C")},
      {"count", MetadataValue::from_unsigned(5)},
      {"offset", MetadataValue::from_signed(-3)},
      {"ratio", MetadataValue::from_float(2)},
      {"notes",
       MetadataValue::list({MetadataValue::text("a\"b"), MetadataValue::null(), MetadataValue::boolean(false)})},
  };
  ResourceId analysis = ResourceId::new_v4();
  // One analysis is listed twice with different settings, and both entries must survive in order.
  // The middle priority is the largest signed 32-bit value.
  stored.analyses = {{analysis, true, -5}, {ResourceId::new_v4(), false, 2147483647}, {analysis, false, 0}};
  auto loaded = load_json_file<StoredProperties>(write("container.json", json::encode_pretty(stored).value()));
  ASSERT_TRUE(loaded.ok()) << describe(loaded.error());
  EXPECT_EQ(*loaded, stored);
  EXPECT_EQ(*loaded->properties.metadata.at("ratio").if_number()->if_float(), 2.0);

  container::Settings settings = container::Settings::create();
  settings.creator = UserId::email("a@b.c");
  // Mixed flags would reveal `write` being swapped with either neighbour, which three equal values
  // could not.
  settings.permissions[ResourceId::new_v4()] = UserPermissions{true, false, true};
  auto loaded_settings =
      load_json_file<container::Settings>(write("container_settings.json", json::encode_pretty(settings).value()));
  ASSERT_TRUE(loaded_settings.ok()) << describe(loaded_settings.error());
  EXPECT_EQ(*loaded_settings, settings);

  // A container file without its analyses names the key and where reading stopped.
  auto broken = load_json_file<StoredProperties>(write(
      "broken.json", "{\n  \"rid\": " + kRid +
                         ",\n  \"properties\": {\"name\": \"c\", \"tags\": [], \"metadata\": {}}\n}\n"));
  ASSERT_FALSE(broken.ok());
  // The position follows the file's own line breaks: the outer closing brace, where the absence is
  // noticed, stands alone on the fourth line.
  EXPECT_EQ(broken.error(), IoSerde::serde("missing field `analyses` at line 4 column 1"));
}

}  // namespace
}  // namespace zarp
