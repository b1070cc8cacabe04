// The State, User and Project query groups: the application files, the
// registered projects and a user's projects, replied from the daemon's state.
//
// Projects are found two ways, both the first hit in state order: by folder
// path (compared by components; a project whose folder is absent is still
// found) and by id (only present projects whose properties loaded). Anything
// that cannot be found is replied as null or left out of a list; a record
// held as a load error is replied as that error. Only the three application-
// file requests reply {"Ok": ...} or {"Err": IoSerde} at the top.
//
// User Projects replies [[project folder, ProjectData], ...]: the present
// projects whose loaded settings give the user an entry with at least one of
// read, write and execute.
//
// State Asset with a container path that is not a rooted graph path (no
// leading "/", or a ".." component) replies null.
//
// Daemon main thread only; reads the state and locks one container node at a
// time (State Asset). Each handler returns nullopt only when the reply itself
// cannot be written (a path with no UTF-8 form); records of a list reply
// that cannot be written are left out and logged.
#pragma once

#include <optional>
#include <string>

#include "core/src/json/value.h"
#include "local/project_daemon/src/state/query_request.h"
#include "local/project_daemon/src/state/daemon_state.h"

namespace zarp::project_daemon {

std::optional<json::Value> handle_state_query(const DaemonState& state, query::State request);
std::optional<json::Value> handle_user_query(const DaemonState& state, query::User request);
std::optional<json::Value> handle_project_query(const DaemonState& state, query::Project request);

// The Project Resources reply of the project `id` as compact text, written
// straight from the state (the graph is neither copied nor made a value
// tree): the same text as handle_project_query's value written compact,
// every object's keys sorted. A large graph's reply costs about what sending
// its bytes costs. Nullopt, logged, when the reply cannot be written.
std::optional<std::string> project_resources_text(const DaemonState& state, const ResourceId& id);

}  // namespace zarp::project_daemon
