/*
 * Checks how command arguments are read from JSON values, chiefly through the exact error texts.
 * Inputs are parsed to a JSON value, given to a reader, and reduced to "ok" or the error's text,
 * so that good and bad inputs fit one comparison. Changing the wording of a reader's message
 * breaks these tests.
 */
#include "desktop/lib/src/command_args.h"

#include <gtest/gtest.h>

namespace zarp::desktop {
namespace {

// The quotes are part of the constant, so it can be spliced into JSON text as a complete string.
const std::string kId = "\"6fa459ea-ee8a-3ca4-894e-db77e160355e\"";

// The input must be valid JSON, because the parse result is unwrapped unchecked; the errors under
// test come from the reader. "ok" says nothing about the values read.
template <class F>
std::string read(F reader, const std::string& text) {
  auto r = reader(json::parse(text).value());
  return r.ok() ? "ok" : r.error().text();
}

TEST(CommandArgs, GraphAndAnalysisResources) {
  // The extra key "x" shows that unknown keys are ignored in the object form.
  auto graph = json::parse("[{\"project\": " + kId + R"(, "path": "/in/a", "parent": "/", "action": "Copy", "x": 1}])")
                   .value();
  auto objects = read_graph_resources(graph).value();
  // The array form gives the fields by position, and the action may be a name or a map with that
  // name as its one key and null as its value. Both spellings must produce equal records.
  auto arrays = read_graph_resources(json::parse("[[" + kId + R"(, "/in/a", "/", {"Copy": null}]])").value()).value();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects, arrays);
  EXPECT_EQ(objects[0].action, FsResourceAction::Copy);
  EXPECT_EQ(objects[0].parent, "/");

  struct Case {
    std::string input, expected;
  };
  // Variant names are case-sensitive, so "move" fails. When several keys are missing, the message
  // names the first in field order: an entry with just a parent reports `project`, although path
  // and action are missing too.
  for (const Case& c : std::vector<Case>{
           {"[]", "ok"},
           {R"({"path": "/a"})", "invalid type: map, expected a sequence"},
           {R"([{"parent": "/"}])", "missing field `project`"},
           {"[{\"project\": " + kId + R"(, "path": "/a", "parent": "/", "action": "move"}])",
            "unknown variant `move`, expected one of `Move`, `Copy`, `Reference`"},
           {"[{\"project\": " + kId + R"(, "path": "/a", "parent": "/", "action": {"Move": null, "Copy": null}}])",
            "invalid value: map, expected map with a single key"},
           {"[{\"project\": " + kId + R"(, "path": 5, "parent": "/", "action": "Move"}])",
            "invalid type: integer `5`, expected path string"},
           {R"([{"project": 5, "path": "/a", "parent": "/", "action": "Move"}])",
            "invalid type: integer `5`, expected a UUID string"},
           {"[[" + kId + R"(, "/a", "/"]])", "invalid length 3, expected struct AddFsGraphResourceData with 4 elements"},
           {"[7]", "invalid type: integer `7`, expected struct AddFsGraphResourceData"},
       })
    EXPECT_EQ(read(read_graph_resources, c.input), c.expected) << c.input;

  EXPECT_EQ(read(read_analysis_resources, R"([{"path": "/s.py", "parent": "/", "action": "Move"}])"), "ok");
  EXPECT_EQ(read(read_analysis_resources, R"([["/s.py", "/"]])"),
            "invalid length 2, expected struct AddFsAnalysisResourceData with 3 elements");
  EXPECT_EQ(read(read_analysis_resources, R"([{"parent": "/"}])"), "missing field `path`");
}

TEST(CommandArgs, PropertyArguments) {
  // The description is left out and kind is null, and both are accepted; the next two checks show
  // that name and metadata are required.
  EXPECT_EQ(read(read_container_properties_arg, R"({"name": "c", "kind": null, "tags": [], "metadata": {}})"), "ok");
  EXPECT_EQ(read(read_container_properties_arg, R"({"name": null, "tags": [], "metadata": {}})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(read(read_container_properties_arg, R"({"name": "c", "tags": []})"), "missing field `metadata`");

  const std::string asset = R"({"created": "2024-01-02T03:04:05Z", "creator": {"User": null}, "name": null,)"
                            R"( "kind": null, "description": null, "tags": ["t"], "metadata": {}})";
  // This wraps the text as a JSON string instead of parsing it: the reader expects a string
  // argument that itself contains JSON. The same object passed unwrapped is refused further down.
  json::Value as_string(asset);
  auto props = read_asset_properties_arg(as_string);
  ASSERT_TRUE(props.ok()) << props.error().text();
  EXPECT_EQ(props->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(read(read_asset_properties_arg, asset), "invalid type: map, expected a string");
  // The column counts within the inner text from 1: the asset text has 142 characters, the space
  // is column 143 and the x is column 144.
  EXPECT_EQ(read_asset_properties_arg(json::Value(asset + " x")).error().text(),
            "trailing characters at line 1 column 144");

  EXPECT_EQ(invalid_args_message("resources", "add_file_system_resources", "missing field `project`"),
            "invalid args `resources` for command `add_file_system_resources`: missing field `project`");
}

}  // namespace
}  // namespace zarp::desktop
