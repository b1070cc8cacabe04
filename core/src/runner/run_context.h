// The records one run shares between its handle, its run thread and the
// pool's threads: the control state, the status list and the run thread's
// context. Internal to the runner.
//
// Locks: the control lock guards one `RunState` and is held for one read or
// write only; the status list's lock is held for one change or copy, and for
// the whole outcome step of an analysis (the outcome hooks run under it,
// and may set the control state). The one nesting is the status list's lock
// first, then the control lock. An exception that leaves the status list's
// lock while held (a hook's broken invariant) breaks the lock for good:
// every later use throws BrokenInvariant.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/runner/runner.h"

namespace zarp::runner::detail {

class Control {
 public:
  RunState read() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // Running becomes `to`; any other state stays.
  void stop_if_running(RunState to) {
    std::lock_guard lock(mutex_);
    if (state_ == RunState::Running) state_ = to;
  }
  void complete() {
    std::lock_guard lock(mutex_);
    state_ = RunState::Complete;
  }

 private:
  mutable std::mutex mutex_;
  RunState state_ = RunState::Running;
};

inline bool is_stop(RunState s) { return s == RunState::Canceled || s == RunState::Killed; }

class StatusList {
 public:
  explicit StatusList(std::vector<AnalysisState> states) : states_(std::move(states)) {}

  // Runs `f` on the list under its lock.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    if (broken_) throw BrokenInvariant("called `Result::unwrap()` on an `Err` value: PoisonError { .. }");
    try {
      return f(states_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  std::vector<AnalysisState> states_;
};

// What the handle and the run thread share.
struct RunShared {
  Control control;
  StatusList statuses;
  // Set by the run thread before it ends normally.
  std::optional<Result<void, RunError>> result;
  explicit RunShared(std::vector<AnalysisState> states) : statuses(std::move(states)) {}
};

using AnalysisMap = std::map<ResourceId, std::unique_ptr<RunnableAnalysis>>;

// Everything the run thread owns; the pool's threads read it while the run
// thread waits for them.
struct RunContext {
  Tree tree;
  NodeRef start;
  std::shared_ptr<platform::TaskPool> pool;
  std::shared_ptr<RunnerHooks> hooks;
  std::shared_ptr<RunShared> shared;
  ResourceId project;
};

// Runs one analysis of the container `container` (its path `path`) as a
// child process and keeps its status entry current: nothing when the run is
// stopped, the flags hook, the process, then the outcome hooks. Returns the
// error of a process that could not be started or waited for.
std::optional<AnalysisError> run_analysis(const RunContext& context, const ResourceId& container,
                                          const std::filesystem::path& path, const RunnableAnalysis& analysis);

}  // namespace zarp::runner::detail
