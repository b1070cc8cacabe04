/*
 * Builds the hook that connects the set-up steps to the real application. It gathers references
 * and small closures into SetupDeps and hands them to setup_app, which calls them and whose result
 * is the hook's. The closures hold the application by reference, so it must outlive any use of
 * them.
 */
#include "desktop/app/src/shell/program_setup.h"

#include <chrono>
#include <thread>

#include "desktop/app/src/setup/setup.h"
#include "desktop/resource_db/src/server/database/server.h"
#include "local/project_daemon/src/client/liveness.h"
#include "platform/src/invariant.h"

namespace zarp::desktop::shell {

SetupHook program_setup_hook(std::function<void(pid_t)> on_daemon_launched) {
  return [on_daemon_launched = std::move(on_daemon_launched)](Application& app) -> Result<void, std::string> {
    const auto* client = app.managed().try_get<daemon_client::Client>();
    // The daemon client must be in the managed state before the hook runs; the set-up borrows it
    // from there.
    ZARP_ASSERT(client != nullptr);
    setup::SetupDeps deps{
        .store = app.store(),
        .updater = app.updater(),
        .side = app.side_process(),
        .update = setup::build_update_check_config(),
        .probe = [] { return daemon_client::daemon_is_running(); },
        .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
        .client = *client,
        .on_daemon_launched = on_daemon_launched,
        .place_state =
            [&app](State state) {
              // try_manage reports a refusal by its result, so ignoring that would let the set-up
              // go on with the earlier State.
              if (!app.managed().try_manage(std::move(state))) assertion_failed("app.manage(state)");
            },
        .start_listener = [&app](State state) { return start_update_listener(std::move(state), app.shared_emitter()); },
        .start_search_database =
            [&app]() -> Result<void, std::string> {
              // This is the search database's client, distinct from the daemon client outside. If
              // the start fails, its error is returned and nothing is managed.
              auto client = ZARP_TRY(resource_db::start_resource_db());
              if (!app.managed().try_manage(std::move(client))) assertion_failed("app.manage(client)");
              return {};
            },
        // The window "main" hears "fs-updates" and lets every payload go:
        // the front end takes the updates from the events of their topics.
        .listen_on_main_window =
            [&app]() -> Result<void, std::string> {
              ZARP_TRY(app.listen_on_window(kMainWindow, kUpdatesLabel, [](std::string_view) {}));
              return {};
            },
    };
    return setup::setup_app(deps);
  };
}

}  // namespace zarp::desktop::shell
