#include "platform/src/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace zarp::platform {

Result<FileLock, OsError> FileLock::acquire(const std::filesystem::path& path) {
  // A FIFO at the path must not make the lock wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Err{OsError{errno}};
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    OsError e{errno};
    ::close(fd);
    return Err{e};
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the last descriptor of the open file releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zarp::platform
