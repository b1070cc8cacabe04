/*
 * Tells who holds a loopback port by three checks of rising cost, each run only when the one
 * before it passed. A plain TCP connect comes first, then the owner of the listening socket, and
 * only then a ZeroMQ request whose reply must equal the identity text. The helpers share no state,
 * and each gives back its own descriptors, socket and context before it returns.
 */
#include "local/project_daemon/src/client/liveness.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zmq.h>

#include <string>

#include "core/src/json/daemon_reply.h"
#include "platform/src/tcp_table.h"

namespace zarp::daemon_client {

namespace liveness_detail {

// Whether something accepts a TCP connection on 127.0.0.1:port.
bool port_accepts(uint16_t port, int32_t timeout_ms) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A full backlog can hold a connect; the send time-out bounds it.
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // The limit is split into seconds and microseconds: 1500 ms gives 1 s and 500000 us.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// The liveness request and the reply, on a context of the check's own.
bool answers_identity(uint16_t port, int32_t timeout_ms) {
  void* ctx = zmq_ctx_new();
  if (!ctx) return false;
  void* socket = zmq_socket(ctx, ZMQ_REQ);
  bool identity = false;
  if (socket) {
    const int linger = 0;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    std::string request;
    request.reserve(128);
    namespace q = project_daemon::query;
    // The chain stops at the first failure. The options come before the connect because the
    // connect time-out applies only to connections made after it is set.
    const bool ready =
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger) == 0 &&
        zmq_setsockopt(socket, ZMQ_CONNECT_TIMEOUT, &timeout_ms, sizeof timeout_ms) == 0 &&
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms) == 0 &&
        zmq_connect(socket, endpoint.c_str()) == 0 &&
        serialize_daemon_query(Query{Query::Config{q::Config{q::Config::Id{}}}}, request).ok() &&
        zmq_send(socket, request.data(), request.size(), 0) >= 0;
    zmq_msg_t reply;
    zmq_msg_init(&reply);
    // Receiving on a REQ socket that has sent nothing is an error, so the wait depends on `ready`.
    if (ready && zmq_msg_recv(&reply, socket, 0) >= 0) {
      const auto text = json::parse_daemon_identity_reply(
          std::string_view(static_cast<const char*>(zmq_msg_data(&reply)), zmq_msg_size(&reply)));
      identity = text && *text == kIdentityText;
    }
    zmq_msg_close(&reply);
    // The socket must be closed first: ending a context blocks while one of its sockets is open.
    close_daemon_socket(socket);
  }
  // A signal can interrupt the termination, which must then be called again to finish.
  while (zmq_ctx_term(ctx) != 0 && zmq_errno() == EINTR) {
  }
  return identity;
}

}  // namespace liveness_detail

Liveness check_daemon_liveness(const LivenessProbe& probe) {
  if (!liveness_detail::port_accepts(probe.port, probe.timeout_ms)) return Liveness::NothingListens;
  // A listener of another user has seen a bare connect by now, but no query.
  if (platform::loopback_listener_uid(probe.port) != static_cast<uint32_t>(getuid())) return Liveness::ForeignListener;
  return liveness_detail::answers_identity(probe.port, probe.timeout_ms) ? Liveness::Identity : Liveness::NoIdentity;
}

bool daemon_is_running(const LivenessProbe& probe) { return check_daemon_liveness(probe) == Liveness::Identity; }

}  // namespace zarp::daemon_client
