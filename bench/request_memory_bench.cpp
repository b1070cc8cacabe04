// The memory of zarp-desktop-headless around one huge request line: the
// program's peak resident size while it reads and answers the line, and its
// resident size once it has answered, each beside its size before the line.
// Cases: container_rename_bulk with 1,000,000 containers (a 10 MB line),
// add_file_system_resources with 400,000 entries (a 55 MB line), both in a
// project of the real daemon (the containers and the files do not exist, so
// every entry fails), and add_file_system_resources with 1,000,000 entries,
// a 137 MB line over the bound of 64 MiB that is rejected unread. Goals: the peak at most 20 times the line's size
// above the size before; the size after the reply within 50 MB of the size
// before.
//
// Counters: line_MB, before_MB, peak_MB and after_MB (resident sizes of the
// program from /proc/<pid>/status; the peak is reset before the line),
// peak_per_line (the growth at the peak over the line's size) and
// after_minus_before_MB.
//
// Uses the real daemon on the real ports (127.0.0.1:7047/7048): run it alone,
// under the ports lock, e.g.
//   flock /tmp/zarp-ports.lock build/bench/zarp_request_memory_bench
// Everything lives in a temporary HOME / XDG_CONFIG_HOME / XDG_DATA_HOME that
// the benchmark removes; the daemon it starts is stopped at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "bench/desktop_world.h"
#include "desktop/app/tests/program_process.h"
#include "local/src/project/project_creation.h"

namespace {

using namespace zarp;
namespace fs = std::filesystem;

constexpr int kEntries = 1'000'000;

struct World : bench::DesktopWorld {
  ResourceId project;
  std::unique_ptr<desktop::testing::ProgramProcess> program;
  uint64_t next_id = 1;
  bool ok = false;

  World() : DesktopWorld("zarp-request-memory-bench") {
    if (!prepared) return;
    const fs::path folder = root / "projects" / "p";
    fs::create_directories(folder);
    auto made = local::initialize_project_folder(local::InitOptions{}, folder);
    if (!made.ok()) {
      fail("no project");
      return;
    }
    project = made.value();
    if (!start_daemon(ZARP_DAEMON_PROGRAM)) return;
    program = std::make_unique<desktop::testing::ProgramProcess>(ZARP_HEADLESS_PROGRAM, env);
    if (program->read_line(std::chrono::seconds(20)) != std::optional<std::string>("{\"ready\":true}")) {
      fail("no ready line");
      return;
    }
    ok = true;
  }

  // Sends one request line and reads to its reply; false when none came.
  bool round_trip(const std::string& cmd, const std::string& args) {
    const std::string id = std::to_string(next_id++);
    program->write_line("{\"id\":" + id + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}");
    const std::string prefix = "{\"id\":" + id + ",";
    for (;;) {
      auto line = program->read_line(std::chrono::seconds(600));
      if (!line) return false;
      if (line->starts_with(prefix)) return true;
    }
  }

  // A field of /proc/<pid>/status in MB.
  double status_mb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(program->pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with(field + ":")) continue;
      std::istringstream rest(line.substr(field.size() + 1));
      double kb = 0;
      rest >> kb;
      return kb / 1024.0;
    }
    return -1;
  }
  // Sets the peak resident size back to the present one.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(program->pid()) + "/clear_refs") << "5"; }

  ~World() {
    if (program) {
      program->close_input();
      program->wait_exit();
    }
  }
};

World& world() {
  static World w;
  return w;
}

void measure(benchmark::State& state, const std::string& cmd, const std::string& args) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("no world: the daemon or the program did not start");
  for (auto _ : state) {
    state.PauseTiming();
    // A small request first: whatever the program keeps from its start is
    // in place before the figure "before".
    if (!w.round_trip("target_os", "{}")) return state.SkipWithError("no reply");
    const double before = w.status_mb("VmRSS");
    w.reset_peak();
    state.ResumeTiming();
    if (!w.round_trip(cmd, args)) return state.SkipWithError("no reply to the huge line");
    state.PauseTiming();
    // A synchronous request after it runs once the huge one has been let go.
    if (!w.round_trip("target_os", "{}")) return state.SkipWithError("no reply");
    const double peak = w.status_mb("VmHWM");
    const double after = w.status_mb("VmRSS");
    const double line_mb = static_cast<double>(args.size()) / (1024.0 * 1024.0);
    state.counters["line_MB"] = line_mb;
    state.counters["before_MB"] = before;
    state.counters["peak_MB"] = peak;
    state.counters["after_MB"] = after;
    state.counters["peak_per_line"] = (peak - before) / line_mb;
    state.counters["after_minus_before_MB"] = after - before;
    state.ResumeTiming();
  }
}

void BM_ContainerRenameBulkMillion(benchmark::State& state) {
  std::string args = "{\"project\":\"" + to_string(world().project) + "\",\"name\":\"renamed\",\"containers\":[";
  for (int i = 0; i < kEntries; ++i) {
    if (i) args += ',';
    args += "\"/c" + std::to_string(i) + "\"";
  }
  args += "]}";
  measure(state, "container_rename_bulk", args);
}
BENCHMARK(BM_ContainerRenameBulkMillion)->Unit(benchmark::kMillisecond)->Iterations(1);

// `count` entries of add_file_system_resources for files that do not exist.
std::string resources_args(int count) {
  const std::string entry_head = "{\"project\":\"" + to_string(world().project) + "\",\"path\":\"" +
                                 (world().root / "absent").string() + "/f";
  std::string args = "{\"resources\":[";
  for (int i = 0; i < count; ++i) {
    if (i) args += ',';
    args += entry_head + std::to_string(i) + ".csv\",\"parent\":\"/\",\"action\":\"Copy\"}";
  }
  return args + "]}";
}

// As many entries as fit in a line under the bound of 64 MiB.
void BM_AddFileSystemResourcesUnderTheBound(benchmark::State& state) {
  measure(state, "add_file_system_resources", resources_args(400'000));
}
BENCHMARK(BM_AddFileSystemResourcesUnderTheBound)->Unit(benchmark::kMillisecond)->Iterations(1);

// A million entries make a line over the bound: it is rejected unread.
void BM_AddFileSystemResourcesMillionOverTheBound(benchmark::State& state) {
  measure(state, "add_file_system_resources", resources_args(kEntries));
}
BENCHMARK(BM_AddFileSystemResourcesMillionOverTheBound)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
