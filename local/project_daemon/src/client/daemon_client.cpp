/*
 * Puts queries to the project daemon over ZeroMQ and turns its replies into typed results. The
 * methods of the state, user and project clients wrap their arguments in a Query and hand it to
 * call(), which runs one exchange() and parses the reply frame with read_reply. An exchange opens
 * and closes its own socket, so calls share only the context, which Client creates once for its
 * three sub-clients. Failures come back as a ClientError whose kind tells whether writing the
 * request, the messaging or reading the reply failed.
 */
#include "local/project_daemon/src/client/daemon_client.h"

#include <zmq.h>

#include <cerrno>

#include "core/src/json/record.h"
#include "core/src/json/writer.h"
#include "local/project_daemon/src/client/reply_reading.h"
#include "platform/src/invariant.h"

namespace zarp::daemon_client {

// Owns one ZeroMQ context; the last holder terminates it.
class ZmqContextHandle {
 public:
  ZmqContextHandle() : ctx_(zmq_ctx_new()) {
    // Without a context no call could work, so this throws out of the Client constructor instead
    // of becoming a ClientError.
    if (!ctx_) throw BrokenInvariant("called `Result::unwrap()` on an `Err` value: " +
                                     std::string(zmq_strerror(zmq_errno())));
  }
  ~ZmqContextHandle() {
    // A signal can interrupt the termination, which must then be called again. It blocks until the
    // context's sockets are closed, so a socket left open would hang here.
    while (zmq_ctx_term(ctx_) != 0 && zmq_errno() == EINTR) {
    }
  }
  ZmqContextHandle(const ZmqContextHandle&) = delete;
  ZmqContextHandle& operator=(const ZmqContextHandle&) = delete;
  void* get() const { return ctx_; }

 private:
  void* ctx_;
};

// Both ends of a pair get the same endpoint: PUB and SUB the update one, REQ and REP the query
// one. Other socket types have none.
std::optional<std::string> daemon_endpoint(int socket_type) {
  switch (socket_type) {
    case ZMQ_PUB:
    case ZMQ_SUB:
      return std::string(project_daemon::kUpdateEndpoint);
    case ZMQ_REQ:
    case ZMQ_REP:
      return std::string(project_daemon::kQueryEndpoint);
    default:
      return std::nullopt;
  }
}

std::string describe(const ClientError& e) {
  switch (e.kind) {
    case ClientError::Kind::Messaging: return "messaging error: " + e.message;
    case ClientError::Kind::Request: return "request not written: " + e.message;
    case ClientError::Kind::Reply: return "malformed reply: " + e.message;
  }
  return e.message;
}

Result<void, json::Error> serialize_daemon_query(const Query& query, std::string& buffer) {
  json::TextWriter writer(buffer, json::Layout::Compact);
  json::Codec<Query>::write(writer, query);
  // The writer holds on to its failure, so one check after the whole query is enough.
  if (writer.failure()) return Err{json::Error{*writer.failure(), std::nullopt, 0}};
  return {};
}

void close_daemon_socket(void* socket) {
  // SocketGuard calls this even when zmq_socket failed and left it a null pointer.
  if (socket) zmq_close(socket);
}

namespace daemon_client_detail {

ClientError messaging_error() {
  // Read before anything else can overwrite it, then kept as a number beside its text.
  const int code = zmq_errno();
  return ClientError{ClientError::Kind::Messaging, code, zmq_strerror(code)};
}

// The code is 0 because no ZeroMQ call failed.
ClientError reply_error(std::string message) { return ClientError{ClientError::Kind::Reply, 0, std::move(message)}; }

// Closes the socket on every path out of an exchange.
struct SocketGuard {
  void* socket;
  ~SocketGuard() { close_daemon_socket(socket); }
};

// One exchange; `read` sees the first reply frame while it is alive.
template <class Read>
auto exchange(void* ctx, const std::string& endpoint, int32_t connect_timeout, int32_t recv_timeout,
              const Query& query, Read read) -> decltype(read(std::string_view())) {
  std::string request;
  request.reserve(128);
  if (auto written = serialize_daemon_query(query, request); !written)
    return Err{ClientError{ClientError::Kind::Request, 0, written.error().text()}};
  // A REQ socket must alternate send and receive, so one whose reply never came could not send
  // again; a fresh socket for each exchange avoids that state.
  SocketGuard socket{zmq_socket(ctx, ZMQ_REQ)};
  if (!socket.socket) return Err{messaging_error()};
  // With no linger, closing drops a request that was never delivered; otherwise terminating the
  // context could wait for a daemon that is not running. The options are set before zmq_connect so
  // that they apply to this connection.
  const int linger = 0;
  if (zmq_setsockopt(socket.socket, ZMQ_LINGER, &linger, sizeof linger) != 0 ||
      zmq_setsockopt(socket.socket, ZMQ_CONNECT_TIMEOUT, &connect_timeout, sizeof connect_timeout) != 0 ||
      zmq_setsockopt(socket.socket, ZMQ_RCVTIMEO, &recv_timeout, sizeof recv_timeout) != 0 ||
      zmq_connect(socket.socket, endpoint.c_str()) != 0)
    return Err{messaging_error()};
  int sent;
  do sent = zmq_send(socket.socket, request.data(), request.size(), 0);
  while (sent < 0 && zmq_errno() == EINTR);
  if (sent < 0) return Err{messaging_error()};
  zmq_msg_t reply;
  zmq_msg_init(&reply);
  int received;
  // Connecting and sending can succeed with no daemon listening, so its absence usually shows here
  // as a receive timeout. A retry after a signal starts the timeout anew, so the total wait can
  // exceed recv_timeout.
  do received = zmq_msg_recv(&reply, socket.socket, 0);
  while (received < 0 && zmq_errno() == EINTR);
  if (received < 0) {
    // Taken before the message is closed, since that call may change the error number.
    const ClientError error = messaging_error();
    zmq_msg_close(&reply);
    return Err{error};
  }
  // Only the first frame counts; the rest goes with the socket.
  auto result = read(std::string_view(static_cast<const char*>(zmq_msg_data(&reply)), zmq_msg_size(&reply)));
  // The view given to `read` points into this message, so a result must own its data by now.
  zmq_msg_close(&reply);
  return result;
}

}  // namespace daemon_client_detail

SubClient::SubClient(std::shared_ptr<ZmqContextHandle> ctx, const ClientOptions& options)
    : ctx_(std::move(ctx)),
      endpoint_(options.endpoint),
      connect_timeout_(options.connect_timeout),
      recv_timeout_(options.recv_timeout) {}

// Returns the frame's bytes unparsed, so a reply that is not valid JSON still counts as success.
CallResult<std::string> SubClient::send(const Query& query) const {
  return daemon_client_detail::exchange(ctx_->get(), endpoint_, connect_timeout_, recv_timeout_, query,
                                        [](std::string_view frame) -> CallResult<std::string> {
                                          return std::string(frame);
                                        });
}

template <class R>
CallResult<R> SubClient::call(const Query& query) const {
  return daemon_client_detail::exchange(ctx_->get(), endpoint_, connect_timeout_, recv_timeout_, query,
                                        [](std::string_view frame) -> CallResult<R> {
                                          auto read = read_reply<R>(frame);
                                          // A frame that arrived but does not parse as R becomes
                                          // an error of kind Reply, distinct from a messaging
                                          // failure.
                                          if (!read) return Err{daemon_client_detail::reply_error(read.error().text())};
                                          return std::move(*read);
                                        });
}

namespace q = project_daemon::query;

CallResult<DataResource<UserManifest>> StateClient::user_manifest() const {
  return call<DataResource<UserManifest>>(Query{Query::State{q::State{q::State::UserManifest{}}}});
}

CallResult<DataResource<Config>> StateClient::local_config() const {
  return call<DataResource<Config>>(Query{Query::State{q::State{q::State::LocalConfig{}}}});
}

CallResult<std::vector<state::Project>> StateClient::projects() const {
  return call<std::vector<state::Project>>(Query{Query::State{q::State{q::State::Projects{}}}});
}

CallResult<std::optional<User>> UserClient::info(const ResourceId& user) const {
  return call<std::optional<User>>(Query{Query::User{q::User{q::User::Info{user}}}});
}

CallResult<std::vector<ProjectEntry>> UserClient::projects(const ResourceId& user) const {
  return call<std::vector<ProjectEntry>>(Query{Query::User{q::User{q::User::Projects{user}}}});
}

// An empty optional is a successful answer; failures arrive only as Err.
CallResult<std::optional<state::Project>> ProjectClient::get(const std::filesystem::path& path) const {
  return call<std::optional<state::Project>>(Query{Query::Project{q::Project{q::Project::Get{path}}}});
}

CallResult<std::optional<ProjectEntry>> ProjectClient::get_by_id(const ResourceId& project) const {
  auto entry =
      ZARP_TRY(call<std::optional<ProjectEntry>>(Query{Query::Project{q::Project{q::Project::GetById{project}}}}));
  // An answer without an entry has no properties to check and is passed on as it is.
  if (!entry) return entry;
  // The daemon answers only with a project whose properties loaded and carry
  // the id asked for; anything else is not its answer.
  const auto& properties = entry->second.properties;
  if (!properties)
    return Err{daemon_client_detail::reply_error("the project's properties did not load")};
  if (properties->rid != project)
    return Err{daemon_client_detail::reply_error("the project has id " + to_string(properties->rid) + ", not " +
                                                 to_string(project))};
  return entry;
}

CallResult<std::optional<std::filesystem::path>> ProjectClient::path(const ResourceId& project) const {
  return call<std::optional<std::filesystem::path>>(Query{Query::Project{q::Project{q::Project::Path{project}}}});
}

CallResult<std::vector<state::Project>> ProjectClient::get_many(const std::vector<std::filesystem::path>& paths) const {
  return call<std::vector<state::Project>>(Query{Query::Project{q::Project{q::Project::GetMany{paths}}}});
}

CallResult<std::optional<ProjectResourcesEntry>> ProjectClient::resources(const ResourceId& project) const {
  return call<std::optional<ProjectResourcesEntry>>(
      Query{Query::Project{q::Project{q::Project::Resources{project}}}});
}

namespace daemon_client_detail {
std::shared_ptr<ZmqContextHandle> new_context() { return std::make_shared<ZmqContextHandle>(); }
}  // namespace daemon_client_detail

// `user` and `project` take their context from `state`, so `state` must be declared before them in
// the class: members are initialised in declaration order, whatever this list says.
Client::Client(const ClientOptions& options)
    : connect_timeout(options.connect_timeout),
      recv_timeout(options.recv_timeout),
      state(daemon_client_detail::new_context(), options),
      user(state.context(), options),
      project(state.context(), options) {}

}  // namespace zarp::daemon_client
