// The recording emitter of the listener tests, the helpers that read what
// was emitted, and the fake daemon (scripted_daemon.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/src/json/value.h"
#include "core/src/json/writer.h"
#include "desktop/app/src/project_daemon/update_listener.h"
#include "local/project_daemon/tests/scripted_daemon.h"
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
    if (event == throws) throw std::runtime_error("thrown by the test");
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
  std::string throws;   // an event name whose emission throws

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

// The fake daemon of the listener tests is the shared one.
using FakeDaemon = zarp::testing::ScriptedDaemon;

}  // namespace zarp::desktop::testing
