#include "platform/src/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "platform/src/held_folder.h"
#include "platform/src/stop_signals.h"

namespace zarp::platform {

Result<std::filesystem::path, OsError> canonical_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return Err{OsError{errno}};
  return std::filesystem::path(resolved.get());
}

Result<std::filesystem::path, OsError> canonical_parent_path(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == ".." || !path.has_parent_path()) return canonical_path(path);
  auto folder = canonical_path(path.parent_path());
  if (!folder) return Err{folder.error()};
  return std::move(folder).value() / name;
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool entry_itself_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<int64_t> birth_time(const std::filesystem::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0) return std::nullopt;
  if ((info.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return static_cast<int64_t>(info.stx_btime.tv_sec) * 1'000'000'000 + info.stx_btime.tv_nsec;
}

std::optional<int64_t> change_time(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_folder(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_file(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<void, OsError> create_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return Err{OsError{errno}};
  return {};
}

Result<void, OsError> remove_empty_folder(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return Err{OsError{errno}};
  return {};
}

Result<void, OsError> create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Err{OsError{ec.value()}};
  return {};
}

namespace {

// The stand-in of a rename that must not replace, where the file system
// refuses the flag.
Result<void, OsError> claim_name_without_flag(int from_dir, const char* from, int to_dir, const char* to,
                                              bool to_claimed) {
  struct stat st {};
  if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return Err{OsError{errno}};
  if (!S_ISDIR(st.st_mode)) {
    if (::linkat(from_dir, from, to_dir, to, 0) != 0) return Err{OsError{errno}};
    if (::unlinkat(from_dir, from, 0) == 0) return {};
    const int failed = errno;
    (void)::unlinkat(to_dir, to, 0);
    return Err{OsError{failed}};
  }
  if (!to_claimed) return Err{OsError{EINVAL}};
  // A plain rename would replace an empty folder standing there.
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return Err{OsError{EEXIST}};
  if (errno != ENOENT) return Err{OsError{errno}};
  if (::renameat(from_dir, from, to_dir, to) != 0) return Err{OsError{errno}};
  return {};
}

}  // namespace

Result<void, OsError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (file_calls().rename_noreplace(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EINVAL) return Err{OsError{errno}};
  return claim_name_without_flag(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), false);
}

bool remove_tree_at(int dir_fd, const std::string& name) {
  struct Level {
    DIR* dir;
    std::string name;  // its name in the folder one level up
  };
  auto open_level = [](int at, const char* entry) -> DIR* {
    const int fd = ::openat(at, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return dir;
  };
  DIR* top = open_level(dir_fd, name.c_str());
  if (top == nullptr) return false;
  std::vector<Level> levels{{top, name}};
  bool removed = false;
  while (!levels.empty()) {
    DIR* dir = levels.back().dir;
    if (const struct dirent* e = ::readdir(dir)) {
      const std::string_view entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      // Anything but a folder goes at once (a link as the link); a folder
      // is entered and goes once it is empty.
      if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0 || errno != EISDIR) continue;
      if (DIR* sub = open_level(::dirfd(dir), e->d_name)) levels.push_back(Level{sub, std::string(entry)});
      continue;
    }
    const std::string done = std::move(levels.back().name);
    ::closedir(dir);
    levels.pop_back();
    const int parent = levels.empty() ? dir_fd : ::dirfd(levels.back().dir);
    removed = ::unlinkat(parent, done.c_str(), AT_REMOVEDIR) == 0;
  }
  return removed;
}

Result<void, OsError> rename_at_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                           bool to_claimed) {
  if (file_calls().rename_noreplace_at(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return {};
  if (errno != EINVAL) return Err{OsError{errno}};
  return claim_name_without_flag(from_dir, from.c_str(), to_dir, to.c_str(), to_claimed);
}

namespace {

// How many file replacements have begun and not ended. A replacement counts
// itself before it looks at the stop flag, so once a stop is asked and this
// reads zero, no replacement touches the disk any more.
std::atomic<int> file_replacements_in_flight{0};

struct FileReplacementInFlight {
  FileReplacementInFlight() { ++file_replacements_in_flight; }
  ~FileReplacementInFlight() {
    if (--file_replacements_in_flight == 0) file_replacements_in_flight.notify_all();
  }
  FileReplacementInFlight(const FileReplacementInFlight&) = delete;
  FileReplacementInFlight& operator=(const FileReplacementInFlight&) = delete;
};

}  // namespace

void wait_until_no_file_replacement_in_flight() {
  for (int now = file_replacements_in_flight.load(); now != 0; now = file_replacements_in_flight.load())
    file_replacements_in_flight.wait(now);
}

namespace {

Result<void, OsError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = file_calls().write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{OsError{errno}};
    // A write that takes nothing would loop for ever; no errno says
    // "wrote zero", so it reports as an I/O failure.
    if (n == 0) return Err{OsError{EIO}};
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes, flushes and closes the new file; the descriptor is closed on every
// path.
Result<void, OsError> fill_and_close(int fd, std::string_view bytes) {
  auto written = write_all(fd, bytes);
  if (written.ok() && file_calls().fsync(fd) != 0) written = Err{OsError{errno}};
  if (file_calls().close(fd) != 0 && written.ok()) written = Err{OsError{errno}};
  return written;
}

}  // namespace

namespace {

// The folder of the file `path`, held open; fails with the errno of the
// open where `folder_link` refuses a folder that could not be held.
Result<HeldFolder, OsError> hold_folder_of(const std::filesystem::path& path, FolderLink folder_link) {
  HeldFolder folder(path.parent_path().empty() ? "." : path.parent_path());
  if (folder_link == FolderLink::Refused && folder.open_error() != 0) return Err{OsError{folder.open_error()}};
  return folder;
}

}  // namespace

Result<void, OsError> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                              const std::string& tmp_name, FolderLink folder_link) {
  const FileReplacementInFlight in_flight;
  // A stopping process begins no new file: what it was writing is whole.
  if (stop_requested()) return Err{OsError{EINTR}};
  // Through the folder held open: the temporary file is renamed, or
  // removed, in the folder it was made in, even when that folder moves
  // meanwhile.
  auto held = hold_folder_of(path, folder_link);
  if (!held.ok()) return Err{held.error()};
  const HeldFolder& folder = held.value();
  const std::filesystem::path target = folder.path() / path.filename();
  struct stat old;
  const bool replacing = ::stat(target.c_str(), &old) == 0;
  if (replacing && S_ISDIR(old.st_mode)) return Err{OsError{EISDIR}};
  const std::filesystem::path tmp = folder.path() / tmp_name;

  int fd = file_calls().open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // Nothing of ours exists yet; an entry already at `tmp` is someone else's.
  if (fd < 0) return Err{OsError{errno}};
  // A best effort: the content matters more than the bits.
  if (replacing) (void)::fchmod(fd, old.st_mode & 07777);

  auto done = fill_and_close(fd, bytes);
  if (done.ok() && file_calls().rename(tmp.c_str(), target.c_str()) != 0) done = Err{OsError{errno}};
  if (!done.ok()) (void)file_calls().unlink(tmp.c_str());
  return done;
}

namespace {

// Flushes the file system of each open descriptor in `on_device` once.
// Returns, per device, the errno of its flush (0 on success).
std::vector<std::pair<dev_t, int>> sync_devices(const std::vector<std::pair<dev_t, int>>& on_device) {
  std::vector<std::pair<dev_t, int>> outcome;
  for (const auto& [device, fd] : on_device)
    outcome.emplace_back(device, file_calls().syncfs(fd) == 0 ? 0 : errno);
  return outcome;
}

int device_error(const std::vector<std::pair<dev_t, int>>& outcome, dev_t device) {
  for (const auto& [d, error] : outcome)
    if (d == device) return error;
  return 0;
}

}  // namespace

std::vector<Result<void, OsError>> replace_files_atomically(const std::vector<FileReplacement>& files) {
  // A flush of a whole file system also writes what others left unflushed:
  // worth it only for a batch, where it stands for many flushes of one file.
  const bool whole_file_system = files.size() >= kWholeFileSystemFlushFrom;
  const FileReplacementInFlight in_flight;
  if (stop_requested()) return std::vector<Result<void, OsError>>(files.size(), Err{OsError{EINTR}});
  std::vector<Result<void, OsError>> results(files.size());
  std::vector<std::filesystem::path> tmps(files.size());
  // Each file through its folder held open, as replace_file_atomically
  // writes (a batch is the few records of one folder).
  std::vector<std::pair<std::filesystem::path, HeldFolder>> folders_held;
  std::vector<std::filesystem::path> targets(files.size());
  std::vector<std::filesystem::path> held_paths(files.size());
  // The entries whose folder could not be held as they ask: failed already.
  std::vector<bool> refused(files.size(), false);
  folders_held.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::filesystem::path parent = files[i].path.parent_path().empty() ? "." : files[i].path.parent_path();
    auto known = std::find_if(folders_held.begin(), folders_held.end(), [&](const auto& f) { return f.first == parent; });
    if (known == folders_held.end()) known = folders_held.emplace(folders_held.end(), parent, HeldFolder(parent));
    if (files[i].folder_link == FolderLink::Refused && known->second.open_error() != 0) {
      results[i] = Err{OsError{known->second.open_error()}};
      refused[i] = true;
      continue;
    }
    held_paths[i] = known->second.path();
    targets[i] = held_paths[i] / files[i].path.filename();
  }
  std::vector<dev_t> devices(files.size(), 0);
  // One open descriptor per file system, to flush it by.
  std::vector<std::pair<dev_t, int>> on_device;
  std::vector<bool> staged(files.size(), false);
  // Closes the written temporary file `fd` of entry i; it is staged when
  // everything went well, else removed with the entry failed.
  auto close_written = [&](std::size_t i, int fd, Result<void, OsError> written) {
    if (file_calls().close(fd) != 0 && written.ok()) written = Err{OsError{errno}};
    if (!written.ok()) {
      (void)file_calls().unlink(tmps[i].c_str());
      results[i] = std::move(written);
      return;
    }
    staged[i] = true;
  };
  // A small batch flushes each file, but only once every file is written
  // and its write-back started: the flushes then wait for the same commit
  // of the file system's journal instead of one commit each.
  std::vector<int> unflushed(files.size(), -1);

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (refused[i]) continue;
    const FileReplacement& file = files[i];
    struct stat old;
    const bool replacing = ::stat(targets[i].c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode)) {
      results[i] = Err{OsError{EISDIR}};
      continue;
    }
    tmps[i] = held_paths[i] / file.tmp_name;
    const int fd = file_calls().open(tmps[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      results[i] = Err{OsError{errno}};
      continue;
    }
    if (replacing) (void)::fchmod(fd, old.st_mode & 07777);
    auto written = write_all(fd, file.bytes);
    if (written.ok() && !whole_file_system) {
      (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint: the flush below decides
      unflushed[i] = fd;
      continue;
    }
    struct stat own;
    if (written.ok() && whole_file_system) {
      if (::fstat(fd, &own) != 0) {
        written = Err{OsError{errno}};
      } else {
        devices[i] = own.st_dev;
        bool known = false;
        for (const auto& [device, kept] : on_device) known = known || device == own.st_dev;
        if (!known) on_device.emplace_back(own.st_dev, ::dup(fd));
      }
    }
    close_written(i, fd, std::move(written));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (unflushed[i] < 0) continue;
    Result<void, OsError> flushed;
    if (file_calls().fsync(unflushed[i]) != 0) flushed = Err{OsError{errno}};
    close_written(i, unflushed[i], std::move(flushed));
  }

  const auto contents = sync_devices(on_device);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!staged[i]) continue;
    int error = device_error(contents, devices[i]);
    if (error == 0 && file_calls().rename(tmps[i].c_str(), targets[i].c_str()) != 0) error = errno;
    if (error != 0) {
      (void)file_calls().unlink(tmps[i].c_str());
      results[i] = Err{OsError{error}};
      staged[i] = false;
    }
  }
  // The renames and the new folder entries: durable only once their folders
  // are flushed.
  if (whole_file_system) {
    const auto renames = sync_devices(on_device);
    for (std::size_t i = 0; i < files.size(); ++i)
      if (staged[i])
        if (const int error = device_error(renames, devices[i]); error != 0) results[i] = Err{OsError{error}};
  } else {
    std::vector<std::pair<std::filesystem::path, int>> folders;  // each folder once, with its flush's errno
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!staged[i]) continue;
      const std::filesystem::path folder = targets[i].parent_path();
      auto known = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == folder; });
      if (known == folders.end()) {
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int error = fd < 0 ? errno : 0;
        if (fd >= 0 && file_calls().fsync(fd) != 0) error = errno;
        if (fd >= 0) (void)::close(fd);
        known = folders.emplace(folders.end(), folder, error);
      }
      if (known->second != 0) results[i] = Err{OsError{known->second}};
    }
  }
  for (const auto& [device, fd] : on_device) (void)::close(fd);
  return results;
}

namespace {

// $<variable>/<app_name>, else $HOME/<home_relative>/<app_name>. Relative
// values are invalid for the XDG variables and are ignored.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* home_relative,
                                                std::string_view app_name) {
  const char* xdg = std::getenv(variable);
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / app_name;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / home_relative / app_name;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> config_folder(std::string_view app_name) {
  return xdg_folder("XDG_CONFIG_HOME", ".config", app_name);
}

std::optional<std::filesystem::path> data_folder(std::string_view app_name) {
  return xdg_folder("XDG_DATA_HOME", ".local/share", app_name);
}

Result<void, OsError> hide_path(const std::filesystem::path&) { return {}; }
Result<void, OsError> unhide_path(const std::filesystem::path&) { return {}; }

std::string random_from_alphabet(std::string_view alphabet, size_t count) {
  ZARP_ASSERT(!alphabet.empty() && alphabet.size() <= 256);
  // Bytes at or above the largest multiple of the alphabet's size are drawn
  // again, so that every character is equally likely.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(count);
  uint8_t buf[64];
  while (out.size() < count) {
    ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    ZARP_ASSERT(n > 0);
    for (ssize_t i = 0; i < n && out.size() < count; ++i)
      if (buf[i] < limit) out.push_back(alphabet[buf[i] % alphabet.size()]);
  }
  return out;
}

}  // namespace zarp::platform
