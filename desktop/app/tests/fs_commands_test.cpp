// The commands that bring files into projects, duplicate containers and reach
// the operating system, through the harness: add_file_system_resources,
// container_duplicate and project_add_analyses against the real daemon (on
// free ports, started once per suite), the dialogs, file_size, open_file and
// target_os without one. What they answer and what they leave on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "desktop/app/src/commands/common.h"
#include "desktop/app/src/commands/container_duplicate.h"
#include "desktop/app/src/shell/gio_trash.h"
#include "desktop/app/src/shell/xdg_opener.h"
#include "desktop/app/tests/commands_fixture.h"
#include "local/src/common/layout.h"
#include "local/src/common/names.h"
#include "local/src/project/analyses.h"
#include "local/src/project/project_settings_files.h"
#include "platform/tests/wait_until.h"

namespace zarp::desktop::testing {
namespace {

// The daemon over two projects below a temporary root:
//
//   p/             data root "data", analysis root "analysis"
//   p/data/        the root container, laid out by the suite
//   p/analysis/    empty; "analyses.json" holds no analysis
//   n/             a project without an analysis root
//   outside/       files and folders to bring in, laid out by the suite
//   plink -> p     the link through which "p" is registered: the daemon
//                  holds it by its real path, and every command works there
//
// `prepare` lays out the files before the daemon starts. The daemon writes
// records itself only with `sync_records` (the waiter suite needs it to
// register a new file as an asset).
class DaemonProjects {
 public:
  static void start(bool sync_records, const std::function<void()>& prepare) {
    char tmpl[] = "/tmp/zarp-fs-XXXXXX";
    root_ = fs::canonical(mkdtemp(tmpl));
    for (const char* d : {"config", "share", "p/data", "p/analysis", "n", "outside"})
      fs::create_directories(root_ / d);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
    auto p = local::LocalProject::create(root_ / "p").value();
    p.properties.data_root = fs::path("data");
    p.properties.analysis_root = fs::path("analysis");
    ASSERT_TRUE(p.save().ok());
    p_ = to_string(p.properties.rid);
    auto n = local::LocalProject::create(root_ / "n").value();
    ASSERT_TRUE(n.save().ok());
    n_ = to_string(n.properties.rid);
    prepare();
    fs::create_directory_symlink(root_ / "p", root_ / "plink");
    std::ofstream(root_ / "config" / "project_manifest.json")
        << "[\"" << (root_ / "plink").string() << "\",\"" << (root_ / "n").string() << "\"]";

    const uint16_t queries = free_port(), updates = free_port();
    endpoint_ = "tcp://127.0.0.1:" + std::to_string(queries);
    updates_ = "tcp://127.0.0.1:" + std::to_string(updates);
    daemon_ = fork_daemon(root_ / "config", {root_ / "plink", root_ / "n"}, queries, updates, sync_records);
    if (!daemon_knows(client_options(200), {n_})) FAIL() << "the daemon never answered";
  }

  static void stop() {
    end_daemon(daemon_);
    daemon_ = -1;
    fs::remove_all(root_);
  }

  static daemon_client::ClientOptions client_options(int32_t timeout = 5000) {
    return daemon_client::ClientOptions{.endpoint = endpoint_, .recv_timeout = timeout};
  }

  static fs::path data() { return root_ / "p" / "data"; }
  static fs::path analysis() { return root_ / "p" / "analysis"; }
  static fs::path out() { return root_ / "outside"; }

  // `text` with "$P" and "$N" replaced by the projects' ids and "$R" by the
  // root folder.
  static std::string expand(std::string text) {
    for (auto [mark, value] :
         {std::pair<std::string, std::string>{"$P", p_}, {"$N", n_}, {"$R", root_.string()}})
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    return text;
  }

  static inline fs::path root_;
  static inline std::string p_, n_, endpoint_, updates_;
  static inline pid_t daemon_ = -1;
};

using commands::entry_taken;

json::Value file_value(const fs::path& p) { return json::parse(read_text(p)).value(); }

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The data tree, the analysis folder and the outside files every test starts
// from:
//   data/a/           container: "a.txt" (an asset), "b.txt"
//   data/a/sub/       container
//   data/Sample/      container: kind "K", tags ["t"], one association, a
//                     data file, the container "child", a hidden folder and
//                     one its ".zarpignore" excludes
//   data/Sample (1)/  a plain folder
//   data/mixed/       container holding "plain/", a folder that is none
//   outside/          a.txt, b.txt, c.txt, notes.txt, run.py, run.PY, in.py,
//                     and the folder "folder.py"
void lay_out_files() {
  using DP = DaemonProjects;
  for (const fs::path& p : {DP::data(), DP::out(), DP::analysis()}) {
    fs::remove_all(p);
    fs::create_directories(p);
  }
  ASSERT_TRUE(local::create_child_container_folder(DP::data()).ok());
  for (const char* c : {"a", "a/sub", "Sample", "Sample/child", "mixed"})
    ASSERT_TRUE(local::create_child_container_folder(DP::data() / c).ok());
  write_file(DP::data() / "a" / "a.txt", "in a");
  write_file(DP::data() / "a" / "b.txt", "old b");
  ASSERT_TRUE(local::save_container_assets({Asset::create("a.txt")}, DP::data() / "a").ok());

  auto sample = local::load_container_properties(DP::data() / "Sample").value();
  sample.properties.kind = "K";
  sample.properties.tags = {"t"};
  sample.analyses = {AnalysisAssociation{ResourceId::new_v4(), true, 2}};
  ASSERT_TRUE(local::save_container_properties(sample, DP::data() / "Sample").ok());
  write_file(DP::data() / "Sample" / "file.csv", "1,2");
  fs::create_directories(DP::data() / "Sample" / ".hidden");
  fs::create_directories(DP::data() / "Sample" / "ignored");
  write_file(DP::data() / "Sample" / ".zarpignore", "ignored/\n");
  fs::create_directories(DP::data() / "Sample (1)");
  fs::create_directories(DP::data() / "mixed" / "plain");

  fs::create_directories(DP::out() / "folder.py");
  for (const char* f : {"a.txt", "b.txt", "c.txt", "notes.txt", "run.py", "run.PY", "in.py"})
    write_file(DP::out() / f, std::string("outside ") + f);
  write_file(local::analyses_file_path(DP::root_ / "p"), "[]");
}

class FileCommandsTest : public ::testing::Test, public DaemonProjects {
 public:
  static void SetUpTestSuite() { start(false, lay_out_files); }
  static void TearDownTestSuite() { stop(); }

 protected:
  void SetUp() override {
    lay_out_files();
    // A pool of two threads for blocking work: deep trees must not need more.
    harness_.emplace(HarnessOptions{{2, 2}, client_options(), nullptr, nullptr});
    ASSERT_TRUE(harness_->setup().ok());
  }

  std::string call(const std::string& command, const std::string& args) {
    return harness_->invoke_json(command, expand(args));
  }
  static std::map<std::string, std::string> everything() {
    auto all = snapshot(root_ / "p");
    for (auto& [k, v] : snapshot(out())) all["outside/" + k] = v;
    return all;
  }
  static bool has_tmp_folder(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().native().starts_with(local::kTmpPrefix)) return true;
    return false;
  }

  std::optional<Harness> harness_;
};

std::string resource(const std::string& path, const std::string& parent, const std::string& action,
                     const std::string& project = "$P") {
  return R"({"project":")" + project + R"(","path":")" + path + R"(","parent":")" + parent + R"(","action":")" +
         action + R"("})";
}
std::string resources(const std::vector<std::string>& list) {
  std::string joined;
  for (const auto& r : list) joined += (joined.empty() ? "" : ",") + r;
  return R"({"resources":[)" + joined + "]}";
}

TEST_F(FileCommandsTest, AddedFilesGetFreeNamesAndNothingIsEverReplaced) {
  const fs::path a = data() / "a";
  fs::create_directory_symlink(a, root_ / "alias");
  const std::string unchanged = "<unchanged>";
  struct Case {
    std::string why, args, answer;
    std::map<fs::path, std::string> files;  // what must stand where afterwards ("" absent)
  };
  for (const Case& c : std::vector<Case>{
           {"a copy beside a taken name gets the next number", resources({resource("$R/outside/a.txt", "/a", "Copy")}),
            "resolve null", {{a / "a (1).txt", "outside a.txt"}, {a / "a.txt", "in a"}}},
           {"its own folder spelled with \"..\", the container with a trailing separator",
            resources({resource("$R/outside/a.txt", "/a", "Copy"), resource("$R/p/data/a/sub/../a.txt", "/a/", "Copy")}),
            "reject [[\"$R/p/data/a/sub/../a.txt\",\"AlreadyExists\"]]", {{a / "a (1).txt", "outside a.txt"}}},
           {"a file copied into its own folder", resources({resource("$R/p/data/a/a.txt", "/a", "Copy")}),
            "reject [[\"$R/p/data/a/a.txt\",\"AlreadyExists\"]]", {{a / "a (1).txt", ""}}},
           {"a file moved into its own folder", resources({resource("$R/p/data/a/a.txt", "/a", "Move")}),
            "reject [[\"$R/p/data/a/a.txt\",\"AlreadyExists\"]]", {{a / "a.txt", "in a"}}},
           {"its own folder through a link", resources({resource("$R/alias/a.txt", "/a", "Copy")}),
            "reject [[\"$R/alias/a.txt\",\"AlreadyExists\"]]", {{a / "a (1).txt", ""}}},
           {"a move onto a taken name keeps both files", resources({resource("$R/outside/b.txt", "/a", "Move")}),
            "reject [[\"$R/outside/b.txt\",\"AlreadyExists\"]]",
            {{a / "b.txt", "old b"}, {out() / "b.txt", "outside b.txt"}}},
           {"a folder moved below itself", resources({resource("$R/p/data/a", "/a/sub", "Move")}),
            "reject [[\"$R/p/data/a\",\"InvalidInput\"]]", {{a / "a.txt", "in a"}}},
           {"a folder copied below itself", resources({resource("$R/p/data/a", "/a/sub", "Copy")}),
            "reject [[\"$R/p/data/a\",\"InvalidInput\"]]", {{a / "sub" / "a", ""}}},
           {"a reference", resources({resource("$R/outside/a.txt", "/a", "Reference")}),
            "reject [[\"$R/outside/a.txt\",\"Unsupported\"]]", {{a / "a (1).txt", ""}}},
           {"a source that is not there", resources({resource("$R/outside/none.txt", "/a", "Copy")}),
            "reject [[\"$R/outside/none.txt\",\"NotFound\"]]", {}},
           {"a source that is neither file nor folder", resources({resource("$R/outside/pipe", "/a", "Copy")}),
            "reject [[\"$R/outside/pipe\",\"Unsupported\"]]", {{a / "pipe", ""}}},
           {"of three resources one fails",
            resources({resource("$R/outside/a.txt", "/a", "Copy"), resource("$R/outside/c.txt", "/", "Move"),
                       resource("$R/outside/none.txt", "/a/sub", "Copy")}),
            "reject [[\"$R/outside/none.txt\",\"NotFound\"]]",
            {{a / "a (1).txt", "outside a.txt"}, {data() / "c.txt", "outside c.txt"}, {out() / "c.txt", ""}}},
           {"a move under its own name", resources({resource("$R/outside/c.txt", "/a/sub", "Move")}), "resolve null",
            {{a / "sub" / "c.txt", "outside c.txt"}, {out() / "c.txt", ""}}},
           {"a container path out of the data tree",
            resources({resource("$R/outside/a.txt", "/a", "Copy"), resource("$R/outside/b.txt", "/../p", "Copy")}),
            R"(reject "InvalidPath")", {{a / "a (1).txt", unchanged}}},
           {"an unknown project",
            resources({resource("$R/outside/a.txt", "/a", "Copy", to_string(ResourceId::new_v4()))}),
            R"(reject "ProjectNotFound")", {{a / "a (1).txt", unchanged}}},
       }) {
    SCOPED_TRACE(c.why);
    lay_out_files();
    ::mkfifo((out() / "pipe").c_str(), 0600);
    const auto before = everything();
    EXPECT_EQ(call("add_file_system_resources", c.args), expand(c.answer));
    bool changes = false;
    for (const auto& [path, text] : c.files) {
      if (text == unchanged) continue;
      changes = changes || !text.empty();
      if (text.empty())
        EXPECT_FALSE(entry_taken(path)) << path;
      else
        EXPECT_EQ(read_text(path), text) << path;
    }
    if (!changes) {
      EXPECT_EQ(everything(), before);
    }
  }
  // Two copies of one name in one call land on two names.
  lay_out_files();
  write_file(out() / "again" / "a.txt", "again");
  EXPECT_EQ(call("add_file_system_resources", resources({resource("$R/outside/a.txt", "/a", "Copy"),
                                                         resource("$R/outside/again/a.txt", "/a", "Copy")})),
            "resolve null");
  EXPECT_EQ((std::set<std::string>{read_text(a / "a (1).txt"), read_text(a / "a (2).txt")}),
            (std::set<std::string>{"outside a.txt", "again"}));

  // No resources: answered without the daemon; with resources, a daemon that
  // does not answer is refused with the fixed text.
  Harness nowhere;
  ASSERT_TRUE(nowhere.setup().ok());
  EXPECT_EQ(nowhere.invoke_json("add_file_system_resources", R"({"resources":[]})"), "resolve null");
  EXPECT_EQ(nowhere.invoke_json("add_file_system_resources", expand(resources({resource("/x", "/", "Copy")}))),
            R"(reject "project daemon unavailable")");
}

TEST_F(FileCommandsTest, ACopiedFolderIsCopiedWholeByOneBoundedWalk) {
  write_file(out() / "tree" / "x.txt", "x");
  write_file(out() / "tree" / "d" / "y.txt", "y");
  fs::create_directories(out() / "tree" / "d" / "e");
  fs::create_symlink(out() / "a.txt", out() / "tree" / "d" / "link");
  const std::string tree = resources({resource("$R/outside/tree", "/a", "Copy")});
  EXPECT_EQ(call("add_file_system_resources", tree), expand(R"(reject [["$R/outside/tree/d/link","Unsupported"]])"));
  EXPECT_EQ(read_text(data() / "a" / "tree" / "x.txt"), "x");
  EXPECT_EQ(read_text(data() / "a" / "tree" / "d" / "y.txt"), "y");
  EXPECT_TRUE(fs::is_directory(data() / "a" / "tree" / "d" / "e"));
  EXPECT_FALSE(entry_taken(data() / "a" / "tree" / "d" / "link"));
  // A second copy claims the next free name.
  fs::remove(out() / "tree" / "d" / "link");
  EXPECT_EQ(call("add_file_system_resources", tree), "resolve null");
  EXPECT_EQ(read_text(data() / "a" / "tree (1)" / "d" / "y.txt"), "y");

  // 200 levels, on a pool of two threads.
  fs::path deep = out() / "deep";
  for (int i = 0; i < 200; ++i) deep /= "d";
  write_file(deep / "bottom.txt", "bottom");
  EXPECT_EQ(call("add_file_system_resources", resources({resource("$R/outside/deep", "/a/sub", "Copy"),
                                                         resource("$R/outside/a.txt", "/a/sub", "Copy")})),
            "resolve null");
  EXPECT_EQ(read_text(data() / "a" / "sub" / fs::relative(deep, out()) / "bottom.txt"), "bottom");
}

TEST_F(FileCommandsTest, ADuplicatedContainerCarriesItsRecordsAndNoFiles) {
  const json::Value source = file_value(local::container_file_path(data() / "Sample"));
  EXPECT_EQ(call("container_duplicate", R"({"project":"$P","container":"/Sample"})"), "resolve null");
  const fs::path copy = data() / "Sample (2)";
  const json::Value made = file_value(local::container_file_path(copy));
  EXPECT_NE(json::to_compact(*made.find("rid")), json::to_compact(*source.find("rid")));
  EXPECT_EQ(json::to_compact(*made.find("properties")->find("name")), "\"Sample (2)\"");
  for (const char* key : {"kind", "tags", "metadata", "description"})
    EXPECT_EQ(json::to_compact(*made.find("properties")->find(key)),
              json::to_compact(*source.find("properties")->find(key)))
        << key;
  EXPECT_EQ(json::to_compact(*made.find("analyses")), json::to_compact(*source.find("analyses")));
  EXPECT_EQ(json::to_compact(file_value(local::assets_file_path(copy))), "[]");
  EXPECT_EQ(json::to_compact(*file_value(local::container_file_path(copy / "child")).find("properties")->find("name")),
            R"("child")");
  for (const char* absent : {"file.csv", ".hidden", "ignored", ".zarpignore", ".zarp/flags.json"})
    EXPECT_FALSE(entry_taken(copy / absent)) << absent;
  EXPECT_FALSE(has_tmp_folder(data()));

  struct Case {
    std::string container, answer;
  };
  const std::string unknown = to_string(ResourceId::new_v4());
  for (const Case& c : std::vector<Case>{
           {"/mixed",
            R"(reject {"Duplicate":[["$R/p/data/mixed/plain",{"Load":{"properties":{"Io":"NotFound"},"settings":{"Io":"NotFound"}}}]]})"},
           {"/missing", R"(reject {"Move":"NotFound"})"},
           {"/", R"(reject "InvalidPath")"},
           {"//", R"(reject "InvalidPath")"},
           {"/a/../Sample", R"(reject "InvalidPath")"},
       }) {
    SCOPED_TRACE(c.container);
    const auto before = everything();
    EXPECT_EQ(call("container_duplicate", R"({"project":"$P","container":")" + c.container + "\"}"), expand(c.answer));
    EXPECT_EQ(everything(), before);
  }
  EXPECT_EQ(call("container_duplicate", R"({"project":")" + unknown + R"(","container":"/a"})"),
            R"(reject "ProjectNotFound")");

  // A rename that is always refused: 20 attempts, a pause of 50 ms after
  // each but the last, then the failure; the temporary folder goes.
  static int attempts = 0;
  attempts = 0;
  std::vector<std::chrono::milliseconds> pauses;
  {
    platform::ScopedFileCall refuse(&platform::FileCalls::rename_noreplace, +[](const char*, const char*) {
      ++attempts;
      errno = EACCES;
      return -1;
    });
    auto duplicated = commands::duplicate_container_folder(data() / "a", [&](auto d) { pauses.push_back(d); });
    ASSERT_FALSE(duplicated.ok());
    EXPECT_EQ(json::to_compact(error_value(duplicated.error()).value()), R"({"Move":"PermissionDenied"})");
  }
  EXPECT_EQ(attempts, 20);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(19, std::chrono::milliseconds(50)));
  EXPECT_FALSE(entry_taken(data() / "a (1)"));
  EXPECT_FALSE(has_tmp_folder(data()));
}

TEST_F(FileCommandsTest, AddedScriptsAreRegisteredOrBroughtIntoTheAnalysisFolder) {
  auto add = [](const std::vector<std::pair<std::string, std::string>>& files, const std::string& action = "Copy") {
    std::string list;
    for (const auto& [path, parent] : files)
      list += (list.empty() ? "" : ",") + (R"({"path":")" + path + R"(","parent":")" + parent + R"(","action":")" +
                                           action + R"("})");
    return R"({"project":"$P","resources":[)" + list + "]}";
  };
  const fs::path project = root_ / "p";
  write_file(analysis() / "in.py", "inside");
  struct Case {
    std::string why, args, answer;
    std::map<fs::path, std::string> files;  // "" absent
  };
  for (const Case& c : std::vector<Case>{
           {"no script beside one", add({{"$R/outside/notes.txt", "/"}, {"$R/outside/run.py", "/"}}),
            R"(reject {"update_analyses":null,"fs":[{"path":"$R/outside/notes.txt","error":"InvalidFilename"}]})",
            {{analysis() / "run.py", "outside run.py"}, {analysis() / "notes.txt", ""}}},
           {"any letter case of the extension", add({{"$R/outside/run.PY", "/"}}), "resolve null",
            {{analysis() / "run.PY", "outside run.PY"}}},
           {"a taken name", add({{"$R/outside/run.py", "/"}, {"$R/outside/../outside/run.py", "/"}}), "resolve null",
            {{analysis() / "run.py", "outside run.py"}, {analysis() / "run (1).py", "outside run.py"}}},
           {"a move into a folder that is not there", add({{"$R/outside/run.py", "/none"}}, "Move"),
            R"(reject {"update_analyses":null,"fs":[{"path":"$R/outside/run.py","error":"NotFound"}]})",
            {{out() / "run.py", "outside run.py"}}},
           {"a move", add({{"$R/outside/run.py", "/"}}, "Move"), "resolve null",
            {{out() / "run.py", ""}, {analysis() / "run.py", "outside run.py"}}},
           {"a reference and a missing file", add({{"$R/outside/run.py", "/"}, {"$R/outside/gone.py", "/"}}, "Reference"),
            R"(reject {"update_analyses":null,"fs":[{"path":"$R/outside/run.py","error":"Unsupported"},{"path":"$R/outside/gone.py","error":"NotFound"}]})",
            {{analysis() / "run.py", ""}}},
           {"a folder named as a script", add({{"$R/outside/folder.py", "/"}}, "Move"),
            R"(reject {"update_analyses":null,"fs":[{"path":"$R/outside/folder.py","error":"Unsupported"}]})",
            {{analysis() / "folder.py", ""}}},
           {"no resources", add({}), "resolve null", {}},
           {"a destination out of the analysis folder", add({{"$R/outside/run.py", "/../data"}}),
            R"(reject "InvalidPath")", {{data() / "run.py", ""}}},
       }) {
    SCOPED_TRACE(c.why);
    lay_out_files();
    EXPECT_EQ(call("project_add_analyses", c.args), expand(c.answer));
    for (const auto& [path, text] : c.files) {
      if (text.empty())
        EXPECT_FALSE(entry_taken(path)) << path;
      else
        EXPECT_EQ(read_text(path), text) << path;
    }
    EXPECT_EQ(read_text(local::analyses_file_path(project)), "[]");
  }

  // A file inside the analysis folder is registered once, however often it
  // is listed, and never copied.
  lay_out_files();
  write_file(analysis() / "in.py", "inside");
  EXPECT_EQ(call("project_add_analyses", add({{"$R/p/analysis/in.py", "/"}, {"$R/p/analysis/./in.py", "/x"}})),
            "resolve null");
  const json::Value registered = file_value(local::analyses_file_path(project));
  ASSERT_EQ(registered.if_array()->size(), 1u);
  EXPECT_EQ(json::to_compact(*(*registered.if_array())[0].find("path")), R"("in.py")");
  EXPECT_EQ(call("project_add_analyses", add({{"$R/p/analysis/in.py", "/"}})), "resolve null");
  EXPECT_EQ(json::to_compact(file_value(local::analyses_file_path(project))), json::to_compact(registered));

  // An "analyses.json" that does not parse: the inside file is reported,
  // the outside one still copied.
  write_file(local::analyses_file_path(project), "[{");
  const std::string answer = call("project_add_analyses", add({{"$R/p/analysis/in.py", "/"}, {"$R/outside/run.py", "/"}}));
  ASSERT_TRUE(answer.starts_with("reject ")) << answer;
  const json::Value error = json::parse(answer.substr(7)).value();
  EXPECT_EQ(json::to_compact(*error.find("fs")), "[]");
  EXPECT_TRUE(error.find("update_analyses")->find("error")->find("Serde")) << answer;
  EXPECT_EQ(json::to_compact(*error.find("update_analyses")->find("resources")), expand(R"(["$R/p/analysis/in.py"])"));
  EXPECT_EQ(read_text(analysis() / "run.py"), "outside run.py");

  const std::string unknown = to_string(ResourceId::new_v4());
  EXPECT_EQ(call("project_add_analyses", R"({"project":"$N","resources":[]})"), R"(reject "NoAnalysisRoot")");
  EXPECT_EQ(call("project_add_analyses", R"({"project":")" + unknown + R"(","resources":[]})"),
            R"(reject "ProjectNotFound")");
  Harness nowhere;
  ASSERT_TRUE(nowhere.setup().ok());
  EXPECT_EQ(nowhere.invoke_json("project_add_analyses", expand(R"({"project":"$P","resources":[]})")),
            R"(reject "project daemon unavailable")");
}

// Every entry below `root`, links not followed, with its kind, its content
// (a link's target text) and its modification time: what "unchanged" means
// for the user's folders outside a project.
std::map<std::string, std::string> entries_with_times(const fs::path& root) {
  std::map<std::string, std::string> all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " ";
    if (S_ISLNK(st.st_mode))
      what += "link " + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      what += "folder";
    else
      what += read_text(it->path());
    all[fs::relative(it->path(), root).string()] = what;
  }
  return all;
}

// A reply with its value's objects in key order, so that replies compare
// by what they hold.
std::string normal_reply(const std::string& reply) {
  for (const std::string head : {"resolve ", "reject "})
    if (reply.starts_with(head))
      if (auto v = json::parse(reply.substr(head.size())); v.ok()) return head + json::to_compact(v.value());
  return reply;
}

// The user's folder that no command may change: "elsewhere/" beside the
// projects, a container with a sub-container, a script and a file.
fs::path elsewhere() { return DaemonProjects::root_ / "elsewhere"; }
void lay_out_elsewhere() {
  fs::remove_all(elsewhere());
  fs::create_directories(elsewhere());
  ASSERT_TRUE(local::create_child_container_folder(elsewhere()).ok());
  ASSERT_TRUE(local::create_child_container_folder(elsewhere() / "sub").ok());
  write_file(elsewhere() / "victim.txt", "the user's own");
  write_file(elsewhere() / "s.py", "print('elsewhere')");
  write_file(elsewhere() / "sub" / "keep.csv", "1,2");
}

TEST_F(FileCommandsTest, NoCommandLeadsOutOfItsProject) {
  Harness trashing(HarnessOptions{{2, 2}, client_options(), std::make_shared<shell::GioTrash>(), nullptr});
  ASSERT_TRUE(trashing.setup().ok());
  const std::string add = "add_file_system_resources";
  auto analyses = [](const std::string& path, const std::string& parent, const std::string& action) {
    return R"({"project":"$P","resources":[{"path":")" + path + R"(","parent":")" + parent + R"(","action":")" +
           action + R"("}]})";
  };
  struct Case {
    std::string why, command, args, answer;
    std::map<fs::path, std::string> files;  // what must stand where afterwards ("" absent)
  };
  for (const Case& c : std::vector<Case>{
           {"a file copied through a link", add, resources({resource("$R/outside/a.txt", "/evil", "Copy")}),
            R"(reject "InvalidPath")", {}},
           {"a file moved below a link", add, resources({resource("$R/outside/a.txt", "/evil/sub", "Move")}),
            R"(reject "InvalidPath")", {{out() / "a.txt", "outside a.txt"}}},
           {"a folder copied through a link", add, resources({resource("$R/outside/folder.py", "/evil", "Copy")}),
            R"(reject "InvalidPath")", {}},
           {"a container created below a link", "create_child_container", R"({"project":"$P","path":"/evil/new"})",
            R"(reject "InvalidPath")", {}},
           {"a container below a link trashed", "container_trash", R"({"project":"$P","container":"/evil/sub"})",
            R"(reject "InvalidPath")", {}},
           {"a container below a link duplicated", "container_duplicate",
            R"({"project":"$P","container":"/evil/sub"})", R"(reject "InvalidPath")", {}},
           {"a container whose folder is a link", "container_properties_update",
            R"({"project":"$P","container":"/evil","properties":{"name":"x","kind":null,"description":null,)"
            R"("tags":[],"metadata":{}}})",
            R"(reject "InvalidPath")", {}},
           {"a script copied through a link of the analysis folder", "project_add_analyses",
            analyses("$R/outside/run.py", "/ext", "Copy"), R"(reject "InvalidPath")", {}},
           {"a file copied into a metadata folder", add, resources({resource("$R/outside/a.txt", "/a/.zarp", "Copy")}),
            R"(reject "InvalidPath")", {{local::app_dir_path(data() / "a") / "a.txt", ""}}},
           {"a container created in a metadata folder", "create_child_container",
            R"({"project":"$P","path":"/a/.zarp/x"})", R"(reject "InvalidPath")",
            {{local::app_dir_path(data() / "a") / "x", ""}}},
           {"a metadata folder trashed", "container_trash", R"({"project":"$P","container":"/a/.zarp"})",
            R"(reject "InvalidPath")", {{local::container_file_path(data() / "a"), "<kept>"}}},
           {"the root's metadata folder trashed", "container_trash", R"({"project":"$P","container":"/.zarp"})",
            R"(reject "InvalidPath")", {{local::container_file_path(data()), "<kept>"}}},
           {"an asset's file below a link trashed", "asset_remove_file",
            R"({"project":"$P","container":"/","asset":"evil/sub/keep.csv"})", R"(reject "InvalidPath")", {}},
           {"an analysis below a link of the analysis folder removed", "project_analysis_remove",
            R"({"project":"$P","path":"ext/s.py"})", R"(reject "InvalidPath")",
            {{local::analyses_file_path(root_ / "p"), "[]"}}},
           {"a temporary folder named", "container_duplicate", R"({"project":"$P","container":"/.~zarptmp.abcdef"})",
            R"(reject "InvalidPath")", {}},
           {"a link to an ancestor copied", add, resources({resource("$R/outside/loop", "/a", "Copy")}),
            R"(reject [["$R/outside/loop","InvalidInput"]])", {{data() / "a" / "loop", ""}}},
           {"a link to the container itself copied", add, resources({resource("$R/outside/here", "/a", "Copy")}),
            R"(reject [["$R/outside/here","InvalidInput"]])", {{data() / "a" / "here", ""}}},
           {"a name held by a dangling link", add, resources({resource("$R/outside/c.txt", "/a", "Copy")}),
            "resolve null", {{data() / "a" / "c (1).txt", "outside c.txt"}}},
           {"a dropped link moved as an analysis", "project_add_analyses", analyses("$R/outside/l.py", "/", "Move"),
            R"(reject {"update_analyses":null,"fs":[{"path":"$R/outside/l.py","error":"Unsupported"}]})",
            {{analysis() / "l.py", ""}, {analysis() / "s.py", ""}}},
           {"failures in request order", "project_add_analyses",
            R"({"project":"$P","resources":[{"path":"$R/outside/notes.txt","parent":"/","action":"Copy"},)"
            R"({"path":"$R/outside/gone.py","parent":"/","action":"Copy"},)"
            R"({"path":"$R/outside/run.py","parent":"/none","action":"Copy"}]})",
            R"(reject {"update_analyses":null,"fs":[{"path":"$R/outside/notes.txt","error":"InvalidFilename"},)"
            R"({"path":"$R/outside/gone.py","error":"NotFound"},{"path":"$R/outside/run.py","error":"NotFound"}]})",
            {}},
           {"the link itself trashed", "container_trash", R"({"project":"$P","container":"/evil"})", "resolve null",
            {{data() / "evil", ""}}},
       }) {
    SCOPED_TRACE(c.why);
    lay_out_files();
    lay_out_elsewhere();
    fs::create_directory_symlink(elsewhere(), data() / "evil");
    fs::create_directory_symlink(elsewhere(), analysis() / "ext");
    fs::create_directory_symlink(data(), out() / "loop");
    fs::create_directory_symlink(data() / "a", out() / "here");
    fs::create_symlink(root_ / "nowhere", data() / "a" / "c.txt");
    fs::create_symlink(elsewhere() / "s.py", out() / "l.py");
    const auto before = entries_with_times(elsewhere());
    EXPECT_EQ(normal_reply(trashing.invoke_json(c.command, expand(c.args))), normal_reply(expand(c.answer)));
    EXPECT_EQ(entries_with_times(elsewhere()), before);
    EXPECT_EQ(fs::read_symlink(out() / "l.py"), elsewhere() / "s.py");
    for (const auto& [path, text] : c.files) {
      if (text.empty())
        EXPECT_FALSE(entry_taken(path)) << path;
      else if (text == "<kept>")
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
      else
        EXPECT_EQ(read_text(path), text) << path;
    }
  }
}

// A thread that keeps trying `plant` until it succeeds or is told to stop.
class Planter {
 public:
  explicit Planter(std::function<bool()> plant)
      : thread_([this, plant = std::move(plant)] {
          while (!stop_.load() && !plant()) {
          }
        }) {}
  ~Planter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(FileCommandsTest, ALinkPlantedDuringACopyIsNeverWrittenThrough) {
  lay_out_elsewhere();
  for (int i = 0; i < 30; ++i) write_file(out() / "tree" / ("f" + std::to_string(i) + ".txt"), "f");
  write_file(out() / "tree" / "x.txt", "x");
  const auto before = entries_with_times(elsewhere());
  const fs::path planted = data() / "a" / "tree" / "x.txt";
  int hits = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(data() / "a" / "tree");
    std::string answer;
    {
      Planter planter([&] { return ::symlink((elsewhere() / "victim.txt").c_str(), planted.c_str()) == 0 || errno == EEXIST; });
      answer = call("add_file_system_resources", resources({resource("$R/outside/tree", "/a", "Copy")}));
    }
    if (fs::is_symlink(planted)) {
      ++hits;
      EXPECT_EQ(answer, expand(R"(reject [["$R/outside/tree/x.txt","AlreadyExists"]])"));
    } else {
      EXPECT_EQ(answer, "resolve null");
      EXPECT_EQ(read_text(planted), "x");
    }
    EXPECT_EQ(entries_with_times(elsewhere()), before);
  }
  RecordProperty("planted", hits);
}

TEST_F(FileCommandsTest, AStagingFolderSwappedForALinkIsNeverWrittenThroughNorMoved) {
  lay_out_elsewhere();
  const auto before = entries_with_times(elsewhere());
  int hits = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(data() / "Sample (2)");
    std::string answer;
    bool swapped = false;
    {
      // The staging folder "data" inside the temporary folder, once it is
      // there, is moved aside and a link to the user's folder put in its
      // place.
      Planter planter([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data(), ec)) {
          if (!e.path().filename().native().starts_with(local::kTmpPrefix)) continue;
          if (::rename((e.path() / "data").c_str(), (e.path() / "aside").c_str()) != 0) return false;
          // Moved aside, the staging folder is disturbed whether or not the
          // link then takes its place before the command makes it again.
          swapped = true;
          (void)::symlink(elsewhere().c_str(), (e.path() / "data").c_str());
          return true;
        }
        return false;
      });
      answer = call("container_duplicate", R"({"project":"$P","container":"/Sample"})");
    }
    hits += swapped;
    if (!swapped) {
      EXPECT_EQ(answer, "resolve null");
    }
    EXPECT_EQ(entries_with_times(elsewhere()), before);
    EXPECT_FALSE(fs::is_symlink(data() / "Sample (2)"));
    EXPECT_FALSE(has_tmp_folder(data()));
  }
  RecordProperty("swapped", hits);
}

TEST_F(FileCommandsTest, ACopiedFileTakesItsNameOnlyWhole) {
  // While the bytes are copied, nothing stands under the new name; a copy
  // that fails midway leaves no part of the file, under any name.
  static fs::path target;
  static int looked = 0;
  static bool seen = false;
  target = data() / "a" / "sub" / "a.txt";
  looked = 0;
  seen = false;
  {
    platform::ScopedFileCall watch(&platform::FileCalls::copy_range, +[](int in, int out_fd, size_t n) -> ssize_t {
      ++looked;
      seen = seen || entry_taken(target);
      return ::copy_file_range(in, nullptr, out_fd, nullptr, n, 0);
    });
    EXPECT_EQ(call("add_file_system_resources", resources({resource("$R/outside/a.txt", "/a/sub", "Copy")})),
              "resolve null");
  }
  EXPECT_GT(looked, 0);
  EXPECT_FALSE(seen);
  EXPECT_EQ(read_text(target), "outside a.txt");

  const auto names_before = snapshot(data() / "a" / "sub");
  {
    platform::ScopedFileCall fail(&platform::FileCalls::copy_range, +[](int, int, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
    EXPECT_EQ(call("add_file_system_resources", resources({resource("$R/outside/b.txt", "/a/sub", "Copy")})),
              expand(R"(reject [["$R/outside/b.txt","StorageFull"]])"));
  }
  EXPECT_EQ(snapshot(data() / "a" / "sub"), names_before);
}

TEST_F(FileCommandsTest, AScriptRegisteredInPlaceIsAppendedToTheListAsItStands) {
  // The listed script's id sorts after any other: a list written in id
  // order would put the new entry first.
  write_file(analysis() / "run.py", "listed");
  write_file(analysis() / "inside.py", "inside");
  Script listed = new_script_for_path("run.py").value();
  listed.rid = parse_resource_id("ffffffff-ffff-4fff-bfff-ffffffffffff").value();
  const fs::path project = root_ / "p";
  ASSERT_TRUE(local::save_analysis_list({AnalysisKind{listed}}, project).ok());
  EXPECT_EQ(call("project_add_analyses",
                 R"({"project":"$P","resources":[{"path":"$R/p/analysis/inside.py","parent":"/","action":"Copy"}]})"),
            "resolve null");
  std::vector<std::string> paths;
  const json::Value list = file_value(local::analyses_file_path(project));
  for (const json::Value& a : *list.if_array())
    paths.push_back(json::to_compact(*a.find("path")));
  EXPECT_EQ(paths, (std::vector<std::string>{R"("run.py")", R"("inside.py")"}));
}

TEST(SystemCommands, SizesDialogsOpeningAndTheTargetSystem) {
  char tmpl[] = "/tmp/zarp-system-XXXXXX";
  const fs::path dir = fs::canonical(mkdtemp(tmpl));
  write_file(dir / "five.txt", "12345");
  fs::create_directories(dir / "empty");
  write_file(dir / "tree" / "one.txt", "1");
  write_file(dir / "tree" / "d" / "e" / "three.txt", "123");
  fs::create_directories(dir / "tree" / "only" / "folders");
  fs::create_symlink(dir / "five.txt", dir / "tree" / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  ::mkfifo((dir / "pipe").c_str(), 0600);
  // A fake xdg-open first on PATH writes each argument on a line of its own.
  write_file(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + (dir / "opened").string() + "\n");
  ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
  const std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":" + saved_path).c_str(), 1);

  Harness h(HarnessOptions{{}, {}, nullptr, std::make_shared<shell::XdgOpener>()});
  ASSERT_TRUE(h.setup().ok());
  h.dialogs().push_answer(dir / "chosen");
  struct Case {
    std::string command, args, answer;
  };
  const std::string d = dir.string();
  for (const Case& c : std::vector<Case>{
           {"file_size", R"({"paths":[]})", "resolve []"},
           {"file_size", R"({"paths":["$D/empty"]})", "resolve [0]"},
           // Links inside a folder add nothing; a link given itself is followed.
           {"file_size", R"({"paths":["$D/tree","$D/five.txt","$D/tree/link"]})", "resolve [4,5,5]"},
           {"file_size", R"({"paths":["$D/five.txt","$D/missing","$D/dangling","$D/pipe","$D//empty"]})",
            R"(reject [["$D/missing","NotFound"],["$D/dangling","NotFound"],["$D/pipe","Unsupported"]])"},
           {"pick_folder", R"({"title":"Choose"})", R"(resolve "$D/chosen")"},
           {"pick_folder_with_location", R"({"title":"T","dir":"$D/none"})", "resolve null"},
           {"pick_file_with_location", R"({"title":"F","dir":"$D"})", "resolve null"},
           {"open_file", R"({"path":"$D/tree/../five.txt"})", R"(reject "InvalidInput")"},
           {"open_file", R"({"path":"./five.txt"})", R"(reject "InvalidInput")"},
           {"open_file", R"({"path":".hidden"})", R"(reject "InvalidInput")"},
           {"open_file", R"({"path":"$D/missing"})", R"(reject "NotFound")"},
           {"open_file", R"({"path":"$D//tree/./one.txt"})", "resolve null"},
           {"target_os", "{}", R"(resolve "linux")"},
       }) {
    auto expand_d = [&](std::string text) {
      for (size_t at; (at = text.find("$D")) != std::string::npos;) text.replace(at, 2, d);
      return text;
    };
    EXPECT_EQ(h.invoke_json(c.command, expand_d(c.args)), expand_d(c.answer)) << c.command << " " << c.args;
  }
  EXPECT_EQ(h.invoke("target_os", shell::RawBody{"\xff\x01"}), R"(resolve "linux")");
  // The opener got the canonical path as its one argument, and only once.
  EXPECT_EQ(read_text(dir / "opened"), (dir / "tree" / "one.txt").string() + "\n");
  const auto shown = h.dialogs().shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Choose");
  EXPECT_FALSE(shown[0].dir);
  EXPECT_EQ(shown[1].dir, dir / "none");
  EXPECT_EQ(shown[2].kind, "file");
  ::setenv("PATH", saved_path.c_str(), 1);
  fs::remove_all(dir);
}

// The waiter of a copied file, with the daemon registering new files itself,
// the real update listener, an active user and an `asset_drag_drop_kind`.
class DropWaiterTest : public ::testing::Test, public DaemonProjects {
 public:
  static void SetUpTestSuite() {
    start(true, [] {
      lay_out_files();
      settings::project::StoredDesktop desktop;
      desktop.asset_drag_drop_kind = "Raw Data";
      ASSERT_TRUE(local::save_project_desktop_settings_file(root_ / "p", desktop).ok());
    });
    {
      std::lock_guard lock(state_.user->mutex);
      state_.user->value = make_active_user(user_, {root_ / "p"});
    }
    ListenerOptions options;
    options.updates_endpoint = updates_;
    options.requests = client_options();
    ASSERT_TRUE(start_update_listener(state_, std::make_shared<shell::EmissionRecorder>(), options).ok());
  }
  static void TearDownTestSuite() { stop(); }

  static inline State state_ = State::create();
  static inline ResourceId user_ = ResourceId::new_v4();
};

TEST_F(DropWaiterTest, TheNewAssetGetsTheProjectsKindAndTheUserOnceTheDaemonReportsIt) {
  Harness harness(HarnessOptions{{}, client_options(), nullptr, nullptr});
  ASSERT_TRUE(harness
                  .setup([](shell::Application& app) -> Result<void, std::string> {
                    app.managed().manage(state_);
                    return {};
                  })
                  .ok());
  EXPECT_EQ(harness.invoke_json("add_file_system_resources",
                                expand(resources({resource("$R/outside/a.txt", "/a", "Copy")}))),
            "resolve null");
  const fs::path assets = local::assets_file_path(data() / "a");
  auto stamped = [&](const std::string& name) -> std::optional<std::string> {
    const json::Value list = file_value(assets);
    for (const json::Value& asset : *list.if_array())
      if (json::to_compact(*asset.find("path")) == "\"" + name + "\"")
        return json::to_compact(*asset.find("properties")->find("kind")) + " " +
               json::to_compact(*asset.find("properties")->find("creator"));
    return std::nullopt;
  };
  const std::string expected = R"("Raw Data" {"User":{"Id":")" + to_string(user_) + R"("}})";
  zarp::testing::wait_until([&] { return stamped("a (1).txt") == expected; });
  EXPECT_EQ(stamped("a (1).txt"), expected);
  EXPECT_NE(stamped("a.txt"), expected);
  // The waiter ran and is gone.
  std::lock_guard lock(state_.update_waiters->mutex);
  EXPECT_TRUE(state_.update_waiters->value.empty());
}

}  // namespace
}  // namespace zarp::desktop::testing
