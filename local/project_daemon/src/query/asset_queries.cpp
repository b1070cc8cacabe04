/*
 * Answers the two asset queries from the daemon's state: which container holds an asset, and which
 * assets below a given root match a search. Both find the project and its graph index first, then
 * work with chains, which link a container to its ancestors so that inherited values can be worked
 * out. A chain with broken links in it turns the answer into an inheritance error.
 * handle_asset_query picks the query and wraps its result as a reply.
 */
#include "local/project_daemon/src/query/asset_queries.h"

#include <algorithm>

#include "local/project_daemon/src/query/inheritance.h"
#include "local/project_daemon/src/query/project_lookup.h"
#include "local/project_daemon/src/query/query_errors.h"
#include "local/project_daemon/src/query/search_matching.h"

namespace zarp::project_daemon {

namespace {

bool asset_list_holds(const state::Container& container, const ResourceId& asset) {
  // A container whose asset file did not load counts as not holding the asset, so the scan moves
  // on to the next node.
  if (!container.assets.ok()) return false;
  const auto& assets = container.assets.value();
  return std::any_of(assets.begin(), assets.end(), [&](const state::Asset& a) { return a.inner.rid == asset; });
}

// The passing assets of one container of the walk.
struct AssetHits {
  // Kept beside the assets because its `broken` flag decides, after the walk, whether they can be
  // used at all.
  Chain chain;
  std::vector<Asset> assets;
};

}  // namespace

reply::AssetParentReply asset_parent(const DaemonState& state, const query::Asset::Parent& request) {
  using E = error::Parent;
  auto project = find_project_by_id(state, request.project);
  if (!project) return Err{E{E::ProjectDoesNotExist{}}};
  auto index = query_graph_index(*project);
  if (!index) return Err{E{E::GraphDoesNotExist{}}};

  const NodeGraph& graph = *project->graph;
  // A linear scan over all nodes that locks one at a time; if several containers list the rid, the
  // first in node order wins.
  auto holder = std::find_if(graph.nodes.begin(), graph.nodes.end(),
                             [&](const Node& node) { return asset_list_holds(*node.lock(), request.asset); });
  if (holder == graph.nodes.end()) return Err{E{E::ResourceDoesNotExist{}}};

  Chain chain = chain_of(index->ancestors(*holder));
  auto summary = container_with_inheritance(*chain);
  if (!summary.ok()) return Err{E{E::Inheritance{corrupt_states_in_order(*chain)}}};
  return std::move(summary).value();
}

reply::AssetSearchReply asset_search(const DaemonState& state, const query::Asset::Search& request) {
  using E = error::Search;
  auto project = find_project_by_id(state, request.project);
  if (!project) return Err{E{E::ProjectDoesNotExist{}}};
  auto index = query_graph_index(*project);
  if (!index) return Err{E{E::RootDoesNotExist{}}};
  auto top = graph::find(*project->graph, request.root);
  // A path that find rejects is InvalidPath, while a valid path that leads to no node is
  // RootDoesNotExist.
  if (!top.ok()) return Err{E{E::InvalidPath{}}};
  if (!top.value()) return Err{E{E::RootDoesNotExist{}}};
  // Loading leaves the graph absent for a refused data root; this only
  // guards a state built otherwise.
  auto data_folder = query_data_folder(*project);
  if (!data_folder) return Err{E{E::RootDoesNotExist{}}};

  std::vector<AssetHits> hits;
  walk_subtree(*index, *top.value(), chain_above(*index, *top.value()),
               [&](const Chain& chain, const state::Container& container) {
                 if (!container.assets.ok()) return;
                 AssetHits found{chain, {}};
                 for (const state::Asset& asset : container.assets.value())
                   if (asset_query_matches(request.query, asset.inner)) found.assets.push_back(asset.inner);
                 // Containers without a match are left out here, so a broken chain fails the
                 // search only when a matching asset depends on it.
                 if (!found.assets.empty()) hits.push_back(std::move(found));
               });

  std::vector<Asset> assets;
  std::vector<Chain> failing;
  for (AssetHits& hit : hits) {
    if (hit.chain->broken) {
      failing.push_back(std::move(hit.chain));
      continue;
    }
    // Once one chain has failed the reply is an error, so later hits are only checked for further
    // broken chains. For hits good, broken, good, broken, the first is built and then discarded,
    // the third is skipped, and the error covers the second and fourth.
    if (!failing.empty()) continue;
    auto folder = query_container_folder(*data_folder, chain_path_raw(*hit.chain));
    if (!folder) continue;
    for (Asset& asset : hit.assets) {
      // Checked for confinement, but given as stored: "sub/./x.csv" stays.
      if (!query_asset_file(*folder, asset.path)) continue;
      // Built in a statement of its own, because the next one moves `asset` away and the order of
      // evaluating arguments is not fixed. The value() there relies on broken chains having been
      // set aside above.
      std::filesystem::path file = *folder / asset.path;
      assets.push_back(asset_with_inheritance(std::move(asset), *hit.chain, std::move(file)).value());
    }
  }
  if (!failing.empty()) return Err{E{E::Inheritance{corrupt_states_for_search(failing)}}};
  return assets;
}

std::optional<json::Value> handle_asset_query(const DaemonState& state, query::Asset request) {
  if (const auto* parent = std::get_if<query::Asset::Parent>(&request.value))
    return finish_reply("Asset Parent", reply::asset_parent(asset_parent(state, *parent)));
  // Handed over by address while the reply is built, so building must be complete before
  // finish_reply takes it.
  Dropped dropped;
  auto built = reply::asset_search(asset_search(state, std::get<query::Asset::Search>(request.value)), &dropped);
  return finish_reply("Asset Search", std::move(built), dropped);
}

}  // namespace zarp::project_daemon
