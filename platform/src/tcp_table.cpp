/*
 * Turns socket addresses from text, from /proc tables and from socket calls into one 16-byte form,
 * so that ends from different sources compare with plain equality. An owner is found in one of two
 * ways: by reading both kernel tables into rows and searching those, or by asking the kernel over
 * netlink about one exact pair of ends. A separate path walks the process's own descriptors and
 * keeps the ones whose local end is a given server address. The two classes open their descriptor
 * on first use, keep it for later calls, and drop it when a reply or a directory read fails, so
 * the next call starts with a new one.
 */
#include "platform/src/tcp_table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>

namespace zarp::platform {

namespace tcp_table_detail {

IpAddress mapped_v4(const in_addr& a) {
  IpAddress out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, &a, 4);
  return out;
}

bool is_mapped_v4(const IpAddress& a) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kMappedPrefix, 12) == 0;
}

// The whole text must be hex digits: an empty text, a trailing character or a value above 32 bits
// gives nullopt. "0A" gives 10, which is `kTcpListen`.
std::optional<uint32_t> parse_hex32(std::string_view text) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "0100007F:1F87" (IPv4) or 32 hex digits ":" port (IPv6). The kernel prints
// each 32-bit word of the address as a native integer, so the word's bytes in
// memory are the address bytes in network order.
std::optional<TcpEndpoint> parse_table_endpoint(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, colon);
  const auto port = parse_hex32(text.substr(colon + 1));
  if (!port || *port > 0xffff) return std::nullopt;
  // Only one word (8 digits) or four words (32 digits) pass, which also keeps the copies below
  // within `bytes`.
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  uint8_t bytes[16];
  for (size_t w = 0; w * 8 < addr.size(); ++w) {
    const auto word = parse_hex32(addr.substr(w * 8, 8));
    if (!word) return std::nullopt;
    // On a little-endian machine "0100007F" parses to 0x0100007F, which lies in memory as 7F 00 00
    // 01, that is 127.0.0.1. The port is printed as a plain number and needs no such care: "1F87"
    // is 8071.
    std::memcpy(bytes + w * 4, &*word, 4);
  }
  TcpEndpoint out;
  out.port = static_cast<uint16_t>(*port);
  if (addr.size() == 8) {
    in_addr a;
    std::memcpy(&a, bytes, 4);
    out.address = mapped_v4(a);
  } else {
    std::memcpy(out.address.data(), bytes, 16);
  }
  return out;
}

// The fields are views into `line` and stay valid only as long as its text does. Runs of blanks
// count as one separator, and a newline ends the split.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
    if (i < line.size() && line[i] == '\n') break;
  }
  return fields;
}

// A family other than IPv4 and IPv6 gives the default endpoint, with a zero address and port 0.
TcpEndpoint from_sockaddr(const sockaddr_storage& ss) {
  TcpEndpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    e.address = mapped_v4(in.sin_addr);
    e.port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
  }
  return e;
}

// The two ends of descriptor `fd` when it is a connected TCP socket.
bool socket_ends(int fd, TcpEndpoint& local, TcpEndpoint& remote) {
  // getsockname fails at once on anything that is not a socket, which
  // spares a stat of every descriptor.
  sockaddr_storage l{}, r{};
  // Each size goes in as the room available and comes back as the length of the address, so it
  // must be set before each call.
  socklen_t l_size = sizeof l, r_size = sizeof r;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&l), &l_size) != 0) return false;
  if (l.ss_family != AF_INET && l.ss_family != AF_INET6) return false;
  // `local` is written before the peer is known, so a caller may use the two ends only when the
  // result is true.
  local = from_sockaddr(l);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&r), &r_size) != 0) return false;  // a listener
  remote = from_sockaddr(r);
  return true;
}

// Appends to `rows`, so several tables can be gathered in one vector. A file that does not open
// fails the first getline, and the header line is dropped by the parser.
void read_table(const char* path, std::vector<TcpSocketRow>& rows) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (auto row = parse_proc_net_tcp_line(line)) rows.push_back(*row);
}

}  // namespace tcp_table_detail

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return tcp_table_detail::mapped_v4(v4);
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    IpAddress out;
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

std::optional<TcpEndpoint> parse_tcp_endpoint(std::string_view endpoint) {
  constexpr std::string_view kScheme = "tcp://";
  if (!endpoint.starts_with(kScheme)) return std::nullopt;
  endpoint.remove_prefix(kScheme.size());
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[::1]:7047" splits into "[::1]" and "7047".
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = endpoint.substr(0, colon);
  const std::string_view port_text = endpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The port is parsed into a wider type, so 65536 is seen as out of range here instead of
  // wrapping to 0 in the cast below.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 0xffff) return std::nullopt;
  const auto address = parse_ip_address(host);
  if (!address) return std::nullopt;
  return TcpEndpoint{*address, static_cast<uint16_t>(port)};
}

// "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
std::optional<TcpSocketRow> parse_proc_net_tcp_line(std::string_view line) {
  const auto fields = tcp_table_detail::split_blanks(line);
  // Field 7, the uid, is the last one needed. The header line starts with "sl", which has no
  // colon, and is turned away here.
  if (fields.size() < 8 || fields[0].empty() || fields[0].back() != ':') return std::nullopt;
  const auto local = tcp_table_detail::parse_table_endpoint(fields[1]);
  const auto remote = tcp_table_detail::parse_table_endpoint(fields[2]);
  const auto state = tcp_table_detail::parse_hex32(fields[3]);
  uint32_t uid = 0;
  // The uid is printed in decimal, unlike the addresses, ports and state, which are hex.
  auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
  if (!local || !remote || !state || ec != std::errc() || end != fields[7].data() + fields[7].size())
    return std::nullopt;
  return TcpSocketRow{*local, *remote, static_cast<int>(*state), uid};
}

std::vector<TcpSocketRow> read_tcp_tables() {
  std::vector<TcpSocketRow> rows;
  tcp_table_detail::read_table("/proc/net/tcp", rows);
  tcp_table_detail::read_table("/proc/net/tcp6", rows);
  return rows;
}

std::optional<uint32_t> loopback_listener_uid(const std::vector<TcpSocketRow>& rows, uint16_t port) {
  // 127.0.0.1 and ::ffff:127.0.0.1 are the same bytes here, and so are
  // 0.0.0.0 and ::ffff:0.0.0.0.
  const IpAddress candidates[] = {*parse_ip_address("127.0.0.1"), *parse_ip_address("0.0.0.0"),
                                  *parse_ip_address("::")};
  for (const IpAddress& address : candidates)
    for (const TcpSocketRow& row : rows)
      if (row.state == kTcpListen && row.local.port == port && row.local.address == address) return row.uid;
  return std::nullopt;
}

std::optional<uint32_t> loopback_listener_uid(uint16_t port) { return loopback_listener_uid(read_tcp_tables(), port); }

SocketLookup::SocketLookup() { reply_.resize(8192); }

SocketLookup::~SocketLookup() {
  if (netlink_ >= 0) close(netlink_);
}

// Sends one request and reads one answer. Both ends must be of the same kind, because the family
// is chosen from `local` alone. `row` is written only when the outcome is Found.
SocketLookup::Outcome SocketLookup::look_up(const TcpEndpoint& local, const TcpEndpoint& remote, TcpSocketRow& row) {
  if (netlink_ < 0) netlink_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink_ < 0) return Outcome::Unusable;
  const bool v4 = tcp_table_detail::is_mapped_v4(local.address);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  // The number is echoed in the answer, which ties the answer to this request.
  message.header.nlmsg_seq = ++sequence_;
  message.request.sdiag_family = v4 ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 0xfff;
  auto& id = message.request.id;
  id.idiag_sport = htons(local.port);
  id.idiag_dport = htons(remote.port);
  // For IPv4 only the last four bytes of the mapped form are sent, as the kernel expects the bare
  // address at the start of the field.
  std::memcpy(id.idiag_src, local.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  std::memcpy(id.idiag_dst, remote.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  // The caller knows the socket only by its ends, so the kernel is told not to compare a cookie.
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Each failure below leaves this value as it is; only a well-formed answer changes it.
  Outcome result = Outcome::Unusable;
  if (sendto(netlink_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
    ssize_t n;
    do n = recv(netlink_, reply_.data(), reply_.size(), 0);
    while (n < 0 && errno == EINTR);
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply_.data());
    // A failed or empty read counts as zero bytes, so NLMSG_OK refuses it and the bytes of an
    // earlier answer still in the buffer are not taken for a new one.
    size_t left = n > 0 ? static_cast<size_t>(n) : 0;
    // Each request has exactly one answer; one for another request means
    // the socket is out of step, and it is replaced.
    if (NLMSG_OK(h, left) && h->nlmsg_seq == sequence_) {
      if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        // Only ENOENT says that the socket does not exist. Another error says nothing about it and
        // stays Unusable.
        if (static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT) result = Outcome::Gone;
      } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The ends are the ones asked for; only the state and the uid come from the kernel.
        row = TcpSocketRow{local, remote, d->idiag_state, d->idiag_uid};
        result = Outcome::Found;
      }
    }
  }
  // A late answer would otherwise wait in this socket and be read by the next look-up. Setting -1
  // makes that look-up open a new one.
  if (result == Outcome::Unusable) {
    close(netlink_);
    netlink_ = -1;
  }
  return result;
}

AcceptedConnections::AcceptedConnections() { names_.resize(4096); }

AcceptedConnections::~AcceptedConnections() {
  if (fd_list_ >= 0) close(fd_list_);
}

// Walks the descriptor directory in blocks of raw entries and tests each number with
// `accepted_connection`. The numbers in `out` are borrowed: nothing here duplicates or closes
// them, so one may be closed or reused later, which `is_connection` can tell.
bool AcceptedConnections::find(const TcpEndpoint& server, std::vector<AcceptedConnection>& out) {
  out.clear();
  if (fd_list_ < 0) fd_list_ = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The list is made afresh on every read from its start, so rewinding the
  // one handle sees descriptors opened since the last call.
  if (fd_list_ < 0 || lseek(fd_list_, 0, SEEK_SET) != 0) return false;
  for (;;) {
    const ssize_t n = getdents64(fd_list_, names_.data(), names_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd_list_);
      fd_list_ = -1;
      return false;
    }
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(names_.data() + at);
      // Entries vary in length, so each one gives the step to the next. The step is taken before
      // the `continue` below, which would otherwise repeat the same entry forever.
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      int fd = -1;
      // "." and ".." are not numbers and are skipped, as is the handle that is reading this list.
      if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd == fd_list_) continue;
      if (auto connection = accepted_connection(fd, server)) out.push_back(*connection);
    }
  }
}

// Both ends are compared afresh, because a descriptor number alone does not identify a connection
// once it can be reused.
bool is_connection(int fd, const TcpEndpoint& server, const TcpEndpoint& client) {
  const auto connection = accepted_connection(fd, server);
  return connection && connection->client == client;
}

std::optional<AcceptedConnection> accepted_connection(int fd, const TcpEndpoint& server) {
  TcpEndpoint local, remote;
  if (!tcp_table_detail::socket_ends(fd, local, remote) || local != server) return std::nullopt;
  return AcceptedConnection{fd, remote};
}

}  // namespace zarp::platform
