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
// Work that runs long over many small changes (the events of one batch, the
// folders of a reconciliation) changes the state at its first step, after
// which a plain step could answer nothing until the end. Between two such
// steps, where every change made so far is described by an update already
// made, it calls `between_described_steps()` instead: the hook may then
// publish the updates made so far and answer the waiting queries after
// them, so that no reply shows a change whose update comes later (a plain
// step after it is as good while the state has not changed since and no
// holder has handed its updates back). The updates made and not yet
// published are held where the hook can take them (`UpdatesInHand`): every
// function on the way from the loop to such a step that gathers updates
// holds its list so, in the order made.
//
// A hook belongs to the thread that installed it: called on another thread
// (the loading and disk workers), between_steps() only tells whether to go
// on. A call made while the hook runs does not run it again.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "local/project_daemon/src/state/update.h"

namespace zarp::project_daemon {

bool between_steps();
// As between_steps(), at a point where every change the work in hand made to
// the state is described by the updates held in hand (or published before).
bool between_described_steps();

// Holds `made` in hand while the holder lives: the updates a function has
// made so far and will hand back to its caller. The holders of one thread
// nest; each lives inside the one made before it.
class UpdatesInHand {
 public:
  explicit UpdatesInHand(std::vector<Update>& made);
  ~UpdatesInHand();
  UpdatesInHand(const UpdatesInHand&) = delete;
  UpdatesInHand& operator=(const UpdatesInHand&) = delete;

 private:
  const std::vector<Update>& made_;
};

// Moves every update held in hand on this thread out of its holder, the
// outermost holder's first: the order they were made in.
std::vector<Update> take_updates_in_hand();

// How many holders of this thread were released while they still held
// updates: those went back to the caller, out of hand, so a step after it
// no longer finds every change described in hand.
std::uint64_t updates_handed_back();

// Installs `hook` for the calling thread while the holder lives (the one
// installed before comes back after it). It is called with true from
// between_described_steps().
class StepHook {
 public:
  explicit StepHook(std::function<void(bool described)> hook);
  ~StepHook();
  StepHook(const StepHook&) = delete;
  StepHook& operator=(const StepHook&) = delete;

 private:
  std::function<void(bool)> hook_;
  const std::function<void(bool)>* before_;
};

}  // namespace zarp::project_daemon
