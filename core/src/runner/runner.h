// The analysis runner: runs the analyses associated with the containers of
// one sub-tree of a project as child processes, and lets its caller follow,
// cancel and kill the run.
//
// Order: a container's child sub-trees run first, in parallel; then, when
// none reported an error, its own autorun analyses in groups of equal
// priority from the lowest value up, the analyses of one group in parallel.
// An analysis that cannot be started or waited for stops the rest of its
// container and the own analyses of every ancestor; sibling sub-trees still
// run. Before anything runs, every analysis that the sub-tree names is asked
// of the hooks once (in ascending id order); if one cannot be supplied,
// nothing runs. Each analysis is a child process (run_analysis.cpp) watched at
// least every 100 ms against the run's state, in a process group of its own,
// its standard input on /dev/null and its output kept.
//
// Threads: `TreeRunner::create` starts the pool, `max_tasks` threads named
// "zarp runner thread" (one per logical processor when unset); the pool's
// thread count is the most analyses that run at once. `TreeRunner::run`
// starts one thread "zarp analyzer" per run and returns the `RunnerHandle`
// at once. The hooks and the pool live as long as their last holder, the
// runner or a run. The handle's operations are thread-safe and never wait
// for the run. Hooks are called from the run thread (`get_analysis`) and
// from the pool's threads (the others, `remove_analysis_flags` with no lock
// held, the outcome hooks one at a time while the status list is locked: a
// hook must not use the handle).
//
// Failures: a run's failure is its `RunError` (run_error.h), read by
// `RunnerHandle::join`. A thread that cannot be started is an error value of
// `create` or `run`. A broken invariant raised on a pool thread reaches the
// run thread, which still marks the run `Complete` and ends with the report;
// when it happened under the status list's lock, that lock stays broken and
// `results` throws BrokenInvariant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/project/analysis.h"
#include "core/src/project/run_status.h"
#include "core/src/runner/run_error.h"
#include "core/src/runner/tree.h"
#include "platform/src/file.h"
#include "platform/src/thread.h"

namespace zarp::platform {
class TaskPool;
}

namespace zarp::runner {

// The control state of one run.
enum class RunState : uint8_t {
  Running = 0,   // the run goes on
  Complete = 1,  // the run thread has ended the run; the last state of every run
  Canceled = 2,  // nothing new starts; running analyses end by themselves
  Killed = 3,    // nothing new starts; running analyses are killed
};

// What the hooks are told about one analysis run.
struct RunTarget {
  std::filesystem::path container;  // the container's path from the data root
  ResourceId project;
  ResourceId analysis;
};

// A process to start: the program (looked up on PATH when it holds no "/"),
// its arguments in order, and environment settings added to the runner's
// own (a later setting of a name replaces an earlier one).
struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  bool operator==(const ProcessCommand&) const = default;
};

// The command as the errors show it: the program and each argument in
// double quotes (backslash, quote and control characters escaped), joined
// by single spaces; the environment is not part of it.
std::string command_text(const ProcessCommand& command);

// Why an analysis has no command: `cmd` shows what it would have run (as
// command_text does) and `err` is the kind the run reports for it
// (InvalidInput for a file path that would leave the project, Unsupported
// for a form that no command can express).
struct CommandRefusal {
  std::string cmd;
  ErrorKind err = ErrorKind::Other;
  bool operator==(const CommandRefusal&) const = default;
};

// An analysis ready to run. Used from several threads at once.
class RunnableAnalysis {
 public:
  virtual ~RunnableAnalysis() = default;
  virtual const ResourceId& analysis_id() const = 0;
  // A new command that starts the analysis, or why there is none: the
  // analysis then ends Complete without output and the run reports an
  // AnalysisError::Command for it, while the others run.
  virtual Result<ProcessCommand, CommandRefusal> command() const = 0;
};

// The host's side of the runner: the project it runs on. Must allow
// concurrent calls (see the threads above).
class RunnerHooks {
 public:
  virtual ~RunnerHooks() = default;
  // The analysis `analysis` of `project`, or the text of why it cannot be
  // had.
  virtual Result<std::unique_ptr<RunnableAnalysis>, std::string> get_analysis(const ResourceId& project,
                                                                              const ResourceId& analysis) = 0;
  // An analysis ended with a non-zero exit code (128 plus the signal for a
  // process a signal ended); true lets the run go on.
  virtual bool continue_after_failure(const RunTarget& target, int32_t exit_code, std::string_view standard_error) = 0;
  // Right before the analysis's process is started.
  virtual void remove_analysis_flags(const RunTarget& target) = 0;
  // The analysis ended with exit code 0 (after register_outputs).
  virtual void analysis_succeeded(const RunTarget& target) = 0;
  // The analysis ended on its own (before analysis_succeeded or
  // continue_after_failure).
  virtual void register_outputs(const RunTarget& target, std::vector<ResourceId> outputs) = 0;
};

// The command of a script analysis: the environment's `cmd` as the program,
// then the script's path and the environment's `args`, with the
// environment's `env` settings.
ProcessCommand script_command(const Script& script);
// A script analysis as a runnable (its path as the host prepared it).
std::unique_ptr<RunnableAnalysis> runnable_script(Script script);
// The analysis `id` that runs `command`.
std::unique_ptr<RunnableAnalysis> runnable_command(ResourceId id, ProcessCommand command);

namespace detail {
struct RunShared;
}

// The report of a broken invariant that ended a run thread.
struct BrokenRun {
  std::string report;
  bool operator==(const BrokenRun&) const = default;
};
using RunFailure = std::variant<RunError, BrokenRun>;

class RunnerHandle {
 public:
  RunnerHandle(RunnerHandle&&) noexcept;
  RunnerHandle& operator=(RunnerHandle&&) noexcept;
  // Leaves the run to go on to its end; nobody can stop it after that.
  ~RunnerHandle();

  // True exactly when the state is Complete.
  bool is_complete() const;
  RunState state() const;
  // Running becomes Canceled; any other state stays.
  void cancel();
  // Running becomes Killed; any other state stays.
  void kill();
  // A copy of the status list, in its order: one entry per autorun
  // association of the sub-tree, in tree order. Throws BrokenInvariant when
  // a hook broke an invariant while holding the list.
  std::vector<AnalysisState> results() const;
  // Waits for the run thread: success, or the run's error, or the report of
  // the broken invariant that ended it. REQUIRES: not joined before.
  Result<void, RunFailure> join();

 private:
  friend class TreeRunner;
  RunnerHandle() = default;
  platform::NamedThread thread_;
  std::shared_ptr<detail::RunShared> shared_;
};

// Why a run could not be started.
struct StartNotFound {
  ResourceId start;  // no container of the tree has this id
  bool operator==(const StartNotFound&) const = default;
};
using RunStartError = std::variant<StartNotFound, platform::OsError>;

class TreeRunner {
 public:
  // A runner with its own pool of `max_tasks` threads (unset or 0: one per
  // logical processor, at least 1). Fails with the error of a pool thread
  // that could not be started.
  static Result<TreeRunner, platform::OsError> create(std::shared_ptr<RunnerHooks> hooks,
                                                      std::optional<uint64_t> max_tasks);

  // Starts a run of the sub-tree of `tree` from the container `start` and
  // returns at once. Fails with StartNotFound (nothing started) or the error
  // of the run thread's start.
  Result<RunnerHandle, RunStartError> run(const ResourceId& project, Tree tree, const ResourceId& start) const;

  // The pool's thread count.
  unsigned threads() const;

 private:
  TreeRunner() = default;
  std::shared_ptr<RunnerHooks> hooks_;
  std::shared_ptr<platform::TaskPool> pool_;
};

}  // namespace zarp::runner
