// Locking rules the compiler checks: which lock guards a member
// (ZARP_GUARDED_BY) and which lock a function needs held (ZARP_REQUIRES) or
// must not hold (ZARP_EXCLUDES). The clang build checks them with
// -Wthread-safety (an access without the lock does not compile); on other
// compilers the macros expand to nothing.
//
// The standard library's mutex carries no annotations, so annotated code
// locks a `Mutex` through a `MutexLock`:
//
//   Mutex mutex_;
//   std::deque<Item> queue_ ZARP_GUARDED_BY(mutex_);
//   void push(Item i) ZARP_EXCLUDES(mutex_) {
//     MutexLock lock(mutex_);
//     queue_.push_back(std::move(i));
//   }
//
// A condition is waited for in a loop in the locking function itself
// (`while (!ready_) lock.wait(changed_);`), where the check sees the lock
// held, rather than in a predicate the check cannot follow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZARP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZARP_THREAD_ANNOTATION(x)
#endif

#define ZARP_CAPABILITY(x) ZARP_THREAD_ANNOTATION(capability(x))
#define ZARP_SCOPED_CAPABILITY ZARP_THREAD_ANNOTATION(scoped_lockable)
#define ZARP_GUARDED_BY(x) ZARP_THREAD_ANNOTATION(guarded_by(x))
#define ZARP_REQUIRES(...) ZARP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZARP_EXCLUDES(...) ZARP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZARP_ACQUIRE(...) ZARP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZARP_RELEASE(...) ZARP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace zarp::platform {

// A std::mutex the check knows as a lock.
class ZARP_CAPABILITY("mutex") Mutex {
 public:
  void lock() ZARP_ACQUIRE() { mutex_.lock(); }
  void unlock() ZARP_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; may let it go and take it again, and waits on
// a condition variable (the lock is let go while waiting and held again on
// return).
class ZARP_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ZARP_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() ZARP_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() ZARP_RELEASE() { lock_.unlock(); }
  void lock() ZARP_ACQUIRE() { lock_.lock(); }

  void wait(std::condition_variable& changed) { changed.wait(lock_); }
  // False when `deadline` passed first.
  template <class Clock, class Duration>
  bool wait_until(std::condition_variable& changed, std::chrono::time_point<Clock, Duration> deadline) {
    return changed.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace zarp::platform
