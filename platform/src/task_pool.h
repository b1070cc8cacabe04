// A data-parallel task pool: a fixed set of worker threads that run queued
// tasks, and task groups whose wait runs queued tasks too.
//
// A `TaskPool` of n threads starts n - 1 workers; the thread that waits on a
// group is the n-th. Because a waiting thread runs queued work (any group's)
// instead of sleeping while there is some, a task may start tasks of its own
// and wait for them without ever deadlocking, however deep the nesting, and a
// pool of one thread (no workers) still finishes everything. The queue is
// last in, first out, so a waiter tends to run the tasks it just started.
//
// A task that throws does not end its thread: the first exception of a
// group's tasks is kept and rethrown by that group's wait, after all of the
// group's tasks have finished. A worker that cannot be started leaves the
// pool smaller; nothing fails.
//
// `TaskPool::start` builds the other form, for work handed in from outside:
// exactly the threads asked for, all with one name, failing when one cannot
// be started; its outside caller waits with `TaskGroup::wait_outside`, which
// blocks without taking up the pool's work, so only the pool's own threads
// ever run its tasks.
//
// Thread-safety: `run` and `wait` may be called from any thread, tasks
// included. REQUIRES: a pool outlives its groups, and a group outlives the
// tasks run on it (its destructor waits).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <vector>

#include <memory>
#include <string>

#include "platform/src/result.h"
#include "platform/src/thread.h"
#include "platform/src/thread_annotations.h"

namespace zarp::platform {

class TaskGroup;

class TaskPool {
 public:
  // A pool of `threads` threads, the waiting caller included; 0 means one
  // per logical processor.
  explicit TaskPool(unsigned threads = 0);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Stops and joins the workers. REQUIRES: no group has unfinished tasks.
  ~TaskPool();

  // A pool of exactly `workers` (at least 1) worker threads, every one named
  // `name`. Fails with the error of the first thread that could not be
  // started; the threads started before it are stopped.
  static Result<std::unique_ptr<TaskPool>, OsError> start(unsigned workers, const std::string& name);

  // The threads that run tasks: the workers that started, plus the waiter.
  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }
  // The worker threads alone.
  unsigned workers() const { return static_cast<unsigned>(workers_.size()); }

 private:
  friend class TaskGroup;
  struct NoWorkers {};
  explicit TaskPool(NoWorkers) {}
  struct Item {
    TaskGroup* group;
    std::function<void()> task;
  };
  void work() ZARP_EXCLUDES(mutex_);
  void run_item(Item& item) ZARP_EXCLUDES(mutex_);

  // Guards the queue and every group's count and failure.
  Mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable group_finished_;  // for wait_outside
  std::deque<Item> queue_ ZARP_GUARDED_BY(mutex_);
  bool stopping_ ZARP_GUARDED_BY(mutex_) = false;
  std::vector<NamedThread> workers_;
};

class TaskGroup {
 public:
  explicit TaskGroup(TaskPool& pool) : pool_(pool) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for the group's tasks; an exception they threw is dropped.
  ~TaskGroup();

  // Queues `task` on the pool as part of this group.
  void run(std::function<void()> task) ZARP_EXCLUDES(pool_.mutex_);

  // Runs queued tasks until every task of this group, those started by its
  // tasks included, has finished; then rethrows the first exception one of
  // them threw.
  void wait() ZARP_EXCLUDES(pool_.mutex_);

  // Blocks until every task of this group has finished, running none of the
  // queued work itself: for a thread outside the pool. Then rethrows like
  // wait(). REQUIRES: the pool has a worker.
  void wait_outside() ZARP_EXCLUDES(pool_.mutex_);

 private:
  friend class TaskPool;
  TaskPool& pool_;
  std::size_t pending_ ZARP_GUARDED_BY(pool_.mutex_) = 0;
  std::exception_ptr failure_ ZARP_GUARDED_BY(pool_.mutex_);
};

}  // namespace zarp::platform
