// Start-to-first-progress latency of an analysis run in
// zarp-desktop-headless: the time from writing a trigger_analysis request
// line until the first {"channel":n,"message":{"Progress":...}} line, for a
// project of 1,000 containers with two associated analyses each (the
// program `true`), beside the round trip of a project_resources request for
// the same project through the same program, a trigger_analysis that the
// program refuses after the same daemon request (its root names no
// container), and that daemon request made alone in this process. Goal: the
// first progress at most 20 ms after the round trip, as the median of 20
// runs.
//
// Each run is killed right after its first progress and drained to its Done
// line outside the timing.
//
// Uses the real daemon on the real ports (127.0.0.1:7047/7048): run it alone,
// under the ports lock, e.g.
//   flock /tmp/zarp-ports.lock build/bench/zarp_analysis_start_bench
// Everything lives in a temporary HOME / XDG_CONFIG_HOME / XDG_DATA_HOME that
// the benchmark removes; the daemon it starts is stopped at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "bench/bench_ids.h"
#include "bench/desktop_world.h"
#include "desktop/app/tests/program_process.h"
#include "local/project_daemon/src/client/daemon_client.h"
#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "local/src/project/container.h"
#include "local/src/project/container_tree.h"
#include "local/src/project/project_creation.h"

namespace {

using namespace zarp;
namespace fs = std::filesystem;

constexpr int kContainers = 1000;  // the root and 999 below it

struct World : bench::DesktopWorld {
  ResourceId project;
  std::unique_ptr<desktop::testing::ProgramProcess> program;
  uint64_t next_id = 1;
  bool ok = false;

  World() : DesktopWorld("zarp-analysis-bench") {
    if (!prepared || !make_project() || !start_daemon(ZARP_DAEMON_PROGRAM)) return;
    program = std::make_unique<desktop::testing::ProgramProcess>(ZARP_HEADLESS_PROGRAM, env);
    if (program->read_line(std::chrono::seconds(20)) != std::optional<std::string>("{\"ready\":true}")) {
      fail("no ready line");
      return;
    }
    ok = true;
  }

  bool make_project() {
    const fs::path folder = root / "projects" / "p";
    fs::create_directories(folder);
    auto made = local::initialize_project_folder(local::InitOptions{}, folder);
    if (!made.ok()) return fail("no project");
    project = made.value();
    AnalysisList analyses;
    std::vector<AnalysisAssociation> associations;
    for (int i = 0; i < 2; ++i) {
      Script s = new_script_for_path("noop.py").value();
      s.rid = bench::bench_id(i + 1);
      s.env.cmd = "true";
      analyses.push_back(AnalysisKind{s});
      associations.push_back(AnalysisAssociation{s.rid, true, 0});
    }
    if (!local::write_json_file(local::analyses_file_path(folder), analyses).ok()) return fail("no analyses");
    const fs::path data = folder / "data";
    std::vector<fs::path> containers = {data};
    for (int i = 1; i < kContainers; ++i) {
      // Ten folders below the root, the rest spread below them.
      fs::path c = i <= 10 ? data / ("c" + std::to_string(i)) : data / ("c" + std::to_string(i % 10 + 1)) /
                                                                   ("d" + std::to_string(i));
      if (!local::create_child_container_folder(c).ok()) return fail("no container");
      containers.push_back(c);
    }
    for (const fs::path& c : containers) {
      auto stored = local::load_container_properties(c);
      if (!stored.ok()) return fail("no container record");
      stored.value().analyses = associations;
      if (!local::save_container_properties(stored.value(), c).ok()) return fail("not saved");
    }
    return true;
  }

  // Sends one request line; returns its id.
  uint64_t send(const std::string& cmd, const std::string& args) {
    uint64_t id = next_id++;
    program->write_line("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}");
    return id;
  }
  // Reads lines until one begins with `prefix` and returns it; none when
  // none came in time.
  std::optional<std::string> read_until(const std::string& prefix) {
    for (;;) {
      auto line = program->read_line(std::chrono::seconds(60));
      if (!line || line->starts_with(prefix)) return line;
    }
  }

  // The program ends before the daemon that the world stops.
  ~World() {
    if (program) {
      program->close_input();
      program->wait_exit();
    }
  }
};

// One run per repetition: the median of the 20 is the figure.
void one_run_per_repetition(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);
}

World& world() {
  static World w;
  return w;
}

void BM_TriggerToFirstProgress(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no world: the daemon or the program did not start");
  uint64_t channel = 0;
  for (auto _ : state) {
    ++channel;
    const std::string prefix = "{\"channel\":" + std::to_string(channel) + ",\"message\":";
    w.send("trigger_analysis", "{\"rx\":{\"channel\":" + std::to_string(channel) + "},\"project\":\"" +
                                   to_string(w.project) + "\",\"root\":\"/\",\"disableAnalysisAfter\":\"False\"}");
    if (!w.read_until(prefix + "{\"Progress\"")) return state.SkipWithError("no progress");
    state.PauseTiming();
    w.send("kill_analysis", "{}");
    if (!w.read_until(prefix + "{\"Done\"")) return state.SkipWithError("no Done");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TriggerToFirstProgress)->Apply(one_run_per_repetition);

void BM_ProjectResourcesRoundTrip(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no world");
  for (auto _ : state) {
    uint64_t id = w.send("project_resources", "{\"project\":\"" + to_string(w.project) + "\"}");
    auto answer = w.read_until("{\"id\":" + std::to_string(id) + ",");
    if (!answer || !answer->starts_with("{\"id\":" + std::to_string(id) + ",\"resolve\""))
      return state.SkipWithError("project_resources did not resolve");
  }
}
BENCHMARK(BM_ProjectResourcesRoundTrip)->Apply(one_run_per_repetition);

// The same daemon request through the same program, answered without a
// run: trigger_analysis with a root that names no container is refused once
// the project's tree is built.
void BM_RefusedTriggerRoundTrip(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no world");
  for (auto _ : state) {
    uint64_t id = w.send("trigger_analysis", "{\"rx\":{\"channel\":0},\"project\":\"" + to_string(w.project) +
                                                 "\",\"root\":\"/none\",\"disableAnalysisAfter\":\"False\"}");
    auto answer = w.read_until("{\"id\":" + std::to_string(id) + ",");
    if (!answer || answer->find("InvalidPath") == std::string::npos) return state.SkipWithError("not refused");
  }
}
BENCHMARK(BM_RefusedTriggerRoundTrip)->Apply(one_run_per_repetition);

void BM_ResourcesRequestAlone(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no world");
  daemon_client::Client client;
  for (auto _ : state) {
    auto r = client.project.resources(w.project);
    if (!r.ok() || !r.value()) return state.SkipWithError("the request failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResourcesRequestAlone)->Apply(one_run_per_repetition);

}  // namespace

BENCHMARK_MAIN();
