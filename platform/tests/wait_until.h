// Waiting in tests: for a condition that the code under test brings about,
// never for a stretch of time. The bound is generous, so that only a fault
// reaches it, however loaded or slow (sanitizers) the machine is; a test that
// waits on a condition is as fast as the code it tests.
//
// `test_scale()` is the factor by which a test that needs the machine's whole
// speed (storms of thousands of folders) multiplies its size: ZARP_TEST_SCALE
// in the environment, 1 when unset or not a positive number. It never scales
// a time limit.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace zarp::testing {

// How long a test waits for something that must happen.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(2);

// Calls `done` until it returns true, at most `bound`; whether it did. The
// poll interval grows from 1 ms to 20 ms, so that quick conditions are seen
// quickly and slow ones cost little.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds bound = kPatience) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::chrono::milliseconds pause{1};
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

// The size factor of the heavy tests (see above).
inline double test_scale() {
  const char* text = std::getenv("ZARP_TEST_SCALE");
  if (text == nullptr) return 1.0;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  return end != text && scale > 0 ? scale : 1.0;
}

// `n` scaled by `test_scale()`, at least 1.
inline int scaled(int n) {
  const double s = n * test_scale();
  return s < 1 ? 1 : static_cast<int>(s);
}

}  // namespace zarp::testing
