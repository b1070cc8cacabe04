// The project daemon for the command tests, on free ports, and one small
// project that every test gets afresh:
//
//   data/               the root container
//   data/a/             container: tags ["a","b"], metadata {"x":1};
//                       assets "x.txt" (its file exists) and "gone.txt"
//                       (listed, no file)
//   data/a/g/           container (a grandchild)
//   data/b/             container with "flags.json": "r.txt" holds one
//                       flag, "e.txt" none
//   data/plain/         a folder that is no container, holding "keep.txt"
//
// A second project "q" has the data root "../p/data", which no command may
// follow.
//
// The daemon runs in a child process forked before any thread of the test
// starts (fork_daemon on two free loopback ports, records not written by it,
// so that only the commands change the files); it is killed with the test
// process. XDG_DATA_HOME points at a temporary folder, so the recycle bin is
// the one below it.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/json/value.h"
#include "core/src/json/writer.h"
#include "desktop/app/src/shell/gio_trash.h"
#include "desktop/app/tests/shell_harness.h"
#include "local/project_daemon/src/server/run_daemon.h"
#include "local/src/common/layout.h"
#include "local/src/project/container.h"
#include "local/src/project/container_tree.h"
#include "local/src/project/local_project.h"

namespace zarp::desktop::testing {

namespace fs = std::filesystem;

inline uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

inline std::string read_text(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

// Every entry below `root` with the content of each file, to show that a
// call changed nothing.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(root))
    all[fs::relative(e.path(), root).string()] = e.is_regular_file() ? read_text(e.path()) : "<folder>";
  return all;
}

// The daemon in a child process forked now, answering on `queries` and
// publishing on 127.0.0.1:<config.update_port>; its log is dropped (the
// watcher reports every temporary file it saw go). It dies with the test
// process.
inline pid_t fork_daemon(const project_daemon::DaemonConfig& config, std::vector<fs::path> roots,
                         const std::string& queries) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (FILE* quiet = std::freopen("/dev/null", "w", stderr); !quiet) _exit(1);
  (void)project_daemon::run_daemon(project_daemon::make_config_paths_verbatim(config), std::move(roots),
                                   {queries, "tcp://127.0.0.1:" + std::to_string(config.update_port)});
  _exit(1);
}

// The same over the loopback ports `queries` and `updates`, with the
// daemon's files in the folder `config`; with `sync_records` it writes
// records itself.
inline pid_t fork_daemon(const fs::path& config, std::vector<fs::path> projects, uint16_t queries,
                         uint16_t updates, bool sync_records) {
  return fork_daemon({config / "users.json", config / "project_manifest.json", config / "local_config.json",
                      updates, sync_records},
                     std::move(projects), "tcp://127.0.0.1:" + std::to_string(queries));
}

inline void end_daemon(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

inline daemon_client::ClientOptions client_options(const std::string& endpoint, int32_t timeout) {
  daemon_client::ClientOptions o;
  o.endpoint = endpoint;
  o.recv_timeout = timeout;
  return o;
}

// True once the daemon behind `options` knows the path of every project of
// `ids`, asked at most 100 times (each answer waits at most the options'
// receive time-out).
inline bool daemon_knows(const daemon_client::ClientOptions& options, std::initializer_list<std::string> ids) {
  daemon_client::Client probe(options);
  for (int i = 0; i < 100; ++i) {
    bool all = true;
    for (const std::string& id : ids) {
      auto path = probe.project.path(parse_resource_id(id).value());
      all = all && path.ok() && path.value();
    }
    if (all) return true;
  }
  return false;
}

class CommandsTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zarp-commands-XXXXXX";
    root_ = fs::canonical(mkdtemp(tmpl));
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "share");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
    auto project = local::LocalProject::create(root_ / "p").value();
    project.properties.data_root = fs::path("data");
    ASSERT_TRUE(project.save().ok());
    project_id_ = to_string(project.properties.rid);
    fs::create_directories(root_ / "p" / "data");
    ASSERT_TRUE(local::create_child_container_folder(root_ / "p" / "data").ok());
    // A second project whose stored data root leads out of its folder.
    auto astray = local::LocalProject::create(root_ / "q").value();
    astray.properties.data_root = fs::path("../p/data");
    ASSERT_TRUE(astray.save().ok());
    astray_id_ = to_string(astray.properties.rid);
    std::ofstream(root_ / "config" / "project_manifest.json")
        << "[\"" << (root_ / "p").string() << "\",\"" << (root_ / "q").string() << "\"]";

    const uint16_t queries = free_port(), updates = free_port();
    endpoint_ = "tcp://127.0.0.1:" + std::to_string(queries);
    daemon_ = fork_daemon({root_ / "config" / "users.json", root_ / "config" / "project_manifest.json",
                           root_ / "config" / "local_config.json", updates, false},
                          {root_ / "p", root_ / "q"}, endpoint_);
    if (!daemon_knows(options(200), {project_id_, astray_id_})) FAIL() << "the daemon never answered";
  }

  static void TearDownTestSuite() {
    end_daemon(daemon_);
    fs::remove_all(root_);
  }

  static daemon_client::ClientOptions options(int32_t timeout = 5000) { return client_options(endpoint_, timeout); }

 protected:
  void SetUp() override {
    fs::remove_all(data());
    fs::remove_all(root_ / "share" / "Trash");
    ASSERT_TRUE(local::create_child_container_folder(data()).ok());
    for (const char* c : {"a", "a/g", "b"}) ASSERT_TRUE(local::create_child_container_folder(data() / c).ok());
    fs::create_directories(data() / "plain");
    std::ofstream(data() / "plain" / "keep.txt") << "kept";

    auto a = local::load_container_properties(data() / "a").value();
    a.properties.tags = {"a", "b"};
    a.properties.metadata = json::decode<Metadata>(R"({"x":1})").value();
    ASSERT_TRUE(local::save_container_properties(a, data() / "a").ok());
    std::ofstream(data() / "a" / "x.txt") << "x";
    x_ = Asset::create("x.txt");
    x_.properties.metadata = json::decode<Metadata>(R"({"m":"v"})").value();
    gone_ = Asset::create("gone.txt");
    ASSERT_TRUE(local::save_container_assets({x_, gone_}, data() / "a").ok());

    FlagMap flags;
    flag_ = Flag::create(Severity::Warning, "check it");
    flags["r.txt"] = {flag_};
    flags["e.txt"] = {};
    std::ofstream(local::flags_file_path(data() / "b")) << local::flags_to_json(flags).value();

    harness_.emplace(HarnessOptions{{}, options(), std::make_shared<shell::GioTrash>()});
    ASSERT_TRUE(harness_->setup().ok());
  }

  static fs::path data() { return root_ / "p" / "data"; }
  static fs::path container_file(const std::string& c) { return local::container_file_path(data() / c); }
  static fs::path assets_file(const std::string& c) { return local::assets_file_path(data() / c); }
  // The JSON value of a file.
  static json::Value file_value(const fs::path& p) { return json::parse(read_text(p)).value(); }
  // The compact text of `key` inside the "properties" of a container.
  static std::string property(const std::string& c, std::string_view key) {
    const json::Value record = file_value(container_file(c));
    const json::Value* v = record.find("properties")->find(key);
    return v ? json::to_compact(*v) : "<absent>";
  }

  // The arguments `args` (JSON text) with "$P" standing for the project's
  // id, "$F" for its folder and "$Q" for the id of the project whose data
  // root leads out of it.
  static std::string expand(std::string args) {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"$P", project_id_}, {"$F", (root_ / "p").string()},
                                {"$Q", astray_id_}})
      for (size_t at; (at = args.find(mark)) != std::string::npos;) args.replace(at, mark.size(), value);
    return args;
  }
  // Calls the command with the arguments `expand(args)`.
  std::string call(const std::string& command, const std::string& args) {
    return harness_->invoke_json(command, expand(args));
  }

  static inline fs::path root_;
  static inline std::string project_id_;
  static inline std::string astray_id_;
  static inline std::string endpoint_;
  static inline pid_t daemon_ = -1;
  Asset x_, gone_;
  Flag flag_;
  std::optional<Harness> harness_;
};

}  // namespace zarp::desktop::testing
