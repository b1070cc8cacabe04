// The small layer over libzmq that the daemon's two sockets share: the error
// value of a failed ZeroMQ call, a context owned by shared pointer (so that a
// stop hook can shut it down from another thread while the owner still runs),
// and a socket closed on destruction.
//
// Contexts are thread-safe; a socket belongs to one thread at a time. Nothing
// here throws except on allocation failure.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/src/result.h"

namespace zarp::project_daemon {

// A failed ZeroMQ call: its errno value and the library's text for it.
struct ZmqError {
  int code = 0;
  std::string text;
  bool operator==(const ZmqError&) const = default;
};

// The error of the ZeroMQ call that just failed (from zmq_errno()).
ZmqError last_zmq_error();
// The library's text, e.g. "Address already in use".
std::string describe(const ZmqError& e);

// Owns one ZeroMQ context; terminating it waits until its sockets are closed.
class ZmqContext {
 public:
  // Fails with the library's error when no context can be made.
  static Result<std::shared_ptr<ZmqContext>, ZmqError> create();
  ~ZmqContext();
  ZmqContext(const ZmqContext&) = delete;
  ZmqContext& operator=(const ZmqContext&) = delete;

  void* get() const { return ctx_; }
  // Makes every blocking call on the context's sockets return ETERM; safe
  // from any thread, any number of times.
  void shut_down() const;

 private:
  explicit ZmqContext(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

// A socket, closed when the value is destroyed. Move-only.
class ZmqSocket {
 public:
  ZmqSocket() = default;
  // Fails with the library's error when the socket cannot be made.
  static Result<ZmqSocket, ZmqError> open(const ZmqContext& ctx, int type);
  ZmqSocket(ZmqSocket&& other) noexcept : socket_(other.socket_) { other.socket_ = nullptr; }
  ZmqSocket& operator=(ZmqSocket&& other) noexcept;
  ~ZmqSocket() { close(); }

  void* get() const { return socket_; }
  // Fails with the library's error (e.g. EADDRINUSE when the port is taken).
  Result<void, ZmqError> bind(const std::string& endpoint);
  // The endpoint actually bound (the port chosen for "…:0"), or "" when
  // nothing is bound.
  std::string last_endpoint() const;
  void close();

 private:
  explicit ZmqSocket(void* socket) : socket_(socket) {}
  void* socket_ = nullptr;
};

}  // namespace zarp::project_daemon
