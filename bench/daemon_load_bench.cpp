// Loading a generated project of 10,000 containers with 10 assets each into
// the daemon's state, beside reading the bytes of the same record files in
// one run. The ratio of the two is the loader's cost over the bare I/O.
//
// Then, on the same project, what the daemon does when the watcher's report
// is incomplete: an editor's save (the file renamed to "file~", written
// anew, "file~" deleted) whose renamed half is lost, reconciled, beside the
// whole republish of the data tree that such a loss used to cost; and a
// kernel queue overflow after a storm of changes, reconciled, beside a fresh
// load of the same disk. These two change the project, so they run last.
//
// Last, the settle pass after a storm that made 10,000 folders (each with a
// file and its records, as the handlers left them): the touched folders are
// each read again against the disk, beside a fresh load of the project; a
// move into a folder not held yet; files whose changes the watcher lost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/src/json/writer.h"
#include "local/project_daemon/src/event/process_event.h"
#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/src/common/layout.h"
#include "local/src/project/local_project.h"
#include "platform/src/file.h"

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

// The messages the watcher sends for an editor's save whose renamed half it
// could not follow: the new file, and the temporary name already gone.
std::vector<fs_daemon::WatcherMessage> editor_save(const fs::path& file) {
  fs::path backup = file.string() + "~";
  fs::rename(file, backup);
  write_text(file, "a,b\n3,4\n");
  fs::remove(backup);
  auto created = fs_daemon::new_event(ResourceId::new_v7(), std::chrono::steady_clock::now(),
                                      fs_daemon::event_kind::AssetFile{fs_daemon::resource::Created{}});
  created.paths = {file};
  platform::notify::Notification lost{platform::notify::Modify{}, {backup}, {}, {}};
  fs_daemon::watcher_message::Err errors;
  errors.errors.push_back(fs_daemon::watcher_error::Processing{{lost}, fs_daemon::ProcessingErrorKind::NotFound});
  std::vector<fs_daemon::WatcherMessage> out;
  out.emplace_back(fs_daemon::watcher_message::Ok{{std::move(created)}});
  out.emplace_back(std::move(errors));
  return out;
}

size_t published_bytes(const std::vector<Update>& updates) { return updates.empty() ? 0 : write_update_batch(updates).size(); }

// Times `work` (what it publishes, with the timer running), then a fresh
// load of `project` beside it (timer paused), adding each to its total in
// milliseconds; the bytes `work` published. REQUIRES: the timer is paused.
template <class Work>
size_t timed_beside_fresh_load(benchmark::State& state, const fs::path& project, Work&& work, double& work_ms,
                               double& load_ms) {
  state.ResumeTiming();
  auto start = std::chrono::steady_clock::now();
  const size_t bytes = published_bytes(work());
  auto middle = std::chrono::steady_clock::now();
  state.PauseTiming();
  ProjectState fresh = load_project_state(project);
  benchmark::DoNotOptimize(fresh);
  auto end = std::chrono::steady_clock::now();
  work_ms += std::chrono::duration<double, std::milli>(middle - start).count();
  load_ms += std::chrono::duration<double, std::milli>(end - middle).count();
  state.ResumeTiming();
  return bytes;
}

// A daemon's state holding the generated project, and the context its
// event processing runs in.
struct LoadedDaemon {
  DaemonState state;
  project_daemon::EventConfig config;
  explicit LoadedDaemon(const fs::path& project) { state.projects.push_back(load_project_state(project)); }
  project_daemon::EventContext context() { return project_daemon::EventContext{state, config, nullptr}; }
};

void BM_EditorSaveReconciled(benchmark::State& state) {
  const auto& g = generated();
  LoadedDaemon daemon(g.project);
  auto context = daemon.context();
  fs::path file = g.project / "data" / "group_7" / "run_42" / "sample_3.csv";
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (auto& message : editor_save(file))
      bytes += published_bytes(project_daemon::process_watcher_message(context, std::move(message)));
    // Once the watcher is quiet, the settle pass over the folders it touched.
    bytes += published_bytes(project_daemon::settle_touched_folders(context));
  }
  state.counters["published_bytes"] = static_cast<double>(bytes);
}

// What the same loss cost before: the data tree read again and its whole
// graph published as one update.
void BM_EditorSaveFullRepublish(benchmark::State& state) {
  const auto& g = generated();
  fs::path file = g.project / "data" / "group_7" / "run_42" / "sample_3.csv";
  size_t bytes = 0;
  for (auto _ : state) {
    editor_save(file);
    auto graph = load_graph(g.project / "data");
    std::vector<Update> updates{make_update::project_with_id(
        ResourceId::new_v4(), g.project,
        update::Project{update::Project::Graph{update::Graph{update::Graph::Created{graph::to_serializable(graph.value())}}}},
        ResourceId::new_v7())};
    bytes = published_bytes(updates);
  }
  state.counters["published_bytes"] = static_cast<double>(bytes);
}

// A storm the kernel's queue could not hold: new folders with files, files
// written into existing containers, containers renamed and removed.
void overflow_storm(const fs::path& data, std::mt19937& random, int round) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  auto run = [&](int t, int c) { return data / ("group_" + std::to_string(t)) / ("run_" + std::to_string(c)); };
  std::string tag = std::to_string(round);
  for (int i = 0; i < 100; ++i) {
    fs::path folder = data / ("group_" + std::to_string(pick(kTop))) / ("new_" + tag + "_" + std::to_string(i));
    fs::create_directories(folder);
    for (int f = 0; f < 3; ++f) write_text(folder / ("f" + std::to_string(f) + ".csv"), "1\n");
  }
  for (int i = 0; i < 300; ++i)
    write_text(run(pick(kTop), pick(kPerTop)) / ("storm_" + tag + "_" + std::to_string(i) + ".csv"), "1\n");
  std::error_code ec;
  for (int i = 0; i < 50; ++i) {
    fs::path from = run(pick(kTop), pick(kPerTop));
    fs::rename(from, from.parent_path() / ("renamed_" + tag + "_" + std::to_string(i)), ec);
  }
  for (int i = 0; i < 50; ++i) fs::remove_all(run(pick(kTop), pick(kPerTop)), ec);
}

// Argument 1: the records are written without flushing them to the device,
// to tell the cost of the flushes from the rest.
void BM_OverflowAfterStormReconciled(benchmark::State& state) {
  std::optional<platform::ScopedFileCall<int (*)(int)>> no_flush;
  if (state.range(0) == 1) no_flush.emplace(&platform::FileCalls::fsync, [](int) { return 0; });
  const auto& g = generated();
  LoadedDaemon daemon(g.project);
  auto context = daemon.context();
  std::mt19937 random(23);
  static int round = 0;  // new names in every run
  size_t bytes = 0;
  double reconcile_ms = 0, load_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    overflow_storm(g.project / "data", random, round++);
    bytes = timed_beside_fresh_load(
        state, g.project,
        [&] { return project_daemon::process_watcher_message(context, fs_daemon::watcher_message::Ok{}); },
        reconcile_ms, load_ms);
  }
  state.counters["published_bytes"] = static_cast<double>(bytes);
  state.counters["fresh_load_ms"] = load_ms / static_cast<double>(state.iterations());
  state.counters["reconcile_over_load"] = reconcile_ms / load_ms;
}

// 10,000 folders made below the data tree's groups, each with a file, its
// records written; the state holds them, and their reports touched them.
std::vector<fs_daemon::Event> folder_storm(const fs::path& data, int round) {
  platform::ScopedFileCall<int (*)(int)> no_flush(&platform::FileCalls::fsync, [](int) { return 0; });
  std::vector<fs_daemon::Event> events;
  std::vector<fs::path> ignored;
  for (int i = 0; i < 10'000; ++i) {
    fs::path folder = data / ("group_" + std::to_string(i % kTop)) / ("made_" + std::to_string(round) + "_" + std::to_string(i));
    fs::create_directories(folder);
    write_text(folder / "f.csv", "1\n");
    local::Container container = local::Container::create(folder);
    container.assets.push_back(zarp::Asset::create("f.csv"));
    if (!container.save().ok()) std::abort();
    auto made = fs_daemon::new_event(ResourceId::new_v7(), std::chrono::steady_clock::now(),
                                     fs_daemon::event_kind::Folder{fs_daemon::resource::Created{}});
    made.paths = {folder};
    events.push_back(std::move(made));
    auto file = fs_daemon::new_event(ResourceId::new_v7(), std::chrono::steady_clock::now(),
                                     fs_daemon::event_kind::AssetFile{fs_daemon::resource::Created{}});
    file.paths = {folder / "f.csv"};
    events.push_back(std::move(file));
  }
  return events;
}

void BM_SettleAfterAFolderStorm(benchmark::State& state) {
  const auto& g = generated();
  static int round = 0;
  size_t bytes = 0, touched = 0;
  double settle_ms = 0, load_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int made = round++;
    auto events = folder_storm(g.project / "data", made);
    double round_settle_ms = 0, round_load_ms = 0;
    {
      LoadedDaemon daemon(g.project);
      auto context = daemon.context();
      project_daemon::note_touched_paths(daemon.state, events);
      touched = daemon.state.ledger.touched_paths.size();
      bytes = timed_beside_fresh_load(
          state, g.project, [&] { return project_daemon::settle_touched_folders(context); }, round_settle_ms,
          round_load_ms);
    }
    // The pass and the load of the last round are reported: each round
    // before it warms the allocator's memory, as a running daemon's is warm
    // (it keeps what it freed). A process's first pass pays for the first
    // touch of every page it works in (about 11 us a page on the virtual
    // machines this runs on), and the fresh load after it would reuse those
    // pages.
    settle_ms = round_settle_ms;
    load_ms = round_load_ms;
    // The project as it was before the storm, for the next round.
    state.PauseTiming();
    for (int t = 0; t < kTop; ++t)
      for (const auto& entry : fs::directory_iterator(g.project / "data" / ("group_" + std::to_string(t))))
        if (entry.path().filename().native().starts_with("made_" + std::to_string(made) + "_"))
          fs::remove_all(entry.path());
    state.ResumeTiming();
  }
  state.counters["touched_paths"] = static_cast<double>(touched);
  state.counters["published_bytes"] = static_cast<double>(bytes);
  state.counters["fresh_load_ms"] = load_ms;
  state.counters["settle_over_load"] = settle_ms / load_ms;
}

// A container moved into a folder made in the same quiet period, whose own
// report comes after the move's: the state cannot follow the move. The
// container leaves its old place, and the folder made for it arrives with
// it; the held folder that covers that one (a group with argument 0, the
// data folder with 1) is not read again. Beside a fresh load of the
// project.
void BM_MoveIntoAFolderNotYetHeld(benchmark::State& state) {
  const auto& g = generated();
  static int round = 0;
  size_t bytes = 0;
  double reconcile_ms = 0, load_ms = 0;
  const fs::path data = g.project / "data";
  // As if the state had read the project's records long after they were
  // last written (the settle rule's margin).
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  LoadedDaemon daemon(g.project);
  auto context = daemon.context();
  for (auto _ : state) {
    state.PauseTiming();
    const int n = round++;
    const fs::path from = data / ("group_" + std::to_string(n % kTop)) / ("run_" + std::to_string(n % kPerTop));
    const fs::path made = (state.range(0) == 0 ? data / ("group_" + std::to_string((n + 50) % kTop)) : data) /
                          ("made_for_" + std::to_string(n));
    fs::create_directories(made);
    fs::rename(from, made / from.filename());
    auto moved = fs_daemon::new_event(ResourceId::new_v7(), std::chrono::steady_clock::now(),
                                      fs_daemon::event_kind::Graph{fs_daemon::event::graph::Moved{}});
    moved.paths = {from, made / from.filename()};
    std::vector<fs_daemon::Event> batch;
    batch.push_back(std::move(moved));
    bytes = timed_beside_fresh_load(
        state, g.project,
        [&] { return project_daemon::process_event_batch(context, std::move(batch)); }, reconcile_ms,
        load_ms);
  }
  state.counters["published_bytes"] = static_cast<double>(bytes);
  state.counters["fresh_load_ms"] = load_ms / static_cast<double>(state.iterations());
  state.counters["reconcile_over_load"] = reconcile_ms / load_ms;
}

// Editors' backup files that came and went before the watcher looked at
// them, in the data folder and in a group: their changes are lost (the
// watcher finds their paths gone). Each folder's own container is read
// again, not the sub-tree below it (for the data folder, the whole
// project), beside a fresh load of the project.
void BM_FilesLostInTheDataFolder(benchmark::State& state) {
  const auto& g = generated();
  size_t bytes = 0;
  double reconcile_ms = 0, load_ms = 0;
  const fs::path data = g.project / "data";
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  LoadedDaemon daemon(g.project);
  auto context = daemon.context();
  for (auto _ : state) {
    state.PauseTiming();
    fs_daemon::watcher_message::Err lost;
    for (const fs::path& folder : {data, data / "group_7"}) {
      platform::notify::Notification made{platform::notify::Create{platform::notify::ItemKind::File},
                                          {folder / "sample_0.csv~"}, {}, {}};
      lost.errors.push_back(
          fs_daemon::watcher_error::Processing{{made}, fs_daemon::ProcessingErrorKind::NotFound});
    }
    bytes = timed_beside_fresh_load(
        state, g.project,
        [&] { return project_daemon::process_watcher_message(context, fs_daemon::WatcherMessage{std::move(lost)}); },
        reconcile_ms, load_ms);
  }
  state.counters["published_bytes"] = static_cast<double>(bytes);
  state.counters["fresh_load_ms"] = load_ms / static_cast<double>(state.iterations());
  state.counters["reconcile_over_load"] = reconcile_ms / load_ms;
}

BENCHMARK(BM_LoadProjectState)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadRecordFileBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EditorSaveReconciled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EditorSaveFullRepublish)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OverflowAfterStormReconciled)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SettleAfterAFolderStorm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_MoveIntoAFolderNotYetHeld)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FilesLostInTheDataFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
