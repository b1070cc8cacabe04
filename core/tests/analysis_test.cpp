/*
 * Checks how analysis records, scripts and spreadsheet templates, are read from JSON and written
 * back, down to the exact error messages. Inputs take up to three routes: straight from text, from
 * a parsed tree and from a buffered copy; the via_ helpers give "ok" or the error message, which
 * carries a position on the text route. The constants and string builders at the top supply both
 * inputs and expected output, and the two sample records feed the list and map tests. The last
 * tests cover the language chosen for a path and arrays of fixed length.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/src/project/analysis.h"
#include "core/src/project/io_serde.h"
#include "core/src/project/user.h"
#include "core/tests/record_test_support.h"

namespace zarp {
namespace {

using json::testing::expect_on_every_path;
using json::testing::via_buffered;
using json::testing::via_text;
using json::testing::via_tree;

const std::string kScriptId = "0d4c6a38-6a36-4a4e-9d6c-3f3e0b6b2a11";
const std::string kTemplateId = "7b2e9f10-52c1-4c57-8f3a-0c8d1e2f3a4b";
// Whole seconds in UTC with "Z" are what format_timestamp writes, so this text comes back
// unchanged when a record is encoded.
const std::string kWhen = "2024-03-01T08:00:00Z";

// The key order matters: encoded output is compared with text built from this, so the keys must
// stand in the order the encoder writes.
std::string env_object() { return R"({"language":"Python","cmd":"python3","args":[],"env":{}})"; }

// The seven Script fields as entries, and as array elements.
std::string script_entries() {
  // The raw literals stop inside an open JSON string, so the id and the time slot in and the next
  // piece closes the quote. Leaving out the braces lets a caller put "type" before or after these
  // entries.
  return R"("rid":")" + kScriptId + R"(","path":"fit.py","name":null,"description":null,"env":)" + env_object() +
         R"(,"creator":null,"created":")" + kWhen + "\"";
}
std::string script_elements() {
  return "\"" + kScriptId + R"(","fit.py",null,null,)" + env_object() + ",null,\"" + kWhen + "\"";
}

// Reading errors of an analysis are positioned after the whole value on the
// text path: the fields are read from the buffered copy.
std::string at_end(const std::string& message, const std::string& input) {
  // The inputs are one line of ASCII, so the size is the column of the last character: null is
  // reported at column 4.
  return message + " at line 1 column " + std::to_string(input.size());
}

TEST(AnalysisKindReading, TagAnywhereAndArrayForm) {
  const std::string first = "{\"type\":\"Script\"," + script_entries() + "}";
  // name, description and creator are left out and must read as null, since the result is written
  // back and compared with first, which spells them out.
  const std::string middle = R"({"rid":")" + kScriptId + R"(","type":"Script","path":"fit.py","env":)" + env_object() +
                             R"(,"created":")" + kWhen + "\"}";
  const std::string last = "{" + script_entries() + ",\"extra\":[1],\"type\":\"Script\"}";
  const std::string array = "[\"Script\"," + script_elements() + "]";
  for (const std::string& input : {first, middle, last, array}) {
    auto from_text = json::decode<AnalysisKind>(input);
    ASSERT_TRUE(from_text.ok()) << input << ": " << from_text.error().text();
    auto tree = json::parse(input).value();
    EXPECT_EQ(json::from_value<AnalysisKind>(tree).value(), *from_text) << input;
    EXPECT_EQ(from_text->if_script()->path, "fit.py");
    // Written back with "type" first and every field, the extra key gone.
    EXPECT_EQ(json::encode_compact(*from_text).value(), first) << input;
  }
}

TEST(AnalysisKindReading, Errors) {
  // The lengths in the messages leave out the tag: this array has seven elements, the tag and six
  // fields, and is reported as length 6. Likewise nine has nine elements and is reported as length
  // 8.
  const std::string six = "[\"Script\",\"" + kScriptId + R"(","fit.py",null,null,)" + env_object() + ",null]";
  const std::string nine = "[\"Script\"," + script_elements() + ",1]";
  const std::string no_type = "{" + script_entries() + "}";
  const std::string lower = "{\"type\":\"script\"," + script_entries() + "}";
  const std::string number = "{\"type\":1," + script_entries() + "}";
  const std::string twice = "{\"type\":\"Script\"," + script_entries() + ",\"type\":\"Script\"}";
  // created is missing as well, yet the expected message names env, which comes earlier in the
  // field order.
  const std::string no_env = R"({"type":"Script","rid":")" + kScriptId + R"(","path":"fit.py"})";
  // rid is missing too, but the wrong type of path is what gets reported: a bad value wins over an
  // absent field.
  const std::string bad_path = R"({"type":"Script","path":5})";
  const std::string variants = ", expected `Script` or `ExcelTemplate`";
  struct Case {
    std::string input;
    std::string message;  // on every path; the text path adds the end position
  };
  const Case cases[] = {
      {six, "invalid length 6, expected struct Script with 7 elements"},
      {"[\"Script\"]", "invalid length 0, expected struct Script with 7 elements"},
      {"[]", "missing field `type`"},
      {no_type, "missing field `type`"},
      {lower, "unknown variant `script`" + variants},
      {number, "invalid type: integer `1`, expected variant identifier"},
      {no_env, "missing field `env`"},
      {bad_path, "invalid type: integer `5`, expected path string"},
      {"\"Script\"", "invalid type: string \"Script\", expected internally tagged enum AnalysisKind"},
      {"null", "invalid type: null, expected internally tagged enum AnalysisKind"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(via_text<AnalysisKind>(c.input), at_end(c.message, c.input)) << c.input;
    EXPECT_EQ(via_tree<AnalysisKind>(c.input), c.message) << c.input;
    EXPECT_EQ(via_buffered<AnalysisKind>(c.input), c.message) << c.input;
  }
  // Surplus elements and repeated keys differ by path.
  EXPECT_EQ(via_text<AnalysisKind>(nine), at_end("invalid length 8, expected 7 elements in sequence", nine));
  EXPECT_EQ(via_tree<AnalysisKind>(nine), "invalid length 8, expected 7 elements in sequence");
  // A repeated tag is refused when read from text, while the tree route accepts the same input.
  EXPECT_EQ(via_text<AnalysisKind>(twice), at_end("duplicate field `type`", twice));
  EXPECT_EQ(via_tree<AnalysisKind>(twice), "ok");
}

TEST(ScriptEnvReading, FormsAndErrors) {
  // A row holds the input, the result with a position and the result without one. The position is
  // where reading stopped, not the end of the input as for an analysis: the string "python" ends
  // at column 20, null ends at column 26, and the array given for env is refused at its opening
  // bracket, column 43.
  expect_on_every_path<ScriptEnv>({
      {R"({"language":"R","cmd":"Rscript","args":["a","a"],"env":{"K":"1","K":"2"}})", "ok", "ok"},
      {R"(["Python","python3",[],{}])", "ok", "ok"},
      {R"({"language":{"R":null},"cmd":"","args":[],"env":{}})", "ok", "ok"},
      {R"({"cmd":"x"})", "missing field `language` at line 1 column 11", "missing field `language`"},
      {R"({"language":"python","cmd":"x","args":[],"env":{}})",
       "unknown variant `python`, expected `Python` or `R` at line 1 column 20",
       "unknown variant `python`, expected `Python` or `R`"},
      {R"(["Python","python3",[]])", "invalid length 3, expected struct ScriptEnv with 4 elements at line 1 column 23",
       "invalid length 3, expected struct ScriptEnv with 4 elements"},
      {R"({"language":"R","cmd":null,"args":[],"env":{}})",
       "invalid type: null, expected a string at line 1 column 26", "invalid type: null, expected a string"},
      {R"({"language":"R","cmd":"x","args":[],"env":[]})", "invalid type: sequence, expected a map at line 1 column 43",
       "invalid type: sequence, expected a map"},
  });
  // A later repeated variable wins.
  auto env = json::decode<ScriptEnv>(R"({"language":"R","cmd":"","args":[],"env":{"K":"1","K":"2"}})").value();
  EXPECT_EQ(env.env.at("K"), "2");
  // From buffered copies, a unit variant also takes an empty object.
  EXPECT_EQ(via_buffered<ScriptEnv>(R"({"language":{"R":{}},"cmd":"","args":[],"env":{}})"), "ok");
  EXPECT_EQ(via_buffered<ScriptEnv>(R"({"language":{"R":1},"cmd":"","args":[],"env":{}})"),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(via_buffered<ScriptEnv>(R"({"language":{},"cmd":"","args":[],"env":{}})"),
            "invalid value: map, expected map with a single key");
}

// Every nested record is read from a buffered copy, so that is the path
// these tables use.
struct BufferedCase {
  std::string input;
  std::string expected;
};

template <class T>
void expect_buffered(const std::vector<BufferedCase>& cases) {
  for (const BufferedCase& c : cases) EXPECT_EQ(via_buffered<T>(c.input), c.expected) << c.input;
}

TEST(TemplateRecords, StandardSearchFilter) {
  const std::string id = "\"" + kTemplateId + "\"";
  const std::string len5 = ", expected struct StandardSearchFilter with 5 elements";
  // The length in a message is the index of the first element that had to be there, not always the
  // input's size. Elements stand for rid, name, kind, tags and metadata; running out at name or
  // kind is tolerated, so one element and two elements both fail at tags with length 3. In object
  // form the five keys may all be absent.
  expect_buffered<StandardSearchFilter>({
      {"{}", "ok"},
      {"[null,null,null,null,null]", "ok"},
      {"[]", "invalid length 0" + len5},
      {"[" + id + "]", "invalid length 3" + len5},
      {"[" + id + ",\"a\"]", "invalid length 3" + len5},
      {"[" + id + ",null,null,null]", "invalid length 4" + len5},
      {"[" + id + ",null,null,null,null,null]", "invalid length 6, expected 5 elements in sequence"},
      {R"({"kind":null,"kind":"x"})", "duplicate field `kind`"},
      {R"({"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"tags":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
  });
  auto filter = json::from_buffered<StandardSearchFilter>(
                    json::parse_buffered(R"({"name":"","tags":["a","b","a"],"metadata":{}})").value())
                    .value();
  EXPECT_EQ(filter.name, std::optional<std::string>(""));
  EXPECT_EQ(filter.kind, std::nullopt);
  EXPECT_EQ(filter.tags->size(), 2u);
  // The set drops the second "a", and the unset rid and kind are written as null. The empty name
  // and the empty metadata stay as they are, because an empty condition is not the same as an
  // absent one.
  EXPECT_EQ(json::encode_compact(filter).value(), R"({"rid":null,"name":"","kind":null,"tags":["a","b"],"metadata":{}})");
}

TEST(TemplateRecords, DataSelectionAndSelectors) {
  const std::string both = ", expected `Spreadsheet` or `ExcelWorkbook`";
  // A selection is an object with a single key that names the variant. The object form may omit
  // comment, but the array form needs its place filled, if only with null, hence the failure at
  // length 2. A comment is one character, not one byte: the two bytes C2 B0 pass and "##" does
  // not. A sheet given as the bare string "Name" names a variant without its value and is refused.
  expect_buffered<DataSelection>({
      {R"({"Spreadsheet":{"columns":{"Indices":[2,0,2]},"skip_rows":0}})", "ok"},
      {R"({"Spreadsheet":[{"Header":[["a","b"],["c"]]},0,null]})", "ok"},
      {R"({"Spreadsheet":[{"Indices":[]},0]})",
       "invalid length 2, expected struct variant DataSelection::Spreadsheet with 3 elements"},
      {R"({"Spreadsheet":{"columns":{"Indices":[]},"skip_rows":0,"comment":"#"}})", "ok"},
      {"{\"Spreadsheet\":{\"columns\":{\"Indices\":[]},\"skip_rows\":0,\"comment\":\"\xC2\xB0\"}}", "ok"},
      {R"({"Spreadsheet":{"columns":{"Indices":[]},"skip_rows":0,"comment":"##"}})",
       "invalid value: string \"##\", expected a character"},
      {R"({"Spreadsheet":{"columns":{"Indices":[]},"skip_rows":0,"comment":""}})",
       "invalid value: string \"\", expected a character"},
      {R"("Spreadsheet")", "invalid type: unit variant, expected struct variant"},
      {R"({"Spreadsheet":5})", "invalid type: integer `5`, expected struct variant"},
      {R"({"Spreadsheet":{},"ExcelWorkbook":{}})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"spreadsheet":{}})", "unknown variant `spreadsheet`" + both},
      {R"({"ExcelWorkbook":{}})", "missing field `sheet`"},
      {R"({"ExcelWorkbook":{"sheet":"Name","columns":{"Indices":[]},"skip_rows":0}})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"ExcelWorkbook":{"sheet":{"Index":0},"columns":{"Header":["a"]},"skip_rows":0}})",
       "invalid type: string \"a\", expected a sequence"},
  });
  // Reading checks the type of the bounds and not their order, so start 7 with end 3 passes. The
  // largest u32, 4294967295, is accepted and one more is refused, as are negative numbers and 2.0.
  expect_buffered<Range>({
      {R"({"start":7,"end":3})", "ok"},
      {"[3,9]", "ok"},
      {"[3]", "invalid length 1, expected struct Range with 2 elements"},
      {"[1,2,3]", "invalid length 3, expected 2 elements in sequence"},
      {R"({"start":0,"end":4294967295})", "ok"},
      {R"({"start":0,"end":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"start":-1,"end":0})", "invalid value: integer `-1`, expected u32"},
      {R"({"start":2.0,"end":0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"end":1})", "missing field `start`"},
      {R"({"start":1,"start":1,"end":1})", "duplicate field `start`"},
      {R"("x")", "invalid type: string \"x\", expected struct Range"},
  });
  // The array form nests: the second element is a range whose own two elements are the sheet and
  // the row bounds. Action names are matched with their exact case.
  expect_buffered<TemplateParameters>({
      {R"(["t.xlsx",[{"Name":""},[3,9]],"Insert"])", "ok"},
      {R"(["t.xlsx",[{"Name":""},[3,9]]])", "invalid length 2, expected struct TemplateParameters with 3 elements"},
      {R"({"path":"t.xlsx","replace_range":{"sheet":{"Index":0},"range":[0,0]},"data_label_action":"insert"})",
       "unknown variant `insert`, expected one of `None`, `Insert`, `Replace`"},
  });
}

// Mixes set, empty and unset fields so that the file tests see them side by side: the filter's
// name is empty, its kind and tags are set, and its rid and metadata are left alone. The golden
// file holds these values, so a change here needs the same change there.
ExcelTemplate sample_template() {
  ExcelTemplate t;
  t.rid = parse_resource_id(kTemplateId).value();
  t.description = "Summary";
  t.template_parameters.path = "templates/summary.xlsx";
  t.template_parameters.replace_range = WorkbookRange{ColumnSelector::name("Data"), Range{2, 40}};
  t.template_parameters.data_label_action = DataLabelAction::Insert;
  t.input.asset_filter.name = "";  // the empty condition
  t.input.asset_filter.kind = "csv";
  t.input.asset_filter.tags = std::set<std::string>{"raw"};
  t.input.data_selection = DataSelection{Spreadsheet{ColumnsSpec::indices({0, 2}), 1, json::Character{"#"}}};
  t.output.path = "summary.xlsx";
  t.output.properties.created = parse_timestamp(kWhen).value();
  t.output.properties.creator = Creator::user(std::nullopt);
  t.python_exe = "python3";
  return t;
}

Script sample_script() {
  Script s;
  s.rid = parse_resource_id(kScriptId).value();
  s.path = "stats/fit.py";
  s.name = "Fit";
  s.env = ScriptEnv{ScriptLang::Python, "python3", {}, {}};
  s.created = parse_timestamp(kWhen).value();
  return s;
}

std::string read_data_file(const std::string& name) {
  std::ifstream in(std::string(std::getenv("ZARP_TEST_DATA")) + "/" + name, std::ios::binary);
  // Binary mode keeps line endings as stored, which a byte-for-byte comparison needs. A file that
  // cannot be opened leaves the stream empty, so the comparison fails.
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AnalysesFile, PrettyLayoutMatchesTheGoldenFile) {
  AnalysisList list{AnalysisKind{sample_script()}, AnalysisKind{sample_template()}};
  EXPECT_EQ(json::encode_pretty(list).value(), read_data_file("analyses.json"));
  EXPECT_EQ(json::encode_pretty(AnalysisList{}).value(), "[]");
}

TEST(AnalysesFile, RoundTripKeepsEveryFieldAndTheEmptyCondition) {
  AnalysisList list{AnalysisKind{sample_script()}, AnalysisKind{sample_template()}};
  for (json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
    std::string text = json::encode(list, layout).value();
    AnalysisList back = json::decode<AnalysisList>(text).value();
    EXPECT_EQ(back, list);
    EXPECT_EQ(back[1].if_template()->input.asset_filter.name, std::optional<std::string>(""));
    EXPECT_EQ(json::from_value<AnalysisList>(json::parse(text).value()).value(), list);
  }
}

TEST(AnalysesFile, PathThatIsNotUtf8FailsTheWholeText) {
  Script s = sample_script();
  // The byte FF cannot occur in UTF-8. The bad script stands second, after a template that can be
  // written, to show that no partial text is returned.
  s.path = std::string("bad\xFF.py");
  auto text = json::encode_pretty(AnalysisList{AnalysisKind{sample_template()}, AnalysisKind{s}});
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
}

TEST(AnalysisMap, LaterAnalysisWithTheSameIdStays) {
  Script a = sample_script();
  Script b = a;
  b.name = "Second";
  // a and b share an id, so three analyses become two map entries, and the name "Second" shows
  // that b replaced a.
  AnalysisMap map = to_analysis_map({AnalysisKind{a}, AnalysisKind{sample_template()}, AnalysisKind{b}});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(a.rid).if_script()->name, std::optional<std::string>("Second"));
  EXPECT_EQ(to_analysis_list(map).size(), 2u);
}

TEST(NewScriptForPath, LanguageFromTheExtension) {
  struct Case {
    std::string path;
    std::optional<ScriptLang> language;
    std::string cmd;
    std::optional<std::string> unknown;  // the error's extension when it fails
  };
  // Letter case is ignored and the last dot counts, so "a.b.Py" is Python. The error tells two
  // failures apart: "notes." has an empty extension, while "Makefile", ".py" and "dir/.." have
  // none, because a leading dot starts a name and not an extension.
  const Case cases[] = {
      {"report.PY", ScriptLang::Python, "python3", {}},
      {"stats/stats.r", ScriptLang::R, "Rscript", {}},
      {"a.b.Py", ScriptLang::Python, "python3", {}},
      {"notes.txt", {}, "", "txt"},
      {"notes.", {}, "", ""},
      {"Makefile", {}, "", {}},
      {".py", {}, "", {}},
      {"dir/..", {}, "", {}},
      {"dir/", {}, "", {}},
      {"", {}, "", {}},
  };
  for (const Case& c : cases) {
    auto script = new_script_for_path(c.path);
    // A row without a language is one that must fail. The ASSERT checks leave the test at once, so
    // a failed result is not read as a script.
    if (c.language) {
      ASSERT_TRUE(script.ok()) << c.path;
      EXPECT_EQ(script->env.language, *c.language) << c.path;
      EXPECT_EQ(script->env.cmd, c.cmd) << c.path;
      EXPECT_EQ(script->path, c.path);
      EXPECT_TRUE(script->env.args.empty() && script->env.env.empty());
      EXPECT_FALSE(script->name || script->description || script->creator);
    } else {
      ASSERT_FALSE(script.ok()) << c.path;
      EXPECT_EQ(script.error().extension, c.unknown) << c.path;
    }
  }
  // Two calls with the same path must give different ids, so the id cannot be derived from the
  // path.
  EXPECT_NE(new_script_for_path("a.py")->rid, new_script_for_path("a.py")->rid);
}

TEST(FixedLengthArrays, EndOfInputAfterACommaIsNoSurplusElement) {
  // The third element and its comma fill 16 columns. Input that ends there is reported as ending
  // too early, because no fourth value has been seen; with a 1 in column 17 the surplus itself is
  // reported. The pair below repeats the first case with two elements, ending at column 11.
  EXPECT_EQ(via_text<UserPermissions>("[true,true,true,"), "EOF while parsing a value at line 1 column 16");
  EXPECT_EQ(via_text<UserPermissions>("[true,true,true,1]"), "trailing characters at line 1 column 17");
  using Pair = std::pair<bool, bool>;
  EXPECT_EQ(via_text<Pair>("[true,true,"), "EOF while parsing a value at line 1 column 11");
}

}  // namespace
}  // namespace zarp
