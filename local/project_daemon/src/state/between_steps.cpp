#include "local/project_daemon/src/state/between_steps.h"

#include "platform/src/stop_signals.h"

namespace zarp::project_daemon {

namespace {

thread_local const std::function<void()>* installed = nullptr;
thread_local bool running = false;

}  // namespace

bool between_steps() {
  if (installed != nullptr && !running) {
    running = true;
    try {
      (*installed)();
    } catch (...) {
      running = false;
      throw;
    }
    running = false;
  }
  return !platform::stop_requested();
}

StepHook::StepHook(std::function<void()> hook) : hook_(std::move(hook)), before_(installed) { installed = &hook_; }

StepHook::~StepHook() { installed = before_; }

}  // namespace zarp::project_daemon
