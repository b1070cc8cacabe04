// The Container query group: a container by graph path or by id, as held or
// as an analysis sees it (inherited metadata), its folder on disk, and the
// search of the containers at or below a root container.
//
// Replies (not found: no present, loaded project with the id, its graph
// absent or inconsistent, or no container at the path / with the id; a
// container whose properties did not load has no id):
//   Get                 {"Ok": container state} | {"Ok": null} | {"Err": null} (not a graph path)
//   GetById             container state | null
//   GetForAnalysis      {"Ok": {"Ok": summary}} | {"Ok": {"Err": [null | error, ...]}} | {"Ok": null} | {"Err": null}
//   GetByIdForAnalysis  {"Ok": summary} | {"Err": [null | error, ...]} | null
//   SystemPathById      "folder path" | null (also when a stored root or name would leave the project)
//   Search              {"Ok": [summary, ...]} in pre-order | {"Err": "ProjectDoesNotExist" |
//                       "RootDoesNotExist" | "InvalidPath" | {"Inheritance": [...]}}
// The search tests each container's own properties and merges inherited
// metadata only for hits, once per container of the walk.
//
// Daemon main thread only; reads the state; every failure is a reply.
#pragma once

#include <optional>

#include "core/src/json/value.h"
#include "local/project_daemon/src/state/query_kinds.h"
#include "local/project_daemon/src/state/daemon_state.h"
#include "local/project_daemon/src/state/reply.h"

namespace zarp::project_daemon {

reply::ContainerReply container_get(const DaemonState& state, const query::Container::Get& request);
reply::ContainerByIdReply container_get_by_id(const DaemonState& state, const query::Container::GetById& request);
reply::ContainerForAnalysisReply container_get_for_analysis(const DaemonState& state,
                                                            const query::Container::GetForAnalysis& request);
reply::ContainerByIdForAnalysisReply container_get_by_id_for_analysis(
    const DaemonState& state, const query::Container::GetByIdForAnalysis& request);
reply::PathReply container_system_path_by_id(const DaemonState& state,
                                             const query::Container::SystemPathById& request);
reply::ContainerSearchReply container_search(const DaemonState& state, const query::Container::Search& request);

// The reply value of any Container request.
std::optional<json::Value> handle_container_query(const DaemonState& state, query::Container request);

}  // namespace zarp::project_daemon
