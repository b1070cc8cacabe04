#include "platform/src/task_pool.h"

#include <algorithm>
#include <string>
#include <utility>

namespace zarp::platform {

TaskPool::TaskPool(unsigned threads) {
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < threads; ++i) {
    auto worker = spawn_thread("zarp task pool worker " + std::to_string(i), [this] { work(); });
    // A smaller pool still finishes everything: the waiter runs the rest.
    if (!worker.ok()) break;
    workers_.push_back(std::move(worker).value());
  }
}

Result<std::unique_ptr<TaskPool>, OsError> TaskPool::start(unsigned workers, const std::string& name) {
  std::unique_ptr<TaskPool> pool(new TaskPool(NoWorkers{}));
  for (unsigned i = 0; i < std::max(1U, workers); ++i) {
    auto worker = spawn_thread(name, [p = pool.get()] { p->work(); });
    // The destructor stops the workers already started.
    if (!worker.ok()) return Err{worker.error()};
    pool->workers_.push_back(std::move(worker).value());
  }
  return pool;
}

TaskPool::~TaskPool() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (NamedThread& worker : workers_) (void)worker.join();
}

void TaskPool::work() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && queue_.empty()) lock.wait(changed_);
    if (queue_.empty()) return;
    Item item = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    run_item(item);
    lock.lock();
  }
}

// Runs one task and, under the lock, marks it finished in its group.
void TaskPool::run_item(Item& item) {
  std::exception_ptr thrown;
  try {
    item.task();
  } catch (...) {
    thrown = std::current_exception();
  }
  // The task's captures are released before its group can be seen finished.
  item.task = nullptr;
  bool finished = false;
  {
    // The group's pool is this pool: its lock is mutex_.
    MutexLock lock(item.group->pool_.mutex_);
    if (thrown && !item.group->failure_) item.group->failure_ = thrown;
    finished = --item.group->pending_ == 0;
  }
  if (finished) {
    changed_.notify_all();
    group_finished_.notify_all();
  }
}

TaskGroup::~TaskGroup() {
  try {
    wait();
  } catch (...) {
    // Reported only to a caller of wait().
  }
}

void TaskGroup::run(std::function<void()> task) {
  {
    MutexLock lock(pool_.mutex_);
    ++pending_;
    pool_.queue_.push_back(TaskPool::Item{this, std::move(task)});
  }
  pool_.changed_.notify_one();
}

void TaskGroup::wait_outside() {
  MutexLock lock(pool_.mutex_);
  // Its own condition: a wake-up meant for a worker is never taken here.
  while (pending_ != 0) lock.wait(pool_.group_finished_);
  std::exception_ptr failure = std::exchange(failure_, nullptr);
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

void TaskGroup::wait() {
  MutexLock lock(pool_.mutex_);
  for (;;) {
    while (pending_ != 0 && pool_.queue_.empty()) lock.wait(pool_.changed_);
    if (pending_ == 0) break;
    TaskPool::Item item = std::move(pool_.queue_.back());
    pool_.queue_.pop_back();
    lock.unlock();
    pool_.run_item(item);
    lock.lock();
  }
  std::exception_ptr failure = std::exchange(failure_, nullptr);
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zarp::platform
