// The memory that reading a large message from memory takes: a `Graph`
// `Created` update batch of 10,000 containers, and a Container Search request
// whose metadata value is a long list of short lists ([[0,0],[0,0],...]).
//
// Every allocation of the binary is counted (operator new below); each
// iteration reports the peak of the bytes held while reading, above what was
// held before. Counters: "input_MB" (the text), "peak_MB", "result_MB" (what
// the decoded value still holds), "peak_per_input" and "peak_per_result".
// A list that reserves for more than the text holds shows as a peak far above
// the result.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_ids.h"
#include "local/project_daemon/src/state/update.h"
#include "local/project_daemon/src/state/query_request.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  const size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

using namespace zarp;
using namespace zarp::project_daemon;
using bench::bench_id;

// The batch that a project of 10,000 containers with one asset each publishes
// when its graph appears.
std::string created_batch() {
  constexpr int kContainers = 10'000;
  constexpr int kFanOut = 7;
  zarp::Graph graph;
  for (int n = 0; n < kContainers; ++n) {
    state::Container c;
    c.name = OsString{"container_" + std::to_string(n)};
    StoredProperties stored{bench_id(n), ContainerProperties::named("container " + std::to_string(n)), {}};
    stored.properties.tags = {"raw", "t" + std::to_string(n % 17)};
    stored.properties.metadata["site"] = MetadataValue::text("north");
    stored.properties.metadata["run"] = MetadataValue::from_unsigned(static_cast<uint64_t>(n));
    stored.properties.metadata["temperature"] = MetadataValue::quantity(20.5, "C");
    stored.properties.metadata["operator"] = MetadataValue::text("A. N. Other");
    stored.properties.kind = "sample";
    stored.analyses.push_back(AnalysisAssociation{bench_id(500'000 + n % 3), true, 0});
    c.properties = stored;
    c.settings = container::Settings::create();
    c.settings.value().creator = UserId::email("someone@example.org");
    c.settings.value().permissions[bench_id(900'000)] = UserPermissions{true, true, false};
    Asset asset = Asset::create("sample_" + std::to_string(n) + ".csv");
    asset.properties.tags = {"raw"};
    c.assets = std::vector<state::Asset>{state::Asset{std::move(asset), FileResource::Present}};
    c.flags = ContainerFlags{};
    graph.nodes.push_back(std::move(c));
    std::vector<U64> children;
    for (int k = n * kFanOut + 1; k <= n * kFanOut + kFanOut && k < kContainers; ++k)
      children.push_back(U64{static_cast<uint64_t>(k)});
    graph.children.push_back(std::move(children));
  }
  update::Project change{update::Project::Graph{update::Graph{update::Graph::Created{std::move(graph)}}}};
  UpdateKind::Project project{bench_id(1'000'000), "/bench", std::move(change)};
  return write_update_batch({Update{bench_id(2'000'000), bench_id(3'000'000), UpdateKind{std::move(project)}}});
}

// A Container Search request of about 1.2 MB whose one metadata condition
// holds a list of 200,000 two-element lists.
std::string search_request() {
  std::string value = "[";
  for (int i = 0; i < 200'000; ++i) value += i ? ",[0,0]" : "[0,0]";
  value += "]";
  return R"({"Container": {"Search": {"project": "00000000-0000-4000-8000-000000000001", "root": "/", )"
         R"("query": {"tags": [], "metadata": [{"key": "k", "value": )" +
         value + "}]}}}}";
}

template <class Read>
void measure(benchmark::State& state, const std::string& text, Read read) {
  double peak = 0, result = 0;
  for (auto _ : state) {
    const size_t before = g_live.load();
    g_peak.store(before);
    {
      auto decoded = read(text);
      if (!decoded.ok()) state.SkipWithError("the text did not read");
      result = static_cast<double>(g_live.load() - before);
      benchmark::DoNotOptimize(decoded);
    }
    peak = static_cast<double>(g_peak.load() - before);
  }
  const auto input = static_cast<double>(text.size());
  state.counters["input_MB"] = input / 1e6;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["result_MB"] = result / 1e6;
  state.counters["peak_per_input"] = peak / input;
  state.counters["peak_per_result"] = peak / result;
}

void BM_ReadCreatedGraphBatch(benchmark::State& state) {
  static const std::string text = created_batch();
  measure(state, text, [](const std::string& t) { return read_update_batch(t); });
}

void BM_ReadSearchRequest(benchmark::State& state) {
  static const std::string text = search_request();
  measure(state, text, [](const std::string& t) { return read_query(t); });
}

BENCHMARK(BM_ReadCreatedGraphBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSearchRequest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
