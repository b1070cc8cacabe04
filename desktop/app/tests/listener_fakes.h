// The daemon's two sockets as a listener test needs them: a publisher that
// knows when the listener has subscribed (XPUB), and a request socket
// (REP, on its own thread) that answers scripted replies and records every
// request. Both bind free ports. Also the recording emitter.
#pragma once

#include <zmq.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/src/json/value.h"
#include "core/src/json/writer.h"
#include "desktop/app/src/project_daemon/update_listener.h"
#include "platform/src/thread.h"

namespace zarp::desktop::testing {

struct Emission {
  std::string label;
  std::string event;
  std::string json;
  std::string thread;  // the name of the thread that emitted it
};

class RecordingEmitter final : public Emitter {
 public:
  Result<void, std::string> emit_to(std::string_view label, std::string_view event, std::string_view json) override {
    std::lock_guard lock(mutex_);
    if (event == refused) return Err{std::string("refused by the test")};
    emissions_.push_back(Emission{std::string(label), std::string(event), std::string(json), platform::current_thread_name()});
    arrived_.notify_all();
    return {};
  }
  // For a listener on its own thread: waits until something was emitted or
  // `patience` has passed, then takes what there is.
  std::vector<Emission> wait_and_take(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, patience, [&] { return !emissions_.empty(); });
    return std::exchange(emissions_, {});
  }
  std::vector<Emission> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(emissions_, {});
  }

  std::string refused;  // an event name whose emission fails

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Emission> emissions_;
};

// JSON texts as value trees, for comparing emitted texts whatever their key
// order.
inline json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  return v.ok() ? std::move(v).value() : json::Value("<not JSON: " + std::string(text) + ">");
}
inline std::string canonical(std::string_view text) { return json::to_compact(parsed(text)); }
// The value at the path of `keys` below `v`, or null when one is missing.
inline json::Value member(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &v;
  for (std::string_view key : keys) {
    at = at->find(key);
    if (!at) return json::Value(nullptr);
  }
  return *at;
}
// A member as text: a string's own text, anything else as compact JSON.
inline std::string text_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  json::Value m = member(v, keys);
  return m.if_string() ? *m.if_string() : json::to_compact(m);
}
// The events of an emission.
inline json::Array events_of(const Emission& e) {
  json::Value v = parsed(e.json);
  return v.if_array() ? *v.if_array() : json::Array{};
}

inline std::string bound_endpoint(void* socket) {
  char buffer[256];
  size_t size = sizeof buffer;
  zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, buffer, &size);
  return std::string(buffer);
}

class FakeDaemon {
 public:
  FakeDaemon() : FakeDaemon("tcp://127.0.0.1:0") {}
  // The request socket bound at `rep_bind` (the daemon's real port, for the
  // tests of the programs), the publisher on a free port.
  explicit FakeDaemon(const std::string& rep_bind) : ctx_(zmq_ctx_new()) {
    pub_ = zmq_socket(ctx_, ZMQ_XPUB);
    zmq_bind(pub_, "tcp://127.0.0.1:0");
    pub_endpoint = bound_endpoint(pub_);
    rep_ = zmq_socket(ctx_, ZMQ_REP);
    bound = zmq_bind(rep_, rep_bind.c_str()) == 0;
    rep_endpoint = bound_endpoint(rep_);
    server_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    stop_ = true;
    server_.join();
    int linger = 0;
    zmq_setsockopt(pub_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(pub_);
    zmq_close(rep_);
    zmq_ctx_term(ctx_);
  }

  // Blocks until a subscriber has subscribed; returns the subscription.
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

}  // namespace zarp::desktop::testing
