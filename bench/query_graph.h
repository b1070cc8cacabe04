// The generated project of the query benchmarks: "/bench", a graph of
// 10,000 containers in six levels (seven children each), whose root sets 20
// metadata keys and every container below overrides four of them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bench/bench_ids.h"
#include "local/project_daemon/src/state/daemon_state.h"

namespace zarp::bench {

inline constexpr int kContainers = 10'000;
inline constexpr int kFanOut = 7;  // 1 + 7 + 49 + 343 + 2401 + the rest: six levels
inline constexpr int kKeys = 20;

inline state::Container bench_container(int n) {
  state::Container c;
  c.name = OsString{"c" + std::to_string(n)};
  StoredProperties stored{bench_id(n), ContainerProperties::named("c" + std::to_string(n)), {}};
  // The root sets every key; each container below overrides four of them.
  for (int k = 0; k < kKeys; ++k)
    if (n == 0 || (k + n) % 5 == 0) stored.properties.metadata["key" + std::to_string(k)] = MetadataValue::from_unsigned(n);
  if (n % 10 == 0) stored.properties.tags.push_back("hit");
  c.properties = stored;
  c.assets = std::vector<state::Asset>{};
  return c;
}

// A project "/bench" whose graph holds kContainers containers made by
// `container`, kFanOut children each.
inline DaemonState graph_state(state::Container (*container)(int)) {
  std::vector<Node> nodes;
  nodes.reserve(kContainers);
  for (int n = 0; n < kContainers; ++n) nodes.emplace_back(container(n));
  NodeGraph graph(nodes.front());
  graph.nodes = nodes;
  graph.children.clear();
  for (int n = 0; n < kContainers; ++n) {
    std::vector<Node> children;
    for (int c = n * kFanOut + 1; c <= n * kFanOut + kFanOut && c < kContainers; ++c) children.push_back(nodes[c]);
    graph.children.emplace_back(nodes[n], std::move(children));
    if (n > 0) graph.parents.emplace_back(nodes[n], nodes[(n - 1) / kFanOut]);
  }
  ProjectResources resources;
  resources.properties = Project{bench_id(1'000'000), "bench", std::nullopt, "data", std::nullopt, 0};
  resources.graph.present = std::move(graph);
  DaemonState s;
  s.projects.push_back(ProjectState{"/bench", {std::move(resources)}});
  return s;
}

}  // namespace zarp::bench
