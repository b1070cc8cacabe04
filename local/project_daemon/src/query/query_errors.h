// The `CorruptState` lists of the query errors: which containers on the
// inheritance chains of a reply failed to load their properties, named by
// their graph paths ("/" the root, "/a/b").
//
// Three forms:
// * one container (Parent queries): the failing containers of its chain,
//   nearest first;
// * a search: the failing containers of every failing hit's chain, sorted by
//   path (component by component, names as bytes, so a path sorts right
//   before the paths below it; stable), one entry per path and error;
// * children: sorted the same way, one entry per path.
// A container shared by many failing chains is listed once.
//
// Runs on the daemon's main thread inside one query; locks nothing (the
// chains hold what is needed). Never fails.
//
// A reply that cannot be written at all (a path without a UTF-8 form) is
// no value and a log line; the query service then sends an empty frame, so
// the client is never left waiting.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "local/project_daemon/src/query/inheritance.h"

namespace zarp::project_daemon {

// Whether graph path `a` sorts before `b`, comparing by components.
bool graph_path_less(const std::filesystem::path& a, const std::filesystem::path& b);

CorruptStates corrupt_states_in_order(const ChainLink& chain);
CorruptStates corrupt_states_for_search(const std::vector<Chain>& failing);
CorruptStates corrupt_states_for_children(const std::vector<Chain>& failing);

// The built reply; nullopt when it holds a path that has no UTF-8 form (then
// logged, as is every record of a list reply that was left out for that).
std::optional<json::Value> finish_reply(std::string_view kind, reply::Built built, const Dropped& dropped = {});

}  // namespace zarp::project_daemon
