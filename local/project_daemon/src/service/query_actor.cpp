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

struct QueryActor::Inner {
  std::shared_ptr<ZmqContext> ctx;
  ZmqSocket rep;
  ForwardQuery forward;
  // The socket's accepts as they happen; without it (it could not be
  // started) the connections are found by a scan before each reply.
  std::optional<ConnectionMonitor> monitor;
  std::string endpoint;
  std::optional<ConnectionGuard> guard;
  // Set when a receive failed because the actor was stopped.
  bool stopped = false;

  // The reason a receive ended the actor.
  std::string receive_failure(const ZmqError& error) {
    stopped = error.code == ETERM;
    return "could not recieve request: " + error.text;
  }

  ~Inner() { rep.close(); }

  // Judges every connection that may have sent what was received; false when
  // they cannot be known (nothing is then served).
  bool connections_judged() {
    if (monitor) {
      auto drained = monitor->drain(*guard);
      if (drained.ok()) return true;
      if (drained.error().code == ETERM) return false;
      platform::log_warn("the query socket's monitor failed (" + describe(drained.error()) +
                         "); its connections are looked for before each reply from now on");
      monitor.reset();
    }
    return guard->refresh();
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
      if (auto* text = std::get_if<std::string>(&**value)) return std::move(*text);
      return json::to_compact(std::get<json::Value>(**value));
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
  inner->rep = ZARP_TRY(ZmqSocket::open(*inner->ctx, ZMQ_REP));
  auto monitor = ConnectionMonitor::attach(*inner->ctx, inner->rep.get());
  if (monitor.ok())
    inner->monitor.emplace(std::move(monitor).value());
  else
    platform::log_warn("the query socket's accepts cannot be monitored (" + describe(monitor.error()) +
                       "); its connections are looked for before each reply");
  ZARP_TRY(inner->rep.bind(endpoint));
  inner->endpoint = inner->rep.last_endpoint();
  const auto server = platform::parse_tcp_endpoint(inner->endpoint);
  if (!server) return Err{ZmqError{EPROTONOSUPPORT, "the query endpoint must be a TCP address: " + endpoint}};
  inner->guard.emplace(*server, static_cast<uint32_t>(getuid()));
  return QueryActor(std::move(inner));
}

const std::string& QueryActor::endpoint() const { return inner_->endpoint; }

bool QueryActor::stopped() const { return inner_->stopped; }

QueryActorStop QueryActor::stop_hook() const { return QueryActorStop(inner_->ctx); }

void QueryActorStop::stop() const { ctx_->shut_down(); }

std::string QueryActor::run() {
  void* socket = inner_->rep.get();
  for (;;) {
    if (inner_->monitor) {
      // Connections are judged as they are accepted, not only when a request
      // comes: a foreign one is shut down at once, and reports never pile up.
      zmq_pollitem_t items[] = {{socket, 0, ZMQ_POLLIN, 0}, {inner_->monitor->reports(), 0, ZMQ_POLLIN, 0}};
      if (zmq_poll(items, 2, -1) < 0) {
        const ZmqError error = last_zmq_error();
        if (error.code == EINTR) continue;
        return inner_->receive_failure(error);
      }
      if ((items[1].revents & ZMQ_POLLIN) != 0) (void)inner_->connections_judged();
      if ((items[0].revents & ZMQ_POLLIN) == 0) continue;
    }
    zmq_msg_t request;
    zmq_msg_init(&request);
    if (zmq_msg_recv(&request, socket, 0) < 0) {
      const ZmqError error = last_zmq_error();
      zmq_msg_close(&request);
      if (error.code == EINTR) continue;
      return inner_->receive_failure(error);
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
        return inner_->receive_failure(error);
      }
      more = zmq_msg_more(&extra);
      zmq_msg_close(&extra);
    }
    // Whatever connection the request came from is judged before anything is
    // answered: one of another user is shut down and takes no reply.
    const bool served = single_frame && inner_->connections_judged();
    // The reply's frame takes the text's own buffer: a large reply is not
    // copied again on its way out.
    auto* reply = new std::string(
        served
            ? inner_->answer(std::string_view(static_cast<const char*>(zmq_msg_data(&request)), zmq_msg_size(&request)))
            : std::string());
    zmq_msg_close(&request);
    zmq_msg_t frame;
    zmq_msg_init_data(
        &frame, reply->data(), reply->size(), [](void*, void* owner) { delete static_cast<std::string*>(owner); },
        reply);
    int sent;
    do sent = zmq_msg_send(&frame, socket, 0);
    while (sent < 0 && zmq_errno() == EINTR);
    if (sent < 0) {
      const ZmqError error = last_zmq_error();
      zmq_msg_close(&frame);
      return error.text;
    }
  }
}

Result<platform::NamedThread, platform::OsError> start_query_actor_thread(QueryActor actor) {
  auto shared = std::make_shared<QueryActor>(std::move(actor));
  return platform::spawn_thread(std::string(kQueryActorThreadName), [shared]() mutable {
    const std::string reason = shared->run();
    // A stop is the daemon's normal end, not a fault.
    if (shared->stopped())
      platform::log_info("query actor stopped");
    else
      platform::log_warn("query actor ended: " + reason);
    shared.reset();
  });
}

}  // namespace zarp::project_daemon
