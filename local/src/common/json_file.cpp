#include "local/src/common/json_file.h"

#include <cerrno>

#include "local/src/common/layout.h"
#include "local/src/common/names.h"
#include "platform/src/fs.h"

namespace zarp::local {

Result<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  // A taken temporary name belongs to another writer: draw a new one.
  constexpr int kAttempts = 8;
  platform::OsError last{EEXIST};
  for (int i = 0; i < kAttempts; ++i) {
    auto r = platform::replace_file_atomically(path, text, tmp_file_name());
    if (r.ok()) return {};
    last = r.error();
    if (last.code != EEXIST) break;
  }
  return Err{IoError::from_os(last)};
}

Result<void, IoError> replace_existing_file(const std::filesystem::path& path, std::string_view text) {
  if (!platform::entry_exists(path)) return Err{IoError::from_os(platform::OsError{ENOENT})};
  return write_file_atomically(path, text);
}

Result<void, IoError> create_app_dir(const std::filesystem::path& folder) {
  auto r = platform::create_folder(app_dir_path(folder));
  if (r.ok() || (r.error().code == EEXIST && platform::is_folder(app_dir_path(folder)))) return {};
  return Err{IoError::from_os(r.error())};
}

Result<void, IoError> create_folder_all(const std::filesystem::path& folder) {
  auto r = platform::create_folders(folder);
  if (!r.ok()) return Err{IoError::from_os(r.error())};
  return {};
}

}  // namespace zarp::local
