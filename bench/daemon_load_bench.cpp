// Loading a generated project of 10,000 containers with 10 assets each into
// the daemon's state, beside reading the bytes of the same record files in
// one run. The ratio of the two is the loader's cost over the bare I/O.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/src/json/writer.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/src/common/layout.h"
#include "local/src/project/local_project.h"

namespace {

namespace fs = std::filesystem;
using namespace zarp;

constexpr int kTop = 100;         // folders below the data folder
constexpr int kPerTop = 99;       // folders inside each of them: 100 + 9,900 = 10,000 containers
constexpr int kAssetsPerFolder = 10;

struct GeneratedProject {
  fs::path root;       // the temporary folder
  fs::path project;    // the project folder
  std::vector<fs::path> record_files;  // every file the loader reads
};

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void write_container(const fs::path& folder, std::vector<fs::path>& files) {
  fs::create_directories(local::app_dir_path(folder));
  StoredProperties properties{ResourceId::new_v4(), ContainerProperties::named(folder.filename().string()), {}};
  AssetList assets;
  for (int i = 0; i < kAssetsPerFolder; ++i) {
    std::string name = "sample_" + std::to_string(i) + ".csv";
    write_text(folder / name, "a,b\n1,2\n");
    assets.push_back(zarp::Asset::create(name));
  }
  const std::pair<fs::path, std::string> records[] = {
      {local::container_file_path(folder), json::encode_pretty(properties).value()},
      {local::assets_file_path(folder), json::encode_pretty(assets).value()},
      {local::container_settings_file_path(folder), json::encode_pretty(container::Settings::create()).value()},
  };
  for (const auto& [path, text] : records) {
    write_text(path, text);
    files.push_back(path);
  }
}

const GeneratedProject& generated() {
  static const GeneratedProject project = [] {
    char tmpl[] = "/tmp/zarp-load-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    GeneratedProject g;
    g.root = fs::canonical(tmpl);
    g.project = g.root / "project";
    auto local = local::LocalProject::create(g.project).value();
    if (!local.save().ok()) std::abort();
    g.record_files = {local::project_file_path(g.project), local::project_settings_file_path(g.project)};
    fs::path data = g.project / "data";
    write_container(data, g.record_files);
    for (int t = 0; t < kTop; ++t) {
      fs::path top = data / ("group_" + std::to_string(t));
      write_container(top, g.record_files);
      for (int c = 0; c < kPerTop; ++c) write_container(top / ("run_" + std::to_string(c)), g.record_files);
    }
    return g;
  }();
  return project;
}

// CPU seconds of every thread of the process so far.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_LoadProjectState(benchmark::State& state) {
  const auto& g = generated();
  size_t nodes = 0;
  double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    ProjectState loaded = load_project_state(g.project);
    nodes = loaded.fs_resource.present->graph.present->nodes.size();
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["containers"] = static_cast<double>(nodes);
  // All threads' CPU time per load: what the workers cost beside the wall time.
  state.counters["cpu_ms_all_threads"] =
      (process_cpu_seconds() - cpu_before) * 1000.0 / static_cast<double>(state.iterations());
}

void BM_ReadRecordFileBytes(benchmark::State& state) {
  const auto& g = generated();
  std::vector<char> buffer(8192);
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& path : g.record_files) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<size_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["files"] = static_cast<double>(g.record_files.size());
}

BENCHMARK(BM_LoadProjectState)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadRecordFileBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(generated().root, ignored);
  return 0;
}
