#include "platform/src/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <utility>

namespace zarp::platform {

namespace {

const std::filesystem::path kOwnDescriptors = "/proc/self/fd";

}  // namespace

HeldFolder::HeldFolder(const std::filesystem::path& folder) : path_(folder) {
  int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    open_error_ = errno;
    // O_DIRECTORY with O_NOFOLLOW names a link "no folder": say what it is.
    struct stat st {};
    if (open_error_ == ENOTDIR && ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) open_error_ = ELOOP;
    return;
  }
  std::filesystem::path through = kOwnDescriptors / std::to_string(fd);
  // Without "/proc" the link does not exist: the folder's path is all there is.
  if (::faccessat(AT_FDCWD, through.c_str(), F_OK, 0) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  path_ = std::move(through);
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : fd_(other.fd_), open_error_(other.open_error_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    open_error_ = other.open_error_;
    path_ = std::move(other.path_);
  }
  return *this;
}

}  // namespace zarp::platform
