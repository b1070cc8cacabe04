// Named threads: every thread of the system is started here.
//
// A thread has a full name, kept in a process-wide registry for logs and
// tests (`thread_name`), and a kernel name cut to 15 bytes (the kernel's
// limit), never in the middle of a UTF-8 character. The top of every thread
// catches `BrokenInvariant`: the report is written to standard error as
// "thread '<name>' broke an invariant: <report>" and kept for `join`, so a
// programming error ends only that thread. Every other `std::exception`
// (std::bad_alloc above all) is caught the same way, written as "thread
// '<name>' ended by an error: <what>" and kept as the report.
//
// A `NamedThread` handle may be joined or detached; dropping it detaches
// (the system's long-lived threads are never joined). The registry is
// thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/src/file.h"
#include "platform/src/result.h"

namespace zarp::platform {

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&&) noexcept;
  ~NamedThread();

  // Waits for the thread to end. Returns the report of the broken invariant
  // or error that ended it, or nullopt when its body returned normally.
  // REQUIRES: joinable().
  std::optional<std::string> join();
  void detach();
  bool joinable() const { return thread_.joinable(); }

 private:
  friend Result<NamedThread, OsError> spawn_thread(std::string name, std::function<void()> body);
  struct Outcome;
  std::thread thread_;
  std::shared_ptr<Outcome> outcome_;
};

// Starts `body` on a new thread named `name`, with the default stack size.
// Fails with the error of the thread creation (EAGAIN when the system is out
// of threads).
Result<NamedThread, OsError> spawn_thread(std::string name, std::function<void()> body);

// Starts `body` like spawn_thread and detaches it: for the threads that run
// for the life of the process. Fails like spawn_thread.
Result<void, OsError> spawn_detached_thread(std::string name, std::function<void()> body);

// Makes the next `count` thread starts fail with EAGAIN, as when the system
// is out of threads. For tests.
void fail_thread_starts_for_tests(unsigned count);

// Waits up to `limit` until no thread started here whose full name `named`
// takes is running (its body and everything it held ended); whether none is.
// For tests: a detached thread still ending when the test program exits
// holds what it has not freed yet.
bool wait_for_threads_to_end(const std::function<bool(std::string_view)>& named, std::chrono::milliseconds limit);

// The full name of the calling thread, or "" for a thread not started here.
std::string current_thread_name();

// The kernel form of a thread name: its first 15 bytes, shortened further so
// that no UTF-8 character is cut.
std::string kernel_thread_name(std::string_view name);

}  // namespace zarp::platform
