#include "local/src/common/walker.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "core/src/json/utf8.h"
#include "local/src/common/layout.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;

EntryType entry_type(fs::file_type t) {
  switch (t) {
    case fs::file_type::directory:
      return EntryType::Folder;
    case fs::file_type::regular:
      return EntryType::File;
    case fs::file_type::symlink:
      return EntryType::Symlink;
    default:
      return EntryType::Other;
  }
}

}  // namespace

std::vector<FolderEntry> list_folder(const fs::path& folder) {
  std::vector<FolderEntry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec) continue;
    out.push_back(FolderEntry{it->path(), entry_type(status.type())});
  }
  return out;
}

bool keep_sub_folder(const FolderEntry& entry, const IgnoreMatcher* rules) {
  if (entry.type != EntryType::Folder) return false;
  const std::string name = entry.path.filename().string();
  if (name == kAppDir) return false;
  if (name.starts_with('.') && json::is_valid_utf8(name)) return false;
  return rules == nullptr || !is_ignored(*rules, entry.path, true);
}

std::vector<fs::path> sub_folders(const fs::path& folder, const IgnoreMatcher* rules) {
  std::vector<fs::path> out;
  for (FolderEntry& e : list_folder(folder))
    if (keep_sub_folder(e, rules)) out.push_back(std::move(e.path));
  return out;
}

void walk_folders(const fs::path& root, const IgnoreMatcher* rules, const std::function<void(const fs::path&)>& visit) {
  // Each listing is read whole before anything below it is opened; the stack
  // holds paths, not open folders.
  std::vector<fs::path> pending = sub_folders(root, rules);
  std::reverse(pending.begin(), pending.end());
  while (!pending.empty()) {
    fs::path folder = std::move(pending.back());
    pending.pop_back();
    visit(folder);
    std::vector<fs::path> children = sub_folders(folder, rules);
    pending.insert(pending.end(), std::make_move_iterator(children.rbegin()), std::make_move_iterator(children.rend()));
  }
}

}  // namespace zarp::local
