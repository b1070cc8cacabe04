#include "platform/src/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zarp::platform {
namespace {

// Copies the rest of `in` to `out` with read and write.
Result<void, OsError> copy_by_reading(int in, int out) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = file_calls().read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Err{OsError{errno}};
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      ssize_t put = file_calls().write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return Err{OsError{errno}};
      done += put;
    }
  }
}

}  // namespace

Result<void, OsError> copy_file_bytes(int in, int out) {
  for (bool first = true;; first = false) {
    ssize_t moved = file_calls().copy_range(in, out, size_t{1} << 30);
    if (moved > 0) continue;
    if (moved == 0) return {};
    if (errno == EINTR) continue;
    // File systems (or kernels) that cannot copy between these two files say
    // so at the first call, before any byte moved.
    if (first && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM))
      return copy_by_reading(in, out);
    return Err{OsError{errno}};
  }
}

}  // namespace zarp::platform
