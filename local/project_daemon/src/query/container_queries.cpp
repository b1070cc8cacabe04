/*
 * Answers container requests by turning a project id and a graph path or container id into a node,
 * and the node into a reply. Single lookups go through container_scope, which pairs the project
 * with a checked index; the node found is returned as a snapshot, as a folder path, or with the
 * metadata inherited along its chain from the graph root. The search looks the project up itself,
 * since it reports separate errors, collects matching chains in one walk and builds their
 * summaries afterwards. handle_container_query picks the function by request kind and wraps its
 * result as JSON.
 */
#include "local/project_daemon/src/query/container_queries.h"

#include "local/project_daemon/src/query/inheritance.h"
#include "local/project_daemon/src/query/project_lookup.h"
#include "local/project_daemon/src/query/query_errors.h"
#include "local/project_daemon/src/query/search_matching.h"

namespace zarp::project_daemon {

namespace {

// A project with a checked graph.
struct ContainerScope {
  // The index must be the one built from this project's graph: nodes are found through the project
  // and then looked up in the index.
  QueryProject project;
  GraphIndex index;
};

// One empty result stands for both an unknown project and a graph without a usable index, so
// callers that must tell the two apart cannot use this.
std::optional<ContainerScope> container_scope(const DaemonState& state, const ResourceId& project_id) {
  auto project = find_project_by_id(state, project_id);
  if (!project) return std::nullopt;
  auto index = query_graph_index(*project);
  if (!index) return std::nullopt;
  return ContainerScope{*project, std::move(*index)};
}

// The node at a graph path: InvalidPath, none, or the node.
Result<std::optional<Node>, graph::InvalidPath> container_at(const ContainerScope& scope,
                                                              const std::filesystem::path& path) {
  return graph::find(*scope.project.graph, path);
}

std::optional<Node> container_with_id(const ContainerScope& scope, const ResourceId& id) {
  return graph::find_by_id(*scope.project.graph, id);
}

// The node must come from the scope's own graph: for a foreign node ancestors() is empty, and
// chain_of throws on an empty list.
ContainerForAnalysis container_for_analysis_of(const ContainerScope& scope, const Node& node) {
  return container_with_inheritance(*chain_of(scope.index.ancestors(node)));
}

}  // namespace

reply::ContainerReply container_get(const DaemonState& state, const query::Container::Get& request) {
  auto scope = container_scope(state, request.project);
  // An unknown project is a successful reply with no container; Err is kept for a path that is not
  // a graph path. The scope is checked first, so a bad path in an unknown project also gives the
  // empty success.
  if (!scope) return std::optional<state::Container>{};
  auto node = container_at(*scope, request.container);
  if (!node.ok()) return Err{NoDetail{}};
  if (!node.value()) return std::optional<state::Container>{};
  return std::optional<state::Container>(node.value()->snapshot());
}

reply::ContainerByIdReply container_get_by_id(const DaemonState& state, const query::Container::GetById& request) {
  auto scope = container_scope(state, request.project);
  if (!scope) return std::nullopt;
  auto node = container_with_id(*scope, request.container);
  if (!node) return std::nullopt;
  return node->snapshot();
}

reply::ContainerForAnalysisReply container_get_for_analysis(const DaemonState& state,
                                                            const query::Container::GetForAnalysis& request) {
  auto scope = container_scope(state, request.project);
  if (!scope) return std::optional<ContainerForAnalysis>{};
  auto node = container_at(*scope, request.container);
  if (!node.ok()) return Err{NoDetail{}};
  if (!node.value()) return std::optional<ContainerForAnalysis>{};
  // Two results are nested here: the outer one says the path was usable, the inner one whether the
  // metadata could be merged. A broken chain is therefore an error list inside a successful reply.
  return std::optional<ContainerForAnalysis>(container_for_analysis_of(*scope, *node.value()));
}

reply::ContainerByIdForAnalysisReply container_get_by_id_for_analysis(
    const DaemonState& state, const query::Container::GetByIdForAnalysis& request) {
  auto scope = container_scope(state, request.project);
  if (!scope) return std::nullopt;
  auto node = container_with_id(*scope, request.container);
  if (!node) return std::nullopt;
  return container_for_analysis_of(*scope, *node);
}

reply::PathReply container_system_path_by_id(const DaemonState& state,
                                             const query::Container::SystemPathById& request) {
  auto scope = container_scope(state, request.project);
  if (!scope) return std::nullopt;
  auto node = container_with_id(*scope, request.container);
  if (!node) return std::nullopt;
  auto data_folder = query_data_folder(scope->project);
  if (!data_folder) return std::nullopt;
  // The raw path keeps the names' bytes as held, since a name with replaced bytes would point at
  // another folder. Only names are read from the chain, so a container below one whose properties
  // failed to load still gets its folder.
  return query_container_folder(*data_folder, chain_path_raw(*chain_of(scope->index.ancestors(*node))));
}

reply::ContainerSearchReply container_search(const DaemonState& state, const query::Container::Search& request) {
  using E = error::Search;
  auto project = find_project_by_id(state, request.project);
  if (!project) return Err{E{E::ProjectDoesNotExist{}}};
  auto index = query_graph_index(*project);
  // A graph without a usable index is answered as a missing root.
  if (!index) return Err{E{E::RootDoesNotExist{}}};
  auto top = graph::find(*project->graph, request.root);
  if (!top.ok()) return Err{E{E::InvalidPath{}}};
  if (!top.value()) return Err{E{E::RootDoesNotExist{}}};

  // Only chains are gathered during the walk. The visitor runs while its container is locked, and
  // container_with_inheritance locks the node again, so the summaries have to wait until the walk
  // is over.
  std::vector<Chain> hits;
  walk_subtree(*index, *top.value(), chain_above(*index, *top.value()),
               [&](const Chain& chain, const state::Container& container) {
                 // A container whose properties did not load cannot match, but the walk still goes
                 // on to its children; a match among them arrives with a broken chain.
                 if (container.properties.ok() &&
                     container_query_matches(request.query, container.properties.value().properties))
                   hits.push_back(chain);
               });

  std::vector<ContainerSummary> summaries;
  std::vector<Chain> failing;
  // One broken hit turns the whole reply into an error, so summaries stop being built after the
  // first, while later broken hits are still collected. With hits A, B (broken), C, D (broken),
  // only A is summarised and the error covers B and D. value() holds because
  // container_with_inheritance fails only for a broken chain.
  for (Chain& chain : hits) {
    if (chain->broken)
      failing.push_back(std::move(chain));
    else if (failing.empty())
      summaries.push_back(container_with_inheritance(*chain).value());
  }
  if (!failing.empty()) return Err{E{E::Inheritance{corrupt_states_for_search(failing)}}};
  return summaries;
}

std::optional<json::Value> handle_container_query(const DaemonState& state, query::Container request) {
  return std::visit(
      [&](const auto& kind) -> std::optional<json::Value> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, query::Container::Get>) {
          return finish_reply("Container Get", reply::container(container_get(state, kind)));
        } else if constexpr (std::is_same_v<K, query::Container::GetById>) {
          return finish_reply("Container GetById", reply::container_by_id(container_get_by_id(state, kind)));
        } else if constexpr (std::is_same_v<K, query::Container::GetForAnalysis>) {
          return finish_reply("Container GetForAnalysis",
                              reply::container_for_analysis(container_get_for_analysis(state, kind)));
        } else if constexpr (std::is_same_v<K, query::Container::GetByIdForAnalysis>) {
          return finish_reply("Container GetByIdForAnalysis",
                              reply::container_by_id_for_analysis(container_get_by_id_for_analysis(state, kind)));
        } else if constexpr (std::is_same_v<K, query::Container::SystemPathById>) {
          return finish_reply("Container SystemPathById", reply::path(container_system_path_by_id(state, kind)));
        } else {
          // This branch takes whatever kind is not named above. The reply is built in its own
          // statement so that dropped is filled in before finish_reply receives it; arguments
          // within one call have no fixed order.
          Dropped dropped;
          auto built = reply::container_search(container_search(state, kind), &dropped);
          return finish_reply("Container Search", std::move(built), dropped);
        }
      },
      request.value);
}

}  // namespace zarp::project_daemon
