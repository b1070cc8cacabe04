// One query answered from the daemon's state: the group of the `Query`
// picks its handler. Config (any kind) is answered with the JSON string
// "zarp local project daemon", the identity the desktop's liveness probe
// expects; every other group goes to its handler.
//
// Daemon main thread only (the handlers read the state without a lock).
#pragma once

#include <optional>

#include "core/src/json/value.h"
#include "local/project_daemon/src/state/query_request.h"
#include "local/project_daemon/src/state/daemon_state.h"

namespace zarp::project_daemon {

// The reply value; nullopt when the reply cannot be built at all (a path
// without a UTF-8 form in a single-record reply), which the query service
// answers with one empty frame.
std::optional<json::Value> dispatch_query(const DaemonState& state, Query query);

}  // namespace zarp::project_daemon
