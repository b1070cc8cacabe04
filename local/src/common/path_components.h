// The one path-components helper of the store: how a path splits into its
// components, when two paths are the same, and how a path is rebuilt from
// its components.
//
// "/" is the only separator; a leading "/" is the root. Splitting merges
// repeated separators, drops a trailing separator and drops "." components
// except a leading one. Nothing here touches the disk. Pure functions;
// thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zarp::local {

// The components of `path` as described above: "/" for the root, then the
// names ("." only when leading, ".." kept).
std::vector<std::string> path_components(const std::filesystem::path& path);

// The same components as views into `path` (or of a static "/"), valid while
// `path` lives unchanged: for callers that split many paths and keep few
// names.
std::vector<std::string_view> path_component_views(const std::filesystem::path& path);

// Whether the two paths have the same component sequence; names compare
// exactly, letter case included ("a//b/" equals "a/b", "A" differs from "a").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A text that two paths share exactly when same_path holds for them (their
// components, each followed by a byte no component holds), so that paths
// can be looked up in a set rather than compared pairwise.
std::string same_path_key(const std::filesystem::path& path);

// The path rebuilt from its components ("/a//b/" gives "/a/b").
// REQUIRES: no "." or ".." component; one is a programming error and throws
// BrokenInvariant("invalid path component").
std::filesystem::path normalize_separators(std::filesystem::path path);

// The folder's components followed by the path's, rebuilt into one path. An
// absolute `path` replaces the folder ("/a" and "/b" give "/b"); otherwise
// "/a" and "b//c/" give "/a/b/c". "." and ".." are kept, nothing resolved.
std::filesystem::path join_by_components(std::filesystem::path folder, std::filesystem::path path);

}  // namespace zarp::local
