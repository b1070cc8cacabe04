// Loading a project's data tree of 10,000 containers with 10 assets each:
// the folder tree loader beside reading the bytes of the same container
// files on the same number of threads, and the decoding of an asset list
// into records from memory.
//
// BM_TreeLoad/<threads> times the loader and reports, measured in the same
// iteration, the time of reading every container file whole ("bytes_ms")
// and the loader's time over it ("ratio"). The benchmark allocates as the
// daemon does (mimalloc where the build links it, ZARP_MIMALLOC).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/project/asset.h"
#include "core/src/project/container.h"
#include "local/src/common/layout.h"
#include "local/src/project/folder_tree.h"
#include "local/src/project/local_project.h"
#include "platform/src/task_pool.h"

namespace {

namespace fs = std::filesystem;
using namespace zarp;

constexpr int kTopFolders = 99;
constexpr int kFoldersEach = 100;  // 1 + 99 + 99 * 100 = 10,000 containers
constexpr int kAssetsEach = 10;

AssetList sample_assets(int folder) {
  AssetList assets;
  for (int i = 0; i < kAssetsEach; ++i) {
    Asset a = Asset::create("run_" + std::to_string(folder) + "/sample_" + std::to_string(i) + ".csv");
    a.properties.creator = Creator::user(UserId::id(ResourceId::new_v4()));
    a.properties.name = "sample " + std::to_string(i);
    a.properties.kind = "measurement";
    a.properties.description = "Raw data of run " + std::to_string(folder) + ", channel \"A\"";
    a.properties.tags = {"raw", "2024", "lab-3"};
    a.properties.metadata.emplace("temperature", MetadataValue::quantity(20.5 + i, "C"));
    a.properties.metadata.emplace("count", MetadataValue::from_unsigned(1000 + i));
    a.properties.metadata.emplace("ok", MetadataValue::boolean(true));
    a.properties.metadata.emplace("note", MetadataValue::text("checked"));
    assets.push_back(std::move(a));
  }
  return assets;
}

template <class T>
void write_record(const fs::path& path, const T& value) {
  std::ofstream(path, std::ios::binary) << json::encode_pretty(value).value();
}

// Written directly, without the store's flushed atomic writes: a setup of
// 30,000 flushed files would take longer than the measurements.
void write_container(const fs::path& folder, int index) {
  fs::create_directories(local::app_dir_path(folder));
  StoredProperties stored = StoredProperties::for_folder(folder);
  stored.properties.tags = {"t" + std::to_string(index)};
  stored.properties.metadata.emplace("site", MetadataValue::text("north"));
  write_record(local::container_file_path(folder), stored);
  write_record(local::assets_file_path(folder), sample_assets(index));
  write_record(local::container_settings_file_path(folder), container::Settings::create());
}

struct Fixture {
  fs::path project;
  fs::path data;
  std::vector<fs::path> files;  // every container file, for the byte reading
  std::size_t bytes = 0;

  // With ZARP_TREE_BENCH_DIR set, the project is kept in that folder and
  // reused by later runs (for profiling the load alone).
  const char* kept = std::getenv("ZARP_TREE_BENCH_DIR");

  Fixture() {
    char tmpl[] = "/tmp/zarp-tree-bench-XXXXXX";
    project = kept ? fs::path(kept) : fs::path(mkdtemp(tmpl));
    data = project / "data";
    if (!kept || !fs::exists(local::project_file_path(project))) generate();
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      if (!e.is_regular_file()) continue;
      files.push_back(e.path());
      bytes += e.file_size();
    }
    // One untimed load first: the first one of a process also pays for
    // growing the heap and for cold caches.
    (void)local::load_folder_tree(data);
  }
  ~Fixture() {
    if (!kept) fs::remove_all(project);
  }

  void generate() {
    fs::create_directories(project);
    (void)local::LocalProject::create(project).value().save().value();
    write_container(data, 0);
    int index = 1;
    for (int t = 0; t < kTopFolders; ++t) {
      const fs::path top = data / ("group_" + std::to_string(t));
      write_container(top, index++);
      for (int c = 0; c < kFoldersEach; ++c) write_container(top / ("run_" + std::to_string(c)), index++);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Reads every file whole, as cat would, spread over the pool's threads.
std::size_t read_all_bytes(const std::vector<fs::path>& files, unsigned threads) {
  platform::TaskPool pool(threads);
  std::atomic<std::size_t> total{0};
  constexpr std::size_t kChunk = 64;
  platform::TaskGroup group(pool);
  for (std::size_t from = 0; from < files.size(); from += kChunk) {
    group.run([&, from] {
      char buffer[8192];
      std::size_t sum = 0;
      for (std::size_t i = from; i < std::min(files.size(), from + kChunk); ++i) {
        const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) sum += static_cast<std::size_t>(n);
        ::close(fd);
      }
      total += sum;
    });
  }
  group.wait();
  return total;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TreeLoad(benchmark::State& state) {
  Fixture& f = fixture();
  const auto threads = static_cast<unsigned>(state.range(0));
  double bytes_time = 0, load_time = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_all_bytes(f.files, threads));
    const double bytes = seconds_since(start);

    start = std::chrono::steady_clock::now();
    auto tree = local::load_folder_tree(f.data, {threads});
    const double load = seconds_since(start);
    if (!tree.ok() || tree->nodes.size() != 10'000) state.SkipWithError("the tree did not load");
    benchmark::DoNotOptimize(tree);
    state.SetIterationTime(load);
    bytes_time += bytes;
    load_time += load;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["bytes_ms"] = bytes_time / n * 1000;
  state.counters["loader_ms"] = load_time / n * 1000;
  state.counters["ratio"] = load_time / bytes_time;
  state.counters["MB"] = static_cast<double>(f.bytes) / 1e6;
}

// An asset list of 1,000 assets decoded from memory, again and again, from
// the pretty text of the files (argument 1) or compact text (argument 0).
void BM_AssetListDecode(benchmark::State& state) {
  AssetList assets;
  for (int i = 0; i < 100; ++i)
    for (Asset& a : sample_assets(i)) assets.push_back(std::move(a));
  const std::string text = state.range(0) ? json::encode_pretty(assets).value() : json::encode_compact(assets).value();
  for (auto _ : state) {
    auto decoded = json::decode<AssetList>(text);
    if (!decoded.ok() || decoded->size() != assets.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_TreeLoad)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AssetListDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
