/*
 * Matches paths against patterns, keeps the map from paths to file identifiers, and builds and
 * takes apart file-system events. The cache methods share one ordered map: `learn` adds or
 * overwrites records from the disk, `forget` erases a subtree, and `lookup` followed by `paths_of`
 * leads from one path to each path recorded with the same identifier. None of them takes a lock,
 * so callers such as `final_path` hold the cache mutex around them.
 */
#include "local/fs_daemon/src/server/watcher_state.h"

#include <sys/stat.h>

#include <algorithm>

#include "local/src/common/path_components.h"
#include "local/src/common/walker.h"

namespace zarp::fs_daemon {

namespace {

// Wildcard match where "*" and "?" cross "/" and "**/" matches nothing or
// any text that ends in "/".
bool glob_match(std::string_view p, std::string_view s) {
  if (p.empty()) return s.empty();
  if (p.substr(0, 3) == "**/") {
    std::string_view rest = p.substr(3);
    if (glob_match(rest, s)) return true;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (s[i] == '/' && glob_match(rest, s.substr(i + 1))) return true;
    return false;
  }
  if (p[0] == '*') {
    // A run of stars counts as one, which spares nested retries of the same splits. The loop below
    // includes `s.size()`, so a star can also match nothing.
    std::size_t run = p.find_first_not_of('*');
    std::string_view rest = run == std::string_view::npos ? std::string_view{} : p.substr(run);
    for (std::size_t i = 0; i <= s.size(); ++i)
      if (glob_match(rest, s.substr(i))) return true;
    return false;
  }
  if (s.empty()) return false;
  if (p[0] != '?' && p[0] != s[0]) return false;
  return glob_match(p.substr(1), s.substr(1));
}

}  // namespace

bool GlobPattern::matches(std::string_view path) const { return glob_match(text, path); }

GlobPattern temp_name_pattern() { return GlobPattern{"**/" + std::string(kTempNamePrefix) + "*"}; }

bool has_temp_name(const std::filesystem::path& path) {
  return path.filename().native().starts_with(kTempNamePrefix);
}

bool path_lies_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = local::path_components(path);
  auto f = local::path_components(folder);
  // The size test comes first because `std::equal` reads as many components of `p` as `f` has.
  // Whole components are compared, so "/a/bc" is not below "/a/b".
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

// Walks with an explicit stack of folders instead of recursion. It never erases: records of
// entries that have since vanished stay until `forget` is called.
void FileIdCache::learn(const std::filesystem::path& path, bool whole_tree) {
  auto id = platform::read_file_identifier(path);
  if (!id) return;
  ids[path] = *id;
  std::vector<std::filesystem::path> folders{path};
  bool first = true;
  while (!folders.empty()) {
    std::filesystem::path folder = std::move(folders.back());
    folders.pop_back();
    struct stat st;
    // The root may be a link to a folder; below it, links are not entered.
    int rc = first ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st);
    // A plain file, or a folder that vanished after it was listed, keeps the record already made
    // and is not listed.
    if (rc != 0 || !S_ISDIR(st.st_mode)) {
      first = false;
      continue;
    }
    const bool descend = whole_tree || first;
    first = false;
    if (!descend) continue;
    for (local::FolderEntry& entry : local::list_folder(folder)) {
      // A link is known by what it points to, as the root is.
      auto entry_id = platform::read_file_identifier(entry.path);
      if (!entry_id) continue;
      ids[entry.path] = *entry_id;
      // The path is moved out only here, after it has served as the map key.
      if (whole_tree && entry.type == local::EntryType::Folder) folders.push_back(std::move(entry.path));
    }
  }
}

void FileIdCache::forget(const std::filesystem::path& path) {
  // Paths order component by component, so a folder's descendants follow
  // it without a gap.
  auto it = ids.lower_bound(path);
  while (it != ids.end() && path_lies_below(it->first, path)) it = ids.erase(it);
}

std::optional<FileIdentifier> FileIdCache::lookup(const std::filesystem::path& path) const {
  auto it = ids.find(path);
  if (it == ids.end()) it = ids.find(path.lexically_normal());  // "a//b" is "a/b"
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

std::vector<std::filesystem::path> FileIdCache::paths_of(const FileIdentifier& id) const {
  std::vector<std::filesystem::path> found;
  // A scan of the whole map, with results in path order. Several paths can share an identifier,
  // for instance a link and its target.
  for (const auto& [p, i] : ids)
    if (i == id) found.push_back(p);
  return found;
}

FsEvent new_fs_event(FsEventKind kind, std::chrono::steady_clock::time_point time) {
  return FsEvent{std::move(kind), {}, time, ResourceId::new_v7()};
}

FsChange renamed_or_moved(std::filesystem::path from, std::filesystem::path to) {
  // "/" has no relative part, while "/a" has one and its parent is "/". So "/a" to "/b" is a
  // rename, "/a/x" to "/b/x" is a move, and a pair where just one side has a relative part is a
  // move.
  const bool from_parent = from.has_relative_path();
  const bool to_parent = to.has_relative_path();
  bool same = !from_parent && !to_parent;
  if (from_parent && to_parent) same = local::same_path(from.parent_path(), to.parent_path());
  if (same) return fs_change::Renamed{std::move(from), std::move(to)};
  return fs_change::Moved{std::move(from), std::move(to)};
}

std::vector<std::filesystem::path> fs_event_paths(const FsEvent& event) {
  auto of_change = [](const FsChange& change) {
    return std::visit(
        [](const auto& c) -> std::vector<std::filesystem::path> {
          // The branch is picked at compile time by member name: a change with `from` gives two
          // paths, the others give their single `path`.
          if constexpr (requires { c.from; }) return {c.from, c.to};
          else return {c.path};
        },
        change);
  };
  return std::visit(
      [&](const auto& kind) -> std::vector<std::filesystem::path> {
        if constexpr (requires { kind.change; }) return of_change(kind.change);
        else return {kind.path};
      },
      event.kind);
}

std::string describe(ProcessingErrorKind kind) {
  switch (kind) {
    case ProcessingErrorKind::UnknownFileType: return "UnknownFileType";
    case ProcessingErrorKind::NotFound: return "NotFound";
    case ProcessingErrorKind::Canonicalize: return "Canonicalize";
    case ProcessingErrorKind::LoadProject: return "LoadProject";
    case ProcessingErrorKind::InvalidState: return "InvalidState";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

}  // namespace zarp::fs_daemon
