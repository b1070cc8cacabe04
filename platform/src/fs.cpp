#include "platform/src/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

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

bool is_folder(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void, OsError> create_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return Err{OsError{errno}};
  return {};
}

Result<void, OsError> create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Err{OsError{ec.value()}};
  return {};
}

Result<void, OsError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (file_calls().rename_noreplace(from.c_str(), to.c_str()) != 0) return Err{OsError{errno}};
  return {};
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

Result<void, OsError> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                              const std::string& tmp_name) {
  struct stat old;
  const bool replacing = ::stat(path.c_str(), &old) == 0;
  if (replacing && S_ISDIR(old.st_mode)) return Err{OsError{EISDIR}};
  const std::filesystem::path tmp = path.parent_path() / tmp_name;

  int fd = file_calls().open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // Nothing of ours exists yet; an entry already at `tmp` is someone else's.
  if (fd < 0) return Err{OsError{errno}};
  // A best effort: the content matters more than the bits.
  if (replacing) (void)::fchmod(fd, old.st_mode & 07777);

  auto done = fill_and_close(fd, bytes);
  if (done.ok() && file_calls().rename(tmp.c_str(), path.c_str()) != 0) done = Err{OsError{errno}};
  if (!done.ok()) (void)file_calls().unlink(tmp.c_str());
  return done;
}

std::optional<std::filesystem::path> config_folder(std::string_view app_name) {
  // Relative values are invalid for the XDG variables and are ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / app_name;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / app_name;
  return std::nullopt;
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
