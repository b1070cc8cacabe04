/*
 * Computes what a container or asset inherits by linking each container to its parent's chain and
 * merging metadata from the root down. extend_chain adds one link and records load failures, and
 * merged_metadata fills in missing merges on demand and keeps them in the links, so chains with
 * common ancestors share the work. The summary builders check for a broken chain first, because
 * merging one throws.
 */
#include "local/project_daemon/src/query/inheritance.h"

#include <algorithm>

#include "core/src/json/utf8.h"

namespace zarp::project_daemon {

namespace {

// One shared empty value, so that a root without metadata of its own still has something to point
// to.
const std::shared_ptr<const MergedMetadata>& inheritance_empty_metadata() {
  static const auto empty = std::make_shared<const MergedMetadata>();
  return empty;
}

// `above` with `own` laid over it: both sorted by key, own values winning.
std::shared_ptr<const MergedMetadata> inheritance_overlay(const MergedMetadata& above, const Metadata& own) {
  // A merge of two sorted lists: above {a:1, c:3} with own {b:2, c:9} gives {a:1, b:2, c:9}. The
  // reserved size is an upper bound, reached when no key is shared.
  auto merged = std::make_shared<MergedMetadata>();
  merged->reserve(above.size() + own.size());
  auto a = above.begin();
  auto o = own.begin();
  while (a != above.end() || o != own.end()) {
    if (o == own.end() || (a != above.end() && a->first < o->first)) {
      merged->push_back(*a++);
    } else {
      // On an equal key the inherited entry is skipped, which lets the own value win and keeps
      // keys unique.
      if (a != above.end() && a->first == o->first) ++a;
      merged->emplace_back(o->first, o->second);
      ++o;
    }
  }
  return merged;
}

// The links from the root down to `chain`'s container.
std::vector<const ChainLink*> inheritance_links_from_root(const ChainLink& chain) {
  std::vector<const ChainLink*> links;
  for (const ChainLink* link = &chain; link != nullptr; link = link->parent.get()) links.push_back(link);
  std::reverse(links.begin(), links.end());
  return links;
}

}  // namespace

Chain extend_chain(Chain parent, const Node& node, const state::Container& locked) {
  // Must be computed before parent is moved into the new link. Broken passes down to every
  // descendant, while error records only this container's own failure.
  bool broken = !locked.properties.ok() || (parent != nullptr && parent->broken);
  std::optional<IoSerde> error;
  if (!locked.properties.ok()) error = locked.properties.error();
  return std::make_shared<const ChainLink>(ChainLink{std::move(parent), node, locked.name, std::move(error), broken, {}});
}

Chain chain_of(const std::vector<Node>& ancestors) {
  if (ancestors.empty()) throw BrokenInvariant("assertion failed: ancestors.len() > 0");
  Chain chain;
  // Runs from the root end of the list, since each link needs its parent's chain first.
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) chain = extend_chain(chain, *it, *it->lock());
  return chain;
}

Chain chain_above(const GraphIndex& index, const Node& node) {
  auto ancestors = index.ancestors(node);
  // Size 1 is the graph root and size 0 a node outside the graph; both give null.
  if (ancestors.size() <= 1) return nullptr;
  ancestors.erase(ancestors.begin());
  return chain_of(ancestors);
}

const MergedMetadata& merged_metadata(const ChainLink& chain) {
  if (chain.broken) throw BrokenInvariant("merged metadata of a broken inheritance chain");
  // The links that still lack their merge, nearest first; each is computed
  // from the one above it, so a whole walk merges every container once.
  std::vector<const ChainLink*> pending;
  const ChainLink* link = &chain;
  // Climbs to the nearest link that already has a merge. If the root is merged and "/a/b" is asked
  // for, pending holds b and a, and the loop below merges a first, then b.
  for (; link != nullptr && !link->merged; link = link->parent.get()) pending.push_back(link);
  std::shared_ptr<const MergedMetadata> above = link != nullptr ? link->merged : inheritance_empty_metadata();
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    auto locked = (*it)->node.lock();
    // The chain recorded the load state when it was built, so the properties are checked again now
    // that the node is locked anew.
    if (!locked->properties.ok()) throw BrokenInvariant("container properties changed during a query");
    const Metadata& own = locked->properties.value().properties.metadata;
    (*it)->merged = own.empty() ? above : inheritance_overlay(*above, own);
    above = (*it)->merged;
  }
  // Set by now in either case: the chain had its merge already, or it was the first link put in
  // pending.
  return *chain.merged;
}

InheritanceErrors ancestor_errors(const ChainLink& chain) {
  InheritanceErrors errors;
  for (const ChainLink* link = &chain; link != nullptr; link = link->parent.get()) errors.push_back(link->error);
  return errors;
}

std::string chain_path_lossy(const ChainLink& chain) {
  std::string out;
  for (const ChainLink* link : inheritance_links_from_root(chain))
    if (link->parent != nullptr) out += "/" + json::to_utf8_lossy(link->name.bytes);
  return out.empty() ? "/" : out;
}

std::filesystem::path chain_path_raw(const ChainLink& chain) {
  std::string out;
  for (const ChainLink* link : inheritance_links_from_root(chain))
    if (link->parent != nullptr) out += "/" + link->name.bytes;
  return out.empty() ? std::filesystem::path("/") : std::filesystem::path(out);
}

ContainerForAnalysis container_with_inheritance(const ChainLink& chain) {
  if (chain.broken) return Err{ancestor_errors(chain)};
  // Must come before the lock below, since merged_metadata may lock this same node.
  const MergedMetadata& merged = merged_metadata(chain);
  auto locked = chain.node.lock();
  const StoredProperties& stored = locked->properties.value();
  const ContainerProperties& own = stored.properties;
  ContainerSummary summary{stored.rid, ContainerProperties{own.name, own.kind, own.description, own.tags, Metadata(merged.begin(), merged.end())}, {}};
  // An asset list that did not load holds no asset the analysis could use.
  if (locked->assets.ok()) {
    summary.assets.reserve(locked->assets.value().size());
    for (const state::Asset& asset : locked->assets.value()) summary.assets.push_back(asset.inner);
  }
  return summary;
}

Result<Asset, InheritanceErrors> asset_with_inheritance(Asset asset, const ChainLink& container_chain,
                                                        std::filesystem::path absolute_path) {
  if (container_chain.broken) return Err{ancestor_errors(container_chain)};
  const MergedMetadata& inherited = merged_metadata(container_chain);
  Metadata merged(inherited.begin(), inherited.end());
  // Replaces the inherited value where the key exists and adds it otherwise. The result is
  // assigned back only after the loop, which is still reading the asset's own map.
  for (auto& [key, value] : asset.properties.metadata) merged.insert_or_assign(key, std::move(value));
  asset.properties.metadata = std::move(merged);
  asset.path = std::move(absolute_path);
  return asset;
}

}  // namespace zarp::project_daemon
