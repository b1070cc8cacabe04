// The running application as command handlers and the set-up reach it (the
// application handle): its managed values, the shell's facilities (the
// key-value store, dialogs, side processes, the updater, the opener, the
// trash), the emitter of front-end events, the page's event listeners, its
// windows, its runtime and the table of command handlers.
//
// Threads: an Application is shared by every thread of the shell; all its
// accessors are thread-safe. The handler table is filled before the first
// command is dispatched and only read afterwards.
//
// Failures: a facility that was not given is a broken invariant when a
// handler asks for it ("assertion failed: <facility> facility present").
#pragma once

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

  Emitter& emitter() { return *emitter_; }
  const std::shared_ptr<Emitter>& shared_emitter() const { return emitter_; }
  EventListeners& listeners() { return listeners_; }

  bool has_window(std::string_view label) const;
  const std::vector<std::string>& windows() const { return windows_; }

  Runtime& runtime() { return *runtime_; }
  commands::HandlerTable& handlers() { return *handlers_; }

 private:
  ManagedState managed_;
  Facilities facilities_;
  std::shared_ptr<Emitter> emitter_;
  EventListeners listeners_;
  std::vector<std::string> windows_;
  std::unique_ptr<commands::HandlerTable> handlers_;
  std::unique_ptr<Runtime> runtime_;  // declared last: destroyed (joined) first
};

// Places what the entry puts in the managed state before any command runs:
// the project daemon's `Client` and the empty pending analysis action. A type
// already managed is a broken invariant ("state for type '...' is already
// being managed").
void place_entry_values(Application& app, const daemon_client::ClientOptions& daemon = {});

}  // namespace zarp::desktop::shell
