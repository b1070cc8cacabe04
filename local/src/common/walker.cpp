#include "local/src/common/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <system_error>

#include "core/src/json/utf8.h"
#include "local/src/common/layout.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;

EntryType entry_type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::Folder;
    case DT_REG:
      return EntryType::File;
    case DT_LNK:
      return EntryType::Symlink;
    default:
      return EntryType::Other;
  }
}

}  // namespace

std::vector<FolderEntry> list_folder(const fs::path& folder) {
  // Read with getdents64 into a buffer on the stack: opendir would allocate
  // a large buffer for each of the many folders of a tree walk.
  std::vector<FolderEntry> out;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  alignas(8) char buffer[16384];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n <= 0) break;  // the end, or a listing that fails: what was read stands
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      EntryType type = entry_type_of(entry->d_type);
      if (entry->d_type == DT_UNKNOWN) {
        // Some file systems leave the type out of the listing.
        struct stat st;
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? EntryType::Folder : S_ISREG(st.st_mode) ? EntryType::File
               : S_ISLNK(st.st_mode) ? EntryType::Symlink : EntryType::Other;
      }
      out.push_back(FolderEntry{folder / name, type});
    }
  }
  ::close(fd);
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
