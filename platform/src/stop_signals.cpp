#include "platform/src/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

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

Result<Receiver<int>, OsError> watch_stop_signals() {
  auto [sender, receiver] = channel<int>();
  auto started = spawn_detached_thread("zarp stop signals", [sender = std::move(sender)] {
    const sigset_t set = stop_signal_set();
    for (;;) {
      const int taken = sigwaitinfo(&set, nullptr);
      if (taken < 0) {
        if (errno == EINTR) continue;
        return;
      }
      request_stop();
      // Nobody listens any more once the receiver is gone.
      if (!sender.send(taken).ok()) return;
    }
  });
  if (!started.ok()) return Err{started.error()};
  return std::move(receiver);
}

bool stop_requested() { return stop_signal_taken.load(); }

void request_stop() {
  stop_signal_taken.store(true);
  stop_signal_taken.notify_all();
}

void wait_for_stop_request() { stop_signal_taken.wait(false); }

}  // namespace zarp::platform
