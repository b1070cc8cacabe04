// Which connections to one of the daemon's sockets may be served: those
// whose client end is a socket of the daemon's own operating-system user.
//
// Neither ZeroMQ's request nor its authentication handler says which TCP
// connection a message or a handshake came from (the handler is told the
// peer's IP address, never its port). So the check works on connections
// instead: `ConnectionGuard::refresh` finds every connection the socket has
// accepted (among this process's descriptors), looks up the owner of each
// new one's client end in the kernel (platform/src/tcp_table.h), and shuts
// down every connection that another user opened (logged), or whose client
// end can no longer be found or is closing (silently: a liveness check
// that connects and closes at once is no other user's). A shut-down connection can carry nothing more in either
// direction, so its peer never gets a reply or an update, while the
// connections of the daemon's own user go on undisturbed. A caller refreshes
// before it answers anything a connection may have sent (the query actor
// before each reply, the publisher's authentication handler before each
// handshake it lets through), so no foreign connection is ever answered.
//
// Finding the connections by a scan of the descriptors costs tens of
// microseconds on every refresh. A socket that answers many requests is
// watched by a `ConnectionMonitor` instead: ZeroMQ reports each connection
// the socket accepts, with its descriptor, before the connection's handshake
// begins, so by the time a message from it is received the report waits
// already; the guard judges each connection once, when it is reported, and a
// refresh only reads the reports queued since the last one.
//
// `peer_is_own` is a pure function; a `ConnectionGuard` and a
// `ConnectionMonitor` belong to one thread at a time. Never fails: what
// cannot be looked up counts as foreign.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "local/project_daemon/src/service/zmq_support.h"
#include "platform/src/result.h"
#include "platform/src/tcp_table.h"

namespace zarp::project_daemon {

using platform::IpAddress;
using platform::TcpEndpoint;
using platform::TcpSocketRow;

// Whether the client end of a connection, as the kernel's look-up found it,
// is a live socket of `uid`. A client end that is gone, closing or was not
// found is not: it can take no reply anyway.
bool peer_is_own(platform::SocketLookup::Outcome outcome, const TcpSocketRow& client_end, uint32_t uid);
// Whether that client end is a socket of another user: found with another
// uid while it still has an owner (not TIME_WAIT or CLOSE, whose uid means
// nothing). One that is gone or closed is neither own nor another's.
bool peer_is_another_users(platform::SocketLookup::Outcome outcome, const TcpSocketRow& client_end, uint32_t uid);

class ConnectionGuard {
 public:
  // Guards the connections accepted on `server`, a listening socket of this
  // process, for the user `uid`.
  ConnectionGuard(const TcpEndpoint& server, uint32_t uid);

  // Looks at every connection accepted on the server now: the ones not seen
  // before are judged, and each one of another user is shut down. Returns
  // false when this process's descriptors could not be listed (the caller
  // then serves nothing).
  bool refresh();

  // The same check fed by reports instead of a scan: descriptor `fd` has
  // just been accepted (it is judged now, and shut down when it is another
  // user's connection to the server), or has been closed. A report may come
  // late, after the number was closed or taken again: what `fd` is when the
  // report is handled is what is judged.
  void accepted(int fd);
  void closed(int fd);

  // Whether a connection from `peer` of the daemon's user was open at the
  // last refresh (the answer to an authentication request from `peer`).
  bool admits(const IpAddress& peer) const;

  // How many connections of another user have been shut down so far (each
  // logged once). Connections whose client end was gone or closing when
  // they were judged are shut down too, but neither counted nor logged.
  uint64_t refused() const { return refused_; }

 private:
  enum class Verdict { Own, Foreign, Gone };
  struct Known {
    platform::AcceptedConnection connection;
    bool own = false;
  };

  Verdict judge(const platform::AcceptedConnection& connection);
  // Judges a connection not seen before and shuts it down when it is foreign.
  Known admit_or_refuse(const platform::AcceptedConnection& connection);

  TcpEndpoint server_;
  uint32_t uid_;
  platform::AcceptedConnections accepted_;
  platform::SocketLookup lookup_;
  std::vector<platform::AcceptedConnection> found_;
  std::vector<Known> known_, next_;
  uint64_t refused_ = 0;
};

// The accepts and closes of one ZeroMQ socket, reported by its monitor and
// handed to a ConnectionGuard.
class ConnectionMonitor {
 public:
  // Starts the monitor of `socket`, a socket of `ctx` that is not bound yet
  // (an accept before the monitor starts would never be reported). Fails with
  // the ZeroMQ error; the socket is then not monitored.
  static Result<ConnectionMonitor, ZmqError> attach(const ZmqContext& ctx, void* socket);

  // The end that the reports arrive on: readable while reports wait.
  void* reports() const { return pair_.get(); }

  // Hands every report queued now to `guard`, in the order they came. Fails
  // with the ZeroMQ error when the reports can no longer be read (ETERM once
  // the context is shut down).
  Result<void, ZmqError> drain(ConnectionGuard& guard);

 private:
  explicit ConnectionMonitor(ZmqSocket pair) : pair_(std::move(pair)) {}
  ZmqSocket pair_;
};

// ZeroMQ asks the handler bound here, in a socket's own context, about every
// connection to a socket that names an authentication domain.
inline constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";
inline constexpr std::string_view kZapDomain = "zarp-local-project-daemon";

// Answers the authentication requests that arrive on `zap` (a REP socket
// bound to kZapEndpoint) for connections to `server`, until a receive fails
// (the context shut down): before each answer the guard is refreshed, so
// every connection of another user is shut down, and the handshake goes on
// when a connection of the daemon's user from the peer's address is open.
// Runs on the calling thread.
void serve_same_user_authentication(void* zap, const TcpEndpoint& server);

}  // namespace zarp::project_daemon
