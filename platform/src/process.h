// Child processes: the one place where the system starts programs.
//
// A program is started with posix_spawnp and an argument vector, never
// through a shell: the first argument is the program, looked up on PATH when
// it holds no "/". The child gets the parent's environment with the given
// settings added (a later setting of a name replaces an earlier one and the
// parent's), every signal at its default and none blocked, and either a
// session of its own (a program that outlives us) or a process group of its
// own (so that a kill reaches the processes it starts). Standard input is
// inherited or /dev/null; standard output and error are inherited, pipes or
// /dev/null.
//
// A `ChildProcess` owns the child until it is reaped or released. `watch`
// drains both pipes in one poll loop while the process runs, so a child that
// writes more than a pipe holds never blocks, and notices the end at once
// through a pidfd. Dropping an owned child that was not reaped kills it and
// its process group (when it has one) and reaps it, so no child is left
// behind.
//
// Failures are `OsError` values carrying the errno (ENOENT for a program that
// is not found). A `ChildProcess` is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/src/file.h"
#include "platform/src/result.h"

namespace zarp::platform {

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0]: the program
  std::vector<std::pair<std::string, std::string>> env;  // added to the parent's environment
  bool stdin_null = false;     // else inherited
  bool pipe_output = false;    // standard output and error on pipes, else inherited
  bool output_null = false;    // standard output and error to /dev/null (unless piped)
  bool new_session = false;    // setsid: the child outlives our terminal
  bool own_group = false;      // a process group of its own, led by the child
};

// How a process ended: its exit code, or the signal that ended it.
struct ProcessEnd {
  std::optional<int32_t> exit_code;  // none when a signal ended it
  int signal = 0;                    // the signal, when exit_code is none
  bool operator==(const ProcessEnd&) const = default;
};

// What the watcher asks for at each look.
enum class WatchStep {
  Continue,     // look again within the interval
  StopLooking,  // wait for the end without looking again
  Kill,         // kill the child and its process group, and reap the child
};

struct WatchOutcome {
  bool killed = false;
  // How the process ended (unset when it was killed), or the error of the
  // wait.
  Result<ProcessEnd, OsError> end = ProcessEnd{};
  std::string standard_output;
  std::string standard_error;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Runs until the process has ended and both pipes are at their end: `look`
  // is called first and then at least every `interval` until it answers
  // StopLooking; on Kill, SIGKILL goes to the process group (when it has
  // one) and to the child, the child is reaped and the outcome is `killed` with
  // no output kept. The child is reaped on every path.
  WatchOutcome watch(const std::function<WatchStep()>& look, std::chrono::milliseconds interval);

  // Gives the child up without reaping it (a program that outlives us);
  // returns its pid and closes our ends of its pipes.
  pid_t release();

 private:
  friend Result<ChildProcess, OsError> spawn_process(const SpawnRequest& request);
  void close_fds();
  void kill_now();
  Result<ProcessEnd, OsError> reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool own_group_ = false;
};

// Starts the program of `request`. Fails with the errno of posix_spawnp (an
// argument vector that is empty or holds a NUL byte fails with EINVAL).
Result<ChildProcess, OsError> spawn_process(const SpawnRequest& request);

// waitpid(pid, WNOHANG): true when it reaped the process now.
bool reap_if_ended(pid_t pid);

// Whether the process `pid` has ended: it is gone, or a zombie that its
// parent has not reaped yet. For any process, ours or not; never throws.
bool process_has_ended(pid_t pid);

// What process_has_ended reads from "/proc/<pid>/stat", given that file's
// path: true when it cannot be opened or read (the process went away in
// between), is empty, or shows the zombie state.
bool stat_file_says_ended(const char* path);

}  // namespace zarp::platform
