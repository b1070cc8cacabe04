// The shell's side processes: programs that ship in the folder of the
// running program, started detached with posix_spawn.
//
// A program is found only in that folder (never on PATH, where a program of
// the same name placed earlier would run with the user's rights), started
// with its own path as the only argument, no other argument, the program's
// environment, standard input, output and error on /dev/null (nothing of
// ours is held open by a program that outlives us), every signal at its default and none blocked, in a new session
// (setsid), so that it outlives the desktop and no signal of the desktop's
// terminal reaches it.
//
// Stateless beyond the folder; thread-safe. Failures are the texts of
// services.h; the errno behind a failed start is logged.
#pragma once

#include <filesystem>
#include <optional>

#include "desktop/app/src/shell/services.h"

namespace zarp::desktop::shell {

// The folder of /proc/self/exe, or nullopt when the link cannot be read.
std::optional<std::filesystem::path> own_program_folder();

class SpawnSideProcess final : public SideProcess {
 public:
  // Programs are looked for in `folder`; nullopt: own_program_folder(), read
  // once here.
  explicit SpawnSideProcess(std::optional<std::filesystem::path> folder = std::nullopt);

  // A `name` that is not one plain file name, or names no regular file in
  // the folder (links followed), fails with "failed to create `<name>` binary
  // command"; a failed posix_spawn (a file that is not executable, say)
  // with "failed to spawn sidecar".
  Result<pid_t, std::string> spawn_beside_self(std::string_view name) override;
  // waitpid(pid, WNOHANG): true when it reaped the process now.
  bool reap_if_ended(pid_t pid) override;

 private:
  std::optional<std::filesystem::path> folder_;
};

}  // namespace zarp::desktop::shell
