// The names inside a path that every part of the system reads the same way:
// a path's last name (what a folder or file is called), whether a name is
// hidden, and where a path is once a folder above it moved. Pure functions
// over the path's text; nothing touches the disk. Thread-safe.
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

// Whether the path `path` is `folder` or lies below it, both texts in normal
// form (single separators, none at the end but the root's, no "." or "..").
// Compared as texts: the watcher and the daemon ask this of every path of a
// batch, which may hold tens of thousands, against each of its moves.
// The paths of one tree share long beginnings (a thousand levels of an
// arriving chain): the folder's last name, where they differ, is compared
// first, and the rest only when it agrees.
inline bool text_at_or_below(std::string_view path, std::string_view folder) {
  if (path.size() < folder.size()) return false;
  if (path.size() != folder.size() && folder != "/" && path[folder.size()] != '/') return false;
  const std::size_t last = folder.rfind('/') + 1;  // 0 without a separator
  return path.substr(last, folder.size() - last) == folder.substr(last) &&
         path.substr(0, last) == folder.substr(0, last);
}

// Where moving the folder `from` to `to` took `path` (texts in normal form,
// as text_at_or_below): `to` followed by what lies below `from`, when `path`
// is `from` or lies below it; none otherwise. REQUIRES: `from` is not the
// root.
inline std::optional<std::string> text_moved(std::string_view path, std::string_view from, std::string_view to) {
  if (!text_at_or_below(path, from)) return std::nullopt;
  std::string moved(to);
  moved.append(path.substr(from.size()));
  return moved;
}

}  // namespace zarp::platform
