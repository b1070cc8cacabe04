// The local runner: the template runner's command line, the preparation of
// a project's analyses, the flags step, the runner tree of a daemon graph,
// runs of prepared analyses through the tree runner, and the sample
// analyses of docs/analyses.md run as a user would run them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/src/json/record.h"
#include "local/runner/src/graph_tree.h"
#include "local/runner/src/local_runner.h"
#include "local/runner/src/template_command.h"
#include "local/src/common/layout.h"
#include "local/src/project/container.h"
#include "local/src/project/container_tree.h"
#include "local/src/project/local_project.h"
#include "platform/tests/temp_dir.h"

namespace zarp::runner {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file, so a caller
// that needs the file to exist has to check for that itself. The temporary stream lives until the
// end of the statement, which is long enough for its buffer to be copied.
std::string read_all(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// ---------------------------------------------------------------- the template command

ExcelTemplate spreadsheet_template() {
  // The starting record that the tests edit. Its values come back literally in the expected
  // arguments, so a change here has to be repeated there: Range{1, 10} becomes "--replace-start=1"
  // and "--replace-end=10", and columns {0, 3} become "0", "3". The template path is absolute, as
  // excel_template_command requires; tests that go through LocalRunner::create put a relative one
  // in its place.
  ExcelTemplate t;
  t.rid = ResourceId::new_v4();
  t.python_exe = "/usr/bin/python3";
  t.template_parameters.path = "/p/analysis/book.xlsx";
  t.template_parameters.replace_range = WorkbookRange{ColumnSelector::name("Data"), Range{1, 10}};
  t.template_parameters.data_label_action = DataLabelAction::Insert;
  t.input.data_selection.value = Spreadsheet{ColumnsSpec::indices({0, 3}), 2, json::Character{"#"}};
  t.output.path = "out/result.xlsx";
  t.output.properties.name = "Result";
  return t;
}

// Table-driven: a case edits a new copy of the base template and names either the full argument
// list or the kind of refusal. The list is compared as a whole, so the order of the options is
// checked along with their text.
TEST(TemplateCommand, ArgumentsAndRefusedForms) {
  // The arguments that do not depend on the data selection, the filter or the output properties. A
  // case that changes one of them, such as the header action, has to write out its whole list.
  const std::vector<std::string> head = {"-m",
                                         "zarp_excel_template_runner",
                                         "/p/analysis/book.xlsx",
                                         "Data",
                                         "--replace-start=1",
                                         "--replace-end=10",
                                         "--output=out/result.xlsx",
                                         "--header-action=insert"};
  // Appends to a copy, so `head` stays the same for the next case.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    std::string name;
    std::function<void(ExcelTemplate&)> edit;
    std::vector<std::string> args;   // when a command is built
    // Decides which half of the loop a case takes: when it is set, `args` is not looked at.
    std::optional<ErrorKind> refused;  // when none is
  };
  const std::vector<Case> cases = {
      {"spreadsheet", [](ExcelTemplate&) {},
       with({"--data-format-type=spreadsheet", "--comment-character=#", "--skip-rows=2", "--data-columns", "0", "3",
             "--output-name=Result"}),
       {}},
      {"workbook sheet by index, no columns",
       [](ExcelTemplate& t) {
         // An empty index list still yields the bare "--data-columns", followed directly by the
         // next option. A sheet index is written as its number, so index(2) gives
         // "--excel-sheet=2".
         t.input.data_selection.value = ExcelWorkbook{ColumnSelector::index(2), ColumnsSpec::indices({}), 0};
         t.template_parameters.data_label_action = DataLabelAction::None;
       },
       {"-m", "zarp_excel_template_runner", "/p/analysis/book.xlsx", "Data", "--replace-start=1", "--replace-end=10",
        "--output=out/result.xlsx", "--header-action=none", "--data-format-type=excel", "--excel-sheet=2",
        "--skip-rows=0", "--data-columns", "--output-name=Result"},
       {}},
      {"workbook sheet by name, filter and every output property",
       [](ExcelTemplate& t) {
         // A filter text that is set but empty is not left out: it is expected as two quote
         // characters inside the argument, "--filter-name=''". Spaces need no quoting, since
         // "--output-description=all rows" is one argument.
         t.input.data_selection.value = ExcelWorkbook{ColumnSelector::name("In"), ColumnsSpec::indices({7}), 1};
         t.input.asset_filter.name = "";
         t.input.asset_filter.kind = "csv";
         t.output.properties.description = "all rows";
         t.output.properties.kind = "table";
       },
       with({"--data-format-type=excel", "--excel-sheet=In", "--skip-rows=1", "--data-columns", "7",
             "--filter-name=''", "--filter-type=csv", "--output-name=Result", "--output-description=all rows",
             "--output-type=table"}),
       {}},
      {"spreadsheet without comment or output name",
       [](ExcelTemplate& t) {
         // std::get throws unless the selection is a Spreadsheet, which the base template
         // guarantees. An optional that is reset drops its option entirely, while the empty filter
         // kind set below still produces one.
         std::get<Spreadsheet>(t.input.data_selection.value).comment.reset();
         t.output.properties.name.reset();
         t.input.asset_filter.kind = "";
       },
       with({"--data-format-type=spreadsheet", "--skip-rows=2", "--data-columns", "0", "3", "--filter-type=''"}), {}},
      {"replace range by sheet index",
       [](ExcelTemplate& t) { t.template_parameters.replace_range.sheet = ColumnSelector::index(0); },
       {},
       ErrorKind::Unsupported},
      {"columns by header",
       [](ExcelTemplate& t) { std::get<Spreadsheet>(t.input.data_selection.value).columns = ColumnsSpec::header({}); },
       {},
       ErrorKind::Unsupported},
      {"tags filter, even empty", [](ExcelTemplate& t) { t.input.asset_filter.tags.emplace(); }, {},
       ErrorKind::Unsupported},
      {"output tags", [](ExcelTemplate& t) { t.output.properties.tags = {"x"}; }, {}, ErrorKind::Unsupported},
      {"output metadata",
       [](ExcelTemplate& t) { t.output.properties.metadata["k"] = MetadataValue::boolean(true); },
       {},
       ErrorKind::Unsupported},
      {"template path not UTF-8", [](ExcelTemplate& t) { t.template_parameters.path = "/p/\xff.xlsx"; }, {},
       ErrorKind::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every case, so that one case's edit cannot reach the next.
    ExcelTemplate t = spreadsheet_template();
    c.edit(t);
    auto command = excel_template_command(t);
    if (c.refused) {
      ASSERT_FALSE(command.ok());
      EXPECT_EQ(command.error().err, *c.refused);
      // Just the beginning is compared, because how many arguments follow the quoted program
      // depends on how far the command was built before the refusal.
      EXPECT_TRUE(command.error().cmd.starts_with("\"/usr/bin/python3\"")) << command.error().cmd;
      continue;
    }
    ASSERT_TRUE(command.ok());
    EXPECT_EQ(command.value().program, "/usr/bin/python3");
    EXPECT_EQ(command.value().args, c.args);
    EXPECT_TRUE(command.value().env.empty());
  }
  // The indices keep their list order and are not sorted. The last one is the largest 32-bit
  // unsigned value, which would come out as -1 if it passed through a signed 32-bit type.
  EXPECT_EQ(column_index_arguments(ColumnsSpec::indices({4, 0, 4294967295u})),
            (std::vector<std::string>{"4", "0", "4294967295"}));
  // A header selector gives no value at all, which differs from the empty list that an empty index
  // selector stands for.
  EXPECT_FALSE(column_index_arguments(ColumnsSpec::header({{"a"}})));
}

// ---------------------------------------------------------------- preparation

Script script_at(fs::path path, ScriptLang language = ScriptLang::Python, std::string cmd = "python3") {
  // The single argument "--fast" lets the tests see that a script's own arguments come after its
  // path. No file is made at `path`; a test that runs the script has to write it.
  Script s;
  s.rid = ResourceId::new_v4();
  s.path = std::move(path);
  s.env.language = language;
  s.env.cmd = std::move(cmd);
  s.env.args = {"--fast"};
  return s;
}

// A project state in which everything has loaded, for tests to break one part at a time. The
// analyses are marked Absent even where a test does write the script file, and such a script still
// runs, so this mark does not keep an analysis from starting.
ProjectData project_data(std::vector<AnalysisKind> analyses, std::optional<fs::path> analysis_root = "analysis") {
  Project project = Project::create("p");
  project.data_root = "data";
  project.analysis_root = std::move(analysis_root);
  ProjectData data;
  data.properties = project;
  std::vector<state::Analysis> list;
  // Moving is possible because `analyses` was taken by value; the list keeps the order given,
  // which matters when two entries share an id.
  for (auto& a : analyses) list.push_back(state::Analysis{std::move(a), FileResource::Absent});
  data.analyses = list;
  return data;
}

// Uses EXPECT and returns an empty command on failure, since googletest's ASSERT macros work only
// in functions that return void. The project id is a new random one at each call, so the lookup
// has to succeed on the analysis id alone.
ProcessCommand command_of(LocalRunner& runner, const ResourceId& id) {
  auto analysis = runner.get_analysis(ResourceId::new_v4(), id);
  EXPECT_TRUE(analysis.ok());
  if (!analysis.ok()) return {};
  auto command = analysis.value()->command();
  EXPECT_TRUE(command.ok());
  return command.ok() ? command.value() : ProcessCommand{};
}

// Cases with two faults at once pin down which is reported: failed properties win over failed
// analyses, and failed analyses win over an absent analysis root.
TEST(LocalRunnerCreate, StateErrorsInTheirOrder) {
  // The edits below capture this by reference, so it has to outlive the case list.
  const IoSerde failed = IoSerde::serde("bad");
  struct Case {
    std::string name;
    std::function<void(ProjectData&)> edit;
    LocalRunnerError error;
  };
  const std::vector<Case> cases = {
      {"properties and analyses failed",
       [&](ProjectData& d) {
         d.properties = Err{failed};
         d.analyses = Err{failed};
       },
       LocalRunnerError::InvalidPropertiesState},
      {"analyses failed, no analysis root",
       [&](ProjectData& d) {
         d.analyses = Err{failed};
         d.properties.value().analysis_root.reset();
       },
       LocalRunnerError::InvalidAnalysesState},
      {"no analysis root", [](ProjectData& d) { d.properties.value().analysis_root.reset(); },
       LocalRunnerError::NoAnalysisRoot},
      {"analysis root leaves the project", [](ProjectData& d) { d.properties.value().analysis_root = "../elsewhere"; },
       LocalRunnerError::RootOutsideProject},
      {"data root is absolute", [](ProjectData& d) { d.properties.value().data_root = "/data"; },
       LocalRunnerError::RootOutsideProject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a state that creation accepts, as the empty project further down shows, so the
    // error comes from the edit alone.
    ProjectData data = project_data({});
    c.edit(data);
    auto runner = LocalRunner::create("/work/p", data, nullptr);
    ASSERT_FALSE(runner.ok());
    EXPECT_EQ(runner.error(), c.error);
  }
  EXPECT_EQ(error_name(LocalRunnerError::NoAnalysisRoot), "NoAnalysisRoot");

  // A project without analyses is no error; the runner is made and just finds nothing. Its data
  // root comes back joined to the project folder.
  auto empty = LocalRunner::create("/work/p", project_data({}), nullptr);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value()->data_root(), "/work/p/data");
  // A fixed id instead of a random one, so that the message can be compared word for word.
  const ResourceId unknown = parse_resource_id("0f0e0d0c-0b0a-4908-8706-050403020100").value();
  auto missing = empty.value()->get_analysis(ResourceId::new_v4(), unknown);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "could not find analysis 0f0e0d0c-0b0a-4908-8706-050403020100");
}

// One project holds the paths that can be prepared, the ones that cannot, and a repeated id. Three
// runners are then made from the same data with different settings, so any difference between
// their commands comes from the settings.
TEST(LocalRunnerCreate, PreparesPathsAndInterpreters) {
  Script py = script_at("scripts/clean.py");
  // The leading "./" is expected to be gone from the prepared path: /work/p/analysis/fit.R.
  Script r = script_at("./fit.R", ScriptLang::R, "Rscript");
  Script outside = script_at("../steal.py");
  Script absolute = script_at("/usr/local/bin/tool.py");
  ExcelTemplate book = spreadsheet_template();
  book.template_parameters.path = "books/report.xlsx";
  Script duplicate = script_at("second.py");
  // Comes last in the list and shares the id of `py`, so the lookups of py.rid below also show
  // that the later entry does not replace the earlier one.
  duplicate.rid = py.rid;
  ProjectData data = project_data({{py}, {r}, {outside}, {absolute}, {book}, {duplicate}});

  // No settings: every record keeps its interpreter.
  auto plain = LocalRunner::create("/work/p", data, nullptr).value();
  EXPECT_FALSE(plain->continue_on_error());
  // Without settings a failure is not passed over, the same answer as continue_on_error() gives.
  EXPECT_FALSE(plain->continue_after_failure(RunTarget{"/", ResourceId::new_v4(), py.rid}, 1, "boom"));
  EXPECT_EQ(command_of(*plain, py.rid),
            (ProcessCommand{"python3", {"/work/p/analysis/scripts/clean.py", "--fast"}, {}}));
  EXPECT_EQ(command_of(*plain, r.rid), (ProcessCommand{"Rscript", {"/work/p/analysis/fit.R", "--fast"}, {}}));
  EXPECT_EQ(command_of(*plain, book.rid).program, "/usr/bin/python3");
  // Position 2 is the template path: "-m" and the module name come before it.
  EXPECT_EQ(command_of(*plain, book.rid).args.at(2), "/work/p/analysis/books/report.xlsx");

  // A path that would leave the project has no command; the others do.
  for (const Script* s : {&outside, &absolute}) {
    // The lookup itself succeeds and the refusal comes from command(), so one bad path does not
    // keep the runner from being created or the other analyses from running.
    auto refused = plain->get_analysis(ResourceId::new_v4(), s->rid).value()->command();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().err, ErrorKind::InvalidInput);
    // The refusal quotes the path as the record has it, such as "../steal.py", not joined to the
    // analysis folder.
    EXPECT_EQ(refused.error().cmd, "\"python3\" \"" + s->path.string() + "\" \"--fast\"");
  }

  // A Python path replaces the interpreter of Python scripts and of templates, which run as a
  // Python module; R scripts keep their own.
  UserSettings python_only;
  python_only.python_path = "/opt/py/bin/python";
  python_only.continue_on_error = true;
  auto with_python = LocalRunner::create("/work/p", data, &python_only).value();
  EXPECT_TRUE(with_python->continue_after_failure(RunTarget{"/", ResourceId::new_v4(), py.rid}, 1, ""));
  EXPECT_EQ(command_of(*with_python, py.rid).program, "/opt/py/bin/python");
  EXPECT_EQ(command_of(*with_python, r.rid).program, "Rscript");
  EXPECT_EQ(command_of(*with_python, book.rid).program, "/opt/py/bin/python");

  // The reverse: an R path leaves Python scripts and templates as they were recorded.
  UserSettings r_only;
  r_only.r_path = "/opt/R/bin/Rscript";
  auto with_r = LocalRunner::create("/work/p", data, &r_only).value();
  EXPECT_EQ(command_of(*with_r, py.rid).program, "python3");
  EXPECT_EQ(command_of(*with_r, r.rid).program, "/opt/R/bin/Rscript");
  EXPECT_EQ(command_of(*with_r, book.rid).program, "/usr/bin/python3");

  // Of two entries with one id the earlier answers, and every answer is a
  // copy of its own.
  auto first = plain->get_analysis(ResourceId::new_v4(), py.rid).value();
  auto second = plain->get_analysis(ResourceId::new_v4(), py.rid).value();
  EXPECT_NE(first.get(), second.get());
  first.reset();
  // If the later entry with this id had answered, the path would end in second.py.
  EXPECT_EQ(second->command().value().args.at(0), "/work/p/analysis/scripts/clean.py");
  EXPECT_EQ(second->analysis_id(), py.rid);
}

// ---------------------------------------------------------------- the flags step

class FlagsStepTest : public zarp::testing::TempDirTest {
 protected:
  fs::path data() { return dir_ / "data"; }
  // The leading slash has to be cut off before joining: std::filesystem's "/" operator drops the
  // left side when the right side is absolute, so data() / "/sub" would be just "/sub". The root
  // container "/" is the data folder itself.
  fs::path flags_file(const std::string& container) {
    return local::flags_file_path(container == "/" ? data() : data() / container.substr(1));
  }
  // Makes the metadata folder first, because a file stream does not create folders. The temporary
  // stream closes at the end of its statement, so the text is in the file before the step under
  // test reads it; earlier contents are replaced.
  void write_flags(const std::string& container, const std::string& text) {
    fs::create_directories(flags_file(container).parent_path());
    std::ofstream(flags_file(container), std::ios::binary) << text;
  }
  RunTarget target(const std::string& container, const ResourceId& analysis) {
    return RunTarget{container, ResourceId::new_v4(), analysis};
  }
};

TEST_F(FlagsStepTest, RemovesOnlyTheRunningAnalysisFlags) {
  const ResourceId a = ResourceId::new_v4(), b = ResourceId::new_v4();
  FlagMap before;
  Flag a1 = Flag::create(Severity::Error, "a1", Source{a, 3});
  Flag a2 = Flag::create(Severity::Info, "a2", Source{a, std::nullopt});
  Flag b1 = Flag::create(Severity::Warning, "b1", Source{b, 3});
  Flag none = Flag::create(Severity::Info, "no source");
  before["/"] = {a1, none, a2, b1};
  before["x.csv"] = {a2};
  before["y.csv"] = {b1, none};
  write_flags("/sub", local::flags_to_json(before).value());

  remove_analysis_flags(data(), target("/sub", a));
  FlagMap after = local::load_flags_file(flags_file("/sub")).value();
  FlagMap expected;
  expected["/"] = {none, b1};
  // An entry whose last flag was removed stays as a key with an empty list. In "/" the two
  // remaining flags keep their order.
  expected["x.csv"] = {};
  expected["y.csv"] = {b1, none};
  EXPECT_EQ(after, expected);
  // The bytes are compared as well as the parsed flags, so the step has to write the same form as
  // flags_to_json.
  EXPECT_EQ(read_all(flags_file("/sub")), local::flags_to_json(expected).value());
}

// Two rules in one table. Text that does not parse as flags keeps its exact bytes, so nothing a
// user might still repair is lost. Text that does parse is written back in the standard form even
// though no flag belongs to the analysis: blanks around the object go, array forms become objects,
// and null fields and the unknown key "extra" disappear.
TEST_F(FlagsStepTest, FilesThatStayAsTheyAre) {
  const ResourceId a = ResourceId::new_v4();
  struct Case {
    std::string name;
    std::string text;
    std::string after;  // the file's bytes after the step
  };
  // The quotes are part of the value, so it can be pasted into JSON text as it is. A fixed id lets
  // the expected bytes be spelled out.
  const std::string id = "\"00000000-0000-4000-8000-000000000001\"";
  const std::vector<Case> cases = {
      {"no entries", "{}", "{}"},
      {"no entries, blanks around", " {}\n\t", "{}"},
      {"syntax error", "{\"/\": [", "{\"/\": ["},
      {"unknown severity", "{\"/\":[{\"id\":" + id + ",\"severity\":\"Fatal\",\"message\":\"m\"}]}",
       "{\"/\":[{\"id\":" + id + ",\"severity\":\"Fatal\",\"message\":\"m\"}]}"},
      {"bad id", "{\"/\":[{\"id\":\"nope\",\"severity\":\"Info\",\"message\":\"m\"}]}",
       "{\"/\":[{\"id\":\"nope\",\"severity\":\"Info\",\"message\":\"m\"}]}"},
      {"text after the object", "{} x", "{} x"},
      {"array forms and nulls, rewritten",
       "{\"/\":[[" + id + ",{\"Error\":null},\"m\",null],{\"id\":" + id +
           ",\"severity\":\"Info\",\"message\":\"n\",\"extra\":1,\"source\":{\"script\":" + id + ",\"line\":null}}]}",
       "{\n  \"/\": [\n    {\n      \"id\": " + id +
           ",\n      \"severity\": \"Error\",\n      \"message\": \"m\"\n    },\n    {\n      \"id\": " + id +
           ",\n      \"severity\": \"Info\",\n      \"message\": \"n\",\n      \"source\": {\n        \"script\": " + id +
           "\n      }\n    }\n  ]\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the file the previous case left behind.
    write_flags("/", c.text);
    remove_analysis_flags(data(), target("/", a));
    EXPECT_EQ(read_all(flags_file("/")), c.after);
  }

  // No file: none is made, not even the metadata folder's.
  fs::create_directories(data() / "bare");
  remove_analysis_flags(data(), target("/bare", a));
  EXPECT_FALSE(fs::exists(data() / "bare" / ".zarp"));
  // A container path that would leave the data folder reaches nothing.
  write_flags("/x", "{}");
  // The data folder given here lies one level below "x", so joining "/.." to it would lead to "x",
  // where a flags file has just been written.
  remove_analysis_flags(data() / "x" / "deeper", target("/..", a));
  EXPECT_TRUE(fs::exists(flags_file("/x")));
}

// Every thread removes the flags of its own analysis from one shared file. If two of them read the
// same old text, the later write would bring back the 20 flags the other had removed. The file
// starts with 1 + 8 * 20 = 161 flags and has to end with the one that has no source.
TEST_F(FlagsStepTest, AnalysesStartingTogetherLoseNoRemoval) {
  constexpr int kAnalyses = 8;
  std::vector<ResourceId> ids;
  FlagMap before;
  Flag kept = Flag::create(Severity::Info, "kept");
  before["/"] = {kept};
  for (int i = 0; i < kAnalyses; ++i) {
    ids.push_back(ResourceId::new_v4());
    for (int j = 0; j < 20; ++j) before["/"].push_back(Flag::create(Severity::Warning, "old", Source{ids.back(), 1}));
  }
  FlagMap expected;
  expected["/"] = {kept};
  // A few rounds, so that an unordered read-modify-write would show.
  for (int round = 0; round < 5; ++round) {
    // Each round needs the full file again, since the round before removed all flags but one.
    write_flags("/c", local::flags_to_json(before).value());
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop changes it while threads run. The rest may be
    // captured by reference, as the threads are joined within the same round.
    for (int i = 0; i < kAnalyses; ++i)
      threads.emplace_back([&, i] { remove_analysis_flags(data(), target("/c", ids[i])); });
    // All threads have to finish before the file is read; otherwise the comparison could see a
    // removal still under way.
    for (auto& t : threads) t.join();
    EXPECT_EQ(local::load_flags_file(flags_file("/c")).value(), expected) << "round " << round;
  }
}

// ---------------------------------------------------------------- the runner tree of a graph

state::Container daemon_container(const std::string& name) {
  // A container whose properties and assets have both loaded, with one association and one asset,
  // so that a test can check that each of them reaches the tree.
  state::Container c;
  c.name = OsString{name};
  StoredProperties stored;
  stored.rid = ResourceId::new_v4();
  stored.properties.name = name;
  stored.analyses = {AnalysisAssociation{ResourceId::new_v4(), true, 1}};
  c.properties = stored;
  Asset asset = Asset::create("f.txt");
  c.assets = std::vector<state::Asset>{state::Asset{asset, FileResource::Present}};
  return c;
}

TEST(GraphTree, BuildsTheTreeAndFindsGraphPaths) {
  // root: a (g), b, and a child named "a b" of b.
  Graph graph;
  for (const char* n : {"root", "a", "b", "g", "a b"}) graph.nodes.push_back(daemon_container(n));
  // Runs parallel to `nodes`: entry i lists the node indices of the children of node i. Node 0 has
  // 1 and 2, "a" has 3 ("g"), "b" has 4 ("a b"), and leaves need an empty entry.
  graph.children = {{1, 2}, {3}, {4}, {}, {}};
  auto tree = build_runner_tree(graph);
  ASSERT_TRUE(tree.ok());
  const NodeRef& root = tree.value().root();
  EXPECT_EQ(root->rid, graph.nodes[0].properties.value().rid);
  ASSERT_EQ(root->assets.size(), 1u);
  // The tree holds the plain asset, without the file state that the graph's asset wraps around it.
  EXPECT_EQ(root->assets[0], graph.nodes[0].assets.value()[0].inner);
  EXPECT_EQ(root->analyses, graph.nodes[0].properties.value().analyses);

  // An empty name means that nothing is found. A path has to begin with a slash and starts below
  // the root, whose own name is not part of it. Repeated and trailing slashes are ignored, so
  // "//a//g" finds "g". The parts "." and ".." are taken as plain names, not resolved, and case
  // matters.
  const std::vector<std::pair<std::string, std::string>> found = {
      {"/", "root"}, {"/a", "a"}, {"/a/g", "g"}, {"/a/", "a"}, {"//a//g", "g"}, {"/b/a b", "a b"},
      {"", ""},      {"a", ""},   {"/g", ""},    {"/a/..", ""}, {"/./a", ""},    {"/A", ""},
  };
  for (const auto& [path, name] : found) {
    SCOPED_TRACE(path);
    NodeRef node = find_graph_path(tree.value(), path);
    if (name.empty()) {
      EXPECT_EQ(node, nullptr);
      continue;
    }
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->properties.name, name);
  }

  // A single container with failed assets, here "g" deep in the graph, makes the whole tree fail
  // instead of being left out.
  Graph failed = graph;
  failed.nodes[3].assets = Err{IoSerde::io(ErrorKind::NotFound)};
  EXPECT_EQ(build_runner_tree(failed).error(), GraphTreeError::InvalidContainer);
  EXPECT_EQ(build_runner_tree(Graph{}).error(), GraphTreeError::NoRoot);
  Graph orphan = graph;
  // Node 2 is "b", the sole parent of "a b"; all five nodes are still in the list, so one of them
  // can no longer be reached from the root.
  orphan.children[2].clear();  // "a b" hangs nowhere
  EXPECT_EQ(build_runner_tree(orphan).error(), GraphTreeError::InvalidTree);
}

// ---------------------------------------------------------------- runs of prepared analyses

class LocalRunTest : public zarp::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the folders are made under its dir_.
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "analysis");
    fs::create_directories(dir_ / "data" / "c");
    fs::create_directories(dir_ / "lib");
  }
  // Runs the analyses, all associated with the container "c" of a root,
  // in one priority group, to the end of the run.
  std::pair<std::vector<AnalysisState>, Result<void, RunFailure>> run(std::vector<AnalysisKind> analyses,
                                                                      const UserSettings* settings) {
    std::vector<AnalysisAssociation> associations;
    // Has to come before `analyses` is moved into the project data, since the ids are read from it
    // here.
    for (const AnalysisKind& a : analyses) associations.push_back(AnalysisAssociation{a.rid(), true, 0});
    auto hooks = LocalRunner::create(dir_, project_data(std::move(analyses)), settings).value();
    auto root = std::make_shared<ContainerNode>();
    root->rid = ResourceId::new_v4();
    auto c = std::make_shared<ContainerNode>();
    c->rid = ResourceId::new_v4();
    c->properties.name = "c";
    c->analyses = associations;
    // Every node needs its own entry, leaves included; `c` appears once as a child and once with
    // an empty child list.
    auto tree = Tree::create({TreeEntry{root, {c}}, TreeEntry{c, {}}}).value();
    auto runner = TreeRunner::create(hooks, 2).value();
    auto handle = runner.run(ResourceId::new_v4(), std::move(tree), root->rid).value();
    // Waits for the end of the run, so that the states taken from the handle afterwards are final.
    auto result = handle.join();
    return {handle.results(), std::move(result)};
  }
};

TEST_F(LocalRunTest, ScriptsTemplatesAndRefusedPathsInOneRun) {
  // Written without a newline, so the captured output is exactly the two bytes 'o' and 'k'.
  std::ofstream(dir_ / "analysis" / "ok.py") << "import sys\nsys.stdout.write('ok')\n";
  // The template runner's module stands in for the real one: it records its
  // arguments and exits with 3.
  std::ofstream(dir_ / "lib" / "zarp_excel_template_runner.py")
      << "import json, os, sys\n"
         "open(os.path.join(os.path.dirname(__file__), 'args.json'), 'w').write(json.dumps(sys.argv[1:]))\n"
         "sys.exit(3)\n";
  ::setenv("PYTHONPATH", (dir_ / "lib").c_str(), 1);
  // The recorded interpreter does not exist, so this script can succeed only if the Python path of
  // the settings takes its place. The template below is set up the same way.
  Script ok = script_at("ok.py", ScriptLang::Python, "not-a-python");
  ok.env.args.clear();
  // Resolves to data/c/evil.py, which is still inside the project folder but outside the analysis
  // root; that is already enough for the refusal.
  Script outside = script_at("../data/c/evil.py");
  ExcelTemplate book = spreadsheet_template();
  book.python_exe = "not-a-python";
  book.template_parameters.path = "book.xlsx";
  UserSettings settings;
  settings.python_path = "python3";
  settings.continue_on_error = true;

  auto [states, result] = run({{ok}, {outside}, {book}}, &settings);
  ::unsetenv("PYTHONPATH");
  ASSERT_EQ(states.size(), 3u);
  // std::get throws if a state is not Complete, which fails the test. The named capture gives the
  // lambda an ordinary reference instead of capturing the structured binding itself.
  auto complete = [&states = states](size_t i) {
    return std::get<AnalysisStatus::Complete>(states[i].status.value).output;
  };
  ASSERT_TRUE(complete(0));
  EXPECT_EQ(complete(0)->status.code, 0);
  EXPECT_EQ(complete(0)->standard_output, (std::vector<uint8_t>{'o', 'k'}));
  // The refused analysis also ends as Complete but has no output, because no process was started
  // for it. The template that exits with 3 does have an output, with its code.
  EXPECT_FALSE(complete(1));
  ASSERT_TRUE(complete(2));
  EXPECT_EQ(complete(2)->status.code, 3);
  // Python takes "-m" and the module name for itself, so sys.argv[1:] starts at the template path.
  // That path is absolute, though the record gave just "book.xlsx".
  EXPECT_EQ(read_all(dir_ / "lib" / "args.json"),
            "[\"" + (dir_ / "analysis" / "book.xlsx").string() +
                "\", \"Data\", \"--replace-start=1\", \"--replace-end=10\", \"--output=out/result.xlsx\", "
                "\"--header-action=insert\", \"--data-format-type=spreadsheet\", \"--comment-character=#\", "
                "\"--skip-rows=2\", \"--data-columns\", \"0\", \"3\", \"--output-name=Result\"]");

  ASSERT_FALSE(result.ok());
  const auto& error = std::get<RunError>(result.error());
  // Unwraps the failure one variant at a time; std::get throws at the first that holds something
  // else.
  const auto& evaluations = std::get<AnalyzerRun::Evaluation>(error.value).value;
  // Just the refused path counts here. The template's exit code 3 is seen in its state and adds no
  // entry to this list.
  ASSERT_EQ(evaluations.size(), 1u);
  const auto& refused = std::get<Evaluation::Command>(evaluations[0].value);
  EXPECT_EQ(refused.analysis, outside.rid);
  EXPECT_EQ(refused.container, "/c");
  EXPECT_EQ(refused.err, IoErrorKind{ErrorKind::InvalidInput});
  EXPECT_FALSE(fs::exists(dir_ / "data" / "c" / "evil.py"));
}


// ---------------------------------------------------------------- the samples of the analyses page

// The samples as docs/analyses.md quotes them, run on a project on disk over
// the tree "/" {"/a", "/b"}: "/a" holds a table with a negative value, a
// flag of another analysis and a flag of the sample's own earlier run; "/b"
// a table and no flags file; "/" no table.
class AnalysisSamples : public zarp::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto project = local::LocalProject::create(dir_).value();
    project.properties.analysis_root = fs::path("analysis");
    ASSERT_TRUE(project.save().ok());
    // Kept so that run() prepares the analyses with the same properties that were saved to disk.
    properties_ = project.properties;
    fs::create_directories(dir_ / "analysis");
    // The empty name stands for the root container, the data folder itself. The metadata folders
    // are made here because the test writes a flags file with a plain stream, which would not
    // create them.
    for (const char* c : {"", "a", "b"}) fs::create_directories(dir_ / "data" / c / ".zarp");
    // The expected results follow from these rows: (1.5 - 0.5 + 0.5) / 3 = 0.5 with one negative
    // value for "a", and (2 + 4) / 2 = 3 with none for "b".
    std::ofstream(dir_ / "data" / "a" / "measurements.csv") << "sample,value\ns1,1.5\ns2,-0.5\ns3,0.5\n";
    std::ofstream(dir_ / "data" / "b" / "measurements.csv") << "sample,value\ns1,2\ns2,4\n";
  }

  fs::path folder(const std::string& c) { return dir_ / "data" / c; }
  FlagMap flags(const std::string& c) { return local::load_flags_file(local::flags_file_path(folder(c))).value(); }

  // Runs `script` on every container of the tree, to the end of the run.
  std::vector<AnalysisState> run(const Script& script) {
    ProjectData data;
    data.properties = properties_;
    data.analyses = std::vector<state::Analysis>{state::Analysis{{script}, FileResource::Absent}};
    auto hooks = LocalRunner::create(dir_, data, nullptr).value();
    std::vector<std::shared_ptr<ContainerNode>> nodes;
    // The order is relied on below: nodes[0] is the root and the other two its children. The names
    // have to match the folders made in SetUp, since a container's path leads to its data folder.
    for (const char* name : {"", "a", "b"}) {
      auto node = std::make_shared<ContainerNode>();
      node->rid = ResourceId::new_v4();
      node->properties.name = name;
      node->analyses = {AnalysisAssociation{script.rid, true, 0}};
      nodes.push_back(node);
    }
    auto tree =
        Tree::create({TreeEntry{nodes[0], {nodes[1], nodes[2]}}, TreeEntry{nodes[1], {}}, TreeEntry{nodes[2], {}}})
            .value();
    auto runner = TreeRunner::create(hooks, 2).value();
    auto handle = runner.run(ResourceId::new_v4(), std::move(tree), nodes[0]->rid).value();
    // EXPECT, because this function returns a value and an ASSERT could not be used. The results
    // are read after the join, when they no longer change.
    EXPECT_TRUE(handle.join().ok());
    return handle.results();
  }

  Project properties_;
};

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  // An unset PATH is read as empty, which gives false; constructing a string from the null pointer
  // would be undefined.
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

// Both samples run one after the other on the same folders, so the second also has to leave the
// first one's flags alone. Each gets its own script id, and the flags expected in "a" grow from
// two after the first sample to three after the second.
TEST_F(AnalysisSamples, RaiseTheirFlagsAndReplaceTheirEarlierOnes) {
  const ResourceId other = ResourceId::new_v4();
  const Flag kept = Flag::create(Severity::Error, "of another analysis", Source{other, 4});
  struct Sample {
    std::string file;
    std::string fence;  // the code block's language in the page
  };
  // Python comes first on purpose of the skip below: GTEST_SKIP leaves the test function, so
  // whatever follows the R sample would not be run without Rscript.
  const std::vector<Sample> samples = {{"summarize.py", "python"}, {"summarize.R", "r"}};
  const std::string page = read_all(fs::path(ZARP_DOCS_DIR) / "analyses.md");
  // Each sample's flags so far, in the order raised.
  std::vector<Flag> raised_a, raised_b;
  for (const Sample& sample : samples) {
    SCOPED_TRACE(sample.file);
    const std::string text = read_all(fs::path(ZARP_DOCS_DIR) / "analyses" / sample.file);
    // read_all gives an empty string for a file it cannot open, and the search below should not
    // run on that.
    ASSERT_FALSE(text.empty());
    // The closing fence is joined directly to the text, so the sample file has to end with a
    // newline to be found in the page.
    EXPECT_NE(page.find("```" + sample.fence + "\n" + text + "```\n"), std::string::npos)
        << "docs/analyses.md does not quote docs/analyses/" << sample.file << " as it is";
    if (sample.fence == "r" && !on_path("Rscript"))
      GTEST_SKIP() << "Rscript is not installed (Debian's r-base-core and r-cran-jsonlite, which scripts/setup.sh "
                      "installs): the R sample did not run";
    std::ofstream(dir_ / "analysis" / sample.file) << text;
    Script script = new_script_for_path(sample.file).value();
    // A flag of this sample's earlier run, which the runner removes first.
    FlagMap before;
    // The first sample finds no flags file and starts with the other analysis's flag. The second
    // takes over what the first left, so `kept` is still at the front.
    if (fs::exists(local::flags_file_path(folder("a"))))
      before = flags("a");
    else
      before["measurements.csv"] = {kept};
    // Carries this script's id, so it has to be gone after the run; were it still there, the size
    // check below would find one flag too many.
    before["measurements.csv"].push_back(Flag::create(Severity::Info, "earlier", Source{script.rid, std::nullopt}));
    std::ofstream(local::flags_file_path(folder("a"))) << local::flags_to_json(before).value();

    auto states = run(script);
    ASSERT_EQ(states.size(), 3u);
    for (const AnalysisState& s : states) {
      const auto& output = std::get<AnalysisStatus::Complete>(s.status.value).output;
      ASSERT_TRUE(output);
      // The root container has no table, yet its run also has to end with 0. The script's error
      // text is shown if it does not.
      EXPECT_EQ(output->status.code, 0) << std::string(output->standard_error.begin(), output->standard_error.end());
    }
    EXPECT_EQ(read_all(folder("a") / "summary.csv"), "rows,mean\n3,0.5\n");
    EXPECT_EQ(read_all(folder("b") / "summary.csv"), "rows,mean\n2,3\n");
    // For a container without a table the sample leaves nothing behind, neither flags nor a
    // summary.
    EXPECT_FALSE(fs::exists(local::flags_file_path(folder(""))));
    EXPECT_FALSE(fs::exists(folder("") / "summary.csv"));

    // `raised` is a pointer, so that the flag added at the end of the loop is still in the outer
    // list when the next sample is checked.
    for (auto [c, raised, severity, message] :
         {std::tuple{"a", &raised_a, Severity::Warning, "3 rows, mean 0.5, 1 negative"},
          std::tuple{"b", &raised_b, Severity::Info, "2 rows, mean 3, 0 negative"}}) {
      FlagMap now = flags(c);
      // All flags hang on the table's own entry; a flag on the container itself would add a second
      // key "/".
      ASSERT_EQ(now.size(), 1u) << c;
      const std::vector<Flag>& list = now.begin()->second;
      EXPECT_EQ(now.begin()->first, "measurements.csv");
      std::vector<Flag> expected = *raised;
      // Only "a" was given the other analysis's flag, and it stands before those the samples
      // raised.
      if (std::string(c) == "a") expected.insert(expected.begin(), kept);
      ASSERT_EQ(list.size(), expected.size() + 1) << c;
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(list[i], expected[i]) << c << " " << i;
      const Flag& fresh = list.back();
      EXPECT_EQ(fresh.severity, severity) << c;
      EXPECT_EQ(fresh.message, message) << c;
      EXPECT_EQ(fresh.source, (Source{script.rid, std::nullopt})) << c;
      // From the next sample's view this flag belongs to another analysis and has to survive
      // unchanged, id included.
      raised->push_back(fresh);
    }
  }
}

}  // namespace
}  // namespace zarp::runner
