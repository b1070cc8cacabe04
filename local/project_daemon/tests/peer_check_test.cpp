#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include "local/project_daemon/src/service/peer_check.h"
#include "platform/tests/loopback_listener.h"
#include "platform/tests/as_nobody.h"

namespace zarp::project_daemon {
namespace {

using Outcome = platform::SocketLookup::Outcome;

TEST(PeerCheck, OnlyALiveClientEndOfTheUserIsOwn) {
  const TcpEndpoint client = *platform::parse_tcp_endpoint("tcp://127.0.0.1:40000");
  const TcpEndpoint server = *platform::parse_tcp_endpoint("tcp://127.0.0.1:7047");
  auto end = [&](int state, uint32_t uid) { return TcpSocketRow{client, server, state, uid}; };
  constexpr int kFinWait1 = 4, kClose = 7;
  constexpr int kFinWait2 = 5;
  struct Case {
    const char* name;
    Outcome outcome;
    TcpSocketRow row;
    bool own;
    bool another_users;
  };
  const std::vector<Case> cases = {
      {"established, this user", Outcome::Found, end(platform::kTcpEstablished, 1000), true, false},
      {"established, another user", Outcome::Found, end(platform::kTcpEstablished, 1001), false, true},
      {"closing, this user", Outcome::Found, end(kFinWait1, 1000), false, false},
      {"half closed, another user", Outcome::Found, end(kFinWait2, 1001), false, true},
      {"closed: the kernel may show uid 0", Outcome::Found, end(kClose, 0), false, false},
      {"time-wait: uid 0", Outcome::Found, end(platform::kTcpTimeWait, 0), false, false},
      {"gone", Outcome::Gone, end(platform::kTcpEstablished, 1001), false, false},
      {"not looked up", Outcome::Unusable, end(platform::kTcpEstablished, 1001), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peer_is_own(c.outcome, c.row, 1000), c.own) << c.name;
    EXPECT_EQ(peer_is_another_users(c.outcome, c.row, 1000), c.another_users) << c.name;
  }
}

// A loopback listener of this process and connections to it.
class LiveConnections : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(listener_.fd, 0); }
  void TearDown() override {
    for (int fd : open_) close(fd);
  }
  // Connects a client of this process and accepts it; returns {client, server end}.
  std::pair<int, int> connect_own() {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    const int accepted = accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    open_.push_back(client);
    open_.push_back(accepted);
    return {client, accepted};
  }
  // Whether one byte written at `from` arrives at `to`.
  static bool carries(int from, int to) {
    char byte = 'x';
    if (send(from, &byte, 1, MSG_NOSIGNAL) != 1) return false;
    return recv(to, &byte, 1, 0) == 1;
  }

  const IpAddress loopback_ = *platform::parse_ip_address("127.0.0.1");
  const uint32_t uid_ = static_cast<uint32_t>(getuid());
  zarp::testing::LoopbackListener listener_;
  sockaddr_in& address_ = listener_.address;
  const TcpEndpoint server_{loopback_, listener_.port()};
  std::vector<int> open_;
};

TEST_F(LiveConnections, ConnectionsOfThisUserAreAdmittedAndLeftAlone) {
  ConnectionGuard guard(server_, uid_);
  ASSERT_TRUE(guard.refresh());
  EXPECT_FALSE(guard.admits(loopback_)) << "no connection yet";
  const auto [client, accepted] = connect_own();
  ASSERT_TRUE(guard.refresh());
  EXPECT_TRUE(guard.admits(loopback_));
  EXPECT_FALSE(guard.admits(*platform::parse_ip_address("127.0.0.2")));
  ASSERT_TRUE(guard.refresh());
  EXPECT_TRUE(carries(client, accepted));
  EXPECT_TRUE(carries(accepted, client));
  EXPECT_EQ(guard.refused(), 0u);

  ConnectionGuard for_another_user(server_, uid_ + 1);
  ASSERT_TRUE(for_another_user.refresh());
  EXPECT_FALSE(for_another_user.admits(loopback_));
  EXPECT_EQ(for_another_user.refused(), 1u);
  EXPECT_FALSE(carries(accepted, client)) << "a refused connection carries nothing";
}

// A client that connects and closes at once (the desktop's liveness check)
// is gone by the time its connection is judged: the connection is ended,
// but nobody was refused, so nothing is counted or logged.
TEST_F(LiveConnections, AConnectionClosedBeforeItIsJudgedIsNoOtherUsers) {
  for (const bool by_report : {false, true}) {
    SCOPED_TRACE(by_report ? "judged when reported" : "judged by a scan");
    ConnectionGuard guard(server_, uid_);
    ASSERT_TRUE(guard.refresh());
    const auto [client, accepted] = connect_own();
    ASSERT_EQ(close(client), 0);
    char byte;
    ASSERT_EQ(recv(accepted, &byte, 1, 0), 0) << "the client's end is closing";
    ::testing::internal::CaptureStderr();
    if (by_report)
      guard.accepted(accepted);
    else
      ASSERT_TRUE(guard.refresh());
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(guard.refused(), 0u);
    EXPECT_EQ(logged.find("refused"), std::string::npos) << logged;
    EXPECT_FALSE(guard.admits(loopback_));
    close(accepted);
    open_.clear();
  }
}

TEST_F(LiveConnections, ConnectionOfAnotherUserIsShutDownAndOnlyIt) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ConnectionGuard guard(server_, uid_);
  const auto [own_client, own_accepted] = connect_own();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Connects as "nobody" and exits 0 once the daemon's end closes.
  const pid_t child = zarp::testing::fork_as_nobody([&] {
    close(ready[0]);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0) return 3;
    (void)!write(ready[1], "c", 1);
    char byte;
    return recv(client, &byte, 1, 0) == 0 ? 0 : 4;
  });
  ASSERT_GE(child, 0);
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  const int foreign = accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(foreign, 0);
  open_.push_back(foreign);
  ASSERT_TRUE(guard.refresh());
  EXPECT_EQ(guard.refused(), 1u);
  EXPECT_TRUE(guard.admits(loopback_)) << "this user's connection from the same address";
  EXPECT_TRUE(carries(own_client, own_accepted));
  EXPECT_TRUE(carries(own_accepted, own_client));
  EXPECT_EQ(zarp::testing::wait_for_exit(child), 0) << "the foreign client saw its connection end";
  ASSERT_TRUE(guard.refresh());
  EXPECT_EQ(guard.refused(), 1u) << "a connection is judged once";
}

TEST_F(LiveConnections, ReportedAcceptsAreJudgedWhenReportedAndClosesForgotten) {
  const auto [client, accepted] = connect_own();
  ConnectionGuard guard(server_, uid_);
  guard.accepted(accepted);
  EXPECT_TRUE(guard.admits(loopback_));
  guard.closed(accepted);
  EXPECT_FALSE(guard.admits(loopback_));
  // A report read after its number was taken by something else judges
  // what the number is now: no connection of the server, so nothing.
  int other[2];
  ASSERT_EQ(pipe(other), 0);
  guard.accepted(other[0]);
  EXPECT_FALSE(guard.admits(loopback_));
  close(other[0]);
  close(other[1]);
  EXPECT_EQ(guard.refused(), 0u);
  EXPECT_TRUE(carries(accepted, client));

  ConnectionGuard for_another_user(server_, uid_ + 1);
  for_another_user.accepted(accepted);
  EXPECT_FALSE(for_another_user.admits(loopback_));
  EXPECT_EQ(for_another_user.refused(), 1u);
  EXPECT_FALSE(carries(accepted, client)) << "a refused connection carries nothing";
}

// A ZeroMQ socket's monitor reports each accept with its descriptor, so the
// guard judges the connection without a scan: a guard of another user (as a
// connection of another user is judged) shuts it down, and the peer sees its
// connection end; a close is reported too.
TEST(ConnectionMonitorTest, EachAcceptIsReportedAndJudged) {
  for (const bool same_user : {true, false}) {
    SCOPED_TRACE(same_user ? "guard of this user" : "guard of another user");
    auto ctx = ZmqContext::create().value();
    auto rep = ZmqSocket::open(*ctx, ZMQ_REP).value();
    auto monitor = ConnectionMonitor::attach(*ctx, rep.get());
    ASSERT_TRUE(monitor.ok()) << describe(monitor.error());
    ASSERT_TRUE(rep.bind("tcp://127.0.0.1:0").ok());
    const TcpEndpoint server = *platform::parse_tcp_endpoint(rep.last_endpoint());
    ConnectionGuard guard(server, static_cast<uint32_t>(getuid()) + (same_user ? 0 : 1));
    auto await_report = [&] {
      zmq_pollitem_t item{monitor->reports(), 0, ZMQ_POLLIN, 0};
      ASSERT_EQ(zmq_poll(&item, 1, 5000), 1);
      ASSERT_TRUE(monitor->drain(guard).ok());
    };

    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    await_report();
    const IpAddress loopback = *platform::parse_ip_address("127.0.0.1");
    EXPECT_EQ(guard.admits(loopback), same_user);
    EXPECT_EQ(guard.refused(), same_user ? 0u : 1u);
    // The peer reads ZeroMQ's greeting, then the end of a refused connection
    // (or, admitted, nothing more within the wait).
    const timeval wait{0, 300'000};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char bytes[64];
    ssize_t got;
    while ((got = recv(client, bytes, sizeof bytes, 0)) > 0) {
    }
    EXPECT_EQ(got == 0, !same_user) << "recv ended with " << got;

    close(client);
    if (same_user) {
      await_report();
      EXPECT_FALSE(guard.admits(loopback)) << "its close was reported";
    }
  }
}

}  // namespace
}  // namespace zarp::project_daemon
