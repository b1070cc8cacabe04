#include "desktop/app/src/shell/runtime.h"

#include <exception>

#include "platform/src/invariant.h"
#include "platform/src/log.h"

namespace zarp::desktop::shell {

Executor::Executor(std::string name, unsigned threads, std::atomic<uint64_t>& posts) : Executor(std::move(name), threads) {
  posts_ = &posts;
}

Executor::Executor(std::string name, unsigned threads) : name_(std::move(name)), wanted_(threads) {}

void Executor::start_threads() {
  started_ = true;
  for (unsigned i = 0; i < wanted_; ++i) {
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
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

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
      job = nullptr;
    }
  }
  if (job)
    run_job(job);
  else
    changed_.notify_all();
}

void Executor::wait_idle() {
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
    ++running_;
    lock.unlock();
    run_job(job);
    job = nullptr;  // what the job held goes before the executor counts it done
    lock.lock();
    --running_;
    changed_.notify_all();
  }
}

Runtime::Runtime(const RuntimeOptions& options)
    : main_("main", 1, posts_),
      workers_("zarp worker", options.workers, posts_),
      blocking_("zarp blocking", options.blocking, posts_) {}

Runtime::~Runtime() = default;

void Runtime::wait_idle() {
  // A job of one executor may post to another: quiet means all three idle
  // with no post made while they were looked at.
  for (;;) {
    uint64_t before = posts_.load();
    main_.wait_idle();
    workers_.wait_idle();
    blocking_.wait_idle();
    if (main_.idle() && workers_.idle() && blocking_.idle() && posts_.load() == before) return;
  }
}

}  // namespace zarp::desktop::shell
