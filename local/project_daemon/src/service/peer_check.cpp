#include "local/project_daemon/src/service/peer_check.h"

#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/src/log.h"

namespace zarp::project_daemon {

bool peer_is_own(platform::SocketLookup::Outcome outcome, const TcpSocketRow& client_end, uint32_t uid) {
  return outcome == platform::SocketLookup::Outcome::Found && client_end.state == platform::kTcpEstablished &&
         client_end.uid == uid;
}

ConnectionGuard::ConnectionGuard(const TcpEndpoint& server, uint32_t uid) : server_(server), uid_(uid) {
  found_.reserve(16);
  known_.reserve(16);
  next_.reserve(16);
}

bool peer_is_another_users(platform::SocketLookup::Outcome outcome, const TcpSocketRow& client_end, uint32_t uid) {
  // A socket past its close (TIME_WAIT, CLOSE) no longer says whose it was.
  constexpr int kTcpClose = 7;
  return outcome == platform::SocketLookup::Outcome::Found && client_end.uid != uid &&
         client_end.state != platform::kTcpTimeWait && client_end.state != kTcpClose;
}

ConnectionGuard::Verdict ConnectionGuard::judge(const platform::AcceptedConnection& connection) {
  TcpSocketRow client_end;
  auto outcome = lookup_.look_up(connection.client, server_, client_end);
  if (outcome == platform::SocketLookup::Outcome::Unusable) {
    outcome = platform::SocketLookup::Outcome::Gone;
    for (const TcpSocketRow& row : platform::read_tcp_tables())
      if (row.local == connection.client && row.remote == server_ && row.state != platform::kTcpTimeWait) {
        client_end = row;
        outcome = platform::SocketLookup::Outcome::Found;
        break;
      }
  }
  if (peer_is_own(outcome, client_end, uid_)) return Verdict::Own;
  return peer_is_another_users(outcome, client_end, uid_) ? Verdict::Foreign : Verdict::Gone;
}

ConnectionGuard::Known ConnectionGuard::admit_or_refuse(const platform::AcceptedConnection& connection) {
  const Verdict verdict = judge(connection);
  // The descriptor is checked again just before the shutdown, so that a
  // number closed and taken again meanwhile is left alone. A connection
  // whose client went away before it was judged (a liveness check connects
  // and closes at once) is ended too, without a word: nobody was refused.
  if (verdict != Verdict::Own && platform::is_connection(connection.fd, server_, connection.client)) {
    shutdown(connection.fd, SHUT_RDWR);
    if (verdict == Verdict::Foreign) {
      ++refused_;
      platform::log_warn("connection from port " + std::to_string(connection.client.port) + " to port " +
                         std::to_string(server_.port) + " refused: it is not this user's");
    }
  }
  return Known{connection, verdict == Verdict::Own};
}

bool ConnectionGuard::refresh() {
  if (!accepted_.find(server_, found_)) return false;
  next_.clear();
  for (const platform::AcceptedConnection& connection : found_) {
    const auto seen = std::find_if(known_.begin(), known_.end(),
                                   [&](const Known& k) { return k.connection == connection; });
    next_.push_back(seen != known_.end() ? *seen : admit_or_refuse(connection));
  }
  known_.swap(next_);
  return true;
}

void ConnectionGuard::accepted(int fd) {
  closed(fd);
  if (auto connection = platform::accepted_connection(fd, server_)) known_.push_back(admit_or_refuse(*connection));
}

void ConnectionGuard::closed(int fd) {
  std::erase_if(known_, [fd](const Known& k) { return k.connection.fd == fd; });
}

Result<ConnectionMonitor, ZmqError> ConnectionMonitor::attach(const ZmqContext& ctx, void* socket) {
  // One monitor per socket; the address names the socket, so that several
  // sockets of one context can each have theirs.
  const std::string address = "inproc://zarp-connection-monitor-" + std::to_string(reinterpret_cast<uintptr_t>(socket));
  if (zmq_socket_monitor(socket, address.c_str(), ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED) != 0)
    return Err{last_zmq_error()};
  auto pair = ZmqSocket::open(ctx, ZMQ_PAIR);
  if (pair.ok() && zmq_connect(pair.value().get(), address.c_str()) == 0) return ConnectionMonitor(std::move(pair).value());
  const ZmqError error = pair.ok() ? last_zmq_error() : pair.error();
  (void)zmq_socket_monitor(socket, nullptr, 0);
  return Err{error};
}

Result<void, ZmqError> ConnectionMonitor::drain(ConnectionGuard& guard) {
  // A report is two frames: the event number (16 bits) and its value (32
  // bits, the descriptor), then the endpoint's address, which is not needed.
  for (;;) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, pair_.get(), ZMQ_DONTWAIT) < 0) {
      const ZmqError error = last_zmq_error();
      zmq_msg_close(&msg);
      if (error.code == EAGAIN) return {};
      if (error.code == EINTR) continue;
      return Err{error};
    }
    uint16_t event = 0;
    uint32_t value = 0;
    const bool sized = zmq_msg_size(&msg) == sizeof event + sizeof value;
    if (sized) {
      std::memcpy(&event, zmq_msg_data(&msg), sizeof event);
      std::memcpy(&value, static_cast<const char*>(zmq_msg_data(&msg)) + sizeof event, sizeof value);
    }
    bool more = zmq_msg_more(&msg) != 0;
    zmq_msg_close(&msg);
    // The frames of one message arrive together.
    while (more) {
      zmq_msg_init(&msg);
      if (zmq_msg_recv(&msg, pair_.get(), ZMQ_DONTWAIT) < 0) {
        const ZmqError error = last_zmq_error();
        zmq_msg_close(&msg);
        if (error.code == EINTR) continue;
        return Err{error};
      }
      more = zmq_msg_more(&msg) != 0;
      zmq_msg_close(&msg);
    }
    if (!sized) continue;
    const int fd = static_cast<int>(value);
    if (event == ZMQ_EVENT_ACCEPTED)
      guard.accepted(fd);
    else
      guard.closed(fd);
  }
}

bool ConnectionGuard::admits(const IpAddress& peer) const {
  return std::any_of(known_.begin(), known_.end(),
                     [&](const Known& k) { return k.own && k.connection.client.address == peer; });
}

namespace peer_check_detail {

// Receives every frame of one message; false when the receive failed.
bool recv_frames(void* socket, std::vector<std::string>& frames) {
  frames.clear();
  for (;;) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, socket, 0) < 0) {
      zmq_msg_close(&msg);
      if (zmq_errno() == EINTR && frames.empty()) continue;
      return false;
    }
    frames.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    const bool more = zmq_msg_more(&msg) != 0;
    zmq_msg_close(&msg);
    if (!more) return true;
  }
}

}  // namespace peer_check_detail

// Request frames: version, request id, domain, address, routing id,
// mechanism, credentials...
void serve_same_user_authentication(void* zap, const TcpEndpoint& server) {
  ConnectionGuard guard(server, static_cast<uint32_t>(getuid()));
  std::vector<std::string> frames;
  while (peer_check_detail::recv_frames(zap, frames)) {
    bool allowed = false;
    if (frames.size() >= 6 && frames[0] == "1.0") {
      const auto peer = platform::parse_ip_address(frames[3]);
      allowed = peer && guard.refresh() && guard.admits(*peer);
    }
    const std::string request_id = frames.size() >= 2 ? frames[1] : std::string();
    const std::string parts[] = {"1.0", request_id, allowed ? "200" : "400", allowed ? "OK" : "Forbidden", "", ""};
    for (size_t i = 0; i < std::size(parts); ++i) {
      const int flags = i + 1 < std::size(parts) ? ZMQ_SNDMORE : 0;
      if (zmq_send(zap, parts[i].data(), parts[i].size(), flags) < 0) break;
    }
  }
}

}  // namespace zarp::project_daemon
