// The shell core that both front doors (the window build and the headless
// build) share: the application, its set-up hook and the delivery of each
// front-end invocation to the dispatcher.
//
// `invoke` refuses, with "Command <name> not allowed by ACL", every
// invocation from a window other than "main" or from a page that is not our
// own (origin kLocalOrigin), and every "plugin:" command that the permission
// table (permissions.h) does not allow; everything else goes to the "main"
// loop, which runs one invocation at a time in arrival order: a plugin
// command's body (plugin_commands.h), or the dispatcher. A name the
// dispatcher does not know is rejected with "command <name> not found".
//
// `start` runs the set-up hook once, on the "main" loop, before any
// invocation is dispatched (invocations that arrive meanwhile wait for it);
// `start_async` does the same without waiting.
//
// Threads: `invoke` may be called from any thread; replies come from the
// thread that answers (the "main" loop, a worker, the blocking pool).
// Failures: the hook's failure text is returned by `start`; every failure of
// an invocation is its rejection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/app/src/shell/application.h"
#include "desktop/app/src/shell/invocation.h"
#include "platform/src/result.h"

namespace zarp::desktop::shell {

using SetupHook = std::function<Result<void, std::string>(Application&)>;

// "Command <name> not allowed by ACL".
std::string not_allowed_message(std::string_view name);
// "command <name> not found".
std::string not_found_message(std::string_view name);

class Shell {
 public:
  explicit Shell(ApplicationConfig config);

  Application& app() { return *app_; }
  // REQUIRES: called before start.
  void set_setup_hook(SetupHook hook) { hook_ = std::move(hook); }

  // Runs the hook (if any) on the "main" loop and waits for it. A hook that
  // breaks an invariant fails with its report. REQUIRES: called once.
  Result<void, std::string> start();
  // As start, without waiting: the hook is queued on the "main" loop ahead
  // of every later invocation, and `done` hears its outcome on that loop.
  // REQUIRES: called once, instead of start.
  void start_async(std::function<void(Result<void, std::string>)> done);

  void invoke(Invocation invocation);

 private:
  std::unique_ptr<Application> app_;
  SetupHook hook_;
};

}  // namespace zarp::desktop::shell
