/*
 * Keeps one hook, one running flag and one stack of update lists per thread, so no locking is
 * needed.
 */
#include "local/project_daemon/src/state/between_steps.h"

#include <algorithm>
#include <iterator>

#include "platform/src/stop_signals.h"

namespace zarp::project_daemon {

namespace {

thread_local const std::function<void(bool)>* installed = nullptr;
thread_local bool running = false;
thread_local std::vector<std::vector<Update>*> in_hand;
thread_local std::uint64_t handed_back = 0;

bool run_hook(bool described) {
  if (installed != nullptr && !running) {
    running = true;
    try {
      (*installed)(described);
    } catch (...) {
      // Without this reset, a hook that threw once would never run again on this thread.
      running = false;
      throw;
    }
    running = false;
  }
  // Read after the hook, so a stop requested while it ran ends the work at this step.
  return !platform::stop_requested();
}

}  // namespace

bool between_steps() { return run_hook(false); }

bool between_described_steps() { return run_hook(true); }

UpdatesInHand::UpdatesInHand(std::vector<Update>& made) : made_(made) { in_hand.push_back(&made); }

// Holders are scoped, so the one released is always the last one made.
UpdatesInHand::~UpdatesInHand() {
  in_hand.pop_back();
  // A list already emptied by take_updates_in_hand() does not count.
  if (!made_.empty()) ++handed_back;
}

std::vector<Update> take_updates_in_hand() {
  std::vector<Update> all;
  for (std::vector<Update>* made : in_hand) {
    all.insert(all.end(), std::make_move_iterator(made->begin()), std::make_move_iterator(made->end()));
    // Drops the moved-from entries, which the list's owner would otherwise hand back as updates.
    made->clear();
  }
  return all;
}

std::uint64_t updates_handed_back() { return handed_back; }

StepHook::StepHook(std::function<void(bool)> hook) : hook_(std::move(hook)), before_(installed) { installed = &hook_; }

StepHook::~StepHook() { installed = before_; }

}  // namespace zarp::project_daemon
