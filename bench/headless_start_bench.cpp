// zarp-desktop-headless from process start to {"ready":true}, with the
// project daemon already running, the update channel "none" (no update
// request) and 100 registered projects of the active user, beside the three
// daemon requests of its set-up made alone in this process: the identity
// probe, the local configuration and the user's projects. Goal: the start
// under 100 ms.
//
// Uses the real daemon on the real ports (127.0.0.1:7047/7048): run it alone,
// under the ports lock, e.g.
//   flock /tmp/zarp-ports.lock build/bench/zarp_headless_start_bench
// Everything lives in a temporary HOME / XDG_CONFIG_HOME / XDG_DATA_HOME that
// the benchmark removes; the daemon it starts is stopped at the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/desktop_world.h"
#include "desktop/app/tests/program_process.h"
#include "local/project_daemon/src/client/daemon_client.h"
#include "local/project_daemon/src/client/liveness.h"
#include "local/src/project/project_creation.h"
#include "local/src/system/users.h"

extern char** environ;

namespace {

using namespace zarp;
namespace fs = std::filesystem;

constexpr int kProjects = 100;

struct World : bench::DesktopWorld {
  bool ok = false;

  World() : DesktopWorld("zarp-start-bench") {
    if (!prepared) return;
    for (int i = 0; i < kProjects; ++i) {
      fs::path folder = root / "projects" / ("p" + std::to_string(i));
      fs::create_directories(folder);
      auto made = local::initialize_project_folder(local::InitOptions{}, folder);
      if (!made.ok()) {
        fail("no project: " + local::describe(made.error()));
        return;
      }
    }
    ok = start_daemon(ZARP_DAEMON_PROGRAM);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_HeadlessStartToReady(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no world: the daemon did not start or another one runs");
  for (auto _ : state) {
    desktop::testing::ProgramProcess program(ZARP_HEADLESS_PROGRAM, w.env);
    auto line = program.read_line(std::chrono::seconds(10));
    if (line != std::optional<std::string>("{\"ready\":true}")) return state.SkipWithError("no ready line");
    state.PauseTiming();
    program.close_input();
    program.wait_exit();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HeadlessStartToReady)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SetupRequestsAlone(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no world");
  daemon_client::Client client;
  for (auto _ : state) {
    bool running = daemon_client::daemon_is_running();
    auto config = client.state.local_config();
    auto projects = client.user.projects(w.user);
    if (!running || !config.ok() || !projects.ok() || projects.value().size() != kProjects)
      return state.SkipWithError("a request failed");
    benchmark::DoNotOptimize(projects);
  }
}
BENCHMARK(BM_SetupRequestsAlone)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
