// Channels between threads: the only way the system's actors talk.
//
// `channel<T>()` makes an unbounded multi-producer, single-consumer channel;
// `reply_channel<T>()` makes one of capacity one, for the single answer to a
// synchronous request (its sender may be copied, so one reply channel can
// serve a run of sequential requests). A `Sender` is copyable, and the
// channel counts its live senders: once the last one is gone the receiver
// drains what is queued and then sees `RecvError::Closed`. A send to a
// channel whose receiver is gone fails and hands the value back.
//
// `select(a, b[, c])` blocks until one of two or three receivers has a
// message or is closed, and returns its position; none has priority, so a
// busy receiver cannot starve the others. `recv_timeout` waits at most a
// given time, and `select_until(deadline, a, b[, c])` is a select that gives
// up at a deadline.
//
// Thread-safety: senders may be used from any number of threads at once;
// each `Receiver` belongs to one thread at a time (it is move-only). Nothing
// here throws except on allocation failure.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/src/result.h"

namespace zarp::platform {

enum class RecvError {
  Closed,    // every sender is gone and nothing is queued
  TimedOut,  // recv_timeout only: nothing arrived in time
};

// "RecvError" for Closed, "Timeout" for TimedOut: the report of an unwrap.
inline std::string describe(RecvError e) { return e == RecvError::Closed ? "RecvError" : "Timeout"; }

// The value of a send that found the receiver gone.
template <class T>
struct SendError {
  T value;
};
// "SendError { .. }": the report of an unwrap.
template <class T>
std::string describe(const SendError<T>&) {
  return "SendError { .. }";
}

namespace detail {

// Woken by every channel that a select waits on.
struct SelectSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
  void fire() {
    {
      std::lock_guard lock(mutex);
      fired = true;
    }
    cv.notify_one();
  }
};

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::vector<std::shared_ptr<SelectSignal>> selectors;

  // REQUIRES: mutex held.
  bool ready() const { return !queue.empty() || senders == 0; }
  // REQUIRES: mutex held. Wakes the receiver and any select over it.
  void wake_reader() {
    readable.notify_one();
    for (auto& s : selectors) s->fire();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_reader();
  }

  // Queues the value; on a channel of capacity one, first waits for room.
  // Fails with the value when the receiver is gone.
  Result<void, SendError<T>> send(T value) const {
    std::unique_lock lock(state_->mutex);
    if (state_->capacity != 0)
      state_->writable.wait(lock, [&] {
        return !state_->receiver_alive || state_->queue.size() < state_->capacity;
      });
    if (!state_->receiver_alive) return Err{SendError<T>{std::move(value)}};
    state_->queue.push_back(std::move(value));
    state_->wake_reader();
    return {};
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock: values may hold senders
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
    state_->writable.notify_all();
  }

  // Waits for the next value. Fails with Closed once every sender is gone
  // and the queue is empty.
  Result<T, RecvError> recv() {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return state_->ready(); });
    return take(lock);
  }

  // Like recv, waiting at most `timeout`; fails with TimedOut when nothing
  // came in time.
  template <class Rep, class Period>
  Result<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->readable.wait_for(lock, timeout, [&] { return state_->ready(); }))
      return Err{RecvError::TimedOut};
    return take(lock);
  }

  // The next value if one is queued; TimedOut when none is, Closed when the
  // channel is closed and drained.
  Result<T, RecvError> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready()) return Err{RecvError::TimedOut};
    return take(lock);
  }

  // Whether a value is queued: the next try_recv takes it.
  bool holds_value() {
    std::lock_guard lock(state_->mutex);
    return !state_->queue.empty();
  }

  // For select.
  detail::ChannelState<T>& state() { return *state_; }

 private:
  Result<T, RecvError> take(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return Err{RecvError::Closed};
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->writable.notify_one();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> reply_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = 1;
  return {Sender<T>(state), Receiver<T>(state)};
}

namespace detail {

// The position of a ready receiver; none once `deadline` (when given) has
// passed with none ready.
template <class... Ts>
std::optional<std::size_t> select_ready(const std::optional<std::chrono::steady_clock::time_point>& deadline,
                                        Receiver<Ts>&... receivers) {
  constexpr std::size_t n = sizeof...(Ts);
  // Start the readiness scan at a rotating position so that no receiver
  // has priority over the others.
  static thread_local std::size_t turn = 0;
  const std::size_t first = turn++ % n;
  bool ready[n] = {};
  auto probe = [&](auto& state, std::size_t i) {
    std::lock_guard lock(state.mutex);
    ready[i] = state.ready();
  };
  for (;;) {
    std::size_t i = 0;
    (probe(receivers.state(), i++), ...);
    for (std::size_t k = 0; k < n; ++k)
      if (ready[(first + k) % n]) return (first + k) % n;

    auto signal = std::make_shared<SelectSignal>();
    auto attach = [&](auto& state) {
      std::lock_guard lock(state.mutex);
      state.selectors.push_back(signal);
      if (state.ready()) signal->fire();  // raced with a send (lock order: channel, then signal)
    };
    auto detach = [&](auto& state) {
      std::lock_guard lock(state.mutex);
      std::erase(state.selectors, signal);
    };
    (attach(receivers.state()), ...);
    bool fired = true;
    {
      std::unique_lock lock(signal->mutex);
      if (deadline) fired = signal->cv.wait_until(lock, *deadline, [&] { return signal->fired; });
      else signal->cv.wait(lock, [&] { return signal->fired; });
    }
    (detach(receivers.state()), ...);
    if (fired) continue;
    // A send that came just at the deadline still counts.
    i = 0;
    (probe(receivers.state(), i++), ...);
    for (std::size_t k = 0; k < n; ++k)
      if (ready[(first + k) % n]) return (first + k) % n;
    return std::nullopt;
  }
}

}  // namespace detail

// Blocks until one of the receivers has a value or is closed; returns its
// position (0, 1 or 2). The caller then receives from it: since each
// receiver has one owner, it stays ready. Never fails.
template <class A, class B>
std::size_t select(Receiver<A>& a, Receiver<B>& b) {
  return *detail::select_ready(std::nullopt, a, b);
}
template <class A, class B, class C>
std::size_t select(Receiver<A>& a, Receiver<B>& b, Receiver<C>& c) {
  return *detail::select_ready(std::nullopt, a, b, c);
}

// As select, but returns none once `deadline` has passed with no receiver
// ready.
template <class A, class B>
std::optional<std::size_t> select_until(std::chrono::steady_clock::time_point deadline, Receiver<A>& a,
                                        Receiver<B>& b) {
  return detail::select_ready(std::optional(deadline), a, b);
}
template <class A, class B, class C>
std::optional<std::size_t> select_until(std::chrono::steady_clock::time_point deadline, Receiver<A>& a,
                                        Receiver<B>& b, Receiver<C>& c) {
  return detail::select_ready(std::optional(deadline), a, b, c);
}

}  // namespace zarp::platform
