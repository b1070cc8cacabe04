#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "local/project_daemon/src/service/peer_check.h"

namespace zarp::project_daemon {
namespace {

// Lines as the kernel writes them: 127.0.0.1 is 0100007F, port 7047 is 1B87.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
constexpr const char* kListen =
    "   0: 0100007F:1B87 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 101 1";
constexpr const char* kServerSide =  // accepted: 127.0.0.1:7047 <- 127.0.0.1:40000 (9C40)
    "   1: 0100007F:1B87 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 102 1";
constexpr const char* kOwnClient =  // 127.0.0.1:40000 -> 127.0.0.1:7047, uid 1000
    "   2: 0100007F:9C40 0100007F:1B87 01 00000000:00000000 00:00000000 00000000  1000        0 103 1";
constexpr const char* kServerSide2 =  // accepted from port 40001 (9C41)
    "   3: 0100007F:1B87 0100007F:9C41 01 00000000:00000000 00:00000000 00000000  1000        0 104 1";
constexpr const char* kForeignClient =  // 127.0.0.1:40001 -> 7047, uid 1001
    "   4: 0100007F:9C41 0100007F:1B87 01 00000000:00000000 00:00000000 00000000  1001        0 105 1";
constexpr const char* kForeignTimeWait =  // a finished foreign connection: no socket any more
    "   5: 0100007F:1B87 0100007F:9C42 06 00000000:00000000 03:00000000 00000000     0        0 0 3";
constexpr const char* kClosingServerSide =  // accepted from port 40002 (9C42), client gone
    "   6: 0100007F:1B87 0100007F:9C42 08 00000000:00000000 00:00000000 00000000  1000        0 108 1";
constexpr const char* kClosingClient =  // closed by its owner: the kernel may show uid 0
    "   7: 0100007F:9C42 0100007F:1B87 05 00000000:00000000 00:00000000 00000000     0        0 0 1";
constexpr const char* kServerSideOfClosingClient =  // not yet seen the client's FIN
    "   8: 0100007F:1B87 0100007F:9C42 01 00000000:00000000 00:00000000 00000000  1000        0 109 1";
// tcp6: ::ffff:127.0.0.1 port 7047, the words printed natively.
constexpr const char* kMappedServerSide =
    "   0: 0000000000000000FFFF00000100007F:1B87 0000000000000000FFFF00000100007F:9C43 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 106 1";
constexpr const char* kMappedClient =
    "   1: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:1B87 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 107 1";

std::vector<TcpSocketRow> rows(std::initializer_list<const char*> lines) {
  std::vector<TcpSocketRow> out;
  for (const char* line : lines)
    if (auto row = parse_proc_net_tcp_line(line)) out.push_back(*row);
  return out;
}

TEST(PeerCheck, ParsesTableLines) {
  EXPECT_FALSE(parse_proc_net_tcp_line(kHeader));
  EXPECT_FALSE(parse_proc_net_tcp_line(""));
  EXPECT_FALSE(parse_proc_net_tcp_line("   1: 0100007F:1B87 0100007F:ZZZZ 01 0:0 0:0 0 1000 0 1"));
  const auto row = parse_proc_net_tcp_line(kOwnClient);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local, *parse_tcp_endpoint("tcp://127.0.0.1:40000"));
  EXPECT_EQ(row->remote, *parse_tcp_endpoint("tcp://127.0.0.1:7047"));
  EXPECT_EQ(row->state, 1);
  EXPECT_EQ(row->uid, 1000u);
  const auto mapped = parse_proc_net_tcp_line(kMappedClient);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->remote, *parse_tcp_endpoint("tcp://127.0.0.1:7047"));
  EXPECT_EQ(*parse_ip_address("::ffff:127.0.0.1"), *parse_ip_address("127.0.0.1"));
  EXPECT_FALSE(parse_ip_address("localhost"));
  EXPECT_FALSE(parse_tcp_endpoint("ipc:///tmp/x"));
  EXPECT_FALSE(parse_tcp_endpoint("tcp://127.0.0.1:70000"));
}

TEST(PeerCheck, AdmitsOnlyWhenEveryConnectionFromTheAddressIsTheUsers) {
  const TcpEndpoint server = *parse_tcp_endpoint("tcp://127.0.0.1:7047");
  const IpAddress loopback = *parse_ip_address("127.0.0.1");
  struct Case {
    const char* name;
    std::vector<TcpSocketRow> table;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"own client", rows({kHeader, kListen, kServerSide, kOwnClient}), true},
      {"own client over tcp6", rows({kListen, kMappedServerSide, kMappedClient}), true},
      {"foreign client", rows({kListen, kServerSide2, kForeignClient}), false},
      {"own and foreign at once", rows({kListen, kServerSide, kOwnClient, kServerSide2, kForeignClient}), false},
      {"client end gone", rows({kListen, kServerSide}), false},
      {"gone client beside our own", rows({kServerSide, kOwnClient, kServerSide2}), true},
      {"no connection at all", rows({kListen}), false},
      {"finished foreign connection ignored", rows({kListen, kServerSide, kOwnClient, kForeignTimeWait}), true},
      {"closing connection ignored", rows({kServerSide, kOwnClient, kClosingServerSide, kClosingClient}), true},
      {"client closing first ignored", rows({kServerSide, kOwnClient, kServerSideOfClosingClient, kClosingClient}),
       true},
      {"only closing connections", rows({kServerSideOfClosingClient, kClosingClient}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(peers_owned_by(c.table, server, loopback, 1000), c.admitted) << c.name;
  EXPECT_FALSE(peers_owned_by(rows({kServerSide, kOwnClient}), server, *parse_ip_address("10.0.0.1"), 1000));
  EXPECT_FALSE(peers_owned_by(rows({kServerSide, kOwnClient}), server, loopback, 1001));
}

// A loopback listener of this process and connections to it.
class LiveConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
    socklen_t size = sizeof address_;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &size), 0);
    server_ = TcpEndpoint{loopback_, ntohs(address_.sin_port)};
  }
  void TearDown() override {
    for (int fd : open_) close(fd);
    close(listener_);
  }
  // Connects a client of this process and accepts it.
  void connect_own() {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    open_.push_back(client);
    open_.push_back(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
  }
  void close_all() {
    for (int fd : open_) close(fd);
    open_.clear();
  }

  const IpAddress loopback_ = *parse_ip_address("127.0.0.1");
  const uint32_t uid_ = static_cast<uint32_t>(getuid());
  int listener_ = -1;
  sockaddr_in address_{};
  TcpEndpoint server_;
  std::vector<int> open_;
};

TEST_F(LiveConnections, OneCheckSeesConnectionsMadeAfterItsEarlierReads) {
  ConnectionCheck check(server_);
  EXPECT_FALSE(check.admits(loopback_, uid_)) << "no connection yet";
  connect_own();
  EXPECT_TRUE(check.admits(loopback_, uid_));
  EXPECT_FALSE(check.admits(loopback_, uid_ + 1));
  EXPECT_FALSE(check.admits(*parse_ip_address("127.0.0.2"), uid_));
  // A descriptor opened after the last read must be in the next one.
  connect_own();
  const auto& rows = check.read_rows();
  ASSERT_EQ(rows.size(), 4u);
  for (const TcpSocketRow& row : rows) EXPECT_TRUE(row.remote != server_ || row.uid == uid_);
  close_all();
  EXPECT_FALSE(check.admits(loopback_, uid_)) << "only closed connections";
  connect_own();
  EXPECT_TRUE(check.admits(loopback_, uid_));
}

TEST_F(LiveConnections, ClientOfAnotherUserKeepsEveryoneOut) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ConnectionCheck check(server_);
  connect_own();
  ASSERT_TRUE(check.admits(loopback_, uid_));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds a connection as "nobody" until the parent closes the pipe.
    close(ready[1]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0) _exit(3);
    char byte;
    (void)!read(ready[0], &byte, 1);
    _exit(0);
  }
  close(ready[0]);
  const int foreign = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(foreign, 0);
  EXPECT_FALSE(check.admits(loopback_, uid_));
  close(ready[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(foreign);
  EXPECT_TRUE(check.admits(loopback_, uid_)) << "the foreign connection is closed";
}

}  // namespace
}  // namespace zarp::project_daemon
