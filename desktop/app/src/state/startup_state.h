// The desktop `State` as the set-up builds it once at start: the active user
// named by the daemon's local configuration, with the folders of that user's
// projects as the daemon counts them.
//
// Blocks the calling thread for the daemon requests (at most two, each up to
// the client's time-outs). Fails with the error of a request; a local
// configuration that the daemon could not load, or that names no user, is
// no failure: the state then has no active user and no projects request is
// made.
#pragma once

#include "desktop/app/src/state/state.h"
#include "local/project_daemon/src/client/daemon_client.h"

namespace zarp::desktop {

daemon_client::CallResult<State> build_startup_state(const daemon_client::Client& daemon);

}  // namespace zarp::desktop
