// The analysis runner against xargs, and the time a kill takes.
//
// BM_ThousandTrueAnalyses: 1,000 analyses that run the program `true`, ten
// on each container of a tree of 100 (a root and 99 children), on a pool of
// 8 threads, from the start of the run to the end of its thread. Measured in
// the same iteration: `xargs -P 8` running `true` 1,000 times ("xargs_ms"),
// and the runner's time over it ("ratio").
//
// BM_KillToGroupEnd: an analysis (a shell that has started a sleeping child
// in its process group) is killed through the handle; the time from `kill`
// until both processes have ended ("kill_ms", the mean).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/src/runner/runner.h"
#include "platform/src/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zarp;
using namespace zarp::runner;
using Clock = std::chrono::steady_clock;

class Hooks final : public RunnerHooks {
 public:
  explicit Hooks(ProcessCommand command) : command_(std::move(command)) {}
  Result<std::unique_ptr<RunnableAnalysis>, std::string> get_analysis(const ResourceId&,
                                                                      const ResourceId& analysis) override {
    return runnable_command(analysis, command_);
  }
  bool continue_after_failure(const RunTarget&, int32_t, std::string_view) override { return true; }
  void remove_analysis_flags(const RunTarget&) override {}
  void analysis_succeeded(const RunTarget&) override {}
  void register_outputs(const RunTarget&, std::vector<ResourceId>) override {}

 private:
  ProcessCommand command_;
};

// A root with `children` children, `each` analyses on every container.
Tree wide_tree(int children, int each) {
  std::vector<TreeEntry> entries;
  auto container = [&](int n) {
    auto node = std::make_shared<ContainerNode>();
    node->rid = ResourceId::new_v4();
    node->properties.name = "c" + std::to_string(n);
    for (int i = 0; i < each; ++i) node->analyses.push_back(AnalysisAssociation{ResourceId::new_v4(), true, 0});
    return node;
  };
  entries.push_back(TreeEntry{container(0), {}});
  for (int i = 1; i <= children; ++i) {
    auto child = container(i);
    entries[0].children.push_back(child);
    entries.push_back(TreeEntry{child, {}});
  }
  return Tree::create(std::move(entries)).value();
}

// xargs -P 8 -n 1 true over 1,000 lines, in seconds.
double xargs_seconds(const fs::path& lines) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, lines.c_str(), O_RDONLY, 0);
  const char* argv[] = {"xargs", "-P", "8", "-n", "1", "true", nullptr};
  auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xargs", &actions, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ThousandTrueAnalyses(benchmark::State& state) {
  fs::path lines = fs::temp_directory_path() / ("zarp-runner-bench-" + std::to_string(getpid()));
  {
    std::ofstream out(lines);
    for (int i = 0; i < 1000; ++i) out << i << "\n";
  }
  auto hooks = std::make_shared<Hooks>(ProcessCommand{"true", {}, {}});
  double runner_total = 0, xargs_total = 0;
  for (auto _ : state) {
    Tree tree = wide_tree(99, 10);
    ResourceId start = tree.root()->rid;
    auto begin = Clock::now();
    auto runner = TreeRunner::create(hooks, 8).value();
    auto handle = runner.run(ResourceId::new_v4(), std::move(tree), start).value();
    if (!handle.join().ok()) state.SkipWithError("the run failed");
    double took = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(took);
    runner_total += took;
    xargs_total += xargs_seconds(lines);
  }
  fs::remove(lines);
  state.counters["xargs_ms"] = 1000 * xargs_total / static_cast<double>(state.iterations());
  state.counters["ratio"] = runner_total / xargs_total;
}
BENCHMARK(BM_ThousandTrueAnalyses)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_KillToGroupEnd(benchmark::State& state) {
  fs::path pids = fs::temp_directory_path() / ("zarp-runner-kill-bench-" + std::to_string(getpid()));
  auto hooks = std::make_shared<Hooks>(ProcessCommand{"sh",
                                                      {"-c", "sleep 30 & echo $$ $! > " + pids.string() + ".new; mv " +
                                                                 pids.string() + ".new " + pids.string() + "; wait"},
                                                      {}});
  double total = 0;
  for (auto _ : state) {
    fs::remove(pids);
    Tree tree = wide_tree(0, 1);
    ResourceId start = tree.root()->rid;
    auto runner = TreeRunner::create(hooks, 1).value();
    auto handle = runner.run(ResourceId::new_v4(), std::move(tree), start).value();
    while (!fs::exists(pids)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pid_t shell = 0, sleeper = 0;
    std::ifstream(pids) >> shell >> sleeper;
    // A moment for the run to settle into its watch.
    std::this_thread::sleep_for(std::chrono::milliseconds(37));
    auto begin = Clock::now();
    handle.kill();
    while (!platform::process_has_ended(shell) || !platform::process_has_ended(sleeper))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    double took = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(took);
    total += took;
    (void)handle.join();
  }
  fs::remove(pids);
  state.counters["kill_ms"] = 1000 * total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_KillToGroupEnd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
