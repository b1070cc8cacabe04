// The shell's runtime: the "main" loop thread that runs synchronous commands
// one at a time, to their end, in arrival order; a pool of workers for the
// tasks of asynchronous commands; a pool for blocking work (dialogs,
// searches, file operations) that tasks hand their long waits to; and a
// timer, on which a task that waits between turns (the analysis run's
// controller) sleeps without holding a worker.
//
// Each is an `Executor`: named threads, started at the first job (a program
// that never spawns a task starts no worker), that take queued jobs in order. Jobs
// are never cancelled; a job that throws ends only itself (the report is
// logged) and its thread takes the next job. `wait_idle` waits until the
// queue is empty and no job runs.
//
// Threads: the executors own their threads and join them when destroyed,
// after finishing what is queued. `post` and `wait_idle` may be called from
// any thread (not `wait_idle` from a job of the same executor).
//
// Failures: a thread that cannot be started leaves the executor smaller;
// an executor left without threads runs each posted job on the posting
// thread instead, so nothing is lost. A timer whose thread cannot be started
// posts each job at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/src/thread.h"

namespace zarp::desktop::shell {

class Executor {
 public:
  // An executor of `threads` threads named `name` (a number is appended
  // when there are several), started at the first post.
  Executor(std::string name, unsigned threads);
  // As above; every post also counts in `posts` (shared by several
  // executors, so that their owner can tell when all of them are quiet).
  Executor(std::string name, unsigned threads, std::atomic<uint64_t>& posts);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Finishes the queued jobs, then joins the threads.
  ~Executor();

  void post(std::function<void()> job);
  void wait_idle();
  // True when nothing is queued or running.
  bool idle();


 private:
  void work();
  // REQUIRES: mutex_ held.
  void start_threads();
  static void run_job(const std::function<void()>& job);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  bool started_ = false;
  std::string name_;
  unsigned wanted_;
  std::atomic<uint64_t>* posts_ = nullptr;
  std::vector<platform::NamedThread> threads_;
};

// Jobs that are posted to an executor once their delay has passed, from one
// thread started at the first schedule. Stopping the timer (or destroying
// it) drops the jobs not yet due, and every job scheduled afterwards: their
// captures are released unrun.
class Timer {
 public:
  explicit Timer(std::string name) : name_(std::move(name)) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { stop(); }

  // Ends the timer's thread; afterwards nothing is posted any more.
  void stop();

  // Posts `job` to `target` after `delay`; jobs due at the same time keep
  // their order. REQUIRES: `target` outlives the timer.
  void schedule(std::chrono::milliseconds delay, Executor& target, std::function<void()> job);
  // The jobs not yet posted.
  size_t pending();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<Executor*, std::function<void()>>> due_;
  bool stopping_ = false;
  bool started_ = false;
  std::string name_;
  std::optional<platform::NamedThread> thread_;
};

struct RuntimeOptions {
  unsigned workers = 4;
  unsigned blocking = 8;
};

class Runtime {
 public:
  explicit Runtime(const RuntimeOptions& options = {});
  // Stops the timer, then joins the pools, then the main loop, so that no
  // task outlives what it was started on (a task that waits on the timer
  // then ends unrun).
  ~Runtime();

  // The "main" loop thread.
  Executor& main_loop() { return main_; }
  // Spawns a task on the workers; never awaited by the shell.
  void spawn(std::function<void()> task) { workers_.post(std::move(task)); }
  // Runs `job` on the pool for blocking work.
  void spawn_blocking(std::function<void()> job) { blocking_.post(std::move(job)); }
  // Spawns `task` on the workers once `delay` has passed.
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    timer_.schedule(delay, workers_, std::move(task));
  }

  // Waits until the main loop and both pools are idle at the same time and
  // nothing waits on the timer.
  void wait_idle();

 private:
  std::atomic<uint64_t> posts_{0};
  // Stopped first and destroyed last: jobs of the pools may still schedule
  // on it (and are dropped) while the pools finish.
  Timer timer_{"zarp timer"};
  // Destroyed in reverse order: the pools are joined before the main loop.
  Executor main_;
  Executor workers_;
  Executor blocking_;
};

}  // namespace zarp::desktop::shell
