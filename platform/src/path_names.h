// The names inside a path that every part of the system reads the same way:
// a path's last name (what a folder or file is called) and whether a name is
// hidden. Pure functions over the path's text; nothing touches the disk.
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarp::platform {

// The name the path ends in: its last component, a trailing "/" aside
// ("a/b/" and "a/b" both give "b"). None for a path that does not end in a
// name: empty, "/", or ending in "." or ".." ("x/.", "x/y/..", "x/./"),
// since those stand for a folder whose own name they do not say.
inline std::optional<std::string> last_name(const std::filesystem::path& path) {
  std::string last;
  for (const std::filesystem::path& part : path)
    if (!part.empty()) last = part.native();
  // "//" and "///" come as one element: the root.
  if (last.empty() || last.find_first_not_of('/') == std::string::npos || last == "." || last == "..")
    return std::nullopt;
  return last;
}

// Whether an entry named `name` is hidden: the name begins with ".", whatever
// bytes follow.
inline bool is_hidden_name(std::string_view name) { return name.starts_with('.'); }

}  // namespace zarp::platform
