// The container search with inherited metadata over a generated project of
// 10,000 containers (six levels, 20 metadata keys), beside a plain walk that
// locks and reads every container of the same in-memory graph, in one run.
// The search's cost should stay a small multiple of the walk's: inheritance
// is merged once per container walked, never by climbing to the root.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/query_graph.h"
#include "local/project_daemon/src/query/container_queries.h"
#include "local/project_daemon/src/query/graph_index.h"

namespace {

using namespace zarp;
using namespace zarp::project_daemon;
using namespace zarp::bench;

const DaemonState& bench_state() {
  static const DaemonState state = graph_state(bench_container);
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
