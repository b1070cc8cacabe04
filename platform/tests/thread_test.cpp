/*
 * Checks how named threads are started, named, joined and waited for. A joinable thread reports
 * through `join`: nothing after a normal end, the exception's message after a failure, while the
 * rest of the process goes on. Detached threads have no such handle, so they are found by name in
 * a registry and awaited there.
 */
#include "platform/src/thread.h"

#include <gtest/gtest.h>

#include <new>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/src/invariant.h"

namespace zarp::platform {
namespace {

// The kernel keeps 15 bytes plus a terminating zero. A cut must also not leave half a UTF-8
// character: 14 letters and a two-byte "é" make 16 bytes, so the whole "é" goes, while 13 letters
// and "é" fit exactly.
TEST(ThreadName, KernelNameIsCutTo15BytesOnACharacterBoundary) {
  struct Case {
    std::string full, kernel;
  } cases[] = {
      {"short", "short"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"zarp local file system watcher actor", "zarp local file"},
      // "é" is two bytes, at bytes 14 and 15: cutting at 15 would split it.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
      {"abcdefghijklm\xC3\xA9xyz", "abcdefghijklm\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel_thread_name(c.full), c.kernel) << c.full;
}

TEST(NamedThreadTest, CarriesItsFullNameAndTheKernelName) {
  std::string full, kernel;
  auto t = spawn_thread("zarp local file system watcher path watcher", [&] {
    full = current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel = buf;
  });
  ASSERT_TRUE(t.ok());
  // The join comes before the strings are read, since the other thread writes them without a lock.
  EXPECT_EQ(t->join(), std::nullopt);
  EXPECT_EQ(full, "zarp local file system watcher path watcher");
  EXPECT_EQ(kernel, "zarp local file");
  // The test's own thread was not started by `spawn_thread`, so it has no full name.
  EXPECT_EQ(current_thread_name(), "");
}

TEST(NamedThreadTest, ABrokenInvariantEndsOnlyItsThreadAndIsReported) {
  auto t = spawn_thread("breaks", [] { ZARP_ASSERT(1 + 1 == 3); });
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->join(), std::optional<std::string>("assertion failed: 1 + 1 == 3"));
  bool ran = false;
  auto next = spawn_thread("next", [&] { ran = true; });
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->join(), std::nullopt);
  EXPECT_TRUE(ran);

  // Any other std::exception, out of memory above all, ends the thread alike.
  auto out_of_memory = spawn_thread("allocates", [] { throw std::bad_alloc(); });
  ASSERT_TRUE(out_of_memory.ok());
  EXPECT_EQ(out_of_memory->join(), std::optional<std::string>("std::bad_alloc"));
}

TEST(NamedThreadTest, AnyOtherExceptionAlsoEndsOnlyItsThread) {
  auto t = spawn_thread("throws", [] { throw std::runtime_error("no memory left"); });
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->join(), std::optional<std::string>("no memory left"));
}

// The argument counts the starts that fail: the first spawn uses up the 1 and reports EAGAIN as an
// error value, and the second succeeds.
TEST(NamedThreadTest, StartsCanBeMadeToFail) {
  fail_thread_starts_for_tests(1);
  auto failed = spawn_thread("never", [] {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, EAGAIN);
  auto next = spawn_thread("next", [] {});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->join(), std::nullopt);
}

// A wait for detached threads by name: it times out while one runs, and
// returns once the thread and what its body held have ended.
TEST(NamedThreadTest, AWaitForDetachedThreadsEndsWhenTheyHaveEnded) {
  std::atomic<bool> release{false};
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watched = held;
  // Moving `held` leaves the closure as its only owner, so `watched` expires only once the thread
  // has let go of it.
  ASSERT_TRUE(spawn_detached_thread("zarp waited-for thread", [&release, held = std::move(held)]() mutable {
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                held.reset();
              }).ok());
  // A zero wait returns true while no thread of that name is registered, so the loop below ends as
  // soon as the thread shows up.
  auto named = [](std::string_view name) { return name == "zarp waited-for thread"; };
  // Until the thread has put its name in the registry.
  for (int tries = 0; tries < 10000 && wait_for_threads_to_end(named, std::chrono::milliseconds(0)); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(wait_for_threads_to_end(named, std::chrono::milliseconds(20)));
  release = true;
  // This wait also keeps `release` alive for the thread, which reads it by reference from this
  // stack frame.
  EXPECT_TRUE(wait_for_threads_to_end(named, std::chrono::seconds(30)));
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace zarp::platform
