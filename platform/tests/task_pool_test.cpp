#include "platform/src/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/src/invariant.h"

namespace zarp::platform {
namespace {

// Sums 1..n by splitting the range in halves, each half a task that waits
// for its own two halves: every level waits inside a task.
long nested_sum(TaskPool& pool, long from, long to) {
  if (to - from < 4) {
    long s = 0;
    for (long i = from; i <= to; ++i) s += i;
    return s;
  }
  const long mid = (from + to) / 2;
  long left = 0, right = 0;
  TaskGroup group(pool);
  group.run([&] { left = nested_sum(pool, from, mid); });
  group.run([&] { right = nested_sum(pool, mid + 1, to); });
  group.wait();
  return left + right;
}

TEST(TaskPoolTest, NestedWaitsFinishOnEveryPoolSize) {
  for (unsigned threads : {1U, 2U, 8U}) {
    TaskPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    EXPECT_EQ(nested_sum(pool, 1, 5000), 5000L * 5001 / 2) << threads;
  }
}

TEST(TaskPoolTest, TasksMayAddTasksToTheGroupTheyRunIn) {
  TaskPool pool(4);
  TaskGroup group(pool);
  std::atomic<int> ran{0};
  // A binary fan-out of depth 10 in one group: 2^11 - 1 tasks.
  std::function<void(int)> spawn = [&](int depth) {
    ++ran;
    if (depth == 0) return;
    group.run([&, depth] { spawn(depth - 1); });
    group.run([&, depth] { spawn(depth - 1); });
  };
  group.run([&] { spawn(10); });
  group.wait();
  EXPECT_EQ(ran.load(), 2047);
}

TEST(TaskPoolTest, WaitRethrowsTheFirstFailureAfterEveryTaskFinished) {
  TaskPool pool(3);
  TaskGroup group(pool);
  std::atomic<int> finished{0};
  group.run([] { throw BrokenInvariant("assertion failed: x"); });
  for (int i = 0; i < 50; ++i) group.run([&] { ++finished; });
  try {
    group.wait();
    FAIL() << "no exception";
  } catch (const BrokenInvariant& e) {
    EXPECT_EQ(e.report(), "assertion failed: x");
  }
  EXPECT_EQ(finished.load(), 50);
  // The failure was reported once; the group and the pool go on working.
  group.run([&] { ++finished; });
  group.wait();
  EXPECT_EQ(finished.load(), 51);
}

}  // namespace
}  // namespace zarp::platform
