/*
 * Asks the daemon for its local configuration, then for the projects of the user named there, and
 * fills the active user only once both answers are in, so a failed request yields no half-built
 * state.
 */
#include "desktop/app/src/state/startup_state.h"

namespace zarp::desktop {

daemon_client::CallResult<State> build_startup_state(const daemon_client::Client& daemon) {
  State state = State::create();
  DataResource<Config> config = ZARP_TRY(daemon.state.local_config());
  if (!config.ok() || !config.value().user) return state;
  const ResourceId rid = *config.value().user;
  std::vector<ProjectEntry> entries = ZARP_TRY(daemon.user.projects(rid));
  std::lock_guard lock(state.user->mutex);
  state.user->value = make_active_user(rid, collect_project_entries(std::move(entries)));
  return state;
}

}  // namespace zarp::desktop
