/*
 * Answers requests for a container's children or its parent, with inherited metadata merged in.
 * Both functions look up the project, index its graph and find the container by id, with a
 * separate error for each step. They then build inheritance chains and turn these into summaries,
 * or into an error when a needed chain is broken. handle_graph_query chooses between them and
 * wraps the result as JSON.
 */
#include "local/project_daemon/src/query/graph_queries.h"

#include <algorithm>

#include "local/project_daemon/src/query/inheritance.h"
#include "local/project_daemon/src/query/project_lookup.h"
#include "local/project_daemon/src/query/query_errors.h"

namespace zarp::project_daemon {

reply::ChildrenReply graph_children(const DaemonState& state, const query::Graph::Children& request) {
  using E = error::Children;
  auto project = find_project_by_id(state, request.project);
  if (!project) return Err{E{E::ProjectDoesNotExist{}}};
  auto index = query_graph_index(*project);
  if (!index) return Err{E{E::GraphDoesNotExist{}}};
  auto parent = graph::find_by_id(*project->graph, request.parent);
  if (!parent) return Err{E{E::ResourceDoesNotExist{}}};

  // The parent's chain is built once and shared by every child.
  Chain above = chain_of(index->ancestors(*parent));
  std::vector<ContainerSummary> summaries;
  std::vector<Chain> failing;
  // The list is not null: the parent was found in the same graph that the index covers.
  for (const Node& child : *index->children(*parent)) {
    // The lock is a temporary that ends with this statement, so the child is free again when
    // container_with_inheritance locks it.
    Chain chain = extend_chain(above, child, *child.lock());
    if (chain->broken)
      failing.push_back(std::move(chain));
    else if (failing.empty())
      summaries.push_back(container_with_inheritance(*chain).value());
  }
  // A single broken child fails the whole reply, and summaries already built are discarded.
  if (!failing.empty()) return Err{E{E::Inheritance{corrupt_states_for_children(failing)}}};
  return summaries;
}

reply::GraphParentReply graph_parent(const DaemonState& state, const query::Graph::Parent& request) {
  using E = error::Parent;
  auto project = find_project_by_id(state, request.project);
  if (!project) return Err{E{E::ProjectDoesNotExist{}}};
  auto index = query_graph_index(*project);
  if (!index) return Err{E{E::GraphDoesNotExist{}}};
  auto container = graph::find_by_id(*project->graph, request.container);
  if (!container) return Err{E{E::ResourceDoesNotExist{}}};
  auto parent = index->parent(*container);
  // The graph root is answered before request.root is looked at, so even an invalid root path
  // gives an empty success here.
  if (!parent) return std::optional<ContainerSummary>{};

  auto top = graph::find(*project->graph, request.root);
  if (!top.ok()) return Err{E{E::InvalidRootPath{}}};
  if (!top.value()) return Err{E{E::GraphRootDoesNotExist{}}};

  // Only a container strictly below the one at `root` has a parent in the
  // shown tree; at or above `root`, or in another branch, there is none.
  auto ancestors = index->ancestors(*parent);
  // The list starts with the parent itself, so a parent equal to the requested root counts. With
  // root "/a", container "/a/b" has the list [a, graph root] and gets a; container "/a" has only
  // [graph root] and gets none.
  if (std::find(ancestors.begin(), ancestors.end(), *top.value()) == ancestors.end())
    return std::optional<ContainerSummary>{};
  Chain chain = chain_of(ancestors);
  auto summary = container_with_inheritance(*chain);
  if (!summary.ok()) return Err{E{E::Inheritance{corrupt_states_in_order(*chain)}}};
  return std::optional<ContainerSummary>(std::move(summary).value());
}

std::optional<json::Value> handle_graph_query(const DaemonState& state, query::Graph request) {
  if (const auto* children = std::get_if<query::Graph::Children>(&request.value)) {
    Dropped dropped;
    auto built = reply::children(graph_children(state, *children), &dropped);
    return finish_reply("Graph Children", std::move(built), dropped);
  }
  // Anything other than Children must be Parent; std::get throws if the variant holds another
  // kind.
  const auto& parent = std::get<query::Graph::Parent>(request.value);
  return finish_reply("Graph Parent", reply::graph_parent(graph_parent(state, parent)));
}

}  // namespace zarp::project_daemon
