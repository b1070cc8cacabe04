// Helpers of the transport tests: a client REQ socket in a context of its
// own, with a receive time-out so that a missing reply fails the test instead
// of hanging it.
#pragma once

#include <zmq.h>

#include <optional>
#include <string>
#include <string_view>

namespace zarp::project_daemon::testing {

class TestClient {
 public:
  explicit TestClient(const std::string& endpoint, int type = ZMQ_REQ) {
    ctx_ = zmq_ctx_new();
    socket_ = zmq_socket(ctx_, type);
    const int timeout_ms = 5000, linger = 0;
    zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_connect(socket_, endpoint.c_str());
  }
  ~TestClient() {
    zmq_close(socket_);
    zmq_ctx_term(ctx_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  void* socket() const { return socket_; }
  bool send(std::string_view bytes, int flags = 0) { return zmq_send(socket_, bytes.data(), bytes.size(), flags) >= 0; }
  // The next frame, or nullopt after the time-out.
  std::optional<std::string> recv(bool* more = nullptr) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, socket_, 0) < 0) {
      zmq_msg_close(&msg);
      return std::nullopt;
    }
    std::string out(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    if (more) *more = zmq_msg_more(&msg) != 0;
    zmq_msg_close(&msg);
    return out;
  }
  std::optional<std::string> request(std::string_view bytes) {
    if (!send(bytes)) return std::nullopt;
    return recv();
  }

 private:
  void* ctx_ = nullptr;
  void* socket_ = nullptr;
};

// Makes `subscriber` (a SUB socket, subscribed) wait at most 100 ms per
// receive, then calls `publish_probe` (which publishes one message and says
// whether it could) until the subscriber receives a message, since a PUB
// socket drops what it sends before the subscription is connected; drains
// the probes still in flight. Returns whether a probe arrived.
template <class PublishProbe>
bool await_subscription(TestClient& subscriber, PublishProbe publish_probe) {
  const int short_wait = 100;
  zmq_setsockopt(subscriber.socket(), ZMQ_RCVTIMEO, &short_wait, sizeof short_wait);
  bool arrived = false;
  for (int i = 0; i < 100 && !arrived; ++i) {
    if (!publish_probe()) return false;
    bool more = false;
    if (subscriber.recv(&more)) {
      arrived = true;
      if (more) (void)subscriber.recv();
    }
  }
  while (subscriber.recv()) {
  }
  return arrived;
}

}  // namespace zarp::project_daemon::testing
