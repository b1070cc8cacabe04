/*
 * Turns SIGTERM and SIGINT into channel messages and one process-wide stop flag. A detached thread
 * takes the blocked signals one by one, and while a grace runs its wait has a timeout, so the same
 * loop also raises the flag at the deadline. The flag only goes from false to true, so threads can
 * poll it or sleep on it without a lock.
 */
#include "platform/src/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>

#include "platform/src/thread.h"

namespace zarp::platform {

namespace {

std::atomic<bool> stop_signal_taken{false};

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

Result<void, OsError> block_stop_signals() {
  const sigset_t set = stop_signal_set();
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) return Err{OsError{error}};
  return {};
}

Result<Receiver<int>, OsError> watch_stop_signals(std::chrono::milliseconds grace) {
  auto [sender, receiver] = channel<int>();
  auto started = spawn_detached_thread("zarp stop signals", [sender = std::move(sender), grace] {
    const sigset_t set = stop_signal_set();
    // When the grace of the first signal ends, once one was taken.
    std::optional<std::chrono::steady_clock::time_point> due;
    bool listened = true;
    for (;;) {
      int taken = 0;
      if (due && !stop_requested()) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*due - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          request_stop();
          continue;
        }
        // tv_nsec must stay below one billion: 2'500'000'000 ns left become 2 s and 500'000'000
        // ns.
        timespec wait{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
        taken = sigtimedwait(&set, nullptr, &wait);
      } else {
        taken = sigwaitinfo(&set, nullptr);
      }
      if (taken < 0) {
        // EAGAIN is the timeout of sigtimedwait; the next turn finds no time left and requests the
        // stop.
        if (errno == EINTR || errno == EAGAIN) continue;
        // With this thread gone nothing would end a running grace, so the stop comes due now.
        if (due) request_stop();
        return;
      }
      const bool first = !due;
      if (first) due = std::chrono::steady_clock::now() + grace;
      if (!first || grace.count() <= 0) request_stop();
      // Nobody listens any more once the receiver is gone; the grace still
      // ends.
      if (listened && !sender.send(taken).ok()) listened = false;
    }
  });
  if (!started.ok()) return Err{started.error()};
  return std::move(receiver);
}

bool stop_requested() { return stop_signal_taken.load(); }

void request_stop() {
  stop_signal_taken.store(true);
  // Wakes the threads blocked in wait_for_stop_request, which a store alone does not.
  stop_signal_taken.notify_all();
}

void wait_for_stop_request() { stop_signal_taken.wait(false); }

}  // namespace zarp::platform
