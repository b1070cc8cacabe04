// Advisory locks between processes: an exclusive flock(2) on an open
// folder or file, held for the lifetime of a `FileLock` object.
//
// Used where two programs read, change and write back one file: the lock
// is taken on something that outlives the file's atomic replacement (its
// folder), since a lock on the replaced file would be dropped with its old
// inode. flock conflicts between separate opens even within one process, so
// the lock also orders threads; it is advisory: only callers that lock see
// it. Move-only; not shared between threads.
#pragma once

#include <filesystem>

#include "platform/src/file.h"
#include "platform/src/result.h"

namespace zarp::platform {

class FileLock {
 public:
  // Opens `path` (a folder or a file; links followed) read-only and waits
  // for an exclusive flock on it (EINTR retried). Fails with the errno of
  // open(2) (ENOENT for a missing path) or of flock(2).
  static Result<FileLock, OsError> acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock and closes the descriptor.
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zarp::platform
