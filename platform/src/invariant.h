// Broken invariants: programming errors, never user or file errors.
//
// A broken invariant throws `BrokenInvariant` carrying the exact report text
// ("assertion failed: <condition>", "not yet implemented", "called
// `Result::unwrap()` on an `Err` value: <error>"). It is caught at the top of
// every thread and at every command boundary, so it ends only the work it
// happened in. Failures that a user or a file can cause are values instead
// (see result.h).
#pragma once

#include <exception>
#include <string>

namespace zarp {

class BrokenInvariant : public std::exception {
 public:
  explicit BrokenInvariant(std::string report) : report_(std::move(report)) {}
  const char* what() const noexcept override { return report_.c_str(); }
  const std::string& report() const { return report_; }

 private:
  std::string report_;
};

// Throws BrokenInvariant("assertion failed: " + condition).
[[noreturn]] void assertion_failed(const char* condition);
// Throws BrokenInvariant("not yet implemented").
[[noreturn]] void not_yet_implemented();

}  // namespace zarp

#define ZARP_ASSERT(cond)                   \
  do {                                      \
    if (!(cond)) ::zarp::assertion_failed(#cond); \
  } while (0)
