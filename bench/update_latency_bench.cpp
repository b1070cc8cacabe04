// The time from a container file's write to the daemon's published update,
// through the real pipeline in one process: the file-system watcher (its
// notifier, debouncing and classification), the main loop and its event
// handling, up to the call that hands the batch to the publisher.
//
// A project of 100 containers is watched; each iteration saves one
// container's "container.json" (atomically, as the store writes it, with a
// new description) and waits for the first batch published after it. The
// counters are the median and the slowest of the iterations, and the
// notifier's quiet period, which every change waits out before it is
// classified.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/watched_daemon.h"
#include "core/src/json/writer.h"
#include "local/fs_daemon/src/watcher.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/server/main_loop.h"
#include "local/src/common/layout.h"
#include "local/src/project/container.h"
#include "local/src/project/local_project.h"

namespace {

namespace fs = std::filesystem;
using namespace zarp;
using namespace zarp::project_daemon;
using Clock = std::chrono::steady_clock;

// The watcher's quiet period (its debounce time-out).
constexpr double kQuietPeriodMs = 100;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void write_container(const fs::path& folder) {
  fs::create_directories(local::app_dir_path(folder));
  StoredProperties properties{ResourceId::new_v4(), ContainerProperties::named(folder.filename().string()), {}};
  AssetList assets;
  for (int i = 0; i < 3; ++i) {
    std::string name = "sample_" + std::to_string(i) + ".csv";
    write_text(folder / name, "a,b\n1,2\n");
    assets.push_back(zarp::Asset::create(name));
  }
  write_text(local::container_file_path(folder), json::encode_pretty(properties).value());
  write_text(local::assets_file_path(folder), json::encode_pretty(assets).value());
  write_text(local::container_settings_file_path(folder), json::encode_pretty(container::Settings::create()).value());
}

// The batches the main loop publishes, counted, with the time of the last.
struct Published {
  std::mutex mutex;
  std::condition_variable changed;
  size_t batches = 0;
  Clock::time_point last{};

  void note() {
    {
      std::lock_guard lock(mutex);
      ++batches;
      last = Clock::now();
    }
    changed.notify_all();
  }
  // The time of the first batch after `seen` batches, or none within 10 s.
  std::optional<Clock::time_point> after(size_t seen) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return batches > seen; })) return std::nullopt;
    return last;
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return batches;
  }
};

void BM_ContainerFileToUpdate(benchmark::State& state) {
  char tmpl[] = "/tmp/zarp-latency-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  const fs::path root = fs::canonical(tmpl);
  const fs::path project = root / "project";
  {
    auto local = local::LocalProject::create(project).value();
    if (!local.save().ok()) std::abort();
  }
  const fs::path data = project / "data";
  write_container(data);
  for (int t = 0; t < 10; ++t)
    for (int c = 0; c < 10; ++c) write_container(data / ("group_" + std::to_string(t)) / ("run_" + std::to_string(c)));
  const fs::path target = data / "group_3" / "run_7";

  bench::WatchedDaemon watched = bench::watch_project(root, project);
  auto [queries, query_receiver] = platform::channel<QueryCommand>();
  Published published;
  std::optional<fs_daemon::WatcherClient> client(std::move(watched.watcher.client));
  Daemon daemon{std::move(watched.state), watched.files, std::nullopt, std::move(query_receiver),
                std::move(watched.watcher.messages),
                [&published](const std::vector<Update>&) {
                  published.note();
                  return std::vector<std::string>{};
                }};
  std::thread loop([&daemon] { (void)daemon_main_loop(daemon); });

  std::vector<double> latencies;
  int edit = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Let the previous change's work settle before the next write.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    size_t seen = published.count();
    auto properties = local::load_container_properties(target).value();
    properties.properties.description = "edit " + std::to_string(edit++);
    state.ResumeTiming();
    const Clock::time_point written = Clock::now();
    if (!local::save_container_properties(properties, target).ok()) std::abort();
    auto arrived = published.after(seen);
    if (!arrived) {
      state.SkipWithError("no update within 10 s");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(*arrived - written).count());
  }

  client.reset();  // without its client the watcher ends, and with it the loop
  loop.join();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["max_ms"] = latencies.back();
  state.counters["quiet_period_ms"] = kQuietPeriodMs;
}

BENCHMARK(BM_ContainerFileToUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(31);

}  // namespace

BENCHMARK_MAIN();
