#include "platform/src/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zarp::platform {
namespace {

// Closes a descriptor of the seam when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) file_calls().close(fd);
  }
};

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

Result<void, OsError> copy_file_new(const std::filesystem::path& from, const std::filesystem::path& to,
                                    const std::function<void()>& claimed) {
  // Not waiting: a FIFO would block the open until a writer came.
  Fd in{file_calls().open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0)};
  if (in.fd < 0) return Err{OsError{errno}};
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return Err{OsError{errno}};
  if (S_ISDIR(st.st_mode)) return Err{OsError{EISDIR}};
  if (!S_ISREG(st.st_mode)) return Err{OsError{EINVAL}};

  Fd out{file_calls().open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777)};
  if (out.fd < 0) return Err{OsError{errno}};
  if (claimed) claimed();
  auto copied = copy_file_bytes(in.fd, out.fd);
  if (copied.ok()) {
    const int fd = out.fd;
    out.fd = -1;
    if (file_calls().close(fd) == 0) return {};
    copied = Err{OsError{errno}};
  }
  (void)file_calls().unlink(to.c_str());
  return copied;
}

}  // namespace zarp::platform
