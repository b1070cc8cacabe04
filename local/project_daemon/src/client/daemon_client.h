// The desktop's end of the project daemon's request socket: where the
// daemon's two sockets are found, the `Client` through which every request
// reaches it, and the request calls, each of which sends one `Query` and
// reads the reply into the daemon's state records.
//
// A `Client` holds one ZeroMQ context, shared by reference count with its
// three sub-clients (`StateClient`, `UserClient`, `ProjectClient`); the
// context ends when the last of them goes. A call opens a REQ socket of its
// own (linger 0, so closing it never waits for a request that was never
// delivered), connects, sends the compact query text, waits for one reply
// frame up to the receive time-out and closes the socket on every path.
// Nothing is retried: a call that times out is not repeated, and the next
// call opens a fresh socket.
//
// Threads: a client may be used from one thread at a time (each of the
// desktop's threads that asks the daemon makes its own); calls block the
// calling thread. Failures are values (`ClientError`): the messaging error of
// the send or the receive (EAGAIN when no reply came in time), a query that
// cannot be written, and a reply that is not UTF-8, not one JSON value or not
// of the shape the call expects (a daemon of another version or a stray peer
// can send one; the caller lives on). Errors the daemon reports inside a
// reply (load errors, absent folders) are data of the result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/json/error.h"
#include "local/project_daemon/src/state/endpoints.h"
#include "local/project_daemon/src/state/query_request.h"
#include "local/project_daemon/src/state/reply.h"
#include "platform/src/result.h"

namespace zarp::daemon_client {

using project_daemon::Query;

inline constexpr int32_t kDefaultTimeoutMs = 5000;

// The endpoint of a socket of the given ZeroMQ type: PUB and SUB
// "tcp://127.0.0.1:7048", REQ and REP "tcp://127.0.0.1:7047"; nullopt for
// every other type.
std::optional<std::string> daemon_endpoint(int socket_type);

// Why a call gave no result.
struct ClientError {
  enum class Kind : uint8_t {
    Messaging,  // a ZeroMQ call failed; `code` is its errno (EAGAIN: time-out)
    Request,    // the query could not be written (a path that is not UTF-8)
    Reply,      // the reply does not have the form the call expects
  };
  Kind kind = Kind::Messaging;
  int code = 0;
  std::string message;
  bool operator==(const ClientError&) const = default;
};
// "messaging error: <text>", "request not written: <text>" or
// "malformed reply: <text>".
std::string describe(const ClientError& e);

template <class T>
using CallResult = Result<T, ClientError>;

// Appends the compact JSON text of `query` to `buffer`: externally tagged,
// every field written, nothing left out. Fails only for a path that is not
// UTF-8 ("path contains invalid UTF-8 characters"); what was appended is then
// worthless.
Result<void, json::Error> serialize_daemon_query(const Query& query, std::string& buffer);

// Closes a socket of this library and lets go of its hold on the context.
void close_daemon_socket(void* socket);

// Where and how long the calls of one client wait.
struct ClientOptions {
  std::string endpoint = std::string(project_daemon::kQueryEndpoint);
  int32_t connect_timeout = kDefaultTimeoutMs;  // milliseconds
  int32_t recv_timeout = kDefaultTimeoutMs;     // milliseconds
};

class ZmqContextHandle;

// What every sub-client holds: the shared context, the endpoint and the two
// time-outs.
class SubClient {
 public:
  SubClient(std::shared_ptr<ZmqContextHandle> ctx, const ClientOptions& options);

  // One exchange: `query` out, the first frame of the reply back, as bytes.
  CallResult<std::string> send(const Query& query) const;

  int32_t connect_timeout() const { return connect_timeout_; }
  int32_t recv_timeout() const { return recv_timeout_; }
  // The context, shared with the client's other sub-clients.
  const std::shared_ptr<ZmqContextHandle>& context() const { return ctx_; }

 protected:
  // The exchange, then the reply read as R.
  template <class R>
  CallResult<R> call(const Query& query) const;

 private:
  std::shared_ptr<ZmqContextHandle> ctx_;
  std::string endpoint_;
  int32_t connect_timeout_;
  int32_t recv_timeout_;
};

// The application files and every project the daemon holds.
class StateClient : public SubClient {
 public:
  using SubClient::SubClient;
  // The users file as the daemon loaded it, or its load error.
  CallResult<DataResource<UserManifest>> user_manifest() const;
  // The local configuration (with the active user, if any), or its load error.
  CallResult<DataResource<Config>> local_config() const;
  // Every project the daemon holds.
  CallResult<std::vector<state::Project>> projects() const;
};

// One user.
class UserClient : public SubClient {
 public:
  using SubClient::SubClient;
  // The user, or nullopt when the daemon knows no such user.
  CallResult<std::optional<User>> info(const ResourceId& user) const;
  // The projects on which the user holds a right, each with its folder.
  CallResult<std::vector<ProjectEntry>> projects(const ResourceId& user) const;
};

// One or several projects.
class ProjectClient : public SubClient {
 public:
  using SubClient::SubClient;
  // The project at `path`, or nullopt when none is registered there.
  CallResult<std::optional<state::Project>> get(const std::filesystem::path& path) const;
  // The project's folder and data, or nullopt. A reply whose project
  // properties did not load, or carry another id, is a Reply error.
  CallResult<std::optional<ProjectEntry>> get_by_id(const ResourceId& project) const;
  // The project's folder, or nullopt.
  CallResult<std::optional<std::filesystem::path>> path(const ResourceId& project) const;
  // The projects at those of `paths` that the daemon holds, in request order.
  CallResult<std::vector<state::Project>> get_many(const std::vector<std::filesystem::path>& paths) const;
  // The project's folder, data and container graph, or nullopt.
  CallResult<std::optional<ProjectResourcesEntry>> resources(const ResourceId& project) const;
};

class Client {
 public:
  // Makes the context; opens no socket and sends nothing, so it succeeds
  // whether or not a daemon runs. Throws BrokenInvariant only when no
  // ZeroMQ context can be made at all.
  explicit Client(const ClientOptions& options = {});

  int32_t connect_timeout;
  int32_t recv_timeout;
  StateClient state;
  UserClient user;
  ProjectClient project;
};

}  // namespace zarp::daemon_client
