/*
 * Opens folders relative to a held descriptor and fills them through that descriptor, so
 * resolution never restarts from a text path. `open_beneath` cleans the relative path, then lets
 * `openat2` resolve it in one call, or walks it component by component when folders may have to be
 * created or `openat2` is unavailable. A copy runs in two steps: `UnnamedCopy::copy` writes the
 * bytes to a file without a final name, and `name` then publishes it, so `copy` must succeed
 * first. Two process-wide facts steer the fallbacks: whether "/proc/self/fd" is usable and whether
 * `openat2` has been refused.
 */
#include "platform/src/confined_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/src/file_copy.h"
#include "platform/src/fs.h"

namespace zarp::platform {

namespace fs = std::filesystem;

namespace {

const fs::path kDescriptorLinks = "/proc/self/fd";

// O_PATH needs no read permission on the folder; the descriptor serves as a base for *at calls and
// fstat, not for listing entries.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Whether "/proc/self/fd" can be gone through; looked at once.
bool descriptor_paths_work() {
  static const bool works = ::access("/proc/self/fd", X_OK) == 0;
  return works;
}

// openat2 is tried until the kernel says it has none.
std::atomic<bool> openat2_missing{false};

int openat2_beneath(int root, const char* relative) {
  // A refusal is remembered for the whole process. Relaxed order is enough: the flag guards no
  // other data, and a thread that misses it just makes one more failing call.
  if (openat2_missing.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  // Zeroed because the kernel rejects a nonzero `mode` when the flags create nothing.
  open_how how{};
  how.flags = static_cast<uint64_t>(kFolderFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, relative, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN means a rename or mount raced with the beneath check, so the lookup is repeated.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS || errno == EPERM) {  // EPERM: a filter that forbids it
      openat2_missing.store(true, std::memory_order_relaxed);
      // EPERM is turned into ENOSYS so that `open_beneath` has one value to test for falling back
      // to the walk.
      errno = ENOSYS;
    }
    return -1;
  }
}

// Opens the sub-folder `name` of `dir` without following a link; ELOOP for
// a link (O_NOFOLLOW with O_PATH opens the link itself, so it is asked).
int open_sub_folder(int dir, const char* name) {
  int fd = file_calls().openat(dir, name, kFolderFlags | O_NOFOLLOW, 0);
  if (fd >= 0) return fd;
  // O_DIRECTORY makes a link fail with ENOTDIR, just as a plain file does; the stat tells the two
  // apart.
  if (errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
  }
  return -1;
}

}  // namespace

OpenFolder::OpenFolder(int fd, fs::path shown) : fd_(fd), shown_(std::move(shown)) {
  // Descriptor 7 gives "/proc/self/fd/7". The text depends only on the number, so it stays right
  // when a move hands the descriptor to another object.
  path_ = descriptor_paths_work() ? kDescriptorLinks / std::to_string(fd) : shown_;
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), shown_(std::move(other.shown_)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    shown_ = std::move(other.shown_);
  }
  return *this;
}

Result<OpenFolder, OsError> OpenFolder::open(const fs::path& folder) {
  const int fd = file_calls().open(folder.c_str(), kFolderFlags, 0);
  if (fd < 0) return Err{OsError{errno}};
  return OpenFolder(fd, folder);
}

fs::path OpenFolder::shown() const {
  if (!descriptor_paths_work()) return shown_;
  char target[PATH_MAX];
  // readlink writes no terminator, so the string below is built from the returned length.
  const ssize_t n = ::readlink(path_.c_str(), target, sizeof target - 1);
  // A folder removed reads " (deleted)" after its old path: the old text
  // path names it as well as anything can.
  if (n <= 0 || target[0] != '/') return shown_;
  std::string text(target, static_cast<size_t>(n));
  if (text.ends_with(" (deleted)")) return shown_;
  return text;
}

Result<struct stat, OsError> OpenFolder::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Err{OsError{errno}};
  return st;
}

Result<OpenFolder, OsError> open_beneath(const OpenFolder& root, const fs::path& relative, bool create_missing) {
  // "a/./b/" becomes "a/b": "." and the empty part after a trailing slash are dropped, while ".."
  // is refused even where it would stay inside, as in "a/../b".
  fs::path clean;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part == "/") return Err{OsError{EXDEV}};
    clean /= part;
  }
  if (relative.is_absolute()) return Err{OsError{EXDEV}};
  const fs::path shown = clean.empty() ? root.shown() : root.shown() / clean;
  if (clean.empty()) {
    // Opening "." yields a separate descriptor, so the result and `root` can be closed
    // independently.
    const int fd = file_calls().openat(root.fd(), ".", kFolderFlags, 0);
    if (fd < 0) return Err{OsError{errno}};
    return OpenFolder(fd, shown);
  }
  // `openat2` resolves the whole path at once and creates no folders on the way, so creation needs
  // the walk.
  if (!create_missing) {
    const int fd = openat2_beneath(root.fd(), clean.c_str());
    if (fd >= 0) return OpenFolder(fd, shown);
    if (errno != ENOSYS) return Err{OsError{errno}};
  }
  // One component at a time, each opened under the one above.
  int at = file_calls().openat(root.fd(), ".", kFolderFlags, 0);
  if (at < 0) return Err{OsError{errno}};
  for (const fs::path& part : clean) {
    int next = open_sub_folder(at, part.c_str());
    if (next < 0 && errno == ENOENT && create_missing) {
      // EEXIST is accepted because another process may have made the folder since the failed open;
      // the second open still refuses a link put there.
      if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) {
        const int failed = errno;
        ::close(at);
        return Err{OsError{failed}};
      }
      next = open_sub_folder(at, part.c_str());
    }
    // Saved before the close, which may overwrite errno. Each step closes the folder above, so one
    // descriptor of the walk is held between steps.
    const int failed = errno;
    ::close(at);
    if (next < 0) return Err{OsError{failed}};
    at = next;
  }
  return OpenFolder(at, shown);
}

Result<OpenFolder, OsError> create_folder_in(const OpenFolder& parent, const std::string& name) {
  // Unlike in `open_beneath`, EEXIST is a failure here: the caller must get a folder that this
  // call made.
  if (::mkdirat(parent.fd(), name.c_str(), 0777) != 0) return Err{OsError{errno}};
  const int fd = open_sub_folder(parent.fd(), name.c_str());
  if (fd < 0) return Err{OsError{errno}};
  return OpenFolder(fd, parent.shown() / name);
}

Result<struct stat, OsError> entry_in(const OpenFolder& parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err{OsError{errno}};
  return st;
}

Result<void, OsError> rename_in(const OpenFolder& parent, const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the check and the rename one atomic step; a separate existence test
  // would leave a gap.
  if (::renameat2(parent.fd(), from.c_str(), parent.fd(), to.c_str(), RENAME_NOREPLACE) != 0) return Err{OsError{errno}};
  return {};
}

namespace {

// Closes a descriptor when it goes, unless released.
struct Owned {
  int fd = -1;
  ~Owned() {
    if (fd >= 0) file_calls().close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

Result<UnnamedCopy, OsError> UnnamedCopy::copy(const fs::path& from, const OpenFolder& into,
                                               const std::string& tmp_name, const std::function<void()>& before_bytes) {
  // Not waiting: a FIFO would block the open until a writer came.
  Owned in{file_calls().open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0)};
  if (in.fd < 0) return Err{OsError{errno}};
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the one whose bytes are
  // copied.
  if (::fstat(in.fd, &st) != 0) return Err{OsError{errno}};
  if (S_ISDIR(st.st_mode)) return Err{OsError{EISDIR}};
  if (!S_ISREG(st.st_mode)) return Err{OsError{EINVAL}};

  // A duplicate keeps the folder reachable for `name` and the destructor even after `into` is
  // gone.
  Owned dir{::fcntl(into.fd(), F_DUPFD_CLOEXEC, 0)};
  if (dir.fd < 0) return Err{OsError{errno}};
  const mode_t mode = st.st_mode & 07777;
  std::optional<std::string> tmp;
  Owned out{file_calls().openat(dir.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode)};
  // These errors mean that the kernel or file system lacks O_TMPFILE; others, such as ENOSPC, are
  // reported as they are.
  if (out.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a temporary name that everything ignores.
    out.fd = file_calls().openat(dir.fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out.fd >= 0) tmp = tmp_name;
  }
  if (out.fd < 0) return Err{OsError{errno}};
  // Ownership passes to `made` before any byte is written, so a failed copy is cleaned up by its
  // destructor, temporary name included.
  UnnamedCopy made(dir.release(), out.release(), std::move(tmp));
  if (before_bytes) before_bytes();
  ZARP_TRY(copy_file_bytes(in.fd, made.fd_));
  return made;
}

Result<void, OsError> UnnamedCopy::name(const std::string& name) {
  if (named_) return Err{OsError{EINVAL}};
  if (tmp_) {
    ZARP_TRY(rename_at_no_replace(dir_, *tmp_, dir_, name));
  } else {
    // The descriptor's link, as open(2) describes for O_TMPFILE; linkat
    // never replaces an entry and never follows one at the new name.
    const std::string through = (kDescriptorLinks / std::to_string(fd_)).string();
    // The "/proc" entry is itself a link, so AT_SYMLINK_FOLLOW is needed to reach the open file
    // behind it.
    if (::linkat(AT_FDCWD, through.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      // ENOENT leads to linking by descriptor only when "/proc" is unusable; otherwise it is a
      // real answer and is returned.
      if (errno != ENOENT || descriptor_paths_work()) return Err{OsError{errno}};
      if (::linkat(fd_, "", dir_, name.c_str(), AT_EMPTY_PATH) != 0) return Err{OsError{errno}};
    }
  }
  // Set only after the link or rename succeeded, so a failed attempt can be repeated with another
  // name. A failing close below is reported although the entry already exists, and a further call
  // then gets EINVAL.
  named_ = true;
  const int fd = std::exchange(fd_, -1);
  if (file_calls().close(fd) != 0) return Err{OsError{errno}};
  return {};
}

UnnamedCopy::UnnamedCopy(UnnamedCopy&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      tmp_(std::move(other.tmp_)),
      named_(other.named_) {
  // A moved-from optional still counts as holding a value, so it is emptied explicitly.
  other.tmp_.reset();
}

UnnamedCopy::~UnnamedCopy() {
  if (fd_ >= 0) file_calls().close(fd_);
  // After a successful rename `tmp_` still holds the old name; `named_` keeps it from being
  // unlinked. `dir_` is closed last because the unlink goes through it. A file made with O_TMPFILE
  // needs no unlink: it vanishes with its last descriptor.
  if (tmp_ && !named_ && dir_ >= 0) (void)::unlinkat(dir_, tmp_->c_str(), 0);
  if (dir_ >= 0) ::close(dir_);
}

}  // namespace zarp::platform
