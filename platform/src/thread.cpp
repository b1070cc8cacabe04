/*
 * Starts threads that record their full name in a shared registry while they run and turn
 * exceptions into a report. `spawn_thread` wraps the body in a function that registers the thread,
 * runs the body, stores a report on failure and removes the entry. The handle and the thread share
 * the outcome, so it outlives whichever of them goes first. One mutex guards the registry for both
 * the threads and the functions that search it.
 */
#include "platform/src/thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/src/invariant.h"

namespace zarp::platform {

namespace {

// Never destroyed: detached threads may still end, and leave the registry,
// while the process runs its exit handlers.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// The caller must hold `registry_mutex()` for as long as it uses the map or an iterator into it.
std::map<std::thread::id, std::string>& registry() {
  static auto* names = new std::map<std::thread::id, std::string>;
  return *names;
}

}  // namespace

struct NamedThread::Outcome {
  std::optional<std::string> report;
};

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  // Assigning over a std::thread that is still joinable ends the program, so the old thread is let
  // go first.
  if (thread_.joinable()) thread_.detach();
  thread_ = std::move(other.thread_);
  outcome_ = std::move(other.outcome_);
  return *this;
}

NamedThread::~NamedThread() {
  if (thread_.joinable()) thread_.detach();
}

std::optional<std::string> NamedThread::join() {
  ZARP_ASSERT(thread_.joinable());
  thread_.join();
  // The thread writes the report without a lock; reading it is sound only after the join above.
  return outcome_->report;
}

void NamedThread::detach() { thread_.detach(); }

std::string kernel_thread_name(std::string_view name) {
  constexpr std::size_t kLimit = 15;
  if (name.size() <= kLimit) return std::string(name);
  // `name[cut]` is the first byte left out. With 14 ASCII bytes and then a two-byte character,
  // byte 15 is a continuation byte, so the cut moves back to 14 and drops the whole character.
  std::size_t cut = kLimit;
  // Step back over continuation bytes (10xxxxxx) to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

std::string current_thread_name() {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(std::this_thread::get_id());
  return it == registry().end() ? std::string() : it->second;
}

namespace {
std::atomic<unsigned> failing_starts{0};
}  // namespace

void fail_thread_starts_for_tests(unsigned count) { failing_starts = count; }

Result<NamedThread, OsError> spawn_thread(std::string name, std::function<void()> body) {
  // Takes one pending failure per call. A failed exchange reloads `left`, so concurrent starts
  // cannot use the same one twice or bring the count below zero.
  for (unsigned left = failing_starts.load(); left > 0;)
    if (failing_starts.compare_exchange_weak(left, left - 1)) return Err{OsError{EAGAIN}};
  NamedThread handle;
  handle.outcome_ = std::make_shared<NamedThread::Outcome>();
  auto top = [name, body = std::move(body), outcome = handle.outcome_]() {
    {
      // The lock covers only the insertion; held during the body, it would block every other
      // thread's registration and name look-up.
      std::lock_guard lock(registry_mutex());
      registry()[std::this_thread::get_id()] = name;
    }
    pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
    try {
      body();
    } catch (const BrokenInvariant& e) {
      std::fprintf(stderr, "thread '%s' broke an invariant: %s\n", name.c_str(), e.report().c_str());
      outcome->report = e.report();
    } catch (const std::exception& e) {
      // Out of memory and the like end the thread with a report, never the
      // program.
      std::fprintf(stderr, "thread '%s' ended by an error: %s\n", name.c_str(), e.what());
      outcome->report = e.what();
    }
    std::lock_guard lock(registry_mutex());
    registry().erase(std::this_thread::get_id());
  };
  try {
    handle.thread_ = std::thread(std::move(top));
  } catch (const std::system_error& e) {
    return Err{OsError{e.code().value()}};
  }
  return handle;
}

// `named` runs with the registry locked, so it must not call back into functions that lock it,
// such as `current_thread_name`. The check comes before the deadline test, so a limit of zero
// still looks once.
bool wait_for_threads_to_end(const std::function<bool(std::string_view)>& named, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(registry_mutex());
      if (std::none_of(registry().begin(), registry().end(), [&](const auto& entry) { return named(entry.second); }))
        return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The lock is released by now, which lets ending threads remove their entries.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<void, OsError> spawn_detached_thread(std::string name, std::function<void()> body) {
  auto thread = spawn_thread(std::move(name), std::move(body));
  if (!thread) return Err{thread.error()};
  thread->detach();
  return {};
}

}  // namespace zarp::platform
