#include "desktop/app/src/commands/system.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "desktop/app/src/commands/common.h"
#include "local/src/common/walker.h"
#include "platform/src/fs.h"
#include "platform/src/invariant.h"
#include "platform/src/log.h"

namespace zarp::desktop::commands {
namespace {

namespace fs = std::filesystem;

ErrorKind errno_kind() { return error_kind_from_errno(errno); }

// The total length of the regular files below `root`. Fails only when the
// folder itself cannot be listed.
Result<uint64_t, ErrorKind> folder_size(const fs::path& root) {
  auto first = local::read_folder(root);
  if (!first.ok()) return Err{error_kind_from_errno(first.error().code)};
  uint64_t total = 0;
  std::vector<std::vector<local::FolderEntry>> pending{std::move(first).value()};
  while (!pending.empty()) {
    std::vector<local::FolderEntry> entries = std::move(pending.back());
    pending.pop_back();
    for (const local::FolderEntry& e : entries) {
      struct stat st {};
      if (e.type == local::EntryType::Folder) {
        // A sub-folder that cannot be read counts nothing.
        pending.push_back(local::list_folder(e.path));
      } else if (e.type == local::EntryType::File && ::lstat(e.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        total += static_cast<uint64_t>(st.st_size);
      }
    }
  }
  return total;
}

shell::CommandReply dialog_answer(const std::optional<fs::path>& chosen) {
  if (!chosen) return shell::resolve_null();
  return resolve_with(*chosen);
}

shell::CommandReply pick_folder(shell::Application& app, const std::string& title) {
  return dialog_answer(app.dialogs().pick_folder(title, std::nullopt));
}

shell::CommandReply pick_folder_with_location(shell::Application& app, const std::string& title, const fs::path& dir) {
  return dialog_answer(app.dialogs().pick_folder(title, dir));
}

shell::CommandReply pick_file_with_location(shell::Application& app, const std::string& title, const fs::path& dir) {
  // A dialog that broke down on the pool gave no answer: as cancelled.
  try {
    return dialog_answer(app.dialogs().pick_file(title, dir));
  } catch (const BrokenInvariant& e) {
    platform::log_warn(std::string("the file dialog gave no answer: ") + e.what());
    return shell::resolve_null();
  }
}

shell::CommandReply file_size(const std::vector<fs::path>& paths) {
  std::vector<uint64_t> sizes;
  PathFailures failures;
  for (const fs::path& p : paths) {
    // A relative path would be measured against whatever folder the program
    // was started in: refused, as the copy commands refuse one.
    auto size = p.is_absolute() ? measured_size(p) : Result<uint64_t, ErrorKind>(Err{ErrorKind::InvalidInput});
    if (size.ok())
      sizes.push_back(size.value());
    else
      failures.emplace_back(p, IoErrorKind{size.error()});
  }
  if (!failures.empty()) return reject_error(failures);
  return resolve_with(sizes);
}

// Paths the front end may open: no way up, and no path that starts with "."
// (".x", "./x": relative to whatever the program's folder is).
bool openable(const fs::path& path) {
  if (path.empty() || path.native().front() == '.') return false;
  for (const fs::path& part : path)
    if (part == "..") return false;
  return true;
}

shell::CommandReply open_file(shell::Application& app, const fs::path& path) {
  if (!openable(path)) return reject_error(IoErrorKind{ErrorKind::InvalidInput});
  auto canonical = platform::canonical_path(path);
  if (!canonical.ok()) return reject_error(IoErrorKind{error_kind_from_errno(canonical.error().code)});
  auto opened = app.opener().open(canonical.value());
  if (!opened.ok()) return reject_error(IoErrorKind{opened.error()});
  return shell::resolve_null();
}

shell::CommandReply target_os() { return resolve_with(std::string(kTargetOs)); }

}  // namespace

Result<uint64_t, ErrorKind> measured_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{errno_kind()};
  if (S_ISREG(st.st_mode)) {
    // Read again: the file may have gone or changed since it was looked at.
    if (::stat(path.c_str(), &st) != 0) return Err{errno_kind()};
    return static_cast<uint64_t>(st.st_size);
  }
  if (S_ISDIR(st.st_mode)) return folder_size(path);
  return Err{ErrorKind::Unsupported};
}

void register_system_commands(HandlerTable& table) {
  table.set<cmd::PickFolder>(&pick_folder);
  table.set<cmd::PickFolderWithLocation>(&pick_folder_with_location);
  table.set<cmd::PickFileWithLocation>(&pick_file_with_location);
  table.set<cmd::FileSize>(&file_size);
  table.set<cmd::OpenFile>(&open_file);
  table.set<cmd::TargetOs>(&target_os);
}

}  // namespace zarp::desktop::commands
