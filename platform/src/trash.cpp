/*
 * Decides whether a path lies in a trash folder by comparing path components with a list of
 * candidate folders. The list is built anew on each call from the home trash and the current mount
 * points, so later mounts count. The comparison is on text alone: symbolic links are not followed,
 * and a candidate need not exist.
 */
#include "platform/src/trash.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/src/home_trash.h"

namespace zarp::platform {

namespace {

// Mount points in mountinfo escape space, tab, newline and "\" as \ooo.
std::string trash_unescape_mount(const std::string& field) {
  // "\040" is octal for 32, so "/mnt/my\040disk" becomes "/mnt/my disk". A backslash without three
  // octal digits after it is kept as it is.
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string oct = field.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::filesystem::path> trash_mount_points() {
  std::vector<std::filesystem::path> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount;
    // The mount point is the fifth field. Blanks inside it are still escaped here, so unescaping
    // must come after the split.
    if (fields >> id >> parent >> devno >> root >> mount) mounts.emplace_back(trash_unescape_mount(mount));
  }
  return mounts;
}

// Whole components are compared, so "/t/files2/x" is not below "/t/files", and ".." is resolved
// first. The folder itself does not count as below.
bool trash_strictly_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.lexically_normal();
  auto f = folder.lexically_normal();
  auto pi = p.begin(), fi = f.begin();
  for (; fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  for (; pi != p.end(); ++pi)
    if (!pi->empty()) return true;
  return false;
}

}  // namespace

std::vector<std::filesystem::path> trash_files_folders() {
  std::vector<std::filesystem::path> folders;
  if (auto home = home_trash_folder()) folders.push_back(*home / "files");
  const std::string uid = std::to_string(::getuid());
  // For a mount at /mnt/usb and uid 1000 this adds /mnt/usb/.Trash/1000/files and
  // /mnt/usb/.Trash-1000/files.
  for (const auto& mount : trash_mount_points()) {
    folders.push_back(mount / ".Trash" / uid / "files");
    folders.push_back(mount / (".Trash-" + uid) / "files");
  }
  return folders;
}

bool is_in_trash(const std::filesystem::path& path) {
  const auto folders = trash_files_folders();
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::filesystem::path& f) { return trash_strictly_below(path, f); });
}

}  // namespace zarp::platform
