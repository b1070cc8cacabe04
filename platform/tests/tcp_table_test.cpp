/*
 * Checks the TCP socket look-ups in stages: text lines become rows, a list of rows yields the uid
 * that owns a loopback listener, and live sockets of this process are found again through the
 * kernel. The first stages need no network, since their input is fixed text or rows built by hand.
 * The last opens a real listener and connection, and its steps depend on their order: the look-ups
 * before connecting, while connected and after closing expect different answers.
 */
#include "platform/src/tcp_table.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/tests/loopback_listener.h"

namespace zarp::platform {
namespace {

// Lines as the kernel writes them: 127.0.0.1 is 0100007F, port 7047 is 1B87.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
// Ports are plain hexadecimal: 9C40 is 9*4096 + 12*256 + 4*16 = 40000. The address is one 32-bit
// word printed on a little-endian machine, so 0100007F holds the bytes 7F 00 00 01 in reverse. The
// 01 after the two endpoints is the state.
constexpr const char* kOwnClient =  // 127.0.0.1:40000 (9C40) -> 127.0.0.1:7047, uid 1000
    "   2: 0100007F:9C40 0100007F:1B87 01 00000000:00000000 00:00000000 00000000  1000        0 103 1";
// tcp6: ::ffff:127.0.0.1 port 7047, the words printed natively.
constexpr const char* kMappedClient =
    "   1: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:1B87 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 107 1";

TEST(TcpTable, ParsesTableLines) {
  EXPECT_FALSE(parse_proc_net_tcp_line(kHeader));
  EXPECT_FALSE(parse_proc_net_tcp_line(""));
  // ZZZZ is not hexadecimal, and one bad field rejects the whole line.
  EXPECT_FALSE(parse_proc_net_tcp_line("   1: 0100007F:1B87 0100007F:ZZZZ 01 0:0 0:0 0 1000 0 1"));
  const auto row = parse_proc_net_tcp_line(kOwnClient);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local, *parse_tcp_endpoint("tcp://127.0.0.1:40000"));
  EXPECT_EQ(row->remote, *parse_tcp_endpoint("tcp://127.0.0.1:7047"));
  EXPECT_EQ(row->state, kTcpEstablished);
  EXPECT_EQ(row->uid, 1000u);
  // An IPv4-mapped address must compare equal to the plain IPv4 one; otherwise a client listed in
  // the tcp6 table would not match a server known as 127.0.0.1.
  const auto mapped = parse_proc_net_tcp_line(kMappedClient);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->remote, *parse_tcp_endpoint("tcp://127.0.0.1:7047"));
  EXPECT_EQ(*parse_ip_address("::ffff:127.0.0.1"), *parse_ip_address("127.0.0.1"));
  EXPECT_EQ(parse_tcp_endpoint("tcp://[::1]:7047")->address, *parse_ip_address("::1"));
  EXPECT_FALSE(parse_ip_address("localhost"));
  EXPECT_FALSE(parse_tcp_endpoint("ipc:///tmp/x"));
  // Ports end at 65535, so 70000 must be refused, not wrapped to 4464.
  EXPECT_FALSE(parse_tcp_endpoint("tcp://127.0.0.1:70000"));
}

TEST(TcpTable, TheMostSpecificLoopbackListenerDecides) {
  auto listener = [](const char* address, uint16_t port, uint32_t uid) {
    return TcpSocketRow{TcpEndpoint{*parse_ip_address(address), port}, TcpEndpoint{*parse_ip_address("::"), 0},
                        kTcpListen, uid};
  };
  // The local end is exactly the wanted address and port, but the state is not listening, so uid 7
  // must not be the answer.
  const TcpSocketRow connected{*parse_tcp_endpoint("tcp://127.0.0.1:7047"), *parse_tcp_endpoint("tcp://127.0.0.1:1"),
                               kTcpEstablished, 7};
  struct Case {
    const char* name;
    std::vector<TcpSocketRow> rows;
    std::optional<uint32_t> uid;
  };
  // Where several listeners match, the least specific row stands first, so that an implementation
  // taking the first match fails: uids 4, 3, 1 in that order must yield 1.
  const std::vector<Case> cases = {
      {"nothing listens", {}, std::nullopt},
      {"only a connection on the port", {connected}, std::nullopt},
      {"another port", {listener("127.0.0.1", 7048, 1)}, std::nullopt},
      {"another address", {listener("127.0.0.2", 7047, 1)}, std::nullopt},
      {"bound to 127.0.0.1", {listener("127.0.0.1", 7047, 1)}, 1u},
      {"bound to the mapped form", {listener("::ffff:127.0.0.1", 7047, 2)}, 2u},
      {"bound to every address", {listener("0.0.0.0", 7047, 3)}, 3u},
      {"bound to every IPv6 address", {listener("::", 7047, 4)}, 4u},
      {"127.0.0.1 before every address", {listener("::", 7047, 4), listener("0.0.0.0", 7047, 3),
                                          listener("127.0.0.1", 7047, 1)}, 1u},
      {"0.0.0.0 before ::", {listener("::", 7047, 4), listener("0.0.0.0", 7047, 3)}, 3u},
  };
  for (const Case& c : cases) EXPECT_EQ(loopback_listener_uid(c.rows, 7047), c.uid) << c.name;
}

// A loopback listener of this process, one connection to it, and the
// kernel's view of both.
TEST(TcpTable, FindsOwnersAndAcceptedConnectionsOfThisProcess) {
  testing::LoopbackListener listener;
  ASSERT_GE(listener.fd, 0);
  sockaddr_in& address = listener.address;
  const TcpEndpoint server{*parse_ip_address("127.0.0.1"), listener.port()};
  EXPECT_EQ(loopback_listener_uid(server.port), static_cast<uint32_t>(getuid()));

  AcceptedConnections accepted;
  std::vector<AcceptedConnection> found;
  ASSERT_TRUE(accepted.find(server, found));
  EXPECT_TRUE(found.empty()) << "the listener itself is no connection";

  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int server_end = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server_end, 0);
  sockaddr_in client_address{};
  socklen_t size = sizeof client_address;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&client_address), &size), 0);
  // The kernel picks the client's port during connect, so it has to be read back from the socket;
  // sin_port is in network byte order.
  const TcpEndpoint client_end{server.address, ntohs(client_address.sin_port)};

  ASSERT_TRUE(accepted.find(server, found)) << "a second call sees descriptors opened since the first";
  EXPECT_EQ(found, (std::vector<AcceptedConnection>{{server_end, client_end}}));
  EXPECT_TRUE(is_connection(server_end, server, client_end));
  // The client descriptor joins the same two endpoints the other way round, so a match must
  // respect which end is local.
  EXPECT_FALSE(is_connection(client, server, client_end));

  SocketLookup lookup;
  TcpSocketRow row;
  ASSERT_EQ(lookup.look_up(client_end, server, row), SocketLookup::Outcome::Found);
  EXPECT_EQ(row, (TcpSocketRow{client_end, server, kTcpEstablished, static_cast<uint32_t>(getuid())}));
  const auto rows = read_tcp_tables();
  EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << "the tables agree with the look-up";

  close(client);
  close(server_end);
  EXPECT_FALSE(is_connection(server_end, server, client_end));
  // The closed client end lingers in the kernel for a while, never as an
  // established socket.
  const auto outcome = lookup.look_up(client_end, server, row);
  // `row` still holds the established state from the first look-up, so an outcome other than Gone
  // passes only if the look-up wrote a newer state into it.
  EXPECT_TRUE(outcome == SocketLookup::Outcome::Gone || row.state != kTcpEstablished);
}

}  // namespace
}  // namespace zarp::platform
