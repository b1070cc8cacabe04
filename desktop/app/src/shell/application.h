// The running application as command handlers and the set-up reach it (the
// application handle): its managed values, the shell's facilities (the
// key-value store, dialogs, side processes, the updater, the opener, the
// trash), the emitter of front-end events, the page's event listeners, its
// windows with the program's own listeners of their events, its runtime and
// the table of command handlers.
//
// Threads: an Application is shared by every thread of the shell; all its
// accessors are thread-safe. The handler table is filled before the first
// command is dispatched and only read afterwards.
//
// Failures: a facility that was not given is a broken invariant when a
// handler asks for it ("assertion failed: <facility> facility present").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/src/project_daemon/update_listener.h"
#include "desktop/app/src/shell/event_listeners.h"
#include "desktop/app/src/shell/managed_state.h"
#include "desktop/app/src/shell/runtime.h"
#include "desktop/app/src/shell/services.h"
#include "local/project_daemon/src/client/daemon_client.h"

namespace zarp::desktop::commands {
class HandlerTable;
}

namespace zarp::desktop::shell {

inline constexpr std::string_view kMainWindow = "main";

struct Facilities {
  std::shared_ptr<KeyValueStore> store;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<SideProcess> side;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Trash> trash;
};

struct ApplicationConfig {
  Facilities facilities;
  std::shared_ptr<Emitter> emitter;
  std::vector<std::string> windows{std::string(kMainWindow)};
  RuntimeOptions runtime;
};

class Application {
 public:
  explicit Application(ApplicationConfig config);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  // Joins the runtime before the managed values go.
  ~Application();

  ManagedState& managed() { return managed_; }

  KeyValueStore& store();
  Dialogs& dialogs();
  SideProcess& side_process();
  Updater& updater();
  Opener& opener();
  Trash& trash();

  // Every emission reaches the program's listeners of its event on the
  // window its label names, then the front door's emitter.
  Emitter& emitter() { return *emitter_; }
  const std::shared_ptr<Emitter>& shared_emitter() const { return emitter_; }
  EventListeners& listeners() { return listeners_; }

  bool has_window(std::string_view label) const;
  const std::vector<std::string>& windows() const { return windows_; }

  // The program's own listeners of events emitted to one of its windows
  // (the page's are `listeners()`). Registers `handler` for `event` on the
  // window `label`; returns its id, or fails with "the window "<label>" does
  // not exist". The handler is called with each such event's payload on the
  // thread that emits it, and must not register listeners itself.
  using WindowEventHandler = std::function<void(std::string_view payload)>;
  Result<uint64_t, std::string> listen_on_window(std::string_view label, std::string_view event,
                                                 WindowEventHandler handler);
  // How many listeners of the program `event` has on the window `label`.
  size_t window_listeners(std::string_view label, std::string_view event) const;
  // The listeners behind these, known to application.cpp alone.
  struct WindowEvents;

  Runtime& runtime() { return *runtime_; }
  commands::HandlerTable& handlers() { return *handlers_; }

 private:
  ManagedState managed_;
  Facilities facilities_;
  std::shared_ptr<Emitter> emitter_;
  EventListeners listeners_;
  std::vector<std::string> windows_;
  // Shared with the emitter, which may outlive the application on a
  // detached thread.
  std::shared_ptr<WindowEvents> window_events_;
  std::unique_ptr<commands::HandlerTable> handlers_;
  std::unique_ptr<Runtime> runtime_;  // declared last: destroyed (joined) first
};

// Places what the entry puts in the managed state before any command runs:
// the project daemon's `Client` and the empty pending analysis action. A type
// already managed is a broken invariant ("state for type '...' is already
// being managed").
void place_entry_values(Application& app, const daemon_client::ClientOptions& daemon = {});

}  // namespace zarp::desktop::shell
