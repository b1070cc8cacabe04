// Folder trees deeper than paths can name (their paths outgrow PATH_MAX), as
// a copy of a folder into itself makes them: made and removed through
// descriptors and short moves, never through their long paths.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zarp::testing {

// A folder `levels` deep below `top` (which must not exist), made one level
// at a time under descriptors: each level holds "dddd", the next level, and
// two empty folders "x" and "y". Whether every folder was made.
inline bool make_deep_tree(const std::filesystem::path& top, int levels) {
  if (mkdir(top.c_str(), 0755) != 0) return false;
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < levels; ++i) {
    for (const char* name : {"dddd", "x", "y"})
      if (mkdirat(fd, name, 0755) != 0) {
        close(fd);
        return false;
      }
    const int next = openat(fd, "dddd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Removes such a tree level by level: each level's "dddd" is moved up
// beside `top` before the level is removed, so no path grows long.
inline void remove_deep_tree(const std::filesystem::path& top) {
  namespace fs = std::filesystem;
  fs::path level = top;
  for (int i = 0; fs::exists(level); ++i) {
    const fs::path next = top.parent_path() / (top.filename().string() + ".level" + std::to_string(i % 2));
    const bool deeper = fs::exists(level / "dddd");
    if (deeper) fs::rename(level / "dddd", next);
    fs::remove_all(level);
    if (!deeper) break;
    level = next;
  }
}

}  // namespace zarp::testing
