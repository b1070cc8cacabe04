// Plain file access for the rest of the system, and the seam through which
// tests break it.
//
// Every call that reads or writes a file goes through `file_calls()`, a
// process-wide table of the operating-system functions. A test swaps one entry
// (see ScopedFileCall) to make a chosen call fail; tests run as root, so
// permission bits cannot be used for that. The table is not synchronised:
// swap entries only while no other thread does file work. (Benchmarks swap
// fsync and syncfs for no-ops to measure a write without its flush.)
//
// Failures are `OsError` values carrying the errno; nothing here throws.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/src/result.h"

namespace zarp::platform {

// An operating-system failure: the errno of the call that failed.
struct OsError {
  int code = 0;
  bool operator==(const OsError&) const = default;
};
// strerror text of the error.
std::string describe(const OsError& e);

struct FileCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  // renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE)
  int (*rename_noreplace)(const char* from, const char* to);
  int (*syncfs)(int fd);
  int (*openat)(int dir, const char* path, int flags, mode_t mode);
  // copy_file_range(in, NULL, out, NULL, n, 0)
  ssize_t (*copy_range)(int in, int out, size_t n);
  // renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE)
  int (*rename_noreplace_at)(int from_dir, const char* from, int to_dir, const char* to);
};
FileCalls& file_calls();

// Replaces one entry of file_calls() for the lifetime of the object.
template <class Fn>
class ScopedFileCall {
 public:
  ScopedFileCall(Fn FileCalls::*slot, Fn replacement) : slot_(slot), saved_(file_calls().*slot) {
    file_calls().*slot = replacement;
  }
  ~ScopedFileCall() { file_calls().*slot_ = saved_; }
  ScopedFileCall(const ScopedFileCall&) = delete;
  ScopedFileCall& operator=(const ScopedFileCall&) = delete;

 private:
  Fn FileCalls::*slot_;
  Fn saved_;
};

// A file opened for reading. Move-only; closes on destruction.
class ReadableFile {
 public:
  // Opens `path` for reading, without waiting: only a regular file (links
  // followed) is opened. Fails with the errno of open(2) or fstat(2); a
  // folder is refused with EISDIR, any other entry that is not a regular
  // file (a FIFO, a socket, a device) with EINVAL (kind InvalidInput).
  static Result<ReadableFile, OsError> open(const std::string& path);

  // Opens the entry `name` of the open folder `dir` that a listing of that
  // folder has just reported as a regular file, without asking its type
  // again (a call less per file where whole trees are read). Opened without
  // waiting, so an entry replaced meanwhile by a FIFO reads as empty instead
  // of hanging, and one replaced by a folder fails on read with EISDIR.
  // Fails with the errno of openat(2).
  static Result<ReadableFile, OsError> open_listed_at(int dir, const char* name);

  ReadableFile(ReadableFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ~ReadableFile();

  // Reads up to `n` bytes; 0 means end of file. Retries on EINTR.
  Result<size_t, OsError> read(uint8_t* buf, size_t n);

 private:
  explicit ReadableFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zarp::platform
