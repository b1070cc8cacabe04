/*
 * Pins down how project and settings records are read from JSON, written back, kept in files and
 * turned into folder paths. Each row of a reading table gives an input and its outcome through
 * direct text reading, a parsed value tree and a buffered value; a row with no fourth entry
 * expects the buffered outcome to equal the tree's. Text errors carry a column, so changing the
 * length of an input also changes the expected numbers. The writing tests first overwrite the
 * random id and the clock time, because they compare the whole output.
 */
#include "core/tests/fixture_ids.h"
#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

#include <filesystem>
#include <fstream>

#include "core/src/project/io_serde.h"
#include "core/src/project/project.h"
#include "core/tests/record_test_support.h"

namespace zarp {
namespace {

using fixture::kRidText;
using fixture::kRid;
using fixture::kUser;

namespace fs = std::filesystem;
using json::testing::expect_on_every_path;


ResourceId rid() { return parse_resource_id(kRidText).value(); }
Timestamp at(std::string_view text) { return parse_timestamp(text).value(); }

// The array form takes the fields in the order they are written out, from rid to meta_level. It
// needs all six, with null for an absent optional, whereas the object form may leave both
// optionals out.
TEST(ProjectRecords, ReadingProjects) {
  // Stops right before the meta_level value, so each input adds its own number and closing brace.
  // Up to there an input is 96 characters long: 65536 then fills columns 97 to 101, and the text
  // error names 102, one past the number. An error on null names its last letter instead, column
  // 78 for data_root.
  const std::string tail = R"(, "name": "P", "data_root": "data", "meta_level": )";
  // 65535 and 65536 sit on either side of the u16 limit. A repeated name is an error for text and
  // buffered reading but passes through the tree, where the repetition no longer shows.
  expect_on_every_path<Project>({
      {"{\"rid\": " + kRid + tail + "0}", "ok", "ok"},
      {"{\"rid\": " + kRid + tail + R"(0, "description": null, "analysis_root": null, "x": {"y": [1]}})", "ok", "ok"},
      {"{\"rid\": " + kRid + tail + "65535}", "ok", "ok"},
      {"{\"rid\": " + kRid + tail + "65536}", "invalid value: integer `65536`, expected u16 at line 1 column 102",
       "invalid value: integer `65536`, expected u16"},
      {"{\"rid\": " + kRid + tail + "-1}", "invalid value: integer `-1`, expected u16 at line 1 column 99",
       "invalid value: integer `-1`, expected u16"},
      {"{\"rid\": " + kRid + tail + "1.0}", "invalid type: floating point `1.0`, expected u16 at line 1 column 100",
       "invalid type: floating point `1.0`, expected u16"},
      {"{\"rid\": " + kRid + R"(, "name": "P", "data_root": "data"})", "missing field `meta_level` at line 1 column 81",
       "missing field `meta_level`"},
      {R"({"data_root": "data", "meta_level": 0})", "missing field `rid` at line 1 column 38", "missing field `rid`"},
      {"{\"rid\": " + kRid + R"(, "name": 1, "data_root": "data", "meta_level": 0})",
       "invalid type: integer `1`, expected a string at line 1 column 58",
       "invalid type: integer `1`, expected a string"},
      {"{\"rid\": " + kRid + R"(, "name": "P", "data_root": null, "meta_level": 0})",
       "invalid type: null, expected path string at line 1 column 78", "invalid type: null, expected path string"},
      {"{\"rid\": " + kRid + R"(, "name": "P", "name": "Q", "data_root": "", "meta_level": 0})",
       "duplicate field `name` at line 1 column 67", "ok", "duplicate field `name`"},
      {"[" + kRid + R"(, "P", null, "/abs", null, 0])", "ok", "ok"},
      {"[" + kRid + R"(, "P", null, "data", null])",
       "invalid length 5, expected struct Project with 6 elements at line 1 column 65",
       "invalid length 5, expected struct Project with 6 elements"},
      {"[" + kRid + R"(, "P", null, "data", null, 0, 1])", "trailing characters at line 1 column 70",
       "invalid length 7, expected fewer elements in array", "invalid length 7, expected 6 elements in sequence"},
      {R"("P")", "invalid type: string \"P\", expected struct Project at line 1 column 3",
       "invalid type: string \"P\", expected struct Project"},
  });
  // Absent and null optional keys give the same record; the roots are kept as stored.
  auto bare = json::decode<Project>("{\"rid\": " + kRid + tail + "7}").value();
  auto nulls =
      json::decode<Project>("{\"rid\": " + kRid + tail + R"(7, "description": null, "analysis_root": null})").value();
  EXPECT_EQ(bare, nulls);
  EXPECT_EQ(bare.data_root, fs::path("data"));
  // An empty string is a present root with an empty path, which is not the same as null. Decoding
  // also accepts "/abs"; an absolute root is refused later, when it is joined to a project folder.
  EXPECT_EQ(json::decode<Project>("[" + kRid + R"(, "P", null, "/abs", "", 0])").value().analysis_root,
            fs::path(""));
}

TEST(ProjectRecords, ReadingSettings) {
  const std::string created = R"("created": "2024-05-17T08:30:00Z")";
  // Both timestamp failures are reported at the closing quote: without an offset the text ends too
  // early, and after a complete time the x is left over.
  expect_on_every_path<project::Settings>({
      {R"({"local_format_version": "1", )" + created + R"(, "permissions": {}})", "ok", "ok"},
      {R"({"local_format_version": "", "creator": null, )" + created + R"(, "permissions": {}})", "ok", "ok"},
      {R"({"local_format_version": "1", "creator": {"Id": )" + kUser + "}, " + created + R"(, "permissions": {)" +
           kUser + R"(: [true, false, true]}})",
       "ok", "ok"},
      {R"({"local_format_version": "1", )" + created + "}", "missing field `permissions` at line 1 column 64",
       "missing field `permissions`"},
      {R"({"local_format_version": "1"})", "missing field `created` at line 1 column 29",
       "missing field `created`"},
      {R"({"local_format_version": 1, )" + created + R"(, "permissions": {}})",
       "invalid type: integer `1`, expected a string at line 1 column 27",
       "invalid type: integer `1`, expected a string"},
      {R"({"creator": null, "creator": null, "local_format_version": "1", )" + created + R"(, "permissions": {}})",
       "duplicate field `creator` at line 1 column 27", "ok", "duplicate field `creator`"},
      // A value tree meets "created" before "permissions"; text meets them as written.
      {R"({"local_format_version": "1", "permissions": [], "created": 5})",
       "invalid type: sequence, expected a map at line 1 column 46",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string",
       "invalid type: sequence, expected a map"},
      {R"({"local_format_version": "1", "created": "2024-05-17T08:30:00", "permissions": {}})",
       "premature end of input at line 1 column 62", "premature end of input"},
      {R"({"local_format_version": "1", "created": "2024-05-17T08:30:00Zx", "permissions": {}})",
       "trailing input at line 1 column 64", "trailing input"},
      {R"({"local_format_version": "1", )" + created + R"(, "permissions": {"a@b.c": [true, true, true]}})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `@` at 2 at line 1 column 88",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `@` at 2"},
      {R"(["1", "2024-05-17T08:30:00Z", null, {}])", "ok", "ok"},
      {R"(["1", "2024-05-17T08:30:00Z"])",
       "invalid length 2, expected struct Settings with 4 elements at line 1 column 29",
       "invalid length 2, expected struct Settings with 4 elements"},
      {R"(["1", "2024-05-17T08:30:00Z", null, {}, 0])", "trailing characters at line 1 column 41",
       "invalid length 5, expected fewer elements in array", "invalid length 5, expected 4 elements in sequence"},
  });
}

TEST(ProjectRecords, CreatedIsReadInAnyOffsetAndWrittenInUtc) {
  // All five texts name the same instant, so one expected output serves them all: 10:30 at +02:00
  // is 08:30 in UTC.
  for (std::string text : {"2024-05-17T08:30:00Z", "2024-05-17T10:30:00+02:00", "2024-05-17 08:30:00Z",
                           "2024-05-17t08:30:00z", "2024-05-17T08:30:00 UTC"}) {
    auto s = json::decode<project::Settings>(R"({"local_format_version": "1", "created": ")" + text +
                                             R"(", "permissions": {}})");
    ASSERT_TRUE(s.ok()) << text << ": " << s.error().text();
    EXPECT_EQ(json::encode_compact(*s).value(),
              R"({"local_format_version":"1","created":"2024-05-17T08:30:00Z","creator":null,"permissions":{}})")
        << text;
  }
  // Half a second is written with three digits, as .500, and the array of three booleans comes
  // back as an object with the keys read, write and execute.
  auto s = json::decode<project::Settings>(
               R"(["1", "2024-05-17T08:30:00.5Z", {"Email": "a@b"}, {)" + kUser + R"(: [true, true, true]}])")
               .value();
  EXPECT_EQ(json::encode_compact(s).value(),
            R"({"local_format_version":"1","created":"2024-05-17T08:30:00.500Z","creator":{"Email":"a@b"},)"
            R"("permissions":{)" + kUser + R"(:{"read":true,"write":true,"execute":true}}})");
}

TEST(ProjectRecords, NewRecordsAndTheirFiles) {
  Project p = Project::create("Alpha");
  EXPECT_EQ(p.rid.version(), 4);
  EXPECT_NE(p.rid, Project::create("Alpha").rid);
  // The checks above need the id that create() made; from here on a known id keeps the expected
  // text fixed.
  p.rid = rid();
  EXPECT_EQ(json::encode_pretty(p).value(),
            "{\n"
            "  \"rid\": \"" + kRidText + "\",\n"
            "  \"name\": \"Alpha\",\n"
            "  \"description\": null,\n"
            "  \"data_root\": \"data\",\n"
            "  \"analysis_root\": null,\n"
            "  \"meta_level\": 0\n"
            "}");
  EXPECT_EQ(json::encode_compact(p).value(), "{\"rid\":" + kRid +
                                                 ",\"name\":\"Alpha\",\"description\":null,\"data_root\":\"data\","
                                                 "\"analysis_root\":null,\"meta_level\":0}");

  // Both limits around the creation time are inclusive, because clock readings taken close
  // together may be equal.
  Timestamp before = Timestamp::now();
  project::Settings s = project::Settings::create();
  EXPECT_LE(before, s.created);
  EXPECT_LE(s.created, Timestamp::now());
  s.created = at("2024-05-17T08:30:00Z");
  // The version string is the one create() fills in, so this text has to change along with it. An
  // empty map stays on one line even in the indented form.
  EXPECT_EQ(json::encode_pretty(s).value(),
            "{\n"
            "  \"local_format_version\": \"0.11.1\",\n"
            "  \"created\": \"2024-05-17T08:30:00Z\",\n"
            "  \"creator\": null,\n"
            "  \"permissions\": {}\n"
            "}");
}

TEST(ProjectRecords, ARootThatIsNotUtf8CannotBeWritten) {
  Project p = Project::create("P");
  // The literal is split because a hexadecimal escape takes every hex digit that follows, and the
  // a of "alysis" would count as one. The byte 0xff occurs nowhere in valid UTF-8.
  p.analysis_root = fs::path("an\xff" "alysis");
  auto text = json::encode_pretty(p);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text(), "path contains invalid UTF-8 characters");
}

TEST(ProjectRoots, JoinOnlyInsideTheProjectFolder) {
  struct Case {
    std::string root;
    std::string joined;  // empty: refused with `error`
    RootError error = RootError::Absolute;
  };
  // Dot-dot is refused as a whole component, so a..b is an ordinary name. data/.. is refused
  // although it would lead back to /p itself: the components count, not the place where they end
  // up. An empty root means the project folder, and ./data/ loses its dot and its final slash.
  const Case cases[] = {
      {"data", "/p/data"},
      {"a/b", "/p/a/b"},
      {"./data/", "/p/data"},
      {"", "/p"},
      {"a..b", "/p/a..b"},
      {"..\\x", "/p/..\\x"},  // "\" is an ordinary name character
      {"/etc", "", RootError::Absolute},
      {"//etc", "", RootError::Absolute},
      {"..", "", RootError::ParentComponent},
      {"data/../../x", "", RootError::ParentComponent},
      {"data/..", "", RootError::ParentComponent},
  };
  for (const Case& c : cases) {
    auto r = join_project_root("/p", c.root);
    if (c.joined.empty()) {
      ASSERT_FALSE(r.ok()) << c.root << " -> " << *r;
      EXPECT_EQ(r.error(), c.error) << c.root;
    } else {
      ASSERT_TRUE(r.ok()) << c.root << ": " << describe(r.error());
      // Compares the stored string, because path equality would let a doubled separator such as
      // /p//data pass for /p/data.
      EXPECT_EQ(r->native(), c.joined) << c.root;
    }
  }

  Project p = Project::create("P");
  EXPECT_EQ(p.data_folder("/p").value(), fs::path("/p/data"));
  // The analysis root is optional, so analysis_folder has three outcomes: a path, nullopt when no
  // root is set, and an error for a refused root.
  EXPECT_EQ(p.analysis_folder("/p").value(), std::nullopt);
  p.analysis_root = "../elsewhere";
  ASSERT_FALSE(p.analysis_folder("/p").ok());
  EXPECT_EQ(p.analysis_folder("/p").error(), RootError::ParentComponent);
  EXPECT_EQ(describe(RootError::ParentComponent), "root contains a \"..\" component");
  p.data_root = "/srv/data";
  EXPECT_EQ(p.data_folder("/p").error(), RootError::Absolute);
  // data_root is still absolute here, yet the analysis folder resolves, because each root is
  // judged on its own.
  p.analysis_root = "analysis";
  EXPECT_EQ(p.analysis_folder("/p").value(), fs::path("/p/analysis"));
}

TEST(ProjectRecords, DataResources) {
  using Resource = zarp::Result<Project, IoSerde>;
  const std::string project = "{\"rid\": " + kRid + R"(, "name": "P", "data_root": "data", "meta_level": 0})";
  // With two keys the paths fail differently: text reading wants the closing brace after the first
  // entry and stops at the comma in column 106, while the other two refuse the map for not having
  // a single key. A bare "Ok" names a valid variant but lacks its value; "Fine" is no variant at
  // all.
  expect_on_every_path<Resource>({
      {R"({"Ok": )" + project + "}", "ok", "ok"},
      {R"({"Err": {"Io": "NotFound"}})", "ok", "ok"},
      {R"("Ok")", "invalid type: unit variant, expected newtype variant at line 1 column 4",
       "invalid type: unit variant, expected newtype variant"},
      {R"("Fine")", "unknown variant `Fine`, expected `Ok` or `Err` at line 1 column 6",
       "unknown variant `Fine`, expected `Ok` or `Err`"},
      {R"({"Ok": )" + project + R"(, "Err": {"Io": "NotFound"}})", "expected value at line 1 column 106",
       "invalid value: map, expected map with a single key"},
      {"{}", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
  });
  auto loaded = json::decode<Resource>(R"({"Ok": )" + project + "}").value();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(json::encode_compact(loaded).value(),
            "{\"Ok\":{\"rid\":" + kRid +
                ",\"name\":\"P\",\"description\":null,\"data_root\":\"data\",\"analysis_root\":null,"
                "\"meta_level\":0}}");
  auto failed = json::decode<Resource>(R"({"Err": {"Serde": "missing field `rid` at line 9 column 1"}})").value();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), IoSerde::serde("missing field `rid` at line 9 column 1"));
}

class ProjectFiles : public zarp::testing::TempDirTest {};

TEST_F(ProjectFiles, RoundTripThroughTheFiles) {
  Project p = Project::create("Ünïcode \"name\"");
  p.description = "tab\there";
  p.analysis_root = "analysis";
  p.meta_level = 65535;
  fs::path project_file = write("project.json", json::encode_pretty(p).value());
  auto loaded = load_json_file<Project>(project_file);
  ASSERT_TRUE(loaded.ok()) << describe(loaded.error());
  EXPECT_EQ(*loaded, p);

  project::Settings s = project::Settings::create();
  s.creator = UserId::id(rid());
  s.permissions[rid()] = UserPermissions::all();
  // Only the first flag is set, so a reader that mixed it up with another one would be noticed;
  // with all() it would not.
  s.permissions[ResourceId::new_v4()] = UserPermissions{true, false, false};
  fs::path settings_file = write("project_settings.json", json::encode_pretty(s).value());
  auto settings = load_json_file<project::Settings>(settings_file);
  ASSERT_TRUE(settings.ok()) << describe(settings.error());
  EXPECT_EQ(*settings, s);

  // A hand-edited file: an unknown key is dropped on the next write.
  fs::path edited = write("edited.json", "{\n  \"rid\": " + kRid +
                                             ",\n  \"name\": \"P\",\n  \"color\": [\"red\"],\n"
                                             "  \"data_root\": \"data\",\n  \"meta_level\": 1\n}\n");
  EXPECT_EQ(json::encode_compact(load_json_file<Project>(edited).value()).value(),
            "{\"rid\":" + kRid +
                ",\"name\":\"P\",\"description\":null,\"data_root\":\"data\",\"analysis_root\":null,\"meta_level\":1}");

  fs::path broken = write("broken.json", "{\n  \"name\": \"P\",\n  \"data_root\": \"data\",\n  \"meta_level\": 0\n}");
  auto error = load_json_file<Project>(broken);
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error(), IoSerde::serde("missing field `rid` at line 5 column 1"));
  // A missing file gives an Io error, which callers can tell from the Serde error for bad content.
  EXPECT_EQ(load_json_file<project::Settings>(dir_ / "missing.json").error(), IoSerde::io(ErrorKind::NotFound));
}

}  // namespace
}  // namespace zarp
