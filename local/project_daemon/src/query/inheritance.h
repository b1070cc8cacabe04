// Metadata inherited down the container tree: a key set on a container holds
// for every container below it and every asset in them, unless a nearer
// container (or the asset itself) sets the same key.
//
// A walk down the graph carries one `Chain` per container: a shared link to
// its parent's chain, whether the container's properties loaded, and, once
// asked for, the merged metadata from the graph root down to it. A child's
// merged metadata is computed from its parent's (and shared with it when the
// child sets no key of its own), each at most once per walk, so a query's
// cost grows with the number of containers it visits, not with containers
// times depth.
//
// A chain is `broken` when the properties of its container or of any
// container above it failed to load; such a container has no merged
// metadata, and the builders below answer with the ancestor error list (one
// entry per container of the chain, the container first: none where the
// properties loaded, else their load error).
//
// Chains and their memoised metadata belong to one query on the daemon's main
// thread; they lock each node only while reading it and never two at once.
// They hold node handles, not the containers' data, so they stay valid while
// the graph is not changed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local/project_daemon/src/query/graph_index.h"
#include "local/project_daemon/src/state/reply.h"

namespace zarp::project_daemon {

struct ChainLink;
using Chain = std::shared_ptr<const ChainLink>;

// Merged metadata as the walk keeps it: entries sorted by key like a
// `Metadata` map, held in one block so a container's merge costs one
// allocation; replies turn it into a `Metadata` only for their hits.
using MergedMetadata = std::vector<std::pair<std::string, MetadataValue>>;

struct ChainLink {
  Chain parent;                  // null for the graph's root
  Node node;
  OsString name;                 // the container's folder name
  std::optional<IoSerde> error;  // the properties' load error
  bool broken = false;           // this or an ancestor has `error`
  mutable std::shared_ptr<const MergedMetadata> merged;  // memo of merged_metadata
};

// The chain of `node` below `parent` (null when `node` is the graph root),
// from the container that the caller holds locked as `locked`.
Chain extend_chain(Chain parent, const Node& node, const state::Container& locked);

// The chain of `ancestors` ([node, parent, ..., root], never empty); locks
// each node in turn.
Chain chain_of(const std::vector<Node>& ancestors);

// The chain of `node`'s parent; null for the root. REQUIRES: `node` is in
// the index's graph.
Chain chain_above(const GraphIndex& index, const Node& node);

// The metadata of the chain's container with everything it inherits: the
// root's first, each container below overriding it, the container's own
// last. REQUIRES: the chain is not broken (else throws BrokenInvariant).
const MergedMetadata& merged_metadata(const ChainLink& chain);

// One entry per link, the chain's own container first.
InheritanceErrors ancestor_errors(const ChainLink& chain);

// The graph path of the chain's container: "/a/b" ("/" for the root), names
// with U+FFFD for bytes that are not UTF-8 (`lossy`) or as held (raw).
std::string chain_path_lossy(const ChainLink& chain);
std::filesystem::path chain_path_raw(const ChainLink& chain);

// The chain's container as an analysis sees it: its rid, its properties
// with the merged metadata and copies of its asset records as stored (none
// when its asset list did not load); or the ancestor error list when the
// chain is broken.
ContainerForAnalysis container_with_inheritance(const ChainLink& chain);

// The asset with its metadata merged over its container's (the asset's own
// value wins) and `path` set to `absolute_path`; or the ancestor error list
// of its container's chain when that is broken.
Result<Asset, InheritanceErrors> asset_with_inheritance(Asset asset, const ChainLink& container_chain,
                                                        std::filesystem::path absolute_path);

// Visits the sub-tree at `top` in pre-order (children in child order), with
// each container locked and its chain: visit(chain, locked container).
// `above` is the chain of `top`'s parent (null when `top` is the root).
// REQUIRES: `top` is in the index's graph; visit must not lock nodes.
template <class Visit>
void walk_subtree(const GraphIndex& index, const Node& top, Chain above, Visit&& visit) {
  std::vector<std::pair<Node, Chain>> stack;
  stack.emplace_back(top, std::move(above));
  while (!stack.empty()) {
    auto [node, parent] = std::move(stack.back());
    stack.pop_back();
    Chain chain;
    {
      auto locked = node.lock();
      chain = extend_chain(std::move(parent), node, *locked);
      visit(chain, *locked);
    }
    const auto* children = index.children(node);
    for (auto it = children->rbegin(); it != children->rend(); ++it) stack.emplace_back(*it, chain);
  }
}

}  // namespace zarp::project_daemon
