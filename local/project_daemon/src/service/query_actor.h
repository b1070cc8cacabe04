// The query actor: the daemon's request server on its REP socket.
//
// It receives one request at a time, hands the request text to the main loop
// through the forwarding function, waits for the single answer on the
// receiver that function returns, and sends the answer as compact JSON text
// (the value tree keeps object members in byte order of their keys, and the
// writer keeps that order). Every request taken gets exactly one reply: a
// request that is not UTF-8, one that the forwarding function does not take
// (not a query), and one whose answer could not be built (nullopt, or a reply
// channel closed without a value) are each answered with one empty frame, and
// the actor serves the next request.
//
// Only processes of the daemon's own OS user are served: the socket's
// monitor reports each connection as it is accepted, the actor shuts down
// every one that another user opened (see peer_check.h), and it reads every
// report that waits before it answers a request, so such a peer never gets a
// reply and the daemon's own clients are served all the while (the request
// itself may still reach the main loop: queries only read). Where the
// monitor cannot be had, the connections are found among this process's
// descriptors before each reply; when those cannot be listed, the request is
// answered with an empty frame instead. The wire protocol is unchanged.
//
// Threads: `create` binds on the calling thread; `run` serves on the thread
// that calls it (normally the one `start_query_actor_thread` starts), which
// then owns the REP socket. The actor owns its own ZeroMQ context, shared with
// no other socket. A `QueryActorStop` may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/json/value.h"
#include "local/project_daemon/src/service/zmq_support.h"
#include "local/project_daemon/src/state/endpoints.h"
#include "platform/src/channel.h"
#include "platform/src/thread.h"

namespace zarp::project_daemon {

// The thread that serves queries.
inline constexpr std::string_view kQueryActorThreadName = "zarp local database query actor";

// One answer of the main loop: a value tree, which the actor writes as
// compact text, or the reply text itself, written already (a large reply
// written straight from the state, sent as it is).
using QueryAnswer = std::variant<json::Value, std::string>;

// Takes one request text and hands it to the main loop. Returns nullopt when
// the text is not a valid query; otherwise the receiver on which the main
// loop sends exactly one answer (nullopt: the answer could not be built).
// Called on the actor's thread, one request at a time; the text lives only
// for the call (copy what the main loop keeps). A BrokenInvariant or any
// other std::exception (std::bad_alloc of a huge request) thrown here or
// while the answer is awaited ends only that request (empty reply).
using ForwardQuery =
    std::function<std::optional<platform::Receiver<std::optional<QueryAnswer>>>(std::string_view request_text)>;

// Ends a running actor from another thread: every blocking ZeroMQ call of the
// actor returns, and `run` returns. An actor that waits for the main loop's
// answer ends after that answer. Copyable; calling it more than once is
// harmless.
class QueryActorStop {
 public:
  void stop() const;

 private:
  friend class QueryActor;
  explicit QueryActorStop(std::shared_ptr<ZmqContext> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<ZmqContext> ctx_;
};

class QueryActor {
 public:
  // Makes the actor's context and its REP socket, and binds the socket to
  // `endpoint` ("tcp://127.0.0.1:0" picks a
  // free port). Fails with the ZeroMQ error of the step that failed
  // (EADDRINUSE when the port is taken); then nothing is left running.
  static Result<QueryActor, ZmqError> create(std::string endpoint, ForwardQuery forward);
  // The same on kQueryEndpoint.
  static Result<QueryActor, ZmqError> create(ForwardQuery forward);

  QueryActor(QueryActor&&) noexcept;
  QueryActor& operator=(QueryActor&&) noexcept;
  // Closes the socket.
  ~QueryActor();

  // The endpoint bound, with the port chosen.
  const std::string& endpoint() const;
  QueryActorStop stop_hook() const;

  // Serves requests until a receive or a send on the socket fails (a stop
  // included). Returns the reason: "could not recieve request: <error>" or
  // the send's error text.
  std::string run();
  // Whether run() ended because the actor was stopped through its stop hook.
  bool stopped() const;

 private:
  struct Inner;
  explicit QueryActor(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

// Runs `actor.run()` on a new thread named kQueryActorThreadName, logs the
// reason it ended (a warning, or the information "query actor stopped" when
// it was stopped), and then drops the actor (closing its socket). The daemon
// lets the handle go (the thread is detached); tests stop the actor through
// its stop hook and join. Fails with the thread creation's error.
Result<platform::NamedThread, platform::OsError> start_query_actor_thread(QueryActor actor);

}  // namespace zarp::project_daemon
