// A folder held open by a descriptor, so that the files written into it
// land in that folder even when it (or a folder above it) is renamed or
// moved while they are written: paths taken through the holder go by the
// kernel's per-process descriptor links ("/proc/self/fd/N"), which follow
// the folder wherever it goes. Writes through a folder that was removed fail
// with ENOENT, as writes through its old path would.
//
// A holder owns one descriptor (opened without access rights, O_PATH) and
// closes it when destroyed; it is move-only and used by one thread at a
// time. Holding never fails as a whole: when the folder cannot be opened (it
// is gone, it is a link, the process is out of descriptors, "/proc" is not
// mounted) the holder gives the folder's own path, and writes behave as
// writes by path do.
#pragma once

#include <filesystem>

namespace zarp::platform {

class HeldFolder {
 public:
  // Opens `folder` itself; a link is not followed (it is not held).
  explicit HeldFolder(const std::filesystem::path& folder);
  ~HeldFolder();
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // Whether the descriptor is open (paths go through it).
  bool held() const { return fd_ >= 0; }
  // Why the folder could not be opened: the errno of the open, ELOOP for a
  // link in the folder's place; 0 when it was opened (also when "/proc" is
  // missing and the path is the folder's own).
  int open_error() const { return open_error_; }
  // The path to write through: the descriptor's link when held, else the
  // folder's path as given.
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  int open_error_ = 0;
  std::filesystem::path path_;
};

}  // namespace zarp::platform
