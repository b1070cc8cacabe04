#include "desktop/app/src/shell/shell.h"

#include <future>

#include "desktop/app/src/commands/dispatch.h"
#include "platform/src/invariant.h"

namespace zarp::desktop::shell {

std::string not_allowed_message(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::string not_found_message(std::string_view name) { return "command " + std::string(name) + " not found"; }

Shell::Shell(ApplicationConfig config) : app_(std::make_unique<Application>(std::move(config))) {}

Result<void, std::string> Shell::start() {
  if (!hook_) return {};
  std::promise<Result<void, std::string>> done;
  auto outcome = done.get_future();
  app_->runtime().main_loop().post([&] {
    try {
      done.set_value(hook_(*app_));
    } catch (const BrokenInvariant& e) {
      done.set_value(Err{e.report()});
    } catch (const std::exception& e) {
      done.set_value(Err{std::string(e.what())});
    }
  });
  return outcome.get();
}

void Shell::invoke(Invocation invocation) {
  // The permission table is not there yet: only the main window may call,
  // and no plugin command is open to the front end.
  if (invocation.window != kMainWindow || invocation.name.starts_with("plugin:")) {
    invocation.reply.reject(json::Value(not_allowed_message(invocation.name)));
    return;
  }
  Application& app = *app_;
  app.runtime().main_loop().post([&app, inv = std::move(invocation)]() mutable {
    if (!commands::dispatch_command(app, std::move(inv))) inv.reply.reject(json::Value(not_found_message(inv.name)));
  });
}

}  // namespace zarp::desktop::shell
