// The project daemon's two sockets as a test of one of its subscribers needs
// them: a publisher that knows when a subscriber has subscribed (XPUB), and
// a request socket (REP, on its own thread) that answers scripted replies
// and records every request. Both bind free ports unless told otherwise.
#pragma once

#include <zmq.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarp::testing {

inline std::string bound_endpoint(void* socket) {
  char buffer[256];
  size_t size = sizeof buffer;
  zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, buffer, &size);
  return std::string(buffer);
}

class ScriptedDaemon {
 public:
  ScriptedDaemon() : ScriptedDaemon("tcp://127.0.0.1:0") {}
  // The request socket bound at `rep_bind` (the daemon's real port, for the
  // tests of the programs), the publisher at `pub_bind`.
  explicit ScriptedDaemon(const std::string& rep_bind, const std::string& pub_bind = "tcp://127.0.0.1:0")
      : ctx_(zmq_ctx_new()) {
    pub_ = zmq_socket(ctx_, ZMQ_XPUB);
    // A subscriber that never comes fails the test rather than hanging it.
    const int patience_ms = 10000;
    zmq_setsockopt(pub_, ZMQ_RCVTIMEO, &patience_ms, sizeof patience_ms);
    zmq_bind(pub_, pub_bind.c_str());
    pub_endpoint = bound_endpoint(pub_);
    rep_ = zmq_socket(ctx_, ZMQ_REP);
    bound = zmq_bind(rep_, rep_bind.c_str()) == 0;
    rep_endpoint = bound_endpoint(rep_);
    server_ = std::thread([this] { serve(); });
  }
  ~ScriptedDaemon() {
    stop_ = true;
    server_.join();
    int linger = 0;
    zmq_setsockopt(pub_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(pub_);
    zmq_close(rep_);
    zmq_ctx_term(ctx_);
  }

  // Blocks until a subscriber has subscribed, at most ten seconds; returns
  // the subscription ("" when none came).
  std::string wait_for_subscriber() {
    char buffer[256];
    int n = zmq_recv(pub_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer + 1, static_cast<size_t>(n) - 1) : std::string();
  }

  void publish(const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i)
      zmq_send(pub_, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
  }

  // The reply to each request text; any other request is answered with a
  // text no call accepts.
  void set_replies(std::map<std::string, std::string> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
  }
  // The replies to one request text, one per request in order; the last
  // answers every later one. Comes before the replies of set_replies.
  void set_reply_sequence(const std::string& request, std::vector<std::string> replies) {
    std::lock_guard lock(mutex_);
    sequences_[request] = std::move(replies);
  }
  std::vector<std::string> take_requests() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
  }

  std::string pub_endpoint;
  std::string rep_endpoint;
  bool bound = false;

 private:
  void serve() {
    while (!stop_) {
      zmq_pollitem_t item{rep_, 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 20) <= 0) continue;
      char buffer[65536];
      int n = zmq_recv(rep_, buffer, sizeof buffer, 0);
      if (n < 0) continue;
      std::string request(buffer, static_cast<size_t>(n));
      std::string reply = "\"no reply scripted\"";
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (auto seq = sequences_.find(request); seq != sequences_.end() && !seq->second.empty()) {
          reply = seq->second.front();
          if (seq->second.size() > 1) seq->second.erase(seq->second.begin());
        } else if (auto found = replies_.find(request); found != replies_.end()) {
          reply = found->second;
        }
      }
      zmq_send(rep_, reply.data(), reply.size(), 0);
    }
  }

  void* ctx_;
  void* pub_;
  void* rep_;
  std::atomic<bool> stop_ = false;
  std::thread server_;
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, std::vector<std::string>> sequences_;
  std::vector<std::string> requests_;
};

}  // namespace zarp::testing
