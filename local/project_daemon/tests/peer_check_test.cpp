#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
  struct Case {
    const char* name;
    Outcome outcome;
    TcpSocketRow row;
    bool own;
  };
  const std::vector<Case> cases = {
      {"established, this user", Outcome::Found, end(platform::kTcpEstablished, 1000), true},
      {"established, another user", Outcome::Found, end(platform::kTcpEstablished, 1001), false},
      {"closing, this user", Outcome::Found, end(kFinWait1, 1000), false},
      {"closed: the kernel may show uid 0", Outcome::Found, end(kClose, 0), false},
      {"gone", Outcome::Gone, end(platform::kTcpEstablished, 1000), false},
      {"not looked up", Outcome::Unusable, end(platform::kTcpEstablished, 1000), false},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_is_own(c.outcome, c.row, 1000), c.own) << c.name;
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

}  // namespace
}  // namespace zarp::project_daemon
