#include "desktop/app/src/shell/side_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "platform/src/file.h"
#include "platform/src/log.h"

extern char** environ;

namespace zarp::desktop::shell {

namespace {

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the errno of the step that failed.
  int prepare() {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int e = posix_spawnattr_setsigmask(&attr, &none)) return e;
    if (int e = posix_spawnattr_setsigdefault(&attr, &all)) return e;
    if (int e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
      return e;
    return posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
};

}  // namespace

std::optional<std::filesystem::path> own_program_folder() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.parent_path();
}

SpawnSideProcess::SpawnSideProcess(std::optional<std::filesystem::path> folder)
    : folder_(folder ? std::move(folder) : own_program_folder()) {}

Result<pid_t, std::string> SpawnSideProcess::spawn_beside_self(std::string_view name) {
  const std::string no_command = "failed to create `" + std::string(name) + "` binary command";
  if (!folder_ || !is_plain_file_name(name)) return Err{no_command};
  const std::string program = (*folder_ / name).string();
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Err{no_command};

  SpawnSetup setup;
  int error = setup.prepare();
  pid_t pid = -1;
  if (error == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ);
  }
  if (error != 0) {
    platform::log_error("cannot start " + program + ": " + platform::describe(platform::OsError{error}));
    return Err{std::string("failed to spawn sidecar")};
  }
  return pid;
}

bool SpawnSideProcess::reap_if_ended(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

}  // namespace zarp::desktop::shell
