// The change notifier under load: how long watching a tree of 10,000 folders
// takes, and what a burst of 50,000 new files under a watched tree yields.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/src/change_notifier.h"

namespace {

namespace fs = std::filesystem;
namespace notify = zarp::platform::notify;
using Clock = std::chrono::steady_clock;

fs::path fresh_dir() {
  char tmpl[] = "/tmp/zarp-bench-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  return tmpl;
}

void BM_WatchTreeOf10000Folders(benchmark::State& state) {
  fs::path root = fresh_dir();
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 99; ++j) fs::create_directories(root / std::to_string(i) / std::to_string(j));
  for (auto _ : state) {
    auto [tx, rx] = zarp::platform::channel<notify::DebouncedBatch>();
    auto debouncer = notify::Debouncer::create(std::chrono::milliseconds(100), std::move(tx)).unwrap();
    auto start = Clock::now();
    auto watched = debouncer->watch(root);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!watched.ok()) state.SkipWithError(describe(watched.error()).c_str());
    state.counters["watches"] = static_cast<double>(debouncer->watch_count());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_WatchTreeOf10000Folders)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BurstOf50000Files(benchmark::State& state) {
  constexpr int kFolders = 50, kFiles = 50000;
  for (auto _ : state) {
    fs::path root = fresh_dir();
    for (int f = 0; f < kFolders; ++f) fs::create_directory(root / ("d" + std::to_string(f)));
    auto [tx, rx] = zarp::platform::channel<notify::DebouncedBatch>();
    auto debouncer = notify::Debouncer::create(std::chrono::milliseconds(100), std::move(tx)).unwrap();
    debouncer->watch(root).unwrap();

    for (int i = 0; i < kFiles; ++i)
      std::ofstream(root / ("d" + std::to_string(i % kFolders)) / ("f" + std::to_string(i))) << i;
    auto last_write = Clock::now();

    std::set<std::string> created;
    bool rescan = false;
    std::size_t batches = 0;
    Clock::time_point last_batch = last_write;
    // The burst is over once every file is accounted for, or the notifier
    // has been quiet for 2 s.
    while (created.size() < static_cast<std::size_t>(kFiles) || !rescan) {
      auto batch = rx.recv_timeout(std::chrono::seconds(2));
      if (!batch) break;
      last_batch = Clock::now();
      ++batches;
      if (auto* list = std::get_if<std::vector<notify::Notification>>(&*batch))
        for (const auto& n : *list) {
          rescan = rescan || n.attributes.rescan;
          if (std::holds_alternative<notify::Create>(n.kind) && !n.paths.empty()) created.insert(n.paths[0]);
        }
      if (created.size() == static_cast<std::size_t>(kFiles) && !rescan) break;
    }
    std::size_t by_notification = created.size();
    if (rescan)  // what the watcher's rescan relearns
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) created.insert(e.path());
    state.SetIterationTime(std::chrono::duration<double>(last_batch - last_write).count());
    state.counters["reported_by_notification"] = static_cast<double>(by_notification);
    state.counters["reported_after_rescan"] = static_cast<double>(created.size());
    state.counters["rescan"] = rescan ? 1 : 0;
    state.counters["batches"] = static_cast<double>(batches);
    debouncer.reset();
    fs::remove_all(root);
  }
}
BENCHMARK(BM_BurstOf50000Files)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
