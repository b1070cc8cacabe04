// Who owns a loopback TCP socket: the kernel's TCP tables (/proc/net/tcp and
// tcp6), its socket diagnostics (an exact look-up by the socket's two ends,
// over netlink), and the connections that a socket of this process has
// accepted (found among the process's own descriptors). Both ends of the
// daemon's conversation use them: the daemon to refuse a connection that
// another operating-system user opened, the desktop to ask only a daemon
// port listener of its own user.
//
// Pure functions over socket rows and readers of those rows. The free
// readers are thread-safe; `SocketLookup` and `AcceptedConnections` keep a
// descriptor and buffers open between calls and belong to one thread at a
// time. Failures are values: rows that cannot be read are missing, and a
// reader that cannot be used says so.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zarp::platform {

// An IPv4 or IPv6 address as 16 bytes; IPv4 is held in its IPv4-mapped form
// (::ffff:a.b.c.d), the same as an IPv4 peer of an IPv6 socket.
using IpAddress = std::array<uint8_t, 16>;

struct TcpEndpoint {
  IpAddress address{};
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

// The kernel's TCP state numbers that matter here.
inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpTimeWait = 6;
inline constexpr int kTcpListen = 10;

// One socket of a kernel TCP table.
struct TcpSocketRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  int state = 0;  // a kernel TCP state number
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

// The owner of the socket that takes connections to 127.0.0.1:`port`, among
// the listeners of `rows`: the one bound to 127.0.0.1 itself (or its
// IPv4-mapped form), else to 0.0.0.0, else to :: (the kernel gives a
// connection to the most specific listener). nullopt when none listens.
std::optional<uint32_t> loopback_listener_uid(const std::vector<TcpSocketRow>& rows, uint16_t port);
// The same over the tables read now.
std::optional<uint32_t> loopback_listener_uid(uint16_t port);

// Exact look-ups in the kernel's socket diagnostics: microseconds each,
// where the tables above walk every socket of the system. The netlink
// socket stays open between look-ups and is replaced when it fails.
class SocketLookup {
 public:
  enum class Outcome {
    Found,     // `row` holds the socket
    Gone,      // no such socket exists
    Unusable,  // the diagnostics could not be asked; read the tables instead
  };

  SocketLookup();
  ~SocketLookup();
  SocketLookup(const SocketLookup&) = delete;
  SocketLookup& operator=(const SocketLookup&) = delete;

  // The socket whose own end is `local` and whose peer is `remote`.
  Outcome look_up(const TcpEndpoint& local, const TcpEndpoint& remote, TcpSocketRow& row);

 private:
  int netlink_ = -1;
  uint32_t sequence_ = 0;
  std::vector<char> reply_;
};

// One connection that a listening socket of this process accepted.
struct AcceptedConnection {
  int fd = -1;
  TcpEndpoint client;  // the peer's end
  bool operator==(const AcceptedConnection&) const = default;
};

// Finds the connections accepted on a listening address among this
// process's descriptors. The descriptor list stays open between calls.
class AcceptedConnections {
 public:
  AcceptedConnections();
  ~AcceptedConnections();
  AcceptedConnections(const AcceptedConnections&) = delete;
  AcceptedConnections& operator=(const AcceptedConnections&) = delete;

  // Fills `out` with every connected socket whose own end is `server`
  // (descriptors opened since the last call included). False when the
  // descriptor list cannot be read; `out` is then incomplete.
  bool find(const TcpEndpoint& server, std::vector<AcceptedConnection>& out);

 private:
  int fd_list_ = -1;  // /proc/self/fd
  std::vector<char> names_;
};

// Whether descriptor `fd` is still the connection of `server` to `client`
// (not closed, and its number not taken again by another socket).
bool is_connection(int fd, const TcpEndpoint& server, const TcpEndpoint& client);

// What descriptor `fd` is now, when it is a connected socket whose own end is
// `server` (one that a listener there accepted); nullopt for a descriptor
// that is closed, not a connected TCP socket, or a connection of another
// address.
std::optional<AcceptedConnection> accepted_connection(int fd, const TcpEndpoint& server);

}  // namespace zarp::platform
