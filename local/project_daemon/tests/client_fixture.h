// Helpers of the client tests: a fake daemon (a REP socket on a free port
// that answers each request with the next scripted reply and keeps the
// request bytes) and a free port on which nothing listens.
#pragma once

#include <zmq.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/loopback_listener.h"

namespace zarp::testing {

class FakeDaemon {
 public:
  // Answers the i-th request with replies[i] (the last one again after the
  // end).
  explicit FakeDaemon(std::vector<std::string> replies) : replies_(std::move(replies)) {
    ctx_ = zmq_ctx_new();
    rep_ = zmq_socket(ctx_, ZMQ_REP);
    zmq_bind(rep_, "tcp://127.0.0.1:0");
    char buffer[256];
    size_t size = sizeof buffer;
    zmq_getsockopt(rep_, ZMQ_LAST_ENDPOINT, buffer, &size);
    endpoint_ = std::string(buffer, size - 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    zmq_ctx_shutdown(ctx_);
    thread_.join();
    zmq_ctx_term(ctx_);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  uint16_t port() const { return static_cast<uint16_t>(std::stoi(endpoint_.substr(endpoint_.rfind(':') + 1))); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (size_t i = 0;; ++i) {
      zmq_msg_t msg;
      zmq_msg_init(&msg);
      if (zmq_msg_recv(&msg, rep_, 0) < 0) {
        zmq_msg_close(&msg);
        break;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
      }
      zmq_msg_close(&msg);
      const std::string& reply = replies_.empty() ? empty_ : replies_[std::min(i, replies_.size() - 1)];
      if (zmq_send(rep_, reply.data(), reply.size(), 0) < 0) break;
    }
    zmq_close(rep_);
  }

  void* ctx_ = nullptr;
  void* rep_ = nullptr;
  std::string endpoint_;
  std::vector<std::string> replies_;
  const std::string empty_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A port of 127.0.0.1 that was free a moment ago and has no listener now.
inline uint16_t unused_port() {
  LoopbackListener listener;
  return listener.port();
}

}  // namespace zarp::testing
