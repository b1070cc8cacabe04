/*
 * Ties the shell's services into one object: facilities, window names, the command table, the
 * runtime and an emitter. An event sent through the emitter goes first to the handlers registered
 * with listen_on_window, then to the emitter given in the configuration. The application and its
 * emitter share one listener list, guarded by its mutex. place_entry_values adds managed values to
 * an application already built.
 */
#include "desktop/app/src/shell/application.h"

#include <algorithm>
#include <mutex>

#include "desktop/app/src/commands/dispatch.h"
#include "desktop/app/src/shell/analyzer_action.h"
#include "platform/src/invariant.h"

namespace zarp::desktop::shell {

namespace {
// The constructor does not check the facilities; a missing one is reported only when its accessor
// is called, with `condition` naming it.
template <class T>
T& present(const std::shared_ptr<T>& facility, const char* condition) {
  if (!facility) assertion_failed(condition);
  return *facility;
}
}  // namespace

struct Application::WindowEvents {
  struct Listener {
    uint64_t id;
    std::string window, event;
    WindowEventHandler handler;
  };
  mutable std::mutex mutex;
  uint64_t next = 1;
  std::vector<Listener> listeners;

  // Calls the listeners of `event` on `window`, outside the lock.
  void deliver(std::string_view window, std::string_view event, std::string_view payload) const {
    // The handlers are copied under the lock and called after its release, so a handler may itself
    // call listen_on_window without deadlock. One added that way first hears the next event.
    std::vector<WindowEventHandler> heard;
    {
      std::lock_guard lock(mutex);
      for (const Listener& l : listeners)
        if (l.window == window && l.event == event) heard.push_back(l.handler);
    }
    for (const WindowEventHandler& handler : heard) handler(payload);
  }
};

namespace {

// The application's emitter: the program's own listeners of the target
// window first, then the front door's emitter.
class WindowsThenDoor final : public Emitter {
 public:
  WindowsThenDoor(std::shared_ptr<const Application::WindowEvents> windows, std::shared_ptr<Emitter> door)
      : windows_(std::move(windows)), door_(std::move(door)) {}
  // Only the door's result is returned, and the door is asked even when no listener matched.
  // Handlers run on the emitting thread, so a slow one delays the door.
  Result<void, std::string> emit_to(std::string_view label, std::string_view event, std::string_view json) override {
    windows_->deliver(label, event, json);
    return door_->emit_to(label, event, json);
  }

 private:
  std::shared_ptr<const Application::WindowEvents> windows_;
  std::shared_ptr<Emitter> door_;
};

}  // namespace

Application::Application(ApplicationConfig config)
    : facilities_(std::move(config.facilities)),
      windows_(std::move(config.windows)),
      window_events_(std::make_shared<WindowEvents>()),
      handlers_(std::make_unique<commands::HandlerTable>()),
      runtime_(std::make_unique<Runtime>(config.runtime)) {
  ZARP_ASSERT(config.emitter != nullptr);
  // The emitter shares ownership of the listener list, so the list stays valid for as long as
  // anyone holds the emitter.
  emitter_ = std::make_shared<WindowsThenDoor>(window_events_, std::move(config.emitter));
  commands::register_command_handlers(*handlers_);
}

// Tears down the runtime while the other members are still alive, instead of leaving its turn to
// the order of declaration.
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

Result<uint64_t, std::string> Application::listen_on_window(std::string_view label, std::string_view event,
                                                            WindowEventHandler handler) {
  if (!has_window(label)) return Err{"the window \"" + std::string(label) + "\" does not exist"};
  std::lock_guard lock(window_events_->mutex);
  const uint64_t id = window_events_->next++;
  // Registering the same handler twice keeps two entries under different ids, and each is called.
  window_events_->listeners.push_back({id, std::string(label), std::string(event), std::move(handler)});
  return id;
}

size_t Application::window_listeners(std::string_view label, std::string_view event) const {
  std::lock_guard lock(window_events_->mutex);
  return static_cast<size_t>(std::count_if(window_events_->listeners.begin(), window_events_->listeners.end(),
                                            [&](const auto& l) { return l.window == label && l.event == event; }));
}

void place_entry_values(Application& app, const daemon_client::ClientOptions& daemon) {
  app.managed().manage(daemon_client::Client(daemon));
  // The shared pointer itself is managed, so everyone holding a copy uses the same mutex and
  // request.
  app.managed().manage(std::make_shared<PendingAnalyzerAction>());
}

}  // namespace zarp::desktop::shell
