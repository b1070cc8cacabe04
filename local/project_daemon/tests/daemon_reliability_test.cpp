// A burst on a watched project, end to end in one process: the real watcher,
// the main loop and its queries. A tree of 2,000 folders with files is copied
// into the data folder while some of its containers are renamed; once the
// daemon is quiet, the graph its queries give equals the one a fresh load of
// the disk gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "core/src/json/record.h"
#include "core/src/json/writer.h"
#include "local/fs_daemon/src/watcher.h"
#include "local/project_daemon/src/server/main_loop.h"
#include "local/project_daemon/src/service/dispatch.h"
#include "local/project_daemon/tests/event_fixture.h"
#include "local/project_daemon/tests/storm_fixture.h"
#include "platform/src/file.h"
#include "platform/tests/wait_until.h"

namespace zarp::project_daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DaemonReliabilityTest : public zarp::testing::DaemonEventTest {
 protected:
  void TearDown() override {
    if (loop_.joinable()) {
      watcher_client_.reset();  // without its client the watcher ends, and with it the loop
      loop_.join();
      zarp::testing::expect_watcher_threads_ended();
    }
    DaemonEventTest::TearDown();
  }

  void start() {
    load();
    auto handles = fs_daemon::start_fs_watcher(
        fs_daemon::daemon_watcher_config(dir_ / "users.json", dir_ / "project_manifest.json", dir_ / "local_config.json"),
        {project_});
    ASSERT_TRUE(handles.ok());
    ASSERT_TRUE(handles->messages.recv_timeout(20s).ok());  // the first report
    auto [queries, query_receiver] = platform::channel<QueryCommand>();
    queries_.emplace(std::move(queries));
    // The test keeps the watcher's client so that it can end the watcher;
    // this burst sends no watch commands.
    watcher_client_.emplace(std::move(handles->client));
    daemon_.emplace(Daemon{std::move(state_), config_, std::nullopt, std::move(query_receiver),
                           std::move(handles->messages), [this](const std::vector<Update>&) {
                             last_publish_ = Clock::now().time_since_epoch().count();
                             return std::vector<std::string>{};
                           }});
    loop_ = std::thread([this] { (void)daemon_main_loop(*daemon_); });
  }

  QueryReply ask(const Query& query) {
    auto [reply, answer] = platform::reply_channel<QueryReply>();
    EXPECT_TRUE(queries_->send(QueryCommand{query, std::move(reply)}).ok());
    auto got = answer.recv();
    return got.ok() ? std::move(got).value() : QueryReply{};
  }

  // Waits until nothing was published for `quiet`.
  void wait_until_quiet(std::chrono::milliseconds quiet) {
    if (!zarp::testing::wait_until([&] {
          return Clock::now() - Clock::time_point{Clock::duration(last_publish_.load())} > quiet;
        }))
      ADD_FAILURE() << "the daemon never became quiet";
  }

  // The graph the daemon's queries give and the one a fresh load of the disk
  // gives, once they agree (and, when `records` is asked for, every folder's
  // records name its files) twice in a row with nothing published between,
  // or the test's patience has run out. The daemon may still be working through what it
  // was sent when nothing has been published for a while, and its state can
  // equal the disk in the middle of that work (a folder read by a
  // reconciliation before its own creation was handled is held without
  // records, as the disk still has it; a file's creation handled after the
  // file went is listed until its removal is handled). What it writes then
  // comes back as changes that it publishes.
  std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> converged_graphs(
      bool records = false) {
    Query graph{Query::State{query::State{query::State::Graph{project_}}}};
    std::map<std::string, std::string> held, loaded;
    std::optional<Clock::rep> agreed_after;  // the last publication before the previous check, when it agreed
    for (const auto deadline = Clock::now() + zarp::testing::kPatience; Clock::now() < deadline;) {
      wait_until_quiet(1s);
      const Clock::rep published = last_publish_.load();
      held = zarp::testing::containers_by_graph_path(ask(graph));
      DaemonState fresh;
      fresh.projects.push_back(load_project_state(project_));
      loaded = zarp::testing::containers_by_graph_path(dispatch_query(fresh, graph));
      const bool agree = held == loaded && (!records || zarp::testing::unrecorded_folders(data_).empty());
      if (agree && agreed_after == published && last_publish_.load() == published) break;
      agreed_after = agree ? std::optional(published) : std::nullopt;
    }
    return {held, loaded};
  }

  std::optional<platform::Sender<QueryCommand>> queries_;
  std::optional<fs_daemon::WatcherClient> watcher_client_;
  std::optional<Daemon> daemon_;
  std::thread loop_;
  std::atomic<Clock::rep> last_publish_{0};
};

TEST_F(DaemonReliabilityTest, CopiedTreeWithRenamesEndsEqualToAFreshLoadThroughTheQueries) {
  // Thousands of atomic writes; flushing each to the device proves nothing here.
  platform::ScopedFileCall<int (*)(int)> no_flush(&platform::FileCalls::fsync, [](int) { return 0; });
  // 10 top folders of 10 folders of 19 (scaled): 2,010 folders, one file
  // each; every other folder already a container (copied from another
  // project).
  const std::size_t leaves = static_cast<std::size_t>(std::max(3, zarp::testing::scaled(19)));  // l2 is renamed
  fs::path source = dir_ / "source";
  std::size_t count = 0;
  auto make_folder = [&](const fs::path& folder) {
    write_file(folder / ("f" + std::to_string(count) + ".csv"));
    if (count++ % 2 == 0) container_at(folder, {folder.filename().string() + ".csv"});
  };
  for (int i = 0; i < 10; ++i) {
    fs::path top = source / ("t" + std::to_string(i));
    make_folder(top);
    for (int j = 0; j < 10; ++j) {
      fs::path mid = top / ("m" + std::to_string(j));
      make_folder(mid);
      for (std::size_t k = 0; k < leaves; ++k) make_folder(mid / ("l" + std::to_string(k)));
    }
  }
  ASSERT_EQ(count, 110u + 100u * leaves);
  start();

  fs::path incoming = data_ / "incoming";
  fs::copy(source, incoming, fs::copy_options::recursive);
  // Renamed while the copy is still being reported.
  for (int i = 0; i < 3; ++i) fs::rename(incoming / ("t" + std::to_string(i)), incoming / ("early" + std::to_string(i)));
  std::this_thread::sleep_for(1s);
  // Renamed later, at every depth.
  for (int i = 3; i < 10; ++i) {
    fs::path top = incoming / ("t" + std::to_string(i));
    fs::rename(top / "m1" / "l2", top / "m1" / "late-leaf");
    fs::rename(top / "m1", top / "late-mid");
  }
  fs::rename(incoming / "t9", incoming / "late-top");
  auto [held, loaded] = converged_graphs();
  EXPECT_EQ(loaded.size(), 1u + 1u + 110u + 100u * leaves);
  zarp::testing::expect_same_graphs(held, loaded);
  EXPECT_TRUE(loaded.contains("/incoming/early0/m0/l0"));
  EXPECT_TRUE(loaded.contains("/incoming/late-top/late-mid/late-leaf"));
}

TEST_F(DaemonReliabilityTest, StormInBurstsEndsEqualToAFreshLoadWithEveryFileRecorded) {
  platform::ScopedFileCall<int (*)(int)> no_flush(&platform::FileCalls::fsync, [](int) { return 0; });
  for (int i = 0; i < 4; ++i) {
    fs::path top = data_ / ("s" + std::to_string(i));
    container_at(top);
    for (int j = 0; j < 5; ++j) {
      fs::path folder = top / ("t" + std::to_string(j));
      write_file(folder / "a.txt");
      container_at(folder, {"a.txt"});
    }
  }
  start();
  const char* given = std::getenv("ZARP_STORM_SEED");
  const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::cout << "storm seed " << seed << " (ZARP_STORM_SEED repeats it)" << std::endl;
  SCOPED_TRACE("storm seed " + std::to_string(seed));
  zarp::testing::FolderStorm storm(data_, seed);
  for (int burst = 0; burst < 8; ++burst) {
    storm.burst(zarp::testing::scaled(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * (burst % 3)));
  }
  auto [held, loaded] = converged_graphs(true);
  zarp::testing::expect_same_graphs(held, loaded);
  zarp::testing::expect_every_file_recorded(data_);
}

}  // namespace
}  // namespace zarp::project_daemon
