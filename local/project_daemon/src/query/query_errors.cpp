/*
 * Turns inheritance chains into error lists and finishes replies. A chain is walked from a
 * container through its parents, and each link with an error gives one entry. Lists over several
 * chains are gathered, sorted by path and then thinned, while a single chain keeps its walking
 * order.
 */
#include "local/project_daemon/src/query/query_errors.h"

#include <algorithm>
#include <unordered_set>

#include "local/src/common/path_components.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

namespace {

// The failing links of every chain, each container once, chain by chain
// and nearest first, so the later sort keeps the order a stable gathering of
// all entries would have.
CorruptStates query_errors_gather(const std::vector<Chain>& failing) {
  // If `/a/b`, `/a/c` and their shared parent `/a` all failed, this gives `/a/b`, `/a`, `/a/c`;
  // sorting then puts `/a` first.
  CorruptStates out;
  std::unordered_set<const void*> seen;
  for (const Chain& chain : failing)
    for (const ChainLink* link = chain.get(); link != nullptr; link = link->parent.get())
      if (link->error && seen.insert(link->node.identity()).second)
        out.push_back(CorruptState{chain_path_lossy(*link), *link->error});
  return out;
}

template <class Same>
CorruptStates query_errors_sorted(CorruptStates entries, Same same) {
  // Sorting must come first, because `std::unique` only drops neighbours. It keeps the first of
  // each run, so with a stable sort the entry gathered earliest survives.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CorruptState& a, const CorruptState& b) { return graph_path_less(a.path, b.path); });
  entries.erase(std::unique(entries.begin(), entries.end(), same), entries.end());
  return entries;
}

}  // namespace

// Differs from comparing whole strings: `/a/b` sorts before `/a-b` because `a` is less than `a-b`,
// although `-` is a smaller byte than `/`.
bool graph_path_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto x = local::path_components(a);
  auto y = local::path_components(b);
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

CorruptStates corrupt_states_in_order(const ChainLink& chain) {
  CorruptStates out;
  for (const ChainLink* link = &chain; link != nullptr; link = link->parent.get())
    if (link->error) out.push_back(CorruptState{chain_path_lossy(*link), *link->error});
  return out;
}

CorruptStates corrupt_states_for_search(const std::vector<Chain>& failing) {
  return query_errors_sorted(query_errors_gather(failing), [](const CorruptState& a, const CorruptState& b) {
    return local::same_path(a.path, b.path) && a.err == b.err;
  });
}

CorruptStates corrupt_states_for_children(const std::vector<Chain>& failing) {
  // Errors are not compared, so two entries at one path with different errors become one.
  return query_errors_sorted(query_errors_gather(failing), [](const CorruptState& a, const CorruptState& b) {
    return local::same_path(a.path, b.path);
  });
}

std::optional<json::Value> finish_reply(std::string_view kind, reply::Built built, const Dropped& dropped) {
  // Logged before the result is checked, so left-out records are reported even when the reply
  // itself fails.
  for (const std::string& message : dropped)
    platform::log_warn(std::string(kind) + " reply left out a record: " + message);
  if (built.ok()) return std::move(built).value();
  platform::log_error(std::string(kind) + " reply cannot be written: " + built.error().message);
  return std::nullopt;
}

}  // namespace zarp::project_daemon
