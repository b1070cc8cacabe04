#include "local/fs_daemon/src/server/actor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "local/fs_daemon/src/server/path_watcher.h"
#include "platform/tests/temp_dir.h"

namespace zarp::fs_daemon {
namespace {

namespace fs = std::filesystem;
namespace notify = platform::notify;
using Clock = std::chrono::steady_clock;

// An actor on a real debouncer, as the watcher's start-up builds it.
class ActorTest : public zarp::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto [batch_tx, batch_rx] = platform::channel<notify::DebouncedBatch>();
    batches_.emplace(std::move(batch_rx));
    auto debouncer = notify::Debouncer::create(std::chrono::milliseconds(100), std::move(batch_tx));
    ASSERT_TRUE(debouncer.ok());
    auto [req_tx, req_rx] = platform::channel<ActorRequest>();
    actor_.emplace(std::move(req_tx));
    ASSERT_TRUE(start_watcher_actor(WatcherActor{std::move(debouncer).value(), std::move(req_rx)}).ok());
  }
  void TearDown() override {
    actor_.reset();
    // The actor ends with its request channel and takes the debouncer
    // along: the batch channel closes.
    for (;;) {
      auto rest = batches_->recv_timeout(std::chrono::seconds(20));
      if (rest.ok()) continue;
      EXPECT_EQ(rest.error(), platform::RecvError::Closed);
      break;
    }
    TempDirTest::TearDown();
  }

  // Waits, up to 20 s, for a notification that names `path`.
  bool heard(const fs::path& path) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      auto batch = batches_->recv_timeout(std::chrono::milliseconds(200));
      if (!batch) continue;
      if (auto* list = std::get_if<std::vector<notify::Notification>>(&*batch))
        for (const auto& n : *list)
          for (const auto& p : n.paths)
            if (p == path) return true;
    }
    return false;
  }

  std::optional<platform::Receiver<notify::DebouncedBatch>> batches_;
  std::optional<platform::Sender<ActorRequest>> actor_;
};

TEST_F(ActorTest, WatchesAndUnwatchesThroughRequests) {
  fs::create_directory(dir_ / "p");
  ASSERT_TRUE(request_watch(*actor_, dir_ / "p").ok());
  ASSERT_TRUE(request_watch(*actor_, dir_ / "p").ok());  // passed on; still one root
  write("p/a.txt", "x");
  EXPECT_TRUE(heard(dir_ / "p" / "a.txt"));
  ASSERT_TRUE(request_unwatch(*actor_, dir_ / "p").ok());
  auto again = request_unwatch(*actor_, dir_ / "p");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(std::holds_alternative<notify::WatchNotFound>(again.error().kind));
}

TEST_F(ActorTest, AMissingPathIsNotFoundAndNoRoot) {
  auto r = request_watch(*actor_, dir_ / "missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (notify::NotifyError{notify::PathNotFound{}, {dir_ / "missing"}}));
  EXPECT_FALSE(request_unwatch(*actor_, dir_ / "missing").ok());
}

TEST_F(ActorTest, ARequesterThatLeftDoesNotDisturbTheActor) {
  {
    auto [reply, answer] = platform::reply_channel<ActorReply>();
    ASSERT_TRUE(actor_->send(actor_request::Watch{dir_, std::move(reply)}).ok());
  }  // the answer is never read
  fs::create_directory(dir_ / "q");
  EXPECT_TRUE(request_watch(*actor_, dir_ / "q").ok());
}

TEST_F(ActorTest, APathWatchedBeforeItExistsIsReportedOnceCreatedAndThenWatched) {
  // What the watcher's loop does with a watch that finds nothing: the path
  // waits in the path watcher, and its report brings the watch.
  auto [report_tx, report_rx] = platform::channel<PathReport>();
  auto [msg_tx, msg_rx] = platform::channel<PathWatcherMessage>();
  PathWatcher pw = new_path_watcher(std::move(report_tx), std::move(msg_rx));
  pw.check_interval = std::chrono::milliseconds(50);
  ASSERT_TRUE(start_path_watcher(std::move(pw)).ok());

  fs::path project = dir_ / "later" / "project";
  auto first = request_watch(*actor_, project);
  ASSERT_FALSE(first.ok());
  ASSERT_TRUE(std::holds_alternative<notify::PathNotFound>(first.error().kind));
  ASSERT_TRUE(msg_tx.send(path_watcher_message::Add{project}).ok());

  fs::create_directories(project);
  auto report = report_rx.recv_timeout(std::chrono::seconds(20));
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(*report, PathReport{project});
  ASSERT_TRUE(request_watch(*actor_, project).ok());
  ASSERT_TRUE(msg_tx.send(path_watcher_message::Remove{project}).ok());

  write("later/project/data.csv", "1,2");
  EXPECT_TRUE(heard(project / "data.csv"));
  { auto done = std::move(msg_tx); }
  while (report_rx.recv_timeout(std::chrono::seconds(20)).ok()) {
  }  // the path watcher ends with its message channel
}

}  // namespace
}  // namespace zarp::fs_daemon
