// A turn for the main loop in the middle of long work on its thread.
//
// Long work (a deep tree that arrives, a long reconciliation, a large load)
// calls `between_steps()` between two of its steps (folders), at a point
// where the daemon state is whole: no action half applied, no lock of a
// node held, nothing of the state borrowed that a reader could see change.
// Through it, the thread's step hook (installed by the main loop) answers
// the queries waiting meanwhile, so that no client waits for the whole work.
// It returns false once the process is stopping (stop_signals.h): the work
// should end at the step in hand.
//
// A hook belongs to the thread that installed it: called on another thread
// (the loading and disk workers), between_steps() only tells whether to go
// on. A call made while the hook runs does not run it again.
#pragma once

#include <functional>

namespace zarp::project_daemon {

bool between_steps();

// Installs `hook` for the calling thread while the holder lives (the one
// installed before comes back after it).
class StepHook {
 public:
  explicit StepHook(std::function<void()> hook);
  ~StepHook();
  StepHook(const StepHook&) = delete;
  StepHook& operator=(const StepHook&) = delete;

 private:
  std::function<void()> hook_;
  const std::function<void()>* before_;
};

}  // namespace zarp::project_daemon
