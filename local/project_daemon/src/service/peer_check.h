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
// Pure functions over socket rows, plus the readers of those rows.
// Thread-safe. Failures are values: rows that cannot be read are missing,
// and with no live connection found every peer is refused.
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

// The rows that decide for connections to `server`, a socket of this process:
// for each connection this process has accepted on it (found among its own
// file descriptors), the server end and, when it still exists, the client
// end as the kernel's socket diagnostics report it (an exact look-up, which
// costs microseconds; the tables above walk every socket of the system). Falls
// back to read_tcp_tables() when the diagnostics cannot be used.
std::vector<TcpSocketRow> read_connections_to(const TcpEndpoint& server);

// Whether a peer at `peer` may talk to the socket bound at `server`: there is
// at least one connection from `peer` to `server` established at both ends,
// and the client end of every such connection is a socket owned by `uid`.
// Connections that either end is closing are left aside (they can no longer
// carry a request and its reply), and so are those whose client end is gone
// from the rows.
bool peers_owned_by(const std::vector<TcpSocketRow>& rows, const TcpEndpoint& server, const IpAddress& peer,
                    uint32_t uid);

}  // namespace zarp::project_daemon
