#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zarp::project_daemon
