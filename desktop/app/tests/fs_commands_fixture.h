// The daemon over two projects and the files that the file-system command
// tests start from, shared by the suites of fs_commands_test.cpp and
// fs_commands_confined_test.cpp.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/src/commands/common.h"
#include "desktop/app/tests/commands_fixture.h"
#include "local/src/common/layout.h"
#include "local/src/common/names.h"
#include "local/src/project/analyses.h"

namespace zarp::desktop::testing {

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

inline json::Value file_value(const fs::path& p) { return json::parse(read_text(p)).value(); }

inline void write_file(const fs::path& p, const std::string& text) {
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
inline void lay_out_files() {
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

// Every entry below `root`, links not followed, with its kind, its content
// (a link's target text) and its modification time: what "unchanged" means
// for the user's folders outside a project.
inline std::map<std::string, std::string> entries_with_times(const fs::path& root) {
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

inline std::string resource(const std::string& path, const std::string& parent, const std::string& action,
                            const std::string& project = "$P") {
  return R"({"project":")" + project + R"(","path":")" + path + R"(","parent":")" + parent + R"(","action":")" +
         action + R"("})";
}
inline std::string resources(const std::vector<std::string>& list) {
  std::string joined;
  for (const auto& r : list) joined += (joined.empty() ? "" : ",") + r;
  return R"({"resources":[)" + joined + "]}";
}

}  // namespace zarp::desktop::testing
