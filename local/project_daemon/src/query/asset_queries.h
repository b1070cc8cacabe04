// The Asset query group: the container that holds an asset, as an analysis
// sees it, and the search of the assets at or below a root container.
//
// Asset Parent replies {"Ok": summary} or {"Err": e}: "ProjectDoesNotExist",
// "GraphDoesNotExist" (also for an inconsistent graph),
// "ResourceDoesNotExist" (no loaded asset list holds the id; the first
// container in node order that does is the answer), or {"Inheritance":
// [...]} in chain order.
//
// Asset Search replies {"Ok": [asset, ...]} - by container in pre-order,
// within one in stored order, each with inherited metadata (its own values
// win) and the absolute path of its file - or {"Err": "ProjectDoesNotExist" |
// "RootDoesNotExist" | "InvalidPath" | {"Inheritance": [...]}}. Containers
// whose asset list did not load are left out. A stored asset path that is
// absolute or holds ".." is never joined to the project folder: that asset
// is left out of the reply and logged.
//
// Daemon main thread only; reads the state; every failure is a reply.
#pragma once

#include <optional>

#include "core/src/json/value.h"
#include "local/project_daemon/src/state/query_kinds.h"
#include "local/project_daemon/src/state/daemon_state.h"
#include "local/project_daemon/src/state/reply.h"

namespace zarp::project_daemon {

reply::AssetParentReply asset_parent(const DaemonState& state, const query::Asset::Parent& request);
reply::AssetSearchReply asset_search(const DaemonState& state, const query::Asset::Search& request);

// The reply value of any Asset request.
std::optional<json::Value> handle_asset_query(const DaemonState& state, query::Asset request);

}  // namespace zarp::project_daemon
