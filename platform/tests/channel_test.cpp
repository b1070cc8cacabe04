/*
 * Exercises the channels and the select functions, mostly with senders on other threads. An end is
 * closed at a known point by moving it into a local of an inner block, or into a thread that then
 * finishes; the other end must then learn of it through an error. Select yields only the index of
 * a receiver, and the test takes the value out with a separate receive. Long time-outs are upper
 * bounds that a passing run does not wait out.
 */
#include "platform/src/channel.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace zarp::platform {
namespace {

TEST(Channel, KeepsEachSendersOrderAndClosesAfterTheLastSenderDrains) {
  auto [tx, rx] = channel<int>();
  std::vector<std::thread> producers;
  // Each value carries its sender and its place: sender 2 sends 2000 to 2999. Each thread holds
  // its own copy of the sender, so the channel closes only when the original and the three copies
  // are gone.
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(p * 1000 + i).ok());
    });
  { auto drop = std::move(tx); }
  // Joined before the first receive, so the channel must hold all 3000 values without making a
  // sender wait.
  for (auto& t : producers) t.join();
  int last[3] = {-1, -1, -1};
  int count = 0;
  for (;;) {
    auto v = rx.recv();
    if (!v) {
      EXPECT_EQ(v.error(), RecvError::Closed);
      break;
    }
    // For 2417, p is 2 and the place is 417, which must exceed the last place seen from sender 2.
    // Starting at -1 lets place 0 pass.
    int p = *v / 1000;
    EXPECT_GT(*v % 1000, last[p]);
    last[p] = *v % 1000;
    ++count;
  }
  EXPECT_EQ(count, 3000);
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);  // stays closed
}

TEST(Channel, SendToAGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = channel<std::string>();
  { auto gone = std::move(rx); }
  auto r = tx.send("kept");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().value, "kept");
}

TEST(Channel, ReceiveWithTimeOut) {
  auto [tx, rx] = channel<int>();
  // The sender is still alive here, so an empty channel reports TimedOut and not Closed.
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(5)).error(), RecvError::TimedOut);
  EXPECT_EQ(rx.try_recv().error(), RecvError::TimedOut);
  ASSERT_TRUE(tx.send(7).ok());
  EXPECT_EQ(*rx.recv_timeout(std::chrono::seconds(10)), 7);
  // The thread owns the only sender, so its end closes the channel and the last receive below
  // returns Closed instead of timing out.
  std::thread later([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send(8).ok()); });
  EXPECT_EQ(*rx.recv_timeout(std::chrono::seconds(30)), 8);
  later.join();
  EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(30)).error(), RecvError::Closed);
}

TEST(Channel, ReplyChannelHoldsOneValueAndItsSenderServesARunOfRequests) {
  auto [tx, rx] = reply_channel<int>();
  std::thread answering([tx = tx] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i).ok());  // waits for room after the first
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*rx.recv(), i);
  answering.join();
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);  // the requester sees a lost reply
}

TEST(Channel, ReplySenderIsReleasedWhenTheReceiverGoesWhileItWaitsForRoom) {
  auto [tx, rx] = reply_channel<int>();
  ASSERT_TRUE(tx.send(1).ok());
  // The 1 fills the only place. The send must fail whether the receiver goes before it begins or
  // while it waits.
  std::thread blocked([tx = tx] { EXPECT_FALSE(tx.send(2).ok()); });
  { auto gone = std::move(rx); }
  blocked.join();
}

TEST(Select, ReturnsAReadyOrClosedReceiver) {
  auto [atx, arx] = channel<int>();
  auto [btx, brx] = channel<std::string>();
  auto [ctx, crx] = channel<double>();
  ASSERT_TRUE(btx.send("b").ok());
  EXPECT_EQ(select(arx, brx), 1u);
  EXPECT_EQ(*brx.recv(), "b");
  { auto gone = std::move(ctx); }
  EXPECT_EQ(select(arx, brx, crx), 2u);  // a closed channel is ready: it reports Closed
  EXPECT_EQ(crx.recv().error(), RecvError::Closed);
}

TEST(Select, WakesWhenAnotherThreadSends) {
  auto [atx, arx] = channel<int>();
  auto [btx, brx] = channel<int>();
  auto [ctx, crx] = channel<int>();
  for (int round = 0; round < 200; ++round) {
    const Sender<int>& tx = round % 3 == 0 ? atx : round % 3 == 1 ? btx : ctx;
    std::thread sender([&tx, round] { ASSERT_TRUE(tx.send(round).ok()); });
    // One value is in flight per round and is taken out before the next, so the index must match
    // exactly. Many rounds let the send fall both before and during the wait.
    std::size_t i = select(arx, brx, crx);
    EXPECT_EQ(i, static_cast<std::size_t>(round % 3));
    auto& rx = i == 0 ? arx : i == 1 ? brx : crx;
    EXPECT_EQ(*rx.recv(), round);
    sender.join();
  }
}

TEST(Select, UntilADeadlineGivesUpOnlyWhenNothingCame) {
  auto [atx, arx] = channel<int>();
  auto [btx, brx] = channel<int>();
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  EXPECT_EQ(select_until(soon(), arx, brx), std::nullopt);
  EXPECT_EQ(select_until(std::chrono::steady_clock::now() - std::chrono::seconds(1), arx, brx), std::nullopt);
  ASSERT_TRUE(btx.send(1).ok());
  // Ready before the deadline, or already when it has passed.
  EXPECT_EQ(select_until(soon(), arx, brx), std::optional<std::size_t>(1));
  EXPECT_EQ(select_until(std::chrono::steady_clock::now() - std::chrono::seconds(1), arx, brx),
            std::optional<std::size_t>(1));
  EXPECT_EQ(*brx.recv(), 1);
  // clang captures no structured bindings: the sender is taken by name.
  auto& a_sender = atx;
  std::thread sender([&a_sender] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(a_sender.send(2).ok());
  });
  auto [ctx, crx] = channel<int>();
  // The new channel is empty but its sender lives, so it is not ready, and the value sent to arx
  // is reported at index 1.
  EXPECT_EQ(select_until(std::chrono::steady_clock::now() + std::chrono::seconds(30), crx, arx, brx),
            std::optional<std::size_t>(1));
  sender.join();
}

TEST(Select, NoReceiverStarvesAnother) {
  auto [atx, arx] = channel<int>();
  auto [btx, brx] = channel<int>();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(atx.send(i).ok());
    ASSERT_TRUE(btx.send(i).ok());
  }
  std::set<std::size_t> served;
  // Each channel holds 20 values and only 20 are taken, so neither runs dry early. A select that
  // favoured one receiver would leave a single index in the set.
  for (int i = 0; i < 20; ++i) {
    std::size_t k = select(arx, brx);
    served.insert(k);
    (void)(k == 0 ? arx.recv() : brx.recv());
  }
  EXPECT_EQ(served.size(), 2u);
}

}  // namespace
}  // namespace zarp::platform
