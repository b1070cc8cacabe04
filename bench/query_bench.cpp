// The container search with inherited metadata over a generated project of
// 10,000 containers (six levels, 20 metadata keys), beside a plain walk that
// locks and reads every container of the same in-memory graph, in one run.
// The search's cost should stay a small multiple of the walk's: inheritance
// is merged once per container walked, never by climbing to the root.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "local/project_daemon/src/query/container_queries.h"
#include "local/project_daemon/src/query/graph_index.h"

namespace {

using namespace zarp;
using namespace zarp::project_daemon;

constexpr int kContainers = 10'000;
constexpr int kFanOut = 7;  // 1 + 7 + 49 + 343 + 2401 + the rest: six levels
constexpr int kKeys = 20;

ResourceId bench_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return parse_resource_id(text).value();
}

state::Container bench_container(int n) {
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

const DaemonState& bench_state() {
  static const DaemonState state = [] {
    std::vector<Node> nodes;
    nodes.reserve(kContainers);
    for (int n = 0; n < kContainers; ++n) nodes.emplace_back(bench_container(n));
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
  }();
  return state;
}

const NodeGraph& bench_graph() { return *bench_state().projects.front().fs_resource.present->graph.present; }

// Index the graph and visit every container under its lock, reading its
// properties: what any query walk of the whole graph must do at least.
void BM_PlainWalk(benchmark::State& st) {
  for (auto _ : st) {
    auto index = GraphIndex::build(bench_graph()).value();
    size_t seen = 0;
    std::vector<Node> stack{bench_graph().root};
    while (!stack.empty()) {
      Node node = std::move(stack.back());
      stack.pop_back();
      seen += node.lock()->properties.value().properties.metadata.size();
      for (const Node& child : *index.children(node)) stack.push_back(child);
    }
    benchmark::DoNotOptimize(seen);
  }
}
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond);

void bench_search(benchmark::State& st, ContainerQuery filter) {
  const query::Container::Search request{bench_id(1'000'000), "/", std::move(filter)};
  size_t hits = 0;
  for (auto _ : st) {
    auto reply = container_search(bench_state(), request);
    hits = reply.value().size();
    benchmark::DoNotOptimize(reply);
  }
  st.counters["hits"] = static_cast<double>(hits);
}

// One container in ten matches; each hit is replied with all 20 merged keys.
void BM_SearchTenthWithInheritance(benchmark::State& st) {
  bench_search(st, ContainerQuery{std::nullopt, std::nullopt, {"hit"}, {}});
}
BENCHMARK(BM_SearchTenthWithInheritance)->Unit(benchmark::kMillisecond);

// Every container matches and is replied with its merged metadata.
void BM_SearchAllWithInheritance(benchmark::State& st) { bench_search(st, ContainerQuery{}); }
BENCHMARK(BM_SearchAllWithInheritance)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
