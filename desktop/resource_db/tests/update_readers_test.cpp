// The readers of the records that the search database takes from the
// daemon's update messages: what each accepts, what it refuses, and what a
// missing optional key becomes. Each case reads one text with the record's
// one reader; an accepted record is written back, and the case names a part
// of that writing (or of the error's text) to find.
#include <gtest/gtest.h>

#include "core/src/json/record.h"
#include "core/src/project/analysis.h"
#include "core/src/project/association.h"
#include "desktop/resource_db/tests/daemon_fixture.h"

namespace zarp::resource_db::testing {
namespace {

using Reader = std::string (*)(const std::string&);

// "ok " and the record written back, or "error " and the reader's text.
template <class T>
std::string read(const std::string& text) {
  // Decodes straight from the text, with the whole text as one record. Most cases use this way;
  // the parts of an analysis use read_buffered instead.
  auto value = json::decode<T>(text);
  if (!value.ok()) return "error " + value.error().text();
  // Writing the record back shows what the reader made of it, including the null that a missing
  // optional key turns into. A record that cannot be written gives "unwritable", which cannot pass
  // for an "ok" case.
  auto written = json::encode_compact(*value);
  return written.ok() ? "ok " + *written : "unwritable " + written.error().message;
}

// The same from buffered content: analyses are copied into it whole before
// their records are read.
template <class T>
std::string read_buffered(const std::string& text) {
  json::TextReader reader(text);
  auto buffered = json::read_buffered(reader);
  // The first of two steps that can fail: here the text is not valid JSON. Whether the content
  // fits the record is decided only in the next step.
  if (!buffered.ok()) return "error " + buffered.error().text();
  // Reads the record from the copied values, not from the text, so its checks and error texts are
  // tested apart from those of the direct way.
  auto value = json::from_buffered<T>(*buffered);
  if (!value.ok()) return "error " + value.error().text();
  auto written = json::encode_compact(*value);
  return written.ok() ? "ok " + *written : "unwritable " + written.error().message;
}

// One line of a test table. Cases of different record types can share a table because the type is
// hidden behind the reader's plain function pointer.
struct ReaderCase {
  // Appears in the trace of a failure, so it should tell the case apart from the others in its
  // table.
  std::string name;
  Reader reader;
  std::string text;
  // "ok" alone, "ok <part of the record written back>", or
  // "error <part of the error text>".
  std::string expected;
};

// Runs each case through its reader and checks two things in turn: whether the text was accepted,
// then whether the result holds the part named in the case. Only a part is compared, so a case
// states just what it is about.
void expect_cases(const std::vector<ReaderCase>& cases) {
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = c.reader(c.text);
    // The first word of the expected text decides which outcome is wanted; anything that does not
    // begin with "ok" counts as a refusal.
    const bool want_ok = c.expected.starts_with("ok");
    // A wrong outcome stops the table at this case, while a wrong part below is reported and the
    // remaining cases still run.
    ASSERT_EQ(got.starts_with("ok"), want_ok) << c.text << "\n" << got;
    // Cuts off "ok" (2 letters) or "error" (5 letters) and leaves the blank that follows. From
    // "error missing field `rid`" this makes " missing field `rid`". A bare "ok" or "error" leaves
    // nothing, and then only the outcome counts.
    const std::string part = c.expected.substr(want_ok ? 2 : 5);
    if (!part.empty()) {
      // The blank is dropped before the search. The part may stand anywhere in the result, so
      // nothing is said about what comes before or after it.
      EXPECT_NE(got.find(part.substr(1)), std::string::npos) << c.text << "\n" << got;
    }
  }
}

// `text` with its first `part` replaced by `by`.
std::string with(std::string text, const std::string& part, const std::string& by) {
  // Only the first place is changed, and the match is by exact text, so `part` must be spelled as
  // in the constant, without added blanks, and must not occur earlier in it.
  const size_t at = text.find(part);
  // A part that is not there fails the test, since the case would otherwise run on the unchanged
  // record and prove nothing.
  EXPECT_NE(at, std::string::npos) << part << " in " << text;
  // After a miss the text is returned as it was, because the check above does not stop the
  // function and replace would throw on that position.
  return at == std::string::npos ? text : text.replace(at, part.size(), by);
}

// Stands first because the constants below are built from it, and variables of one file are
// initialised from top to bottom.
const std::string kId = to_string(rid(1));
// A complete, valid record. The cases change or remove one piece of it, so a refusal can be traced
// to that piece; a change to its spelling must be carried into them.
const std::string kProjectRecord = R"({"rid":")" + kId +
                             R"(","name":"p","description":"d","data_root":"data","analysis_root":"an","meta_level":0})";
// `email` is required and `name` is optional, which the cases show by cutting out one at a time,
// each with the comma before it so that the JSON stays valid.
const std::string kUser = R"({"rid":")" + kId + R"(","created":"2024-01-02T12:00:00Z","email":"a@b.c","name":"n"})";
// The creator stands first and the permissions last, so removing the creator also takes the comma
// after it, while removing the date takes the one before it.
const std::string kSettings = R"({"creator":{"Email":"x@y"},"created":"2024-01-02T12:00:00Z","permissions":{}})";

// Wraps one metadata value under the key k. The argument is JSON text: a number goes in as it is,
// but a string needs its own quotes.
std::string meta(const std::string& value) { return R"({"k":)" + value + "}"; }
std::string settings_creator(const std::string& creator) {
  // The whole creator object is replaced, so the argument can be another object, a quoted text or
  // null.
  return with(kSettings, R"({"Email":"x@y"})", creator);
}
std::string settings_created(const std::string& created) {
  // The quotes belong to the replaced part, so the new date has to bring its own.
  return with(kSettings, "\"2024-01-02T12:00:00Z\"", created);
}

// Covers the flat records and the free-form metadata. The two treat keys differently: a record
// ignores an unknown key and refuses a repeated one, while metadata keeps the last value of a
// repeated key. With two required keys missing, the user record reports `rid`, the earlier one.
TEST(UpdateReaders, ProjectsUsersSettingsAndMetadata) {
  // Leaves out both optional keys, `description` and `analysis_root`, which must come back as
  // null.
  const std::string bare = R"({"rid":")" + kId + R"(","name":"p","data_root":"data","meta_level":0})";
  // A project in array form, its values in the order of the record's fields. The closing bracket
  // is left off so that a case can end it with "]" for six values or ",1]" for seven.
  const std::string six = "[\"" + kId + R"(","p",null,"data",null,0)";
  // The 200 brackets are properly closed, so the text is valid JSON and is refused for its depth
  // alone.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The number cases sit on the edges: meta_level takes 65535 and refuses 65536, -1 and 1.5. Dates
  // are written back in UTC, so 12:00 at +02:00 becomes 10:00Z, and a date without a time is
  // refused. A magnitude is a floating-point number, so 3 is written as 3.0, while a plain
  // metadata 7 stays 7 and 1e3 becomes 1000.0. An object among the metadata must be a quantity
  // with exactly `magnitude` and `unit`: an empty one, another key or a third key is an error.
  expect_cases({
      {"project without description and analysis root", read<Project>, bare,
       R"(ok "description":null,"data_root":"data","analysis_root":null)"},
      {"project with both null", read<Project>,
       with(with(kProjectRecord, R"("d")", "null"), R"("an")", "null"), R"(ok "description":null,"data_root":"data","analysis_root":null)"},
      {"project with a nested extra value", read<Project>, with(kProjectRecord, R"("name")", R"("x":[[{"a":[1,{}]}]],"name")"),
       R"(ok "name":"p")"},
      {"project with the extra value cut off", read<Project>, kProjectRecord.substr(0, kProjectRecord.size() - 1) + R"(,"x":[[{"a":)",
       "error"},
      {"meta_level 65536", read<Project>, with(kProjectRecord, R"("meta_level":0)", R"("meta_level":65536)"), "error"},
      {"meta_level -1", read<Project>, with(kProjectRecord, R"("meta_level":0)", R"("meta_level":-1)"), "error"},
      {"meta_level 1.5", read<Project>, with(kProjectRecord, R"("meta_level":0)", R"("meta_level":1.5)"), "error"},
      {"meta_level 65535", read<Project>, with(kProjectRecord, R"("meta_level":0)", R"("meta_level":65535)"),
       R"(ok "meta_level":65535)"},
      {"project as an array of six", read<Project>, six + "]", R"(ok "name":"p")"},
      {"project as an array of five", read<Project>, "[\"" + kId + R"(","p",null,"data",null])",
       "error struct Project with 6 elements"},
      {"project as an array of seven", read<Project>, six + ",1]", "error"},
      {"project with name twice", read<Project>, with(kProjectRecord, R"("name":"p")", R"("name":"p","name":"p")"),
       "error duplicate field `name`"},
      {"user without name", read<User>, with(kUser, R"(,"name":"n")", ""), R"(ok "name":null)"},
      {"user without email", read<User>, with(kUser, R"(,"email":"a@b.c")", ""), "error missing field `email`"},
      {"user without rid and email", read<User>, with(with(kUser, R"(,"email":"a@b.c")", ""), R"("rid":")" + kId + "\",", ""),
       "error missing field `rid`"},
      {"creator by e-mail", read<container::Settings>, kSettings, R"(ok "creator":{"Email":"x@y"})"},
      {"creator by id", read<container::Settings>, settings_creator(R"({"Id":")" + kId + "\"}"),
       R"(ok "creator":{"Id":")" + kId + "\"}"},
      {"creator as the bare text Email", read<container::Settings>, settings_creator(R"("Email")"), "error"},
      {"creator of another key", read<container::Settings>, settings_creator(R"({"Name":"x"})"), "error"},
      {"creator null", read<container::Settings>, settings_creator("null"), R"(ok "creator":null)"},
      {"created with T and Z", read<container::Settings>, kSettings, R"(ok "created":"2024-01-02T12:00:00Z")"},
      {"created with a blank and +02:00", read<container::Settings>, settings_created(R"("2024-01-02 12:00:00+02:00")"),
       R"(ok "created":"2024-01-02T10:00:00Z")"},
      {"created with t, a fraction and utc", read<container::Settings>,
       settings_created(R"("2024-01-02t12:00:00.25 utc")"), R"(ok "created":"2024-01-02T12:00:00.25)"},
      {"created as a date alone", read<container::Settings>, settings_created(R"("2024-01-02")"), "error"},
      {"quantity of an integer magnitude", read<Metadata>, meta(R"({"magnitude":3,"unit":"m"})"),
       R"(ok {"k":{"magnitude":3.0,"unit":"m"}})"},
      {"quantity without magnitude", read<Metadata>, meta(R"({"unit":"m"})"), "error missing field `magnitude`"},
      {"empty object", read<Metadata>, meta("{}"), "error"},
      {"quantity with a third key", read<Metadata>, meta(R"({"magnitude":3,"unit":"m","x":1})"), "error unknown field"},
      {"object of another single key", read<Metadata>, meta(R"({"a":1})"), "error"},
      {"a key twice: the second value", read<Metadata>, R"({"k":1,"k":2})", R"(ok {"k":2})"},
      {"number kinds", read<Metadata>, R"({"a":7,"b":-7,"c":7.0,"d":1e3})", R"(ok {"a":7,"b":-7,"c":7.0,"d":1000.0})"},
      {"null", read<Metadata>, meta("null"), R"(ok {"k":null})"},
      {"array of four kinds", read<Metadata>, meta(R"([1,"t",[true,null],{"magnitude":2.5,"unit":"kg"}])"),
       R"(ok {"k":[1,"t",[true,null],{"magnitude":2.5,"unit":"kg"}]})"},
      {"nested past the limit", read<Metadata>, meta(deep), "error"},
  });
}

// A flag whose source has both its parts. The source as a whole is optional, and so is the line
// within it, so cases remove each in turn; a source that is null is left out when written.
const std::string kFlag = R"({"id":")" + kId + R"(","severity":"Info","message":"m","source":{"script":")" + kId +
                          R"(","line":4}})";
std::string flag_line(const std::string& line) { return with(kFlag, R"("line":4)", R"("line":)" + line); }

// Covers the parts of a container's state that either hold data under "Ok" or an error under
// "Err". Exactly one of the two keys has to be there, and a bare "Ok" is refused because the
// variant needs its data.
TEST(UpdateReaders, ContainerStatesFlagsAndLoadErrors) {
  // A whole container in written form. One case cuts out its empty flags, so it relies on them
  // being written as {"Ok":[]} and not as the first key.
  const std::string state = text_of(zarp::testing::container("c", 3));
  // A load error's kind may be a text or an object holding null, and both are written back as the
  // text. Names must match in letter case, so `notfound` and `INFO` are refused. A line number may
  // exceed 32 bits: 4294967296, which is 2 to the power of 32, is kept. It must be spelled as an
  // integer, so 4e2 is refused although it equals 400. In array form a flag may lack its last
  // value, the optional source, but not its message as well.
  expect_cases({
      {"load error kind as a text", read<ContainerSettingsResource>, R"({"Err":{"Io":"NotFound"}})",
       R"(ok {"Err":{"Io":"NotFound"}})"},
      {"load error kind as an object", read<ContainerSettingsResource>, R"({"Err":{"Io":{"NotFound":null}}})",
       R"(ok {"Err":{"Io":"NotFound"}})"},
      {"load error kind of another name", read<ContainerSettingsResource>, R"({"Err":{"Io":"DiskFull"}})",
       "error unknown variant `DiskFull`"},
      {"load error kind in other letter case", read<ContainerSettingsResource>, R"({"Err":{"Io":"notfound"}})",
       "error unknown variant `notfound`, expected one of `NotFound`"},
      {"bare Ok for a data resource", read<ContainerSettingsResource>, R"("Ok")", "error invalid type"},
      {"bare Io for a load error", read<ContainerSettingsResource>, R"({"Err":"Io"})", "error invalid type"},
      {"flags resource with Ok and Err", read<FlagsResource>, R"({"Ok":[],"Err":{"Io":"NotFound"}})", "error"},
      {"flag without source", read<Flag>, with(kFlag, R"(,"source":{"script":")" + kId + R"(","line":4})", ""),
       R"(ok "message":"m"})"},
      {"flag with source null", read<Flag>, with(kFlag, R"({"script":")" + kId + R"(","line":4})", "null"),
       R"(ok "message":"m"})"},
      {"source without line", read<Flag>, with(kFlag, R"(,"line":4)", ""), R"(ok "source":{"script":")" + kId + "\"}}"},
      {"line negative", read<Flag>, flag_line("-1"), "error invalid value"},
      {"line with a fraction", read<Flag>, flag_line("4.5"), "error invalid type"},
      {"line with an exponent", read<Flag>, flag_line("4e2"), "error invalid type"},
      {"line above 32 bits", read<Flag>, flag_line("4294967296"), R"(ok "line":4294967296)"},
      {"flag as an array of three", read<Flag>, "[\"" + kId + R"(","Info","m"])", R"(ok "message":"m"})"},
      {"flag as an array of two", read<Flag>, "[\"" + kId + R"(","Info"])", "error struct Flag with 4 elements"},
      {"settings without creator", read<container::Settings>, with(kSettings, R"("creator":{"Email":"x@y"},)", ""),
       R"(ok "creator":null)"},
      {"settings without created", read<container::Settings>, with(kSettings, R"(,"created":"2024-01-02T12:00:00Z")", ""),
       "error missing field `created`"},
      {"settings without created and permissions", read<container::Settings>, R"({"creator":null})",
       "error missing field `created`"},
      {"settings with an unknown nested key", read<container::Settings>, with(kSettings, R"("permissions")", R"("x":{"y":[1,{"z":null}]},"permissions")"),
       R"(ok "permissions":{})"},
      {"settings with created twice", read<container::Settings>, with(kSettings, R"("permissions")", R"("created":"2024-01-02T12:00:00Z","permissions")"),
       "error duplicate field `created`"},
      {"empty flag list", read<FlagsResource>, R"({"Ok":[["/",[]]]})", R"(ok {"Ok":[["/",[]]]})"},
      {"flag list as an object", read<FlagsResource>, R"({"Ok":[["/",{}]]})", "error invalid type"},
      {"flag pair of three", read<FlagsResource>, R"({"Ok":[["/",[],1]]})", "error trailing characters"},
      {"container state without flags", read<state::Container>, with(state, R"(,"flags":{"Ok":[]})", ""),
       "error missing field `flags`"},
      {"severity in other letter case", read<Flag>, with(kFlag, R"("Info")", R"("INFO")"),
       "error unknown variant `INFO`, expected one of `Info`, `Warning`, `Error`"},
  });
}

// A complete script with its `type` key first. The cases that remove the type or put it elsewhere
// match this spelling, comma included.
const std::string kScript = R"({"type":"Script","rid":")" + kId +
                            R"(","path":"a.py","name":"n","description":null,"env":{"language":"Python","cmd":"python3",)"
                            R"("args":[],"env":{}},"creator":null,"created":"2024-01-02T12:00:00Z"})";
// The seven values of the same script in field order, without brackets and without the type. A
// case adds "Script" in front, so its array has eight elements, but the type is not counted in the
// lengths that the errors name. The date comes last and holds no comma, so cutting at the last
// comma removes exactly one value.
const std::string kScriptValues = "\"" + kId +
                                  R"(","a.py","n",null,{"language":"Python","cmd":"python3","args":[],"env":{}},null,)"
                                  R"("2024-01-02T12:00:00Z")";
// A complete template with each nested record filled in. Some keys occur twice with different
// values: the filter has "tags":null and the output has "tags":[], and the same goes for `kind`. A
// replacement has to include the value to reach the one in the output.
const std::string kTemplate =
    R"({"type":"ExcelTemplate","rid":")" + kId +
    R"(","name":null,"description":null,"template":{"path":"t.xlsx","replace_range":{"sheet":{"Name":"s"},)"
    R"("range":{"start":0,"end":1}},"data_label_action":"None"},"input":{"asset_filter":{"rid":null,"name":null,)"
    R"("kind":null,"tags":null,"metadata":null},"data_selection":{"Spreadsheet":{"columns":{"Indices":[1]},)"
    R"("skip_rows":0,"comment":null}}},"output":{"path":"o.csv","properties":{"created":"2024-01-02T12:00:00Z",)"
    R"("creator":{"User":null},"name":null,"kind":"k","description":null,"tags":[],"metadata":{}}},"python_exe":"py"})";

// Whole scripts and templates go through read, which takes the type from the text and then the
// record. The smaller parts, such as languages and sheet selectors, go through read_buffered, as
// they are read from a copy when they stand inside an analysis.
TEST(UpdateReaders, AnalysisRecords) {
  // Shared by the cases that differ only in form. Fields are written in the record's own order, so
  // `path` comes right before `name` even when the input had them in another order or as an array.
  const std::string script_ok = R"(ok "path":"a.py","name":"n")";
  // A language is a name without data, so "Python", {"Python":null} and {"Python":{}} all read as
  // the same value, but {"R":0} carries something and fails. Variants with data are the reverse:
  // the bare text "Name" is refused. A sheet index must be an integer that is not negative and
  // fits in 32 bits, so 4294967296 and 1.0 both fail, with different errors. Header columns are
  // lists of lists, and a flat list is refused. A missing `comment` becomes null in object form,
  // but the array form needs all three values.
  expect_cases({
      {"script in another key order, with an unknown key", read<AnalysisKind>,
       R"({"created":"2024-01-02T12:00:00Z","x":[1],"path":"a.py","name":"n","type":"Script","rid":")" + kId +
           R"(","description":null,"env":{"language":"Python","cmd":"python3","args":[],"env":{}},"creator":null})",
       script_ok},
      {"script without name", read<AnalysisKind>, with(kScript, R"("name":"n",)", ""), R"(ok "name":null)"},
      {"script with name null", read<AnalysisKind>, with(kScript, R"("name":"n")", R"("name":null)"), R"(ok "name":null)"},
      {"script without created", read<AnalysisKind>, with(kScript, R"(,"created":"2024-01-02T12:00:00Z")", ""),
       "error missing field `created`"},
      {"script with path twice", read<AnalysisKind>, with(kScript, R"("path":"a.py")", R"("path":"a.py","path":"b.py")"),
       "error duplicate field `path`"},
      {"script as an array of seven", read<AnalysisKind>, R"(["Script",)" + kScriptValues + "]", script_ok},
      {"script as an array of six", read<AnalysisKind>, R"(["Script",)" + kScriptValues.substr(0, kScriptValues.rfind(',')) + "]",
       "error invalid length 6, expected struct Script with 7 elements"},
      {"script as an array of eight", read<AnalysisKind>, R"(["Script",)" + kScriptValues + ",1]",
       "error invalid length 8, expected 7 elements"},
      {"template", read<AnalysisKind>, kTemplate, R"(ok "python_exe":"py")"},
      {"template without python_exe", read<AnalysisKind>, with(kTemplate, R"(,"python_exe":"py")", ""),
       "error missing field `python_exe`"},
      {"output properties without tags", read<AnalysisKind>, with(kTemplate, R"("tags":[],)", ""),
       "error missing field `tags`"},
      {"output properties without kind", read<AnalysisKind>, with(kTemplate, R"("kind":"k",)", ""),
       R"(ok "creator":{"User":null},"name":null,"kind":null)"},
      {"language Python", read_buffered<ScriptLang>, R"("Python")", R"(ok "Python")"},
      {"language {Python: null}", read_buffered<ScriptLang>, R"({"Python":null})", R"(ok "Python")"},
      {"language {Python: {}}", read_buffered<ScriptLang>, R"({"Python":{}})", R"(ok "Python")"},
      {"language python", read_buffered<ScriptLang>, R"("python")", "error unknown variant `python`, expected `Python` or `R`"},
      {"language {R: 0}", read_buffered<ScriptLang>, R"({"R":0})", "error invalid type: integer `0`, expected unit"},
      {"language of two keys", read_buffered<ScriptLang>, R"({"Python":null,"R":null})", "error map with a single key"},
      {"label action Insert", read_buffered<DataLabelAction>, R"("Insert")", R"(ok "Insert")"},
      {"label action Replace", read_buffered<DataLabelAction>, R"("Replace")", R"(ok "Replace")"},
      {"label action none", read_buffered<DataLabelAction>, R"("none")",
       "error unknown variant `none`, expected one of `None`, `Insert`, `Replace`"},
      {"sheet by name", read_buffered<ColumnSelector>, R"({"Name":"s"})", R"(ok {"Name":"s"})"},
      {"sheet by index", read_buffered<ColumnSelector>, R"({"Index":2})", R"(ok {"Index":2})"},
      {"sheet as the bare text Name", read_buffered<ColumnSelector>, R"("Name")", "error newtype variant"},
      {"sheet index -1", read_buffered<ColumnSelector>, R"({"Index":-1})", "error invalid value"},
      {"sheet index past 32 bits", read_buffered<ColumnSelector>, R"({"Index":4294967296})", "error invalid value"},
      {"sheet index 1.0", read_buffered<ColumnSelector>, R"({"Index":1.0})", "error invalid type"},
      {"columns by two headers", read_buffered<ColumnsSpec>, R"({"Header":[["a"],["b","c"]]})", R"(ok {"Header":[["a"],["b","c"]]})"},
      {"columns by a flat header", read_buffered<ColumnsSpec>, R"({"Header":["a","b"]})", "error a sequence"},
      {"columns by no indices", read_buffered<ColumnsSpec>, R"({"Indices":[]})", R"(ok {"Indices":[]})"},
      {"spreadsheet without comment", read_buffered<DataSelection>, R"({"Spreadsheet":{"columns":{"Indices":[]},"skip_rows":2}})",
       R"(ok "skip_rows":2,"comment":null)"},
      {"spreadsheet as an array of two", read_buffered<DataSelection>, R"({"Spreadsheet":[{"Indices":[]},2]})",
       "error invalid length 2, expected struct variant DataSelection::Spreadsheet with 3 elements"},
      {"workbook without sheet", read_buffered<DataSelection>, R"({"ExcelWorkbook":{"columns":{"Indices":[]},"skip_rows":0}})",
       "error missing field `sheet`"},
      {"selection as the bare text Spreadsheet", read_buffered<DataSelection>, R"("Spreadsheet")", "error struct variant"},
      {"selection of two keys", read_buffered<DataSelection>,
       R"({"Spreadsheet":{"columns":{"Indices":[]},"skip_rows":0},"ExcelWorkbook":{}})", "error map with a single key"},
  });
}

// The priority is passed as JSON text, so a case can use 1.0 or a number beyond the range of a C++
// int.
std::string association(const std::string& priority) {
  return R"({"analysis":")" + kId + R"(","autorun":true,"priority":)" + priority + "}";
}
// Replaces the empty permissions of the settings with another map, given as JSON text with user
// ids as its keys.
std::string permissions(const std::string& map) { return with(kSettings, R"("permissions":{})", R"("permissions":)" + map); }

// Covers where the `type` key may stand, the limits of a priority, and the records that updates
// carry. An analysis can be an object with the type anywhere in it or an array that starts with
// it; an empty array is reported as a missing type, and a plain text, number or null as the wrong
// kind of value.
TEST(UpdateReaders, AnalysesAssetPropertiesAndPermissionsOfUpdates) {
  // Keeps the id as to_string writes it, which is also the form expected in the result. The copy
  // below gets the capital letters.
  const std::string upper = to_string(rid(2));
  std::string upper_case = upper;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and a plain char may be negative.
  for (char& c : upper_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A complete record whose optional `name`, `kind` and `description` stand next to each other, so
  // one replacement can remove all three.
  const std::string properties =
      R"({"created":"2024-01-02T12:00:00Z","creator":{"User":null},"name":"n","kind":"k","description":"d","tags":["t"],"metadata":{}})";
  // The script without its type. One case drops the closing brace and adds the type as the last
  // key, which shows that the fields before it are kept until the type is known.
  const std::string untyped = with(kScript, R"("type":"Script",)", "");
  // A priority has 32 bits with a sign: 2147483648 is one above the largest value and -2147483649
  // one below the smallest. Filter tags form a set, so ["b","a","b"] is written as ["a","b"]. User
  // ids are compared as ids, not as text: the same user in two letter cases is one entry, and the
  // later permissions win, here write without read. "FileCreated" carries no data and may be bare
  // or hold null, while "Properties" needs its data and is refused when bare.
  expect_cases({
      {"type last", read<AnalysisKind>, untyped.substr(0, untyped.size() - 1) + R"(,"type":"Script"})",
       R"(ok {"type":"Script","rid":")" + kId + R"(","path":"a.py")"},
      {"without type", read<AnalysisKind>, with(kScript, R"("type":"Script",)", ""), "error missing field `type`"},
      {"type twice", read<AnalysisKind>, with(kScript, R"("type":"Script",)", R"("type":"Script","type":"Script",)"),
       "error duplicate field `type`"},
      {"type in other letter case", read<AnalysisKind>, with(kScript, R"("Script")", R"("script")"), "error unknown variant"},
      {"type a number", read<AnalysisKind>, with(kScript, R"("Script")", "1"), "error variant identifier"},
      {"empty array", read<AnalysisKind>, "[]", "error missing field `type`"},
      {"a text", read<AnalysisKind>, R"("Script")", "error internally tagged enum AnalysisKind"},
      {"a number", read<AnalysisKind>, "1", "error internally tagged enum AnalysisKind"},
      {"null", read<AnalysisKind>, "null", "error internally tagged enum AnalysisKind"},
      {"association with an unknown key", read<AnalysisAssociation>, with(association("3"), R"("autorun")", R"("x":{},"autorun")"),
       R"(ok {"analysis":")" + kId + R"(","autorun":true,"priority":3})"},
      {"priority 2147483648", read<AnalysisAssociation>, association("2147483648"), "error"},
      {"priority -2147483649", read<AnalysisAssociation>, association("-2147483649"), "error"},
      {"priority 1.0", read<AnalysisAssociation>, association("1.0"), "error"},
      {"priority -5", read<AnalysisAssociation>, association("-5"), R"(ok "priority":-5)"},
      {"association as an array of three", read<AnalysisAssociation>, "[\"" + kId + "\",true,3]", R"(ok "priority":3)"},
      {"association as an array of two", read<AnalysisAssociation>, "[\"" + kId + "\",true]",
       "error invalid length 2, expected struct AnalysisAssociation with 3 elements"},
      {"association as an array of four", read<AnalysisAssociation>, "[\"" + kId + "\",true,3,4]", "error"},
      {"asset properties with an unknown key", read<AssetProperties>, with(properties, R"("tags")", R"("x":[[]],"tags")"),
       R"(ok "tags":["t"])"},
      {"asset properties without name, kind, description", read<AssetProperties>,
       with(properties, R"("name":"n","kind":"k","description":"d",)", ""),
       R"(ok "name":null,"kind":null,"description":null)"},
      {"asset properties without tags", read<AssetProperties>, with(properties, R"("tags":["t"],)", ""),
       "error missing field `tags`"},
      {"empty search filter", read<StandardSearchFilter>, "{}",
       R"(ok {"rid":null,"name":null,"kind":null,"tags":null,"metadata":null})"},
      {"search filter tags twice", read<StandardSearchFilter>, R"({"tags":["b","a","b"]})", R"(ok "tags":["a","b"])"},
      {"search filter tags as a text", read<StandardSearchFilter>, R"({"tags":"a"})", "error"},
      {"environment with a key twice", read<ScriptEnv>, R"({"language":"R","cmd":"c","args":[],"env":{"A":"1","A":"2"}})",
       R"(ok "env":{"A":"2"})"},
      {"permissions with a user twice, in two letter cases", read<container::Settings>,
       permissions(R"({")" + upper + R"(":{"read":true,"write":false,"execute":false},")" + upper_case +
                   R"(":{"read":false,"write":true,"execute":false,"x":1}})"),
       R"(ok "permissions":{")" + upper + R"(":{"read":false,"write":true,"execute":false}})"},
      {"permissions key no UUID", read<container::Settings>,
       permissions(R"({"nope":{"read":true,"write":false,"execute":false}})"), "error UUID parsing failed: "},
      {"file created, bare", read<update::Asset>, R"("FileCreated")", R"(ok "FileCreated")"},
      {"file created, null", read<update::Asset>, R"({"FileCreated":null})", R"(ok "FileCreated")"},
      {"properties, bare", read<update::Asset>, R"("Properties")", "error"},
      {"two variants", read<update::Asset>, R"({"FileCreated":null,"FileRemoved":null})", "error"},
      {"assets Ok, empty", read<AssetStatesResource>, R"({"Ok":[]})", R"(ok {"Ok":[]})"},
      {"assets Err", read<AssetStatesResource>, R"({"Err":{"Serde":"bad"}})", R"(ok {"Err":{"Serde":"bad"}})"},
      {"assets bare Ok", read<AssetStatesResource>, R"("Ok")", "error"},
      {"assets {}", read<AssetStatesResource>, "{}", "error"},
  });
}

}  // namespace
}  // namespace zarp::resource_db::testing
