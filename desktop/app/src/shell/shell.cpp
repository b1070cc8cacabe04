/*
 * Carries the set-up hook and each front-end invocation onto the main loop. The window, origin and
 * plugin permission checks run on the calling thread, so a refused invocation is rejected there
 * and never queued; what passes is posted and answered later. Because the loop takes jobs in
 * order, start or start_async must be called before the first invoke for the hook to run ahead of
 * the commands.
 */
#include "desktop/app/src/shell/shell.h"

#include <future>

#include "desktop/app/src/commands/dispatch.h"
#include "desktop/app/src/shell/permissions.h"
#include "desktop/app/src/shell/plugin_commands.h"
#include "platform/src/invariant.h"

namespace zarp::desktop::shell {

std::string not_allowed_message(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::string not_found_message(std::string_view name) { return "command " + std::string(name) + " not found"; }

Shell::Shell(ApplicationConfig config) : app_(std::make_unique<Application>(std::move(config))) {}

Result<void, std::string> Shell::start() {
  std::promise<Result<void, std::string>> done;
  auto outcome = done.get_future();
  // `done` may be captured by reference because this frame blocks in get() until the callback has
  // set a value; on the main loop itself that wait would never end.
  start_async([&done](Result<void, std::string> result) { done.set_value(std::move(result)); });
  return outcome.get();
}

void Shell::start_async(std::function<void(Result<void, std::string>)> done) {
  app_->runtime().main_loop().post([this, done = std::move(done)] {
    Result<void, std::string> result;
    // An exception that left this job would only be logged by the executor, and `done` would never
    // hear an outcome.
    try {
      if (hook_) result = hook_(*app_);
    } catch (const BrokenInvariant& e) {
      result = Err{e.report()};
    } catch (const std::exception& e) {
      result = Err{std::string(e.what())};
    }
    done(std::move(result));
  });
}

void Shell::invoke(Invocation invocation) {
  // Only our own pages in the main window reach the program at all: a page
  // from anywhere else could otherwise drive every command, moves and
  // deletions of files included.
  if (invocation.window != kMainWindow || invocation.origin != kLocalOrigin) {
    invocation.reply.reject(json::Value(not_allowed_message(invocation.name)));
    return;
  }
  // Worked out before the name moves into the job below.
  const bool plugin = invocation.name.starts_with("plugin:");
  if (plugin && !plugin_command_allowed(invocation.name, Caller{.window = invocation.window,
                                                                .webview = invocation.window,
                                                                .origin = invocation.origin})) {
    invocation.reply.reject(json::Value(not_allowed_message(invocation.name)));
    return;
  }
  Application& app = *app_;
  app.runtime().main_loop().post([&app, plugin, inv = std::move(invocation)]() mutable {
    if (plugin) return run_plugin_command(app, std::move(inv));
    if (!commands::dispatch_command(app, std::move(inv))) inv.reply.reject(json::Value(not_found_message(inv.name)));
  });
}

}  // namespace zarp::desktop::shell
