#include "local/fs_daemon/src/server/path_watcher.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/tests/temp_dir.h"

namespace zarp::fs_daemon {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class PathWatcherTest : public zarp::testing::TempDirTest {
 protected:
  // Starts a path watcher; `interval` short so that the checks come often.
  void start(std::chrono::milliseconds interval, Clock::time_point last_check) {
    auto [report_tx, report_rx] = platform::channel<PathReport>();
    auto [msg_tx, msg_rx] = platform::channel<PathWatcherMessage>();
    PathWatcher pw = new_path_watcher(std::move(report_tx), std::move(msg_rx));
    EXPECT_EQ(pw.check_interval, std::chrono::seconds(2));
    EXPECT_TRUE(pw.pending.empty());
    pw.check_interval = interval;
    pw.last_check = last_check;
    reports_.emplace(std::move(report_rx));
    messages_.emplace(std::move(msg_tx));
    ASSERT_TRUE(start_path_watcher(std::move(pw)).ok());
  }
  void add(const fs::path& p) { ASSERT_TRUE(messages_->send(path_watcher_message::Add{p}).ok()); }
  void remove(const fs::path& p) { ASSERT_TRUE(messages_->send(path_watcher_message::Remove{p}).ok()); }

  // Waits, up to 20 s, for a report equal to `expected`.
  bool reported(const PathReport& expected) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      auto r = reports_->recv_timeout(std::chrono::milliseconds(200));
      if (r.ok() && *r == expected) return true;
    }
    return false;
  }
  // Closes the message channel and returns every report sent until the
  // thread ended.
  std::vector<PathReport> close() {
    messages_.reset();
    std::vector<PathReport> rest;
    for (;;) {
      auto r = reports_->recv_timeout(std::chrono::seconds(20));
      if (!r) {
        EXPECT_EQ(r.error(), platform::RecvError::Closed);
        return rest;
      }
      rest.push_back(*r);
    }
  }

  std::optional<platform::Receiver<PathReport>> reports_;
  std::optional<platform::Sender<PathWatcherMessage>> messages_;
};

TEST_F(PathWatcherTest, ReportsOnlyExistingPathsInPendingOrderUntilRemoved) {
  start(std::chrono::milliseconds(20), Clock::now());
  fs::path a = dir_ / "a", b = dir_ / "b", c = dir_ / "c";
  fs::create_directory(b);
  write("c", "file");
  add(a);
  add(b);
  add(b);  // pending twice, listed twice
  add(c);
  EXPECT_TRUE(reported({b, b, c}));
  remove(dir_ / "b/");  // one Remove drops both entries; a trailing separator does not matter
  remove(dir_ / "never-added");
  EXPECT_TRUE(reported({c}));
  fs::create_directory(a);
  EXPECT_TRUE(reported({a, c}));
  remove(a);
  remove(c);
  close();
}

TEST_F(PathWatcherTest, AnExistingPathAddedAfterAnIdleSpellIsReportedAtOnce) {
  // A check interval far longer than any test: only the rule "first message
  // more than an interval after the last check" can bring this report.
  start(std::chrono::hours(1), Clock::now() - std::chrono::hours(2));
  add(dir_);
  EXPECT_TRUE(reported({dir_}));
  close();
}

TEST_F(PathWatcherTest, ClosingEndsTheThreadWithoutAFinalCheck) {
  start(std::chrono::hours(1), Clock::now());
  add(dir_);  // exists, but the interval has not passed since the last check
  EXPECT_TRUE(close().empty());
}

}  // namespace
}  // namespace zarp::fs_daemon
