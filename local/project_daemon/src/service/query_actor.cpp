#include "local/project_daemon/src/service/query_actor.h"

#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/src/json/utf8.h"
#include "core/src/json/writer.h"
#include "local/project_daemon/src/service/peer_check.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

namespace query_actor_detail {

// ZeroMQ consults the handler bound here, in the socket's own context, for
// every connection to a socket that names an authentication domain.
constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";
constexpr std::string_view kZapDomain = "zarp-local-project-daemon";
constexpr std::string_view kZapThreadName = "zarp local database query authenticator";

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

// The authentication handler's loop: one reply per request, until the
// context is shut down. Request frames: version, request id, domain,
// address, routing id, mechanism, credentials...
void serve_zap(void* socket, const TcpEndpoint& server) {
  const uint32_t uid = static_cast<uint32_t>(getuid());
  ConnectionCheck check(server);
  std::vector<std::string> frames;
  while (recv_frames(socket, frames)) {
    bool allowed = false;
    if (frames.size() >= 6 && frames[0] == "1.0") {
      const auto peer = parse_ip_address(frames[3]);
      allowed = peer && check.admits(*peer, uid);
      if (!allowed) platform::log_warn("query connection refused: the peer at " + frames[3] + " is not this user's");
    }
    const std::string request_id = frames.size() >= 2 ? frames[1] : std::string();
    const std::string parts[] = {"1.0", request_id, allowed ? "200" : "400", allowed ? "OK" : "Forbidden", "", ""};
    for (size_t i = 0; i < std::size(parts); ++i) {
      const int flags = i + 1 < std::size(parts) ? ZMQ_SNDMORE : 0;
      if (zmq_send(socket, parts[i].data(), parts[i].size(), flags) < 0) break;
    }
  }
}

}  // namespace query_actor_detail

struct QueryActor::Inner {
  std::shared_ptr<ZmqContext> ctx;
  platform::NamedThread zap_thread;
  ZmqSocket rep;
  ForwardQuery forward;
  std::string endpoint;

  ~Inner() {
    rep.close();
    if (ctx) ctx->shut_down();  // wakes the authentication handler
    if (zap_thread.joinable()) (void)zap_thread.join();
  }

  // The reply text for one request; "" when there is none to give.
  std::string answer(std::string_view request) {
    if (!json::is_valid_utf8(request)) {
      platform::log_warn("query request is not UTF-8 text; answered with an empty reply");
      return {};
    }
    try {
      auto reply = forward(request);
      if (!reply) return {};
      auto value = reply->recv();
      if (!value) {
        platform::log_error("query reply channel closed without an answer; answered with an empty reply");
        return {};
      }
      if (!*value) {
        platform::log_error("query answer could not be built; answered with an empty reply");
        return {};
      }
      return json::to_compact(**value);
    } catch (const BrokenInvariant& e) {
      // Ends only this request: the socket still owes it a reply.
      platform::log_error("query broke an invariant: " + e.report());
      return {};
    } catch (const std::exception& e) {
      // Out of memory reading a huge request, and the like: the same.
      platform::log_error(std::string("query could not be served: ") + e.what());
      return {};
    }
  }
};

QueryActor::QueryActor(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
QueryActor::QueryActor(QueryActor&&) noexcept = default;
QueryActor& QueryActor::operator=(QueryActor&&) noexcept = default;
QueryActor::~QueryActor() = default;

Result<QueryActor, ZmqError> QueryActor::create(ForwardQuery forward) {
  return create(std::string(kQueryEndpoint), std::move(forward));
}

Result<QueryActor, ZmqError> QueryActor::create(std::string endpoint, ForwardQuery forward) {
  auto inner = std::make_unique<Inner>();
  inner->forward = std::move(forward);
  inner->ctx = ZARP_TRY(ZmqContext::create());

  // The handler is bound before the REP socket so that no connection is
  // ever taken without its check.
  auto zap = std::make_shared<ZmqSocket>(ZARP_TRY(ZmqSocket::open(*inner->ctx, ZMQ_REP)));
  ZARP_TRY(zap->bind(query_actor_detail::kZapEndpoint));

  inner->rep = ZARP_TRY(ZmqSocket::open(*inner->ctx, ZMQ_REP));
  const std::string_view domain = query_actor_detail::kZapDomain;
  if (zmq_setsockopt(inner->rep.get(), ZMQ_ZAP_DOMAIN, domain.data(), domain.size()) != 0)
    return Err{last_zmq_error()};
  ZARP_TRY(inner->rep.bind(endpoint));
  inner->endpoint = inner->rep.last_endpoint();
  const auto server = parse_tcp_endpoint(inner->endpoint);
  if (!server) return Err{ZmqError{EPROTONOSUPPORT, "the query endpoint must be a TCP address: " + endpoint}};

  auto thread = platform::spawn_thread(std::string(query_actor_detail::kZapThreadName), [zap, server = *server] {
    query_actor_detail::serve_zap(zap->get(), server);
    zap->close();
  });
  if (!thread) return Err{ZmqError{thread.error().code, describe(thread.error())}};
  inner->zap_thread = std::move(*thread);
  return QueryActor(std::move(inner));
}

const std::string& QueryActor::endpoint() const { return inner_->endpoint; }

QueryActorStop QueryActor::stop_hook() const { return QueryActorStop(inner_->ctx); }

void QueryActorStop::stop() const { ctx_->shut_down(); }

std::string QueryActor::run() {
  void* socket = inner_->rep.get();
  for (;;) {
    zmq_msg_t request;
    zmq_msg_init(&request);
    if (zmq_msg_recv(&request, socket, 0) < 0) {
      const ZmqError error = last_zmq_error();
      zmq_msg_close(&request);
      if (error.code == EINTR) continue;
      return "could not recieve request: " + error.text;
    }
    // A request is one frame. The socket cannot reply before it has taken
    // every frame of the message, so the extra frames are read and dropped
    // and the message is answered as no query.
    bool single_frame = !zmq_msg_more(&request);
    for (bool more = !single_frame; more;) {
      zmq_msg_t extra;
      zmq_msg_init(&extra);
      if (zmq_msg_recv(&extra, socket, 0) < 0 && zmq_errno() != EINTR) {
        const ZmqError error = last_zmq_error();
        zmq_msg_close(&extra);
        zmq_msg_close(&request);
        return "could not recieve request: " + error.text;
      }
      more = zmq_msg_more(&extra);
      zmq_msg_close(&extra);
    }
    const std::string reply =
        single_frame
            ? inner_->answer(std::string_view(static_cast<const char*>(zmq_msg_data(&request)), zmq_msg_size(&request)))
            : std::string();
    zmq_msg_close(&request);
    int sent;
    do sent = zmq_send(socket, reply.data(), reply.size(), 0);
    while (sent < 0 && zmq_errno() == EINTR);
    if (sent < 0) return last_zmq_error().text;
  }
}

Result<platform::NamedThread, platform::OsError> start_query_actor_thread(QueryActor actor) {
  auto shared = std::make_shared<QueryActor>(std::move(actor));
  return platform::spawn_thread(std::string(kQueryActorThreadName), [shared]() mutable {
    const std::string reason = shared->run();
    platform::log_warn("query actor ended: " + reason);
    shared.reset();
  });
}

}  // namespace zarp::project_daemon
