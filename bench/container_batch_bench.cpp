// Turning a tree of 10,000 plain folders (one file each) into containers,
// beside the same work with every flush to disk turned off, in the same
// iteration: the cost of durability. Every record is written atomically
// either way; with flushes on, the batch is made durable together.
//
// BM_BuildContainerTree: the store's recursive build (with new assets).
// BM_ArrivingPlainFolders: the daemon's preparation of an arriving tree.
// BM_OneFolderAtATime: each folder's container saved on its own, three
// flushed files after another (how both worked before the batch).
// Each reports "synced_ms", "unsynced_ms" and "ratio" (synced over unsynced).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "local/project_daemon/src/write/arriving_trees.h"
#include "local/src/common/layout.h"
#include "local/src/project/container.h"
#include "local/src/project/container_tree.h"
#include "platform/src/file.h"

namespace {

namespace fs = std::filesystem;
using namespace zarp;

constexpr int kTopFolders = 99;
constexpr int kFoldersEach = 100;  // 1 + 99 + 99 * 100 = 10,000 folders

struct Fixture {
  fs::path dir;
  fs::path data;
  fs::path tree;
  std::vector<fs::path> folders;

  Fixture() {
    char tmpl[] = "/tmp/zarp-batch-bench-XXXXXX";
    dir = fs::path(mkdtemp(tmpl));
    data = dir / "data";
    tree = data / "tree";
    add(tree);
    for (int t = 0; t < kTopFolders; ++t) {
      const fs::path top = tree / ("group_" + std::to_string(t));
      add(top);
      for (int c = 0; c < kFoldersEach; ++c) add(top / ("run_" + std::to_string(c)));
    }
  }
  ~Fixture() { fs::remove_all(dir); }

  void add(const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "x.csv") << "1,2,3\n";
    folders.push_back(folder);
  }

  // Plain folders again, with nothing left to flush from earlier work.
  void reset() {
    for (const fs::path& folder : folders) fs::remove_all(local::app_dir_path(folder));
    ::sync();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

int no_flush(int) { return 0; }

double timed(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void synced_beside_unsynced(benchmark::State& state, const std::function<bool()>& work) {
  Fixture& f = fixture();
  double synced = 0, unsynced = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.reset();
    {
      platform::ScopedFileCall<int (*)(int)> fsync(&platform::FileCalls::fsync, no_flush);
      platform::ScopedFileCall<int (*)(int)> syncfs(&platform::FileCalls::syncfs, no_flush);
      unsynced += timed([&] {
        if (!work()) state.SkipWithError("the unsynced run failed");
      });
    }
    f.reset();
    state.ResumeTiming();
    synced += timed([&] {
      if (!work()) state.SkipWithError("the synced run failed");
    });
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["synced_ms"] = synced / n * 1000;
  state.counters["unsynced_ms"] = unsynced / n * 1000;
  state.counters["ratio"] = synced / unsynced;
}

void BM_BuildContainerTree(benchmark::State& state) {
  synced_beside_unsynced(state, [] {
    local::BuildOptions options;
    options.recursive = true;
    options.init_assets = true;
    return local::build_container_tree(options, fixture().tree).ok();
  });
}

void BM_ArrivingPlainFolders(benchmark::State& state) {
  synced_beside_unsynced(state, [] {
    FolderReadings readings;
    return project_daemon::prepare_arriving_tree(readings, fixture().data, fixture().tree).empty();
  });
}

void BM_OneFolderAtATime(benchmark::State& state) {
  synced_beside_unsynced(state, [] {
    FolderReadings readings;
    for (const fs::path& folder : fixture().folders) {
      local::Container container = local::Container::create(folder);
      container.assets = project_daemon::collect_folder_assets(readings, folder);
      if (!container.save_existing().ok()) return false;
    }
    return true;
  });
}

BENCHMARK(BM_BuildContainerTree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ArrivingPlainFolders)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OneFolderAtATime)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
