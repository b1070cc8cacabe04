// The container commands work through the container's folder held open:
// a folder of the path swapped for a link while a command runs, or a
// ".zarp" that is a link, leads no record write, rename or flag change out
// of the project; a data folder that is a link (data kept on another disk)
// is the data folder, and a project registered through a link is found by
// the path the daemon holds, whichever form names it. Against the real
// daemon, as in fs_commands_confined_test.cpp.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "desktop/app/tests/fs_commands_fixture.h"
#include "local/src/common/json_file.h"
#include "local/src/project/container_tree.h"
#include "local/src/project/local_project.h"

namespace zarp::desktop::testing {
namespace {

// While it lives, a thread exchanges the entries `a` and `b` (a folder and
// a link to a folder outside) over and over with renameat2(RENAME_EXCHANGE).
class Exchanger {
 public:
  Exchanger(fs::path a, fs::path b)
      : thread_([this, a = std::move(a), b = std::move(b)] {
          while (!stop_.load()) (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }) {}
  ~Exchanger() {
    stop_ = true;
    thread_.join();
  }
  Exchanger(const Exchanger&) = delete;
  Exchanger& operator=(const Exchanger&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The project "n" keeps its data and its analyses on another disk: its
// data and analysis folders are links to "disk/data" and "disk/analysis",
// made before the daemon starts.
void lay_out_with_linked_data() {
  using DP = DaemonProjects;
  lay_out_files();
  const fs::path disk = DP::root_ / "disk", n = DP::root_ / "n";
  fs::create_directories(disk / "data");
  fs::create_directories(disk / "analysis");
  ASSERT_TRUE(local::create_child_container_folder(disk / "data").ok());
  ASSERT_TRUE(local::create_child_container_folder(disk / "data" / "c").ok());
  fs::create_directory_symlink(disk / "data", n / "data");
  fs::create_directory_symlink(disk / "analysis", n / "analysis");
  Project properties = local::load_project_properties(n).value();
  properties.analysis_root = fs::path("analysis");
  ASSERT_TRUE(local::write_json_file(local::project_file_path(n), properties).ok());
  write_file(local::analyses_file_path(n), "[]");
}

class HeldFolderCommandsTest : public FileCommandsTest {
 public:
  static void SetUpTestSuite() { start(false, lay_out_with_linked_data); }

 protected:
  void SetUp() override {
    FileCommandsTest::SetUp();
    fs::remove_all(victim_root());
    fs::create_directories(victim_root());
  }

  static fs::path victim_root() { return root_ / "victims"; }

  // The records of "data/a" every try starts from: an association with
  // autorun, a flag on "a.txt", the asset list of the layout.
  void set_records_of_a() {
    auto stored = local::load_container_properties(data() / "a").value();
    stored.analyses = {AnalysisAssociation{analysis_, true, 0}};
    ASSERT_TRUE(local::save_container_properties(stored, data() / "a").ok());
    FlagMap flags{{"a.txt", {Flag{flag_, Severity::Warning, "odd", std::nullopt}}}};
    ASSERT_TRUE(local::write_file_atomically(local::flags_file_path(data() / "a"),
                                             local::flags_to_json(flags).value())
                    .ok());
  }

  const ResourceId analysis_ = parse_resource_id("00000000-0000-4000-8000-0000000000a1").value();
  const ResourceId flag_ = parse_resource_id("00000000-0000-4000-8000-0000000000f1").value();
};

const std::string kNewProperties =
    R"({"name":"x","kind":null,"description":null,"tags":[],"metadata":{}})";
const std::string kBulkEdit = json::to_compact(json::Value(std::string(
    R"({"kind":"k","description":null,"tags":{"insert":["t"],"remove":[]},)"
    R"("metadata":{"add":[],"update":[],"remove":[]}})")));
const std::string kBulkAssetEdit = json::to_compact(json::Value(std::string(
    R"({"name":"n","kind":null,"description":"","tags":{"insert":["t"],"remove":[]},)"
    R"("metadata":{"add":[],"update":[],"remove":[]}})")));

// Every command that changes a container's records, renames one or clears
// its associations, with "data/a" swapped for a link to a copy of itself
// outside the project and back, over and over: none writes, renames or
// clears anything in the copy. Before the commands held the folder open,
// each of these changed the copy in a good share of the tries.
TEST_F(HeldFolderCommandsTest, AFolderSwappedForALinkMeanwhileLeadsNoCommandOutside) {
  const std::string asset = to_string(local::load_container_assets(data() / "a").value().front().rid);
  const std::string flag = to_string(flag_), analysis = to_string(analysis_);
  struct Case {
    std::string command, args;
  };
  for (const Case& c : std::vector<Case>{
           {"container_properties_update", R"({"project":"$P","container":"/a","properties":)" + kNewProperties + "}"},
           {"container_analysis_associations_update",
            R"({"project":"$P","container":"/a","associations":[{"analysis":")" + analysis +
                R"(","autorun":false,"priority":1}]})"},
           {"remove_flag",
            R"({"project":"$R/p","container":"/a","resource":"a.txt","flag":")" + flag + R"("})"},
           {"remove_all_flags", R"({"project":"$R/p","container":"/a","resource":"a.txt"})"},
           {"asset_properties_update",
            R"({"project":"$P","container":"/a","asset":"a.txt","properties":)" +
                json::to_compact(json::Value(json::encode_compact(AssetProperties::create()).value())) + "}"},
           {"container_properties_update_bulk", R"({"project":"$P","containers":["/a"],"update":)" + kBulkEdit + "}"},
           {"container_analysis_associations_update_bulk",
            R"({"project":"$P","containers":["/a"],"update":{"add":[],"update":[],"remove":[")" + analysis +
                R"("]}})"},
           {"asset_properties_update_bulk",
            R"({"project":"$P","assets":[{"container":"/a","assets":[")" + asset + R"("]}],"update":)" + kBulkAssetEdit +
                "}"},
           {"container_rename", R"({"project":"$P","container":"/a/sub","name":"moved"})"},
           {"container_rename_bulk", R"({"project":"$P","containers":["/a/sub"],"name":"moved"})"},
           {"analysis_toggle_associations",
            R"({"project":"$R/p","root":"/a","analysis":")" + analysis + R"(","enable":false})"},
           {"remove_all_project_analysis_associations", R"({"project":"$P"})"},
       }) {
    SCOPED_TRACE(c.command);
    lay_out_files();
    set_records_of_a();
    const fs::path victim = victim_root() / c.command;
    fs::copy(data() / "a", victim, fs::copy_options::recursive);
    fs::create_directory_symlink(victim, data() / "a.link");
    const auto before = entries_with_times(victim);
    for (int round = 0; round < 100; ++round) {
      std::string answer;
      {
        Exchanger swapping(data() / "a", data() / "a.link");
        answer = call(c.command, c.args);
      }
      // The project's own folder back in its place, with what it started from.
      if (fs::is_symlink(data() / "a")) {
        ASSERT_EQ(::renameat2(AT_FDCWD, (data() / "a").c_str(), AT_FDCWD, (data() / "a.link").c_str(), RENAME_EXCHANGE),
                  0);
      }
      if (fs::exists(data() / "a" / "moved")) fs::rename(data() / "a" / "moved", data() / "a" / "sub");
      set_records_of_a();
      if (entries_with_times(victim) != before) {
        ADD_FAILURE() << "the copy outside changed in round " << round << ", answered " << answer;
        break;
      }
    }
    fs::remove(data() / "a.link");
  }
}

// A ".zarp" that is a link to another container's records: no command
// writes through it.
TEST_F(HeldFolderCommandsTest, AMetadataFolderThatIsALinkIsNeverWrittenThrough) {
  const fs::path victim = victim_root() / "c";
  set_records_of_a();
  fs::copy(data() / "a", victim, fs::copy_options::recursive);
  fs::create_directories(data() / "b");
  fs::create_directory_symlink(victim / ".zarp", data() / "b" / ".zarp");
  const std::string flag = to_string(flag_);
  for (const std::string& args : std::vector<std::string>{
           R"(asset_properties_update {"project":"$P","container":"/b","asset":"a.txt","properties":)" +
               json::to_compact(json::Value(json::encode_compact(AssetProperties::create()).value())) + "}",
           R"(remove_flag {"project":"$R/p","container":"/b","resource":"a.txt","flag":")" + flag + R"("})",
           R"(remove_all_flags {"project":"$R/p","container":"/b","resource":"a.txt"})",
       }) {
    SCOPED_TRACE(args);
    const auto before = entries_with_times(victim);
    const size_t space = args.find(' ');
    const std::string answer = call(args.substr(0, space), args.substr(space + 1));
    EXPECT_NE(answer, "resolve null");
    EXPECT_TRUE(entries_with_times(victim) == before) << "the records outside changed";
  }
}

// The project "n" keeps its data and analysis folders elsewhere through
// links: the commands work in them, and a link below them is still refused.
TEST_F(HeldFolderCommandsTest, DataAndAnalysisFoldersThatAreLinksAreTheProjectsOwn) {
  const fs::path disk = root_ / "disk" / "data";
  fs::remove_all(disk / "new");
  fs::remove(disk / "evil");
  fs::create_directory_symlink(victim_root(), disk / "evil");
  fs::remove(root_ / "disk" / "analysis" / "evil");
  fs::create_directory_symlink(victim_root(), root_ / "disk" / "analysis" / "evil");
  struct Case {
    std::string command, args, answer;
  };
  for (const Case& c : std::vector<Case>{
           {"container_properties_update", R"({"project":"$N","container":"/c","properties":)" + kNewProperties + "}",
            "resolve null"},
           {"container_properties_update_bulk", R"({"project":"$N","containers":["/c","/"],"update":)" + kBulkEdit + "}",
            R"(resolve [{"Ok":null},{"Ok":null}])"},
           {"remove_all_flags", R"({"project":"$R/n","container":"/c","resource":"r"})",
            R"(reject {"Io":"NotFound"})"},
           {"container_properties_update", R"({"project":"$N","container":"/evil","properties":)" + kNewProperties + "}",
            R"(reject "InvalidPath")"},
           {"create_child_container", R"({"project":"$N","path":"/evil/new"})", R"(reject "InvalidPath")"},
           {"project_add_analyses",
            R"({"project":"$N","resources":[{"path":"$R/outside/run.py","parent":"/","action":"Copy"}]})",
            "resolve null"},
           {"project_add_analyses",
            R"({"project":"$N","resources":[{"path":"$R/outside/in.py","parent":"/evil","action":"Copy"}]})",
            R"(reject "InvalidPath")"},
       }) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(call(c.command, c.args), expand(c.answer));
  }
  EXPECT_EQ(read_text(root_ / "disk" / "analysis" / "run.py"), "outside run.py");
  EXPECT_EQ(local::load_container_properties(disk / "c").value().properties.name, "x");
  EXPECT_EQ(local::load_container_properties(disk).value().properties.kind, "k");
  EXPECT_EQ(call("create_child_container", R"({"project":"$N","path":"/new"})").substr(0, 8), "resolve ");
  EXPECT_TRUE(fs::is_regular_file(local::container_file_path(disk / "new")));
  EXPECT_TRUE(fs::is_empty(victim_root()));
  EXPECT_EQ(call("container_rename", R"({"project":"$N","container":"/new","name":"renamed"})"), "resolve null");
  EXPECT_TRUE(fs::is_directory(disk / "renamed"));
  fs::remove_all(disk / "renamed");
}

// "p" is registered through the link "plink": the commands that name a
// project by its folder find it by either path.
TEST_F(HeldFolderCommandsTest, AProjectRegisteredThroughALinkIsFoundByEitherPath) {
  set_records_of_a();
  const std::string flag = to_string(flag_), analysis = to_string(analysis_);
  for (const std::string folder : {"$R/plink", "$R/p"}) {
    SCOPED_TRACE(folder);
    set_records_of_a();
    EXPECT_EQ(call("remove_flag", R"({"project":")" + folder + R"(","container":"/a","resource":"a.txt","flag":")" +
                                      flag + R"("})"),
              "resolve null");
    EXPECT_EQ(read_text(local::flags_file_path(data() / "a")), "{}");
    set_records_of_a();
    EXPECT_EQ(call("remove_all_flags", R"({"project":")" + folder + R"(","container":"/a","resource":"a.txt"})"),
              "resolve null");
    EXPECT_EQ(read_text(local::flags_file_path(data() / "a")), "{}");
    EXPECT_EQ(call("analysis_toggle_associations",
                   R"({"project":")" + folder + R"(","root":"/a","analysis":")" + analysis + R"(","enable":false})"),
              "resolve null");
    EXPECT_FALSE(local::load_container_properties(data() / "a").value().analyses.front().autorun);
  }
}

}  // namespace
}  // namespace zarp::desktop::testing
