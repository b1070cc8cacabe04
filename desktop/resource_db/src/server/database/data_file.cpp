/*
 * Names, finds and deletes the per-process database files. prepare_resource_db_file sweeps the
 * folder by reading process ids back out of file names, then returns this process's path without
 * creating the file. Paths given to remove_at_normal_exit wait in one mutex-guarded set until
 * remove_now takes them out or the exit handler deletes what is left.
 */
#include "desktop/resource_db/src/server/database/data_file.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "core/src/ids/app_identity.h"
#include "desktop/resource_db/src/server/store/schema.h"
#include "platform/src/fs.h"

namespace zarp::resource_db {

namespace {

constexpr std::string_view kFileSuffix = ".sqlite3";

std::string file_prefix() { return std::string(kDatabaseName) + "."; }

// The process id in a database file's name, or none for other names.
std::optional<long> pid_of_file(std::string_view name) {
  const std::string prefix = file_prefix();
  if (!name.starts_with(prefix) || !name.ends_with(kFileSuffix)) return std::nullopt;
  // In "resource_db.sqlite3" prefix and suffix share a dot, so this length wraps around; substr
  // then cuts at the end of the name and yields "sqlite3", which from_chars rejects.
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - kFileSuffix.size());
  long pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole middle part must be a number: "12a" stops early and an oversized number sets ec.
  // from_chars accepts a minus sign, and kill would take zero or a negative id for a process
  // group.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool process_runs(long pid) {
  // The cast below would otherwise turn a too large number into some other process's id.
  if (pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 delivers nothing and only tests for existence; EPERM means that the process exists
  // but belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The files to remove at a normal exit. Never destroyed, so the exit
// handler finds it whatever the order of static destructors.
struct ExitRemovals {
  std::mutex mutex;
  std::set<std::filesystem::path> files;
};
ExitRemovals& exit_removals() {
  static ExitRemovals* removals = new ExitRemovals;
  return *removals;
}

void remove_files_at_exit() {
  ExitRemovals& removals = exit_removals();
  const std::lock_guard lock(removals.mutex);
  for (const std::filesystem::path& file : removals.files) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  removals.files.clear();
}

}  // namespace

void remove_at_normal_exit(const std::filesystem::path& file) {
  // The desktop programs end by quick_exit, the store's tests by exit.
  static const bool registered =
      std::atexit(remove_files_at_exit) == 0 && std::at_quick_exit(remove_files_at_exit) == 0;
  (void)registered;
  ExitRemovals& removals = exit_removals();
  const std::lock_guard lock(removals.mutex);
  removals.files.insert(file);
}

void remove_now(const std::filesystem::path& file) {
  ExitRemovals& removals = exit_removals();
  const std::lock_guard lock(removals.mutex);
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  removals.files.erase(file);
}

std::optional<std::filesystem::path> resource_db_folder(const std::optional<std::filesystem::path>& configured) {
  if (configured) return configured;
  return platform::data_folder(kDesktopAppName);
}

std::filesystem::path resource_db_file(const std::filesystem::path& folder, long pid) {
  return folder / (file_prefix() + std::to_string(pid) + std::string(kFileSuffix));
}

Result<std::filesystem::path, std::string> prepare_resource_db_file(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err{"could not create " + folder.string() + ": " + ec.message()};
  const long own = static_cast<long>(::getpid());
  // A failed open or increment sets ec and ends the loop, so the check after the loop reports it.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<long> pid = pid_of_file(it->path().filename().native());
    // This process always runs, so its own id is tested separately: a file under that id came from
    // an earlier process with the same number. With own id 500, files of 500 and of an ended 400
    // go, and that of a running 600 stays.
    if (!pid || (*pid != own && process_runs(*pid))) continue;
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
    if (removed) return Err{"could not remove " + it->path().string() + ": " + removed.message()};
  }
  if (ec) return Err{"could not read " + folder.string() + ": " + ec.message()};
  return resource_db_file(folder, own);
}

}  // namespace zarp::resource_db
