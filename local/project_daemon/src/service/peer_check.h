// Who is at the other end of a loopback TCP connection: the daemon's query
// socket answers only processes of its own OS user. ZeroMQ's authentication
// request names the peer's IP address but not its port, so the check looks at
// every live connection from that address to the query endpoint (the ones
// this process accepted, their client ends looked up in the kernel's socket
// diagnostics) and lets the peer in only when each of them comes from a
// socket owned by the daemon's user. A connection of another user from the
// same address therefore keeps all of them out while it is open; it can never
// let a foreign peer in. (ZeroMQ does not retry a refused connection, so a
// same-user client refused in that window must reconnect.)
//
// Pure functions over socket rows and the readers of those rows, which are
// thread-safe, plus ConnectionCheck, which one thread owns and reuses. Failures
// are values: rows that cannot be read are missing, and with no live
// connection found every peer is refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zarp::project_daemon {

// An IPv4 or IPv6 address as 16 bytes; IPv4 is held in its IPv4-mapped form
// (::ffff:a.b.c.d), the same as an IPv4 peer of an IPv6 socket.
using IpAddress = std::array<uint8_t, 16>;

struct TcpEndpoint {
  IpAddress address{};
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

// One socket of a kernel TCP table.
struct TcpSocketRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  int state = 0;  // the kernel's TCP state number (1 established, 6 time-wait, 10 listen)
  uint32_t uid = 0;
  bool operator==(const TcpSocketRow&) const = default;
};

// "127.0.0.1", "::1", "::ffff:127.0.0.1" → the address; nullopt for any
// other text.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// "tcp://127.0.0.1:7047" or "tcp://[::1]:7047" → address and port; nullopt
// for any other form (names are not resolved).
std::optional<TcpEndpoint> parse_tcp_endpoint(std::string_view endpoint);

// One line of /proc/net/tcp or /proc/net/tcp6; nullopt for the header line
// or a line that does not have the table's form.
std::optional<TcpSocketRow> parse_proc_net_tcp_line(std::string_view line);

// The rows of /proc/net/tcp and /proc/net/tcp6 of the caller's network
// namespace; a file that cannot be read adds no rows.
std::vector<TcpSocketRow> read_tcp_tables();

// Whether a peer at `peer` may talk to the socket bound at `server`: there is
// at least one connection from `peer` to `server` established at both ends,
// and the client end of every such connection is a socket owned by `uid`.
// Connections that either end is closing are left aside (they can no longer
// carry a request and its reply), and so are those whose client end is gone
// from the rows.
bool peers_owned_by(const std::vector<TcpSocketRow>& rows, const TcpEndpoint& server, const IpAddress& peer,
                    uint32_t uid);

// The check for connections to `server`, a socket of this process, as one
// thread makes it again and again: for each connection this process has
// accepted on `server` (found among its own file descriptors), the server
// end and, when it still exists, the client end as the kernel's socket
// diagnostics report it (an exact look-up, which costs microseconds; the
// tables above, like a diagnostics dump, walk every socket of the system).
// The descriptor list, the netlink socket and the buffers stay open between
// checks, so a check makes no allocation once warm. When the descriptor list
// or the diagnostics cannot be used, that check reads the tables instead and
// the next one tries again.
//
// One thread at a time; not thread-safe. Never fails: what cannot be read is
// missing from the rows, and missing rows never let a peer in.
class ConnectionCheck {
 public:
  explicit ConnectionCheck(const TcpEndpoint& server);
  ~ConnectionCheck();
  ConnectionCheck(const ConnectionCheck&) = delete;
  ConnectionCheck& operator=(const ConnectionCheck&) = delete;

  // peers_owned_by() over the rows read now.
  bool admits(const IpAddress& peer, uint32_t uid);

  // The rows that decide for connections to the server, read now; valid
  // until the next call.
  const std::vector<TcpSocketRow>& read_rows();

 private:
  enum class Lookup { Found, Gone, Unusable };

  // Fills accepted_ with the client ends of the server's connections; false
  // when the descriptor list cannot be read.
  bool find_accepted();
  // The kernel's record of the socket `local` -> server.
  Lookup look_up(const TcpEndpoint& local, TcpSocketRow& row);

  TcpEndpoint server_;
  int fd_list_ = -1;  // /proc/self/fd
  int netlink_ = -1;  // NETLINK_SOCK_DIAG
  uint32_t sequence_ = 0;
  std::vector<TcpEndpoint> accepted_;
  std::vector<TcpSocketRow> rows_;
  std::vector<char> names_;  // getdents64 records
  std::vector<char> reply_;  // one netlink answer
};

}  // namespace zarp::project_daemon
