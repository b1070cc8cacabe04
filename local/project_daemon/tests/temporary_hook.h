// A step a test runs in the middle of a record write: at the first file call
// on a temporary file of the store, it moves a folder or makes one, to show
// what the write does when the disk changes under it.
#pragma once

#include <fcntl.h>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "local/src/common/names.h"
#include "platform/src/file.h"

namespace zarp::testing {

// What runs at the first call on a temporary file (the file calls are plain
// functions, so it is kept here). It is cleared before it runs, and may set
// itself again.
inline std::function<void()> at_first_temporary;
// How many calls on temporary files pass before it runs.
inline int temporaries_to_pass = 0;

inline void before_call_on(const char* path) {
  if (at_first_temporary && std::string_view(path).find(local::kTmpPrefix) != std::string_view::npos &&
      temporaries_to_pass-- <= 0)
    std::exchange(at_first_temporary, nullptr)();
}

// While it lives, each call that creates a file (or, `at_rename`, each
// rename) runs before_call_on with its path first.
class TemporaryCallHook {
 public:
  explicit TemporaryCallHook(bool at_rename = false) {
    if (at_rename)
      rename_.emplace(&platform::FileCalls::rename, [](const char* from, const char* to) {
        before_call_on(from);
        return ::rename(from, to);
      });
    else
      open_.emplace(&platform::FileCalls::open, [](const char* path, int flags, mode_t mode) {
        before_call_on(path);
        return ::open(path, flags, mode);
      });
  }

 private:
  std::optional<platform::ScopedFileCall<int (*)(const char*, int, mode_t)>> open_;
  std::optional<platform::ScopedFileCall<int (*)(const char*, const char*)>> rename_;
};

}  // namespace zarp::testing
