#include "local/project_daemon/src/service/peer_check.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <string>

namespace zarp::project_daemon {

namespace peer_check_detail {

constexpr int kTcpTimeWait = 6;
constexpr int kTcpListen = 10;

IpAddress mapped_v4(const in_addr& a) {
  IpAddress out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, &a, 4);
  return out;
}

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
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  uint8_t bytes[16];
  for (size_t w = 0; w * 8 < addr.size(); ++w) {
    const auto word = parse_hex32(addr.substr(w * 8, 8));
    if (!word) return std::nullopt;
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

void read_table(const char* path, std::vector<TcpSocketRow>& rows) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (auto row = parse_proc_net_tcp_line(line)) rows.push_back(*row);
}

}  // namespace peer_check_detail

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  const std::string s(text);
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return peer_check_detail::mapped_v4(v4);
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
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = endpoint.substr(0, colon);
  const std::string_view port_text = endpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 0xffff) return std::nullopt;
  const auto address = parse_ip_address(host);
  if (!address) return std::nullopt;
  return TcpEndpoint{*address, static_cast<uint16_t>(port)};
}

// "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
std::optional<TcpSocketRow> parse_proc_net_tcp_line(std::string_view line) {
  const auto fields = peer_check_detail::split_blanks(line);
  if (fields.size() < 8 || fields[0].empty() || fields[0].back() != ':') return std::nullopt;
  const auto local = peer_check_detail::parse_table_endpoint(fields[1]);
  const auto remote = peer_check_detail::parse_table_endpoint(fields[2]);
  const auto state = peer_check_detail::parse_hex32(fields[3]);
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
  if (!local || !remote || !state || ec != std::errc() || end != fields[7].data() + fields[7].size())
    return std::nullopt;
  return TcpSocketRow{*local, *remote, static_cast<int>(*state), uid};
}

std::vector<TcpSocketRow> read_tcp_tables() {
  std::vector<TcpSocketRow> rows;
  peer_check_detail::read_table("/proc/net/tcp", rows);
  peer_check_detail::read_table("/proc/net/tcp6", rows);
  return rows;
}

bool peers_owned_by(const std::vector<TcpSocketRow>& rows, const TcpEndpoint& server, const IpAddress& peer,
                    uint32_t uid) {
  auto live = [](const TcpSocketRow& r) {
    return r.state != peer_check_detail::kTcpListen && r.state != peer_check_detail::kTcpTimeWait;
  };
  bool any = false;
  for (const TcpSocketRow& accepted : rows) {
    if (!live(accepted) || accepted.local != server || accepted.remote.address != peer) continue;
    any = true;
    bool owned = false;
    for (const TcpSocketRow& client : rows)
      if (live(client) && client.local == accepted.remote && client.remote == server) {
        owned = client.uid == uid;
        break;
      }
    if (!owned) return false;
  }
  return any;
}

}  // namespace zarp::project_daemon
