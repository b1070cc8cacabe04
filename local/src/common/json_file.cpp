#include "local/src/common/json_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "local/src/common/layout.h"
#include "local/src/common/names.h"
#include "platform/src/fs.h"

namespace zarp::local {

namespace {

// A metadata folder is only ever the store's own: one that is a link would
// lead the records written into it to another folder's records.
platform::FolderLink folder_link_of(const std::filesystem::path& path) {
  return path.parent_path().filename() == kAppDir ? platform::FolderLink::Refused : platform::FolderLink::Followed;
}

}  // namespace

Result<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  // A taken temporary name belongs to another writer: draw a new one.
  constexpr int kAttempts = 8;
  platform::OsError last{EEXIST};
  for (int i = 0; i < kAttempts; ++i) {
    auto r = platform::replace_file_atomically(path, text, tmp_file_name(), folder_link_of(path));
    if (r.ok()) return {};
    last = r.error();
    if (last.code != EEXIST) break;
  }
  return Err{IoError::from_os(last)};
}

std::vector<Result<void, IoError>> write_files_together(const std::vector<FileWrite>& writes) {
  std::vector<platform::FileReplacement> files;
  files.reserve(writes.size());
  for (const FileWrite& write : writes)
    files.push_back(platform::FileReplacement{write.path, write.text, tmp_file_name(), folder_link_of(write.path)});
  std::vector<Result<void, platform::OsError>> replaced = platform::replace_files_atomically(files);
  std::vector<Result<void, IoError>> results;
  results.reserve(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (replaced[i].ok()) {
      results.emplace_back();
    } else if (replaced[i].error().code == EEXIST) {
      // A taken temporary name belongs to another writer: this one file
      // draws new names on its own.
      results.push_back(write_file_atomically(writes[i].path, writes[i].text));
    } else {
      results.push_back(Err{IoError::from_os(replaced[i].error())});
    }
  }
  return results;
}

Result<void, IoError> replace_existing_file(const std::filesystem::path& path, std::string_view text) {
  if (!platform::entry_exists(path)) return Err{IoError::from_os(platform::OsError{ENOENT})};
  return write_file_atomically(path, text);
}

namespace {

// Removes the entry `at` (relative to the folder `dir_fd`), whose own name
// is `name`, when it is a temporary file (a folder when `folder`) last
// modified more than `older_than` ago, or of any age when `any_age`.
bool remove_temporary_at(int dir_fd, const char* at, std::string_view name, bool any_age = false,
                         bool folder = false, std::chrono::seconds older_than = kStaleTemporaryAge) {
  if (!name.starts_with(kTmpPrefix)) return false;
  struct stat info {};
  if (::fstatat(dir_fd, at, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (!any_age && info.st_mtim.tv_sec >= now.tv_sec - static_cast<time_t>(older_than.count())) return false;
  if (folder) return platform::remove_tree_at(dir_fd, at);
  return ::unlinkat(dir_fd, at, 0) == 0;
}

std::size_t remove_temporaries_in(const std::filesystem::path& folder, bool any_age,
                                  std::chrono::seconds older_than = kStaleTemporaryAge) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::size_t removed = 0;
  while (const struct dirent* entry = ::readdir(dir))
    if (remove_temporary_at(::dirfd(dir), entry->d_name, entry->d_name, any_age, false, older_than)) ++removed;
  ::closedir(dir);
  return removed;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds older_than) {
  return remove_temporaries_in(folder, false, older_than);
}

std::size_t remove_copied_temporaries(const std::filesystem::path& folder) { return remove_temporaries_in(folder, true); }

bool remove_if_stale_temporary(const std::filesystem::path& entry) {
  return remove_temporary_at(AT_FDCWD, entry.c_str(), entry.filename().native());
}

bool remove_if_stale_temporary_at(int dir_fd, const char* name) { return remove_temporary_at(dir_fd, name, name); }

bool remove_if_stale_temporary_folder_at(int dir_fd, const char* name) {
  return remove_temporary_at(dir_fd, name, name, false, true);
}

Result<void, IoError> create_app_dir(const std::filesystem::path& folder) {
  auto r = platform::create_folder(app_dir_path(folder));
  // A link in its place is no metadata folder: writes would follow it.
  if (r.ok() || (r.error().code == EEXIST && platform::is_real_folder(app_dir_path(folder)))) return {};
  return Err{IoError::from_os(r.error())};
}

Result<void, IoError> create_folder_all(const std::filesystem::path& folder) {
  auto r = platform::create_folders(folder);
  if (!r.ok()) return Err{IoError::from_os(r.error())};
  return {};
}

}  // namespace zarp::local
