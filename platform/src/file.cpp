/*
 * Supplies the table of system calls and, on top of it, a reader that owns one descriptor. Both
 * ways of opening end in an object holding a valid descriptor, which read draws on until the
 * destructor or a move assignment closes it. A moved-from object holds -1, which is not closed, so
 * no descriptor is closed twice.
 */
#include "platform/src/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zarp::platform {

std::string describe(const OsError& e) { return std::strerror(e.code); }

FileCalls& file_calls() {
  // Entries fill the struct by position, so their order must follow its fields: fsync and close
  // share a type, and exchanging them would still compile.
  static FileCalls calls{
      [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
      [](int fd, void* buf, size_t n) { return ::read(fd, buf, n); },
      [](int fd, const void* buf, size_t n) { return ::write(fd, buf, n); },
      [](int fd) { return ::fsync(fd); },
      [](int fd) { return ::close(fd); },
      [](const char* from, const char* to) { return ::rename(from, to); },
      [](const char* path) { return ::unlink(path); },
      [](const char* from, const char* to) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); },
      [](int fd) { return ::syncfs(fd); },
      [](int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); },
      [](int in, int out, size_t n) { return ::copy_file_range(in, nullptr, out, nullptr, n, 0); },
      [](int from_dir, const char* from, int to_dir, const char* to) {
        return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
      },
  };
  return calls;
}

Result<ReadableFile, OsError> ReadableFile::open(const std::string& path) {
  // Without blocking: opening a FIFO or a device for reading may wait for a
  // writer for ever. Only regular files are read, so the flag changes nothing
  // for what is kept.
  int fd = file_calls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) return Err{OsError{errno}};
  struct stat st;
  int refused = 0;
  if (::fstat(fd, &st) != 0)
    refused = errno;
  else if (S_ISDIR(st.st_mode))
    refused = EISDIR;
  else if (!S_ISREG(st.st_mode))
    refused = EINVAL;
  // The reason is kept in a variable because close may overwrite errno.
  if (refused != 0) {
    file_calls().close(fd);
    return Err{OsError{refused}};
  }
  return ReadableFile(fd);
}

Result<ReadableFile, OsError> ReadableFile::open_listed_at(int dir, const char* name) {
  const int fd = file_calls().openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) return Err{OsError{errno}};
  return ReadableFile(fd);
}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  // Moving an object onto itself would otherwise close its descriptor and leave -1.
  if (this != &other) {
    if (fd_ >= 0) file_calls().close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) file_calls().close(fd_);
}

Result<size_t, OsError> ReadableFile::read(uint8_t* buf, size_t n) {
  for (;;) {
    ssize_t got = file_calls().read(fd_, buf, n);
    // A short read is handed back as it is: with n = 4096 and 100 bytes left, the caller gets 100,
    // then 0.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Err{OsError{errno}};
  }
}

}  // namespace zarp::platform
