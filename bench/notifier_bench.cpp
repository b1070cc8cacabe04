// The change notifier under load: how long watching a tree of 10,000 folders
// takes, and what a burst of 50,000 new files under a watched tree yields,
// alone and while a tree of 10,000 folders is walked.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// What the notifier reported of a burst of `files` new files: the batches
// are read until every file is accounted for, or it has been quiet for 2 s.
struct Heard {
  std::size_t by_notification = 0;
  std::size_t after_rescan = 0;  // what the watcher's rescan relearns besides
  bool rescan = false;
  std::size_t batches = 0;
  Clock::time_point last_batch;
};

Heard hear_burst(zarp::platform::Receiver<notify::DebouncedBatch>& rx, std::size_t files,
                 const std::vector<fs::path>& folders, Clock::time_point last_write) {
  Heard heard;
  heard.last_batch = last_write;
  std::set<std::string> created;
  auto counted = [&](const fs::path& path) {
    return std::find(folders.begin(), folders.end(), path.parent_path()) != folders.end();
  };
  while (created.size() < files || !heard.rescan) {
    auto batch = rx.recv_timeout(std::chrono::seconds(2));
    if (!batch) break;
    heard.last_batch = Clock::now();
    ++heard.batches;
    if (auto* list = std::get_if<std::vector<notify::Notification>>(&*batch))
      for (const auto& n : *list) {
        heard.rescan = heard.rescan || n.attributes.rescan;
        if (std::holds_alternative<notify::Create>(n.kind) && !n.paths.empty() && counted(n.paths[0]))
          created.insert(n.paths[0]);
      }
    if (created.size() == files && !heard.rescan) break;
  }
  heard.by_notification = created.size();
  if (heard.rescan)
    for (const auto& folder : folders)
      for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file()) created.insert(e.path());
  heard.after_rescan = created.size();
  return heard;
}

void report(benchmark::State& state, const Heard& heard, Clock::time_point last_write) {
  state.SetIterationTime(std::chrono::duration<double>(heard.last_batch - last_write).count());
  state.counters["reported_by_notification"] = static_cast<double>(heard.by_notification);
  state.counters["reported_after_rescan"] = static_cast<double>(heard.after_rescan);
  state.counters["rescan"] = heard.rescan ? 1 : 0;
  state.counters["batches"] = static_cast<double>(heard.batches);
}

constexpr int kBurstFolders = 50, kBurstFiles = 50000;

std::vector<fs::path> burst_folders(const fs::path& root) {
  std::vector<fs::path> folders;
  for (int f = 0; f < kBurstFolders; ++f) {
    folders.push_back(root / ("d" + std::to_string(f)));
    fs::create_directory(folders.back());
  }
  return folders;
}

void write_burst(const std::vector<fs::path>& folders) {
  for (int i = 0; i < kBurstFiles; ++i)
    std::ofstream(folders[static_cast<std::size_t>(i) % folders.size()] / ("f" + std::to_string(i))) << i;
}

void BM_BurstOf50000Files(benchmark::State& state) {
  for (auto _ : state) {
    fs::path root = fresh_dir();
    auto folders = burst_folders(root);
    auto [tx, rx] = zarp::platform::channel<notify::DebouncedBatch>();
    auto debouncer = notify::Debouncer::create(std::chrono::milliseconds(100), std::move(tx)).unwrap();
    debouncer->watch(root).unwrap();
    write_burst(folders);
    auto last_write = Clock::now();
    report(state, hear_burst(rx, kBurstFiles, folders, last_write), last_write);
    debouncer.reset();
    fs::remove_all(root);
  }
}
BENCHMARK(BM_BurstOf50000Files)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The same burst written while a tree of 10,000 folders is being watched:
// moved into the watched root (argument 0: the notifier walks it as an
// arrival) or watched as a root of its own (argument 1: the watch's caller
// walks it). Neither walk may hold back the reading of the kernel's queue,
// so the burst is heard whole, without an overflow.
void BM_BurstDuringATreeWalk(benchmark::State& state) {
  for (auto _ : state) {
    fs::path base = fresh_dir();
    fs::path root = base / "root";
    fs::create_directory(root);
    auto folders = burst_folders(root);
    fs::path tree = base / "tree";
    for (int i = 0; i < 100; ++i)
      for (int j = 0; j < 99; ++j) fs::create_directories(tree / std::to_string(i) / std::to_string(j));
    auto [tx, rx] = zarp::platform::channel<notify::DebouncedBatch>();
    auto debouncer = notify::Debouncer::create(std::chrono::milliseconds(100), std::move(tx)).unwrap();
    debouncer->watch(root).unwrap();
    std::thread writer([&] { write_burst(folders); });
    if (state.range(0) == 0)
      fs::rename(tree, root / "tree");
    else
      debouncer->watch(tree).unwrap();
    writer.join();
    auto last_write = Clock::now();
    report(state, hear_burst(rx, kBurstFiles, folders, last_write), last_write);
    state.counters["watches"] = static_cast<double>(debouncer->watch_count());
    debouncer.reset();
    fs::remove_all(base);
  }
}
BENCHMARK(BM_BurstDuringATreeWalk)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
