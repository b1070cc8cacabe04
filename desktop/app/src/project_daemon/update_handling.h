// The handling of one daemon `Update` on the update listener's thread: what
// it changes in the desktop `State`, which daemon requests it makes, which
// waiters it runs and which front-end events it yields.
//
// Application updates (user manifest, project manifest, local
// configuration) keep the active user and the user's project list in step
// with the daemon; they never run waiters. A project update first runs the
// waiters it matches, then becomes one event on its project's topic, carrying
// the update as the daemon published it; one without a project id has no
// topic and yields nothing.
//
// Locks: `user` is held for the whole handling of an application update
// that looks at the user, daemon requests included, and `projects` is taken
// under it; `update_waiters` is taken alone by the waiter dispatch.
//
// Daemon requests go through the listener's own `Client`.
//
// Failures: a daemon request that fails (a time-out, a reply of another
// form, an unknown user, a load error where a configuration was expected) is logged and leaves the state
// as it was before the update; the update then yields nothing. Nothing else
// fails; a BrokenInvariant from a waiter's action passes through, with every
// lock released.
#pragma once

#include "desktop/app/src/state/state.h"
#include "desktop/lib/src/event.h"
#include "local/project_daemon/src/client/daemon_client.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::desktop {

// Applies `update` and returns its events (at most one) with their topics.
event::TopicEvents handle_daemon_update(const State& state, const daemon_client::Client& daemon, const Update& update);

// Makes the active user agree with the local configuration `config`; the
// events are made with `parent` (the id of the update being handled).
event::TopicEvents handle_local_config_update(const State& state, const daemon_client::Client& daemon,
                                              const ResourceId& parent, const Config& config);

}  // namespace zarp::desktop
