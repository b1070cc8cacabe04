#include "local/project_daemon/src/service/peer_check.h"

#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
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

bool ConnectionGuard::judge(const platform::AcceptedConnection& connection) {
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
  return peer_is_own(outcome, client_end, uid_);
}

bool ConnectionGuard::refresh() {
  if (!accepted_.find(server_, found_)) return false;
  next_.clear();
  for (const platform::AcceptedConnection& connection : found_) {
    const auto seen = std::find_if(known_.begin(), known_.end(),
                                   [&](const Known& k) { return k.connection == connection; });
    if (seen != known_.end()) {
      next_.push_back(*seen);
      continue;
    }
    const bool own = judge(connection);
    // The descriptor is checked again just before the shutdown, so that a
    // number closed and taken again meanwhile is left alone.
    if (!own && platform::is_connection(connection.fd, server_, connection.client)) {
      shutdown(connection.fd, SHUT_RDWR);
      ++refused_;
      platform::log_warn("connection from port " + std::to_string(connection.client.port) + " to port " +
                         std::to_string(server_.port) + " refused: it is not this user's");
    }
    next_.push_back(Known{connection, own});
  }
  known_.swap(next_);
  return true;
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
