// A temporary home for the benchmarks that run the desktop programs against
// the real project daemon: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME in a
// fresh folder (also set in this process), an empty project manifest, the
// update channel "none", one active user, and the daemon started from that
// environment. The destructor stops the daemon and removes the folder.
//
// Uses the real ports: one world per process, under the ports lock. Failures
// are printed ("no world: ...") and leave `prepared` or the result of
// start_daemon false.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "local/project_daemon/src/client/liveness.h"
#include "local/src/system/users.h"

extern char** environ;

namespace zarp::bench {

struct DesktopWorld {
  std::filesystem::path root;
  std::map<std::string, std::string> env;
  ResourceId user;
  pid_t daemon = -1;
  bool prepared = false;

  explicit DesktopWorld(const std::string& name)
      : root(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    namespace fs = std::filesystem;
    fs::remove_all(root);
    fs::create_directories(root / "config" / "zarp-desktop");
    fs::create_directories(root / "config" / "zarp-local");
    std::ofstream(root / "config" / "zarp-local" / "project_manifest.json") << "[]";
    env = {{"HOME", root.string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"PATH", "/usr/bin:/bin"}};
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::ofstream(root / "config" / "zarp-desktop" / "desktop_settings.json") << R"({"update_channel":"none"})";
    User u = User::create("bench@example.org", std::string("Bench"));
    user = u.rid;
    if (!local::add_user(u).ok() || !local::set_active_user(user).ok()) {
      fail("no user");
      return;
    }
    prepared = true;
  }
  DesktopWorld(const DesktopWorld&) = delete;
  DesktopWorld& operator=(const DesktopWorld&) = delete;

  // Starts the daemon program and waits until it answers (at most 5 s).
  bool start_daemon(std::string program) {
    // A daemon that is not ours would answer for other files.
    if (daemon_client::daemon_is_running()) return fail("a daemon runs already");
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&daemon, program.c_str(), nullptr, nullptr, argv, environ) != 0) return fail("no daemon");
    for (int i = 0; i < 100 && !daemon_client::daemon_is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!daemon_client::daemon_is_running()) return fail("the daemon does not answer");
    return true;
  }

  static bool fail(const std::string& why) {
    std::fprintf(stderr, "no world: %s\n", why.c_str());
    return false;
  }

  ~DesktopWorld() {
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      waitpid(daemon, nullptr, 0);
    }
    std::filesystem::remove_all(root);
  }
};

}  // namespace zarp::bench
