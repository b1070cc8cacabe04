#include "platform/src/home_trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <system_error>

#include "platform/src/fs.h"

namespace zarp::platform {

namespace {

namespace fs = std::filesystem;

// A name taken by this many trashed entries already is given up on (EEXIST).
constexpr int kNameTries = 10000;
// The longest name a folder entry may have, and what the record of a
// trashed entry adds to its name.
constexpr size_t kLongestName = NAME_MAX;
constexpr std::string_view kInfoSuffix = ".trashinfo";

// The name the `attempt`th try claims for `name`: the name itself, then
// "<name>.2", "<name>.3" and so on, with the name cut short (never inside
// a UTF-8 sequence) where its record's name would pass the longest name a
// folder entry may have. The record keeps the whole original path, so what
// is cut is only the name in the trash.
std::string home_trash_candidate(const std::string& name, int attempt) {
  const std::string suffix = attempt == 1 ? std::string() : "." + std::to_string(attempt);
  const size_t room = kLongestName - kInfoSuffix.size() - suffix.size();
  if (name.size() <= room) return name + suffix;
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut) + suffix;
}

// Closes a descriptor when it goes.
struct HomeTrashFd {
  int fd = -1;
  ~HomeTrashFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The path as the info file writes it: every byte but the unreserved ones
// and "/" as %XX.
std::string home_trash_encode(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

std::string home_trash_info_text(const fs::path& original) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + home_trash_encode(original.native()) + "\nDeletionDate=" + date + "\n";
}

// Makes `folder` (and the folders above it) unless there; the last with `mode`.
Result<void, OsError> home_trash_make(const fs::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return Err{OsError{errno}};
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return Err{OsError{ec.value()}};
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return Err{OsError{errno}};
  return {};
}

Result<void, OsError> home_trash_write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = file_calls().write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err{OsError{n < 0 ? errno : EIO}};
    done += static_cast<size_t>(n);
  }
  if (file_calls().fsync(fd) != 0) return Err{OsError{errno}};
  return {};
}

}  // namespace

std::optional<fs::path> home_trash_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return fs::path(data) / "Trash";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".local/share/Trash";
  return std::nullopt;
}

Result<HomeTrashed, OsError> trash_in_home(const OpenFolder& parent, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return Err{OsError{EINVAL}};
  struct stat entry {};
  if (::fstatat(parent.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return Err{OsError{errno}};
  const std::optional<fs::path> trash = home_trash_folder();
  if (!trash) return Err{OsError{ENOENT}};
  for (const fs::path& folder : {*trash, *trash / "files", *trash / "info"})
    if (auto made = home_trash_make(folder, 0700); !made.ok()) return Err{made.error()};
  HomeTrashFd files{file_calls().open((*trash / "files").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0)};
  if (files.fd < 0) return Err{OsError{errno}};
  HomeTrashFd info{file_calls().open((*trash / "info").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0)};
  if (info.fd < 0) return Err{OsError{errno}};
  struct stat files_st {};
  if (::fstat(files.fd, &files_st) != 0) return Err{OsError{errno}};
  // Checked before anything is written; a rename across mounts of one file
  // system fails with EXDEV below all the same.
  if (files_st.st_dev != entry.st_dev) return Err{OsError{EXDEV}};

  const std::string text = home_trash_info_text(parent.shown() / name);
  for (int i = 1; i <= kNameTries; ++i) {
    const std::string claimed = home_trash_candidate(name, i);
    const std::string info_name = claimed + std::string(kInfoSuffix);
    HomeTrashFd record{file_calls().openat(info.fd, info_name.c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (record.fd < 0) {
      if (errno == EEXIST) continue;
      return Err{OsError{errno}};
    }
    auto written = home_trash_write_all(record.fd, text);
    // The record claims the name among trashes, so that a folder may take it
    // by a plain rename where the file system cannot rename without
    // replacing.
    Result<void, OsError> moved = written;
    if (written.ok()) moved = rename_at_no_replace(parent.fd(), name, files.fd, claimed, true);
    if (moved.ok()) return HomeTrashed{claimed};
    const int failed = moved.error().code;
    ::unlinkat(info.fd, info_name.c_str(), 0);
    // An entry left in "files" without its record holds the name too.
    if (failed == EEXIST) continue;
    return Err{OsError{failed}};
  }
  return Err{OsError{EEXIST}};
}

}  // namespace zarp::platform
