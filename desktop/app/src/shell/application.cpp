#include "desktop/app/src/shell/application.h"

#include <algorithm>

#include "desktop/app/src/commands/dispatch.h"
#include "desktop/app/src/shell/analyzer_action.h"
#include "platform/src/invariant.h"

namespace zarp::desktop::shell {

namespace {
template <class T>
T& present(const std::shared_ptr<T>& facility, const char* condition) {
  if (!facility) assertion_failed(condition);
  return *facility;
}
}  // namespace

Application::Application(ApplicationConfig config)
    : facilities_(std::move(config.facilities)),
      emitter_(std::move(config.emitter)),
      windows_(std::move(config.windows)),
      handlers_(std::make_unique<commands::HandlerTable>()),
      runtime_(std::make_unique<Runtime>(config.runtime)) {
  ZARP_ASSERT(emitter_ != nullptr);
  commands::register_command_handlers(*handlers_);
}

Application::~Application() { runtime_.reset(); }

KeyValueStore& Application::store() { return present(facilities_.store, "store facility present"); }
Dialogs& Application::dialogs() { return present(facilities_.dialogs, "dialogs facility present"); }
SideProcess& Application::side_process() { return present(facilities_.side, "side-process facility present"); }
Updater& Application::updater() { return present(facilities_.updater, "updater facility present"); }
Opener& Application::opener() { return present(facilities_.opener, "opener facility present"); }
Trash& Application::trash() { return present(facilities_.trash, "trash facility present"); }

bool Application::has_window(std::string_view label) const {
  return std::find(windows_.begin(), windows_.end(), label) != windows_.end();
}

void place_entry_values(Application& app, const daemon_client::ClientOptions& daemon) {
  app.managed().manage(daemon_client::Client(daemon));
  app.managed().manage(std::make_shared<PendingAnalyzerAction>());
}

}  // namespace zarp::desktop::shell
