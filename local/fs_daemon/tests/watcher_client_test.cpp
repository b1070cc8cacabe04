/*
 * Reads the commands of a WatcherClient straight from the other end of its channel, with no
 * watcher thread running. That shows exactly what the client queued, and lets the second test take
 * the receiver away to see how a failed send surfaces.
 */
#include "local/fs_daemon/src/client/watcher_client.h"

#include <gtest/gtest.h>

namespace zarp::fs_daemon {
namespace {

TEST(WatcherClientTest, QueuesCommandsInOrderAndRefusesRelativePaths) {
  auto [tx, rx] = platform::channel<WatcherCommand>();
  WatcherClient client(std::move(tx));
  // A refusal queues nothing: the first command received below is the absolute Watch, not one of
  // these two.
  EXPECT_EQ(client.watch("relative/project"), (Result<void, NotAbsolute>(Err{NotAbsolute{}})));
  EXPECT_EQ(client.unwatch("relative"), (Result<void, NotAbsolute>(Err{NotAbsolute{}})));
  ASSERT_TRUE(client.watch("/home/u/project").ok());
  ASSERT_TRUE(client.unwatch("/home/u/project").ok());
  client.unwatch_all();

  auto first = rx.try_recv();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(std::holds_alternative<watcher_command::Watch>(*first));
  EXPECT_EQ(std::get<watcher_command::Watch>(*first).path, "/home/u/project");
  auto second = rx.try_recv();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(std::holds_alternative<watcher_command::Unwatch>(*second));
  EXPECT_EQ(std::get<watcher_command::Unwatch>(*second).path, "/home/u/project");
  auto third = rx.try_recv();
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(std::holds_alternative<watcher_command::UnwatchAll>(*third));
  EXPECT_EQ(rx.try_recv().error(), platform::RecvError::TimedOut);  // nothing else was sent
}

TEST(WatcherClientTest, AWatcherThatEndedIsABrokenInvariant) {
  auto [tx, rx] = platform::channel<WatcherCommand>();
  WatcherClient client(std::move(tx));
  { auto gone = std::move(rx); }
  // With the receiver destroyed the send has nowhere to go, and the client throws instead of
  // returning an error; FAIL catches a client that stays silent.
  try {
    client.unwatch_all();
    FAIL() << "no report";
  } catch (const BrokenInvariant& e) {
    EXPECT_EQ(e.report(), "called `Result::unwrap()` on an `Err` value: SendError { .. }");
  }
}

}  // namespace
}  // namespace zarp::fs_daemon
