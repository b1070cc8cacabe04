/*
 * Carries out each daemon request as one blocking exchange on a new request socket. A public
 * method wraps its arguments in a `Query` and names the reply type; `call` passes the query to
 * `exchange` for the raw bytes, then parses them and converts them to that type. The calls share
 * only the context and the options, so a failed exchange leaves nothing behind for the next. Each
 * stage returns its own error text.
 */
#include "desktop/app/src/project_daemon/daemon_requests.h"

#include <zmq.h>

#include "core/src/json/daemon_reply.h"
#include "local/project_daemon/src/service/query_request.h"
#include "local/project_daemon/src/service/zmq_support.h"
#include "platform/src/invariant.h"

namespace zarp::desktop {

namespace {

using project_daemon::Query;
namespace query = project_daemon::query;

// Reads the last ZeroMQ error, so it has to be called straight after the failing call, before
// another one can replace that error.
std::string messaging_error() { return "messaging error: " + project_daemon::describe(project_daemon::last_zmq_error()); }

}  // namespace

struct DaemonSocketRequests::Impl {
  RequestOptions options;
  std::shared_ptr<project_daemon::ZmqContext> ctx;

  RequestResult<std::string> exchange(const Query& query) {
    auto text = project_daemon::write_query(query);
    if (!text.ok()) return Err{"request not written: " + text.error().text()};
    // A request socket that has sent must receive before it may send again. A new socket for each
    // query means a reply that timed out cannot block the next request.
    auto socket = project_daemon::ZmqSocket::open(*ctx, ZMQ_REQ);
    if (!socket.ok()) return Err{"messaging error: " + project_daemon::describe(socket.error())};
    void* s = socket.value().get();
    // With no linger, closing the socket discards a query that is still unsent; otherwise one
    // queued for an absent daemon could hold up the end of the context.
    int linger = 0;
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &options.recv_timeout_ms, sizeof options.recv_timeout_ms);
    // The same limit applies to sending and to receiving separately, so with 5000 ms a call may
    // wait close to 10 seconds in the worst case.
    zmq_setsockopt(s, ZMQ_SNDTIMEO, &options.recv_timeout_ms, sizeof options.recv_timeout_ms);
    if (zmq_connect(s, options.endpoint.c_str()) != 0) return Err{messaging_error()};
    if (zmq_send(s, text.value().data(), text.value().size(), 0) < 0) return Err{messaging_error()};
    zmq_msg_t reply;
    zmq_msg_init(&reply);
    if (zmq_msg_recv(&reply, s, 0) < 0) {
      // The text is made before the message is closed, since closing is itself a ZeroMQ call.
      std::string e = messaging_error();
      zmq_msg_close(&reply);
      return Err{std::move(e)};
    }
    // Copied by length, because a frame has no terminating zero, and before the close releases the
    // data.
    std::string bytes(static_cast<const char*>(zmq_msg_data(&reply)), zmq_msg_size(&reply));
    zmq_msg_close(&reply);
    return bytes;
  }

  template <class R>
  RequestResult<R> call(const Query& query) {
    std::string text = ZARP_TRY(exchange(query));
    auto value = json::parse_daemon_reply(text);
    if (!value.ok()) return Err{"malformed reply: " + value.error().text()};
    auto reply = json::from_value<R>(value.value());
    if (!reply.ok()) return Err{"malformed reply: " + reply.error().text()};
    return std::move(reply).value();
  }
};

DaemonSocketRequests::DaemonSocketRequests(RequestOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  auto ctx = project_daemon::ZmqContext::create();
  if (!ctx.ok()) throw BrokenInvariant("no ZeroMQ context: " + project_daemon::describe(ctx.error()));
  impl_->ctx = std::move(ctx).value();
}

DaemonSocketRequests::~DaemonSocketRequests() = default;

RequestResult<DataResource<Config>> DaemonSocketRequests::local_config() {
  return impl_->call<reply::LocalConfigReply>(Query{Query::State{query::State{query::State::LocalConfig{}}}});
}

RequestResult<std::optional<User>> DaemonSocketRequests::user_info(const ResourceId& user) {
  return impl_->call<reply::UserReply>(Query{Query::User{query::User{query::User::Info{user}}}});
}

RequestResult<std::vector<ProjectEntry>> DaemonSocketRequests::user_projects(const ResourceId& user) {
  return impl_->call<reply::ProjectEntriesReply>(Query{Query::User{query::User{query::User::Projects{user}}}});
}

RequestResult<std::vector<state::Project>> DaemonSocketRequests::project_get_many(
    const std::vector<std::filesystem::path>& paths) {
  return impl_->call<reply::ProjectsReply>(Query{Query::Project{query::Project{query::Project::GetMany{paths}}}});
}

}  // namespace zarp::desktop
