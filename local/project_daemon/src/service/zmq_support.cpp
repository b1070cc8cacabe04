/*
 * Turns libzmq's failures to create or bind into error values, which must be built before another
 * ZeroMQ call can replace the errno.
 */
#include "local/project_daemon/src/service/zmq_support.h"

#include <zmq.h>

#include <cerrno>

namespace zarp::project_daemon {

ZmqError last_zmq_error() {
  const int code = zmq_errno();
  return ZmqError{code, zmq_strerror(code)};
}

std::string describe(const ZmqError& e) { return e.text; }

Result<std::shared_ptr<ZmqContext>, ZmqError> ZmqContext::create() {
  void* ctx = zmq_ctx_new();
  if (!ctx) return Err{last_zmq_error()};
  return std::shared_ptr<ZmqContext>(new ZmqContext(ctx));
}

ZmqContext::~ZmqContext() {
  // A signal can interrupt the termination before it is done, so EINTR is tried again; any other
  // result ends the loop.
  while (zmq_ctx_term(ctx_) != 0 && zmq_errno() == EINTR) {
  }
}

void ZmqContext::shut_down() const { zmq_ctx_shutdown(ctx_); }

Result<ZmqSocket, ZmqError> ZmqSocket::open(const ZmqContext& ctx, int type) {
  void* s = zmq_socket(ctx.get(), type);
  if (!s) return Err{last_zmq_error()};
  return ZmqSocket(s);
}

ZmqSocket& ZmqSocket::operator=(ZmqSocket&& other) noexcept {
  if (this != &other) {
    // The held socket goes first: overwriting its handle would leak it, and the context's
    // termination would wait for it forever.
    close();
    socket_ = other.socket_;
    other.socket_ = nullptr;
  }
  return *this;
}

Result<void, ZmqError> ZmqSocket::bind(const std::string& endpoint) {
  if (zmq_bind(socket_, endpoint.c_str()) != 0) return Err{last_zmq_error()};
  return {};
}

std::string ZmqSocket::last_endpoint() const {
  char buffer[256];
  size_t size = sizeof buffer;
  if (zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, buffer, &size) != 0 || size == 0) return {};
  return std::string(buffer, size - 1);  // the size counts the final NUL
}

void ZmqSocket::close() {
  if (socket_) zmq_close(socket_);
  // Nulling the handle makes a second close, or the destructor after one, do nothing.
  socket_ = nullptr;
}

}  // namespace zarp::project_daemon
