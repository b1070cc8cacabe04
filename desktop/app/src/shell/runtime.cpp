/*
 * Runs jobs on named threads, at once or after a delay. An Executor queues jobs for its threads, a
 * Timer holds delayed jobs and posts them to their executor when due, and a Runtime joins three
 * executors and a timer. Threads start on first use. The executors of a Runtime share one count of
 * posts, by which wait_idle notices work that moved between them.
 */
#include "desktop/app/src/shell/runtime.h"

#include <exception>
#include <thread>

#include "platform/src/invariant.h"
#include "platform/src/log.h"

namespace zarp::desktop::shell {

// Setting the counter after the delegated constructor is harmless, as no thread starts before the
// first post.
Executor::Executor(std::string name, unsigned threads, std::atomic<uint64_t>& posts) : Executor(std::move(name), threads) {
  posts_ = &posts;
}

Executor::Executor(std::string name, unsigned threads) : name_(std::move(name)), wanted_(threads) {}

// Called with mutex_ held, so new threads wait in work() until post lets go. Setting started_
// first means that failed starts are not tried again.
void Executor::start_threads() {
  started_ = true;
  for (unsigned i = 0; i < wanted_; ++i) {
    // A lone thread keeps the plain name, "main"; of several, the first is "zarp worker 1".
    std::string thread_name = wanted_ == 1 ? name_ : name_ + " " + std::to_string(i + 1);
    auto started = platform::spawn_thread(std::move(thread_name), [this] { work(); });
    if (started.ok())
      threads_.push_back(std::move(started).value());
    else
      platform::log_error("could not start a thread of " + name_ + ": " + describe(started.error()));
  }
}

Executor::~Executor() {
  {
    // Setting the flag under the lock keeps a thread that is about to wait from missing the
    // wake-up. Jobs already queued still run before the joins return.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

// Catching here keeps a failed job from ending its thread, and lets work() count running_ down
// again.
void Executor::run_job(const std::function<void()>& job) {
  try {
    job();
  } catch (const BrokenInvariant& e) {
    platform::log_error("a job broke an invariant: " + e.report());
  } catch (const std::exception& e) {
    platform::log_error(std::string("a job ended by an error: ") + e.what());
  }
}

void Executor::post(std::function<void()> job) {
  if (posts_) posts_->fetch_add(1);
  {
    std::lock_guard lock(mutex_);
    if (!started_) start_threads();
    if (!threads_.empty()) {
      queue_.push_back(std::move(job));
      // A moved-from std::function has no specified content, so it is cleared by hand. A job still
      // set below means no thread exists, and it runs on the caller's thread, outside the lock
      // because it may post again.
      job = nullptr;
    }
  }
  if (job)
    run_job(job);
  else
    changed_.notify_all();
}

void Executor::wait_idle() {
  // Must not be called from a job of this executor: that job counts as running, so the wait would
  // never end.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

bool Executor::idle() {
  std::lock_guard lock(mutex_);
  return queue_.empty() && running_ == 0;
}

void Executor::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything queued is done
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the same lock as the removal, so wait_idle cannot see an empty queue while the
    // job is in neither place.
    ++running_;
    lock.unlock();
    run_job(job);
    job = nullptr;  // what the job held goes before the executor counts it done
    lock.lock();
    --running_;
    changed_.notify_all();
  }
}

void Timer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Joining before the swap below ensures that the timer's thread no longer touches due_.
  if (thread_ && thread_->joinable()) thread_->join();
  // The jobs not yet due go without the lock: what they hold may schedule.
  decltype(due_) dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(due_);
  }
}

void Timer::schedule(std::chrono::milliseconds delay, Executor& target, std::function<void()> job) {
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      return;  // `job` goes here, unrun
    }
    if (!started_) {
      started_ = true;
      auto started = platform::spawn_thread(name_, [this] { work(); });
      if (started.ok())
        thread_.emplace(std::move(started).value());
      else
        platform::log_error("could not start the thread " + name_ + ": " + describe(started.error()));
    }
    // Without a timer thread the job is kept, and posted to its target below without the delay.
    if (thread_) {
      due_.emplace(std::chrono::steady_clock::now() + delay, std::pair{&target, std::move(job)});
      job = nullptr;
    }
  }
  if (job)
    target.post(std::move(job));
  else
    changed_.notify_all();
}

size_t Timer::pending() {
  std::lock_guard lock(mutex_);
  return due_.size();
}

void Timer::work() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      // The loop looks again after waking, since an earlier job or a stop may have come meanwhile.
      changed_.wait_until(lock, first->first);
      continue;
    }
    auto [target, job] = std::move(first->second);
    due_.erase(first);
    // The post goes without the lock: an executor with no threads runs the job right there, and a
    // job that schedules again would block on this mutex.
    lock.unlock();
    target->post(std::move(job));
    lock.lock();
  }
}

// One thread for "main" means its jobs run one at a time, in the order posted.
Runtime::Runtime(const RuntimeOptions& options)
    : main_("main", 1, posts_),
      workers_("zarp worker", options.workers, posts_),
      blocking_("zarp blocking", options.blocking, posts_) {}

// The timer holds pointers to the executors, so it must stop before they are destroyed.
Runtime::~Runtime() { timer_.stop(); }

void Runtime::wait_idle() {
  // A job of one executor may post to another: quiet means all three idle
  // with no post made while they were looked at.
  for (;;) {
    // If the count was 7 and a job posts elsewhere during the checks, it reads 8 at the end and
    // the round is repeated, even if all three look idle.
    uint64_t before = posts_.load();
    main_.wait_idle();
    workers_.wait_idle();
    blocking_.wait_idle();
    if (main_.idle() && workers_.idle() && blocking_.idle() && timer_.pending() == 0 && posts_.load() == before)
      return;
    // A task waits on the timer: look again once it may have been posted.
    if (timer_.pending() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zarp::desktop::shell
