// The search database of zarp-desktop-headless with the real daemon that its
// set-up launches, on the real ports: a project registered while the
// program runs is found by the asset search once the daemon's update came.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/app/tests/program_process.h"
#include "local/src/project/container_tree.h"
#include "local/src/project/local_project.h"
#include "local/project_daemon/src/state/endpoints.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/wait_until.h"

namespace zarp::desktop {
namespace {

namespace fs = std::filesystem;

// Whether something accepts connections on the daemon's request port.
bool request_port_in_use() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(project_daemon::kQueryPort);
  // Success means a listener took the connection; a refused one counts as a free port.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class SearchWithDaemonTest : public zarp::testing::TempDirTest {
 protected:
  void TearDown() override {
    // The pid stays -1 until the launch line has been read, and kill with -1 would signal every
    // process this user may signal.
    if (daemon_pid_ > 0) {
      ::kill(daemon_pid_, SIGTERM);
      // The signal only asks the daemon to end. Waiting for the port to close keeps a following
      // run from taking the old daemon for a foreign one and skipping.
      zarp::testing::wait_until([] { return !request_port_in_use(); });
    }
    TempDirTest::TearDown();
  }
  pid_t daemon_pid_ = -1;
};

TEST_F(SearchWithDaemonTest, AProjectRegisteredWhileTheProgramRunsIsFoundByItsAssets) {
  // The port is fixed, so this check has to come before the program starts.
  if (request_port_in_use()) GTEST_SKIP() << "a process listens on 127.0.0.1:7047 already";
  // Symbolic links are resolved first, so that the manifest and the search request spell the
  // project's path the same way.
  dir_ = fs::canonical(dir_);
  const fs::path config = dir_ / "config" / "zarp-local";
  fs::create_directories(config);
  // The manifest starts as an empty list, so the project is still unregistered when the program
  // starts.
  std::ofstream(config / "project_manifest.json") << "[]";

  // A project whose data folder holds one file, made an asset.
  const fs::path project = dir_ / "survey";
  auto created = local::LocalProject::create(project).value();
  created.properties.data_root = "data";
  ASSERT_TRUE(created.save().ok());
  fs::create_directories(project / "data");
  std::ofstream(project / "data" / "stellar_spectrum.csv") << "1,2\n";
  local::BuildOptions build;
  build.init_assets = true;
  ASSERT_TRUE(local::build_container_tree(build, project / "data").ok());
  // The assets file is kept as text, to look up the id that the search returns.
  std::stringstream assets_file;
  assets_file << std::ifstream(project / "data" / ".zarp" / "assets.json").rdbuf();

  testing::ProgramProcess program(fs::path(ZARP_HEADLESS_PROGRAM),
                                  {{"HOME", dir_.string()},
                                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                   {"XDG_DATA_HOME", (dir_ / "share").string()},
                                   {"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(program.started());
  const std::string launched = program.read_line().value_or("");
  ASSERT_TRUE(launched.starts_with("{\"daemon_launched\":")) << launched;
  // The prefix {"daemon_launched": is 19 characters long, and stoi stops at the first character
  // that is no digit, so {"daemon_launched":4242} gives 4242. The pid is stored before the next
  // assertion so that TearDown ends the daemon even if that one fails.
  daemon_pid_ = std::stoi(launched.substr(19));
  ASSERT_EQ(program.read_line().value_or(""), R"({"ready":true})");

  // Registered on disk; the daemon publishes the manifest's change.
  std::ofstream(config / ".~zarptmp.manifest") << "[\"" << project.string() << "\"]";
  // Renaming within one folder replaces the manifest in a single step, so a reader sees the old
  // list or the new one, never half a file.
  fs::rename(config / ".~zarptmp.manifest", config / "project_manifest.json");

  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + zarp::testing::kPatience;
  // Each round sends one request and reads one line, which keeps answers paired with requests.
  // Once the time is up, the last answer remains for the failure message.
  for (int id = 1; std::chrono::steady_clock::now() < deadline; ++id) {
    program.write_line("{\"id\":" + std::to_string(id) +
                       R"(,"cmd":"search_project_assets","args":{"query":"spectrum","project":")" +
                       project.string() + "\"}}");
    answer = program.read_line().value_or("");
    // The quote after the bracket makes this match a non-empty list only; "assets":[] keeps the
    // loop going.
    if (answer.find(R"("assets":[")") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const size_t at = answer.find(R"("assets":[")");
  ASSERT_NE(at, std::string::npos) << answer;
  // The searched text "assets":[" is 11 characters long, so the first id begins at at + 11.
  const std::string rid = answer.substr(at + 11, 36);
  EXPECT_NE(assets_file.str().find(rid), std::string::npos) << rid << " in " << assets_file.str();

  // The input is closed before the wait, as its end tells the program to finish.
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace
}  // namespace zarp::desktop
