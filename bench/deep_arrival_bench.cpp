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
#include <benchmark/benchmark.h>
#include <stdlib.h>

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
// folder at `waited_for`.
class WatchedProject {
 public:
  explicit WatchedProject(std::string waited_for) : waited_for_(std::move(waited_for)) {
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
  }
  ~WatchedProject() {
    client_.reset();  // without its client the watcher ends, and with it the loop
    loop_.join();
    zarp::testing::remove_deep_tree(data_ / fs::path(waited_for_).filename());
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
  // none within 120 s.
  std::optional<std::pair<Clock::time_point, size_t>> held() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(120), [&] { return held_at_.has_value(); })) return std::nullopt;
    return std::pair{*held_at_, nodes_};
  }

 private:
  // On the loop's thread, which owns the state.
  void note_published() {
    const auto& graph = *daemon_->state.projects.front().fs_resource.present->graph.present;
    auto found = graph::find(graph, waited_for_);
    std::lock_guard lock(mutex_);
    if (held_at_ || !found.ok() || !found.value()) return;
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
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> held_at_;
  size_t nodes_ = 0;
};

void BM_DeepChainArrival(benchmark::State& state) {
  std::vector<double> arrivals, answers;
  size_t held_nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto watched = std::make_unique<WatchedProject>("/chain");
    if (!zarp::testing::make_deep_tree(watched->root() / "chain", kLevels)) std::abort();
    const fs::path top = watched->data() / "chain";
    state.ResumeTiming();
    const Clock::time_point moved = Clock::now();
    fs::rename(watched->root() / "chain", top);
    // Once the chain's top folder has records the loop is taking it in: a
    // query sent then is answered between two of its folders.
    while (!fs::exists(top / ".zarp" / "container.json")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Clock::time_point asked = Clock::now();
    answers.push_back(std::chrono::duration<double, std::milli>(watched->answered() - asked).count());
    auto held = watched->held();
    if (!held) {
      state.SkipWithError("the chain was not held within 120 s");
      break;
    }
    arrivals.push_back(std::chrono::duration<double, std::milli>(held->first - moved).count());
    held_nodes = held->second;
    state.PauseTiming();
    watched.reset();
    state.ResumeTiming();
  }
  if (arrivals.empty()) return;
  std::sort(arrivals.begin(), arrivals.end());
  std::sort(answers.begin(), answers.end());
  state.counters["arrival_ms"] = arrivals[arrivals.size() / 2];
  state.counters["query_answered_ms"] = answers[answers.size() / 2];
  state.counters["folders_held"] = static_cast<double>(held_nodes);
}

BENCHMARK(BM_DeepChainArrival)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
