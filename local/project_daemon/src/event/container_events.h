// Events of a container folder and of its ".zarp" folder and files: the
// container renamed, its ".zarp" folder or "container.json",
// "container_settings.json", "assets.json", "flags.json" created, removed or
// modified. The handler reloads what the event names, applies the difference
// to the state and returns the updates that describe it.
//
// Main thread only. Never fails as a value: every outcome is a (possibly
// empty) list of updates; what ordinary input can reach is logged and
// dropped.
#pragma once

#include <vector>

#include "local/fs_daemon/src/event.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::project_daemon {

// REQUIRES: the event's kind is Container.
std::vector<Update> handle_container_event(EventContext& context, fs_daemon::Event event);

}  // namespace zarp::project_daemon
