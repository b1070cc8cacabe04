// The daemon program started for a test: with no arguments, on its real
// ports, with XDG_CONFIG_HOME and XDG_DATA_HOME pointing at folders of the
// test's temporary folder (every other variable of the environment kept),
// and a project manifest that lists one project "p" whose data folder is
// "p/data". The program's path is ZARP_DAEMON_PROGRAM, which the test target
// defines. Tests that use it run serially: the ports are fixed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "local/src/project/local_project.h"
#include "platform/tests/temp_dir.h"

extern char** environ;

namespace zarp::testing {

class DaemonProcessTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = std::filesystem::canonical(dir_);
    std::filesystem::create_directories(dir_ / "config" / "zarp-local");
    auto project = local::LocalProject::create(dir_ / "p").value();
    project.properties.data_root = std::filesystem::path("data");
    ASSERT_TRUE(project.save().ok());
    project_id_ = to_string(project.properties.rid);
    std::filesystem::create_directories(dir_ / "p" / "data");
    std::ofstream(dir_ / "config" / "zarp-local" / "project_manifest.json") << "[\"" << (dir_ / "p").string() << "\"]";
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    TempDirTest::TearDown();
  }

  void start() { pid_ = spawn_daemon(); }

  // Another daemon process with the same folders; -1 when it did not start.
  // With `log`, its standard error goes to that file.
  pid_t spawn_daemon(const std::filesystem::path* log = nullptr) {
    std::string config = "XDG_CONFIG_HOME=" + (dir_ / "config").string();
    std::string data = "XDG_DATA_HOME=" + (dir_ / "share").string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("XDG_CONFIG_HOME=", 0) != 0 && std::string_view(*e).rfind("XDG_DATA_HOME=", 0) != 0)
        env.push_back(*e);
    env.push_back(config.data());
    env.push_back(data.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(ZARP_DAEMON_PROGRAM), nullptr};
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (log) posix_spawn_file_actions_addopen(&actions, 2, log->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid, ZARP_DAEMON_PROGRAM, &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  pid_t pid_ = -1;
  std::string project_id_;
};

}  // namespace zarp::testing
