// The arrival of a deep chain of folders in a watched project, through the
// real pipeline in one process: the file-system watcher, the main loop and
// its event handling, up to the state holding the new tree.
//
// Each iteration makes a chain of 1,155 levels outside the project (each
// level holds the next one and two empty folders, 3,465 folders; its deeper
// paths outgrow PATH_MAX, as a copy of a folder into itself makes them),
// moves it into the data folder of a freshly watched project at once, and
// waits until the main loop's state holds it. A query sent once the chain's
// top folder has records (the loop is taking the chain in) is timed as
// well: the loop answers it between two folders, not once the chain is in.
// The counters are the medians of the iterations and the folders the state
// holds.
//
// The second case moves a second such chain in beside one the state already
// holds, once the loop has taken in the first one and all that its own
// record writes made the watcher report: each event of a record written in
// the second chain names a path a thousand levels deep, in a graph twice
// the size. Both cases also time how long the loop works on after the
// chain is held (the events of its own record writes, the settle pass):
// `settled_ms` runs from the move to the last moment the process (the loop,
// the watcher's threads) worked before it stayed idle for two seconds, and
// `loop_cpu_ms` is the loop thread's processor time in that span (on a busy
// machine the steadier figure). The third case moves two such chains in at
// once, side by side, into an empty project.
//
// The last case times the watcher alone: its conversion of one batch of
// notifications that names every folder of such a chain, deepest first, as
// the reports of record writes in every level of an arriving chain do. Each
// notification's folder is resolved to its canonical form.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/watched_daemon.h"
#include "local/fs_daemon/src/server/notify_processor.h"
#include "local/project_daemon/src/server/main_loop.h"
#include "local/project_daemon/tests/deep_tree.h"
#include "local/src/project/container.h"
#include "local/src/project/local_project.h"
#include "platform/src/channel.h"

namespace {

namespace fs = std::filesystem;
using namespace zarp;
using namespace zarp::project_daemon;
using Clock = std::chrono::steady_clock;

constexpr int kLevels = 1'155;

// An empty project watched by the real watcher, with a main loop over it on
// a thread of its own; the publisher notes when the state first holds the
// folder waited for.
class WatchedProject {
 public:
  WatchedProject() {
    char tmpl[] = "/tmp/zarp-deep-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root_ = fs::canonical(tmpl);
    const fs::path project = root_ / "project";
    auto local = local::LocalProject::create(project).value();
    if (!local.save().ok()) std::abort();
    data_ = project / "data";
    fs::create_directories(data_);
    if (!local::Container::create(data_).save().ok()) std::abort();

    bench::WatchedDaemon watched = bench::watch_project(root_, project);
    auto [queries, query_receiver] = platform::channel<QueryCommand>();
    queries_.emplace(std::move(queries));
    client_.emplace(std::move(watched.watcher.client));
    daemon_.emplace(Daemon{std::move(watched.state), watched.files, std::nullopt, std::move(query_receiver),
                           std::move(watched.watcher.messages), [this](const std::vector<Update>&) {
                             note_published();
                             return std::vector<std::string>{};
                           }});
    loop_ = std::thread([this] { (void)daemon_main_loop(*daemon_); });
    if (pthread_getcpuclockid(loop_.native_handle(), &loop_clock_) != 0) std::abort();
  }
  ~WatchedProject() {
    client_.reset();  // without its client the watcher ends, and with it the loop
    loop_.join();
    for (const char* chain : {"chain", "chain2"}) {
      zarp::testing::remove_deep_tree(data_ / chain);
      zarp::testing::remove_deep_tree(root_ / chain);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  WatchedProject(const WatchedProject&) = delete;
  WatchedProject& operator=(const WatchedProject&) = delete;

  const fs::path& root() const { return root_; }
  const fs::path& data() const { return data_; }

  // The time of the answer to a query sent now.
  Clock::time_point answered() {
    auto [reply, answer] = platform::reply_channel<QueryReply>();
    if (!queries_->send(QueryCommand{read_query(R"({"Config": "Id"})").value(), std::move(reply)}).ok()) std::abort();
    if (!answer.recv().ok()) std::abort();
    return Clock::now();
  }

  // When the state first held the folder, and how many nodes it held then;
  // none within `limit`.
  std::optional<std::pair<Clock::time_point, size_t>> held(std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return held_at_.has_value(); })) return std::nullopt;
    return std::pair{*held_at_, nodes_};
  }

  // Waits for the folder at `path` from now on: held() tells when the state
  // first holds it.
  void wait_for(std::string path) {
    std::lock_guard lock(mutex_);
    waited_for_ = std::move(path);
    held_at_.reset();
  }

  // The last time the process worked (the loop, the watcher's threads)
  // before it stayed idle for `quiet`, and the loop thread's processor time
  // then; none when it did not within `limit`.
  std::optional<std::pair<Clock::time_point, std::chrono::nanoseconds>> settled(
      std::chrono::seconds limit, std::chrono::milliseconds quiet = std::chrono::seconds(2)) {
    const Clock::time_point end = Clock::now() + limit;
    std::int64_t worked = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    Clock::time_point last_work = Clock::now();
    std::int64_t loop_worked = cpu_ns(loop_clock_);
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::int64_t now_worked = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
      // Idle threads (this one too) still wake now and then: a tenth of the
      // time asleep is no work.
      const bool working = now_worked - worked > 1'000'000;
      worked = now_worked;
      if (working) {
        last_work = Clock::now();
        loop_worked = cpu_ns(loop_clock_);
      } else if (Clock::now() - last_work >= quiet) {
        return std::pair{last_work, std::chrono::nanoseconds(loop_worked)};
      }
    }
    return std::nullopt;
  }

  // The loop thread's processor time so far.
  std::chrono::nanoseconds loop_cpu() const { return std::chrono::nanoseconds(cpu_ns(loop_clock_)); }

 private:
  static std::int64_t cpu_ns(clockid_t clock) {
    timespec spent{};
    if (clock_gettime(clock, &spent) != 0) std::abort();
    return std::int64_t{spent.tv_sec} * 1'000'000'000 + spent.tv_nsec;
  }

  // On the loop's thread, which owns the state.
  void note_published() {
    const auto& graph = *daemon_->state.projects.front().fs_resource.present->graph.present;
    std::lock_guard lock(mutex_);
    if (held_at_) return;
    auto found = graph::find(graph, waited_for_);
    if (!found.ok() || !found.value()) return;
    held_at_ = Clock::now();
    nodes_ = graph.nodes.size();
    changed_.notify_all();
  }

  std::string waited_for_;
  fs::path root_, data_;
  std::optional<platform::Sender<QueryCommand>> queries_;
  std::optional<fs_daemon::WatcherClient> client_;
  std::optional<Daemon> daemon_;
  std::thread loop_;
  clockid_t loop_clock_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> held_at_;
  size_t nodes_ = 0;
};

// What one chain's arrival took, in milliseconds from its move.
struct ChainArrival {
  double query_answered = 0;  // from the top folder's records
  double held = 0;
  double settled = 0;
  double loop_cpu = 0;  // the loop thread's processor time until settled
  size_t folders_held = 0;
};

// Moves the chains made at root()/`names` into the data folder, one right
// after the other, and times them until the state holds the last and the
// loop has settled; none (and the benchmark skipped) when the state did not
// hold it or the loop did not settle in time.
std::optional<ChainArrival> arrive(benchmark::State& state, WatchedProject& watched,
                                   const std::vector<std::string>& names) {
  using Ms = std::chrono::duration<double, std::milli>;
  const fs::path top = watched.data() / names.front();
  watched.wait_for("/" + names.back());
  const Clock::time_point moved = Clock::now();
  const std::chrono::nanoseconds loop_before = watched.loop_cpu();
  for (const std::string& name : names) fs::rename(watched.root() / name, watched.data() / name);
  // Once the chain's top folder has records the loop is taking it in: a
  // query sent then is answered between two of its folders.
  while (!fs::exists(top / ".zarp" / "container.json")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Clock::time_point asked = Clock::now();
  ChainArrival out;
  out.query_answered = Ms(watched.answered() - asked).count();
  auto held = watched.held(std::chrono::seconds(600));
  if (!held) {
    state.SkipWithError("the chain was not held within 600 s");
    return std::nullopt;
  }
  out.held = Ms(held->first - moved).count();
  out.folders_held = held->second;
  auto settled = watched.settled(std::chrono::seconds(600));
  if (!settled) {
    state.SkipWithError("the loop did not settle within 600 s");
    return std::nullopt;
  }
  out.settled = Ms(settled->first - moved).count();
  out.loop_cpu = Ms(settled->second - loop_before).count();
  return out;
}

// The medians of the iterations' figures.
void report_arrivals(benchmark::State& state, std::vector<ChainArrival> arrivals) {
  if (arrivals.empty()) return;
  auto median = [&](double ChainArrival::*figure) {
    std::sort(arrivals.begin(), arrivals.end(), [&](const auto& a, const auto& b) { return a.*figure < b.*figure; });
    return arrivals[arrivals.size() / 2].*figure;
  };
  state.counters["arrival_ms"] = median(&ChainArrival::held);
  state.counters["settled_ms"] = median(&ChainArrival::settled);
  state.counters["loop_cpu_ms"] = median(&ChainArrival::loop_cpu);
  state.counters["query_answered_ms"] = median(&ChainArrival::query_answered);
  state.counters["folders_held"] = static_cast<double>(arrivals.back().folders_held);
}

// Each iteration moves the chains `timed` into a fresh project at once;
// `beside` one that the state holds, moved in first (untimed) and settled.
void time_chain_arrivals(benchmark::State& state, const std::vector<std::string>& timed, bool beside) {
  std::vector<ChainArrival> arrivals;
  for (auto _ : state) {
    state.PauseTiming();
    auto watched = std::make_unique<WatchedProject>();
    for (const std::string& chain : timed)
      if (!zarp::testing::make_deep_tree(watched->root() / chain, kLevels)) std::abort();
    if (beside) {
      if (!zarp::testing::make_deep_tree(watched->root() / "chain", kLevels)) std::abort();
      auto first = arrive(state, *watched, {"chain"});
      if (!first) {
        state.ResumeTiming();
        break;
      }
      state.counters["first_settled_ms"] = first->settled;
    }
    state.ResumeTiming();
    auto arrival = arrive(state, *watched, timed);
    if (!arrival) break;
    arrivals.push_back(*arrival);
    state.PauseTiming();
    watched.reset();
    state.ResumeTiming();
  }
  report_arrivals(state, std::move(arrivals));
}

// One chain into an empty project.
void BM_DeepChainArrival(benchmark::State& state) { time_chain_arrivals(state, {"chain"}, false); }

// A second chain beside one the state holds.
void BM_SecondDeepChainArrival(benchmark::State& state) { time_chain_arrivals(state, {"chain2"}, true); }

// Two chains side by side at once into an empty project.
void BM_TwoDeepChainsArrivingTogether(benchmark::State& state) {
  time_chain_arrivals(state, {"chain", "chain2"}, false);
}

// One batch of notifications naming each folder of a chain, deepest first,
// converted by the watcher's notification stage alone.
void BM_DeepChainNotificationBatch(benchmark::State& state) {
  namespace notify = platform::notify;
  char tmpl[] = "/tmp/zarp-deep-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  const fs::path root = fs::canonical(tmpl);
  if (!zarp::testing::make_deep_tree(root / "chain", kLevels)) std::abort();
  std::vector<notify::Notification> batch;
  std::string level = (root / "chain").native();
  for (int i = 0; i < kLevels; ++i) {
    level += "/dddd";
    batch.push_back({notify::Modify{notify::ModifySort::Any}, {level}, {}, Clock::now()});
  }
  std::reverse(batch.begin(), batch.end());
  auto [output, output_end] = platform::channel<fs_daemon::WatcherMessage>();
  auto [actor, actor_end] = platform::channel<fs_daemon::ActorRequest>();
  auto [path_watcher, path_watcher_end] = platform::channel<fs_daemon::PathWatcherMessage>();
  auto [commands_end, commands] = platform::channel<fs_daemon::WatcherCommand>();
  auto [batches_end, batches] = platform::channel<notify::DebouncedBatch>();
  auto [reports_end, reports] = platform::channel<fs_daemon::PathReport>();
  const fs_daemon::WatcherDaemon watcher{std::move(output),   std::move(actor),   std::move(path_watcher),
                                         std::move(commands), std::move(batches), std::move(reports),
                                         fs_daemon::daemon_watcher_config(root / "users.json", root / "manifest.json",
                                                                          root / "local_config.json"),
                                         std::make_shared<fs_daemon::SharedCache>(),
                                         std::make_shared<fs_daemon::SharedRoots>()};
  std::size_t events = 0;
  for (auto _ : state) {
    auto converted = fs_daemon::process_notify_events(watcher, batch);
    events = converted.first.size();
    benchmark::DoNotOptimize(converted);
  }
  state.counters["notifications"] = static_cast<double>(batch.size());
  state.counters["events"] = static_cast<double>(events);
  zarp::testing::remove_deep_tree(root / "chain");
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

BENCHMARK(BM_DeepChainArrival)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SecondDeepChainArrival)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TwoDeepChainsArrivingTogether)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DeepChainNotificationBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
