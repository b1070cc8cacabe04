#include "local/fs_daemon/src/server/trash.h"

#include <algorithm>
#include <optional>

#include "local/src/common/path_components.h"
#include "local/src/common/walker.h"
#include "platform/src/fs.h"
#include "platform/src/trash.h"

namespace zarp::fs_daemon {

namespace {

namespace fs = std::filesystem;

// The path a NotFound error is about: its notification's only path, or for a
// rename whose new name vanished before it could be looked at (renamed again,
// or moved away), that new name. Null for an error without a path.
const fs::path* trash_error_path(const ProcessingError& e) {
  if (e.events.size() != 1) throw BrokenInvariant("invalid events");
  const auto& paths = e.events[0]->paths;
  return paths.empty() ? nullptr : &paths.back();
}

// What vanished below a root: a NotFound error's path, or the path of a
// removal of unknown kind (how a folder moved out of the watch shows).
const fs::path* trash_vanished(const FsEvent& e) {
  if (auto* any = std::get_if<fs_event_kind::Any>(&e.kind)) return &any->path;
  return nullptr;
}

// What goes with a root moved to the trash: what vanished below it, and the
// new name of a file's rename that is gone again (told all the same, where
// an error told it before). Only once a root is known to be trashed: it
// looks at the disk.
const fs::path* trash_gone_with_root(const FsEvent& e) {
  if (const fs::path* vanished = trash_vanished(e)) return vanished;
  const auto* file = std::get_if<fs_event_kind::File>(&e.kind);
  if (file == nullptr) return nullptr;
  const fs::path* to = nullptr;
  if (auto* renamed = std::get_if<fs_change::Renamed>(&file->change)) to = &renamed->to;
  if (auto* moved = std::get_if<fs_change::Moved>(&file->change)) to = &moved->to;
  if (to == nullptr || platform::entry_itself_exists(*to)) return nullptr;
  return to;
}

bool trash_path_less(const fs::path& a, const fs::path& b) {
  return local::path_components(a) < local::path_components(b);
}

}  // namespace

Result<fs::path, ErrorKind> path_from_file_id(const FileIdentifier& id, const std::vector<fs::path>& known) {
  for (const auto& p : known) {
    auto now = platform::read_file_identifier(p);
    if (now && *now == id) return p;
  }
  for (const auto& folder : platform::trash_files_folders()) {
    for (local::FolderEntry& entry : local::list_folder(folder)) {
      auto now = platform::read_file_identifier(entry.path);
      if (now && *now == id) return std::move(entry.path);
    }
  }
  return Err{ErrorKind::NotFound};
}

FinalPathReply final_path(const WatcherDaemon& watcher, const fs::path& path) {
  std::optional<FileIdentifier> id;
  std::vector<fs::path> known;
  {
    std::lock_guard lock(watcher.cache->mutex);
    id = watcher.cache->cache.lookup(path);
    if (id) known = watcher.cache->cache.paths_of(*id);
  }
  if (!id) return std::nullopt;
  return path_from_file_id(*id, known);
}

void resolve_final_path(const WatcherDaemon& watcher, const fs::path& path,
                        const platform::Sender<FinalPathReply>& reply) {
  reply.send(final_path(watcher, path)).unwrap();
}

std::pair<std::vector<FsEvent>, std::vector<ProcessingError>> process_trash_events(
    const WatcherDaemon& watcher, std::vector<FsEvent> events, std::vector<ProcessingError> errors) {
  std::lock_guard roots_lock(watcher.roots->mutex);
  const auto& roots = watcher.roots->roots;
  auto root_of = [&](const fs::path& p) -> const fs::path* {
    for (const auto& r : roots)
      if (path_lies_below(p, r)) return &r;
    return nullptr;
  };

  std::vector<fs::path> candidates;
  for (const auto& e : errors)
    if (e.kind == ProcessingErrorKind::NotFound)
      if (const fs::path* vanished = trash_error_path(e))
        if (auto* r = root_of(*vanished)) candidates.push_back(*r);
  for (const auto& e : events)
    if (auto* p = trash_vanished(e))
      if (auto* r = root_of(*p)) candidates.push_back(*r);
  if (candidates.empty()) return {std::move(events), std::move(errors)};
  std::sort(candidates.begin(), candidates.end(), trash_path_less);
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const fs::path& a, const fs::path& b) { return local::same_path(a, b); }),
                   candidates.end());

  std::vector<fs::path> trashed;
  for (const auto& root : candidates) {
    FinalPathReply now = final_path(watcher, root);
    // An identifier that resolves nowhere (deleted for good, or moved out
    // of sight) is no trashing: its errors stay errors.
    if (now && now->ok() && platform::is_in_trash(now->value())) trashed.push_back(root);
  }
  if (trashed.empty()) return {std::move(events), std::move(errors)};
  auto trashed_root_of = [&](const fs::path& p) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < trashed.size(); ++i)
      if (path_lies_below(p, trashed[i])) return i;
    return std::nullopt;
  };

  struct Group {
    std::vector<const notify::Notification*> sources;
    std::optional<std::chrono::steady_clock::time_point> time;
    void at(std::chrono::steady_clock::time_point t) {
      if (!time || t < *time) time = t;
    }
  };
  std::vector<Group> groups(trashed.size());
  std::vector<ProcessingError> kept_errors;
  for (auto& e : errors) {
    std::optional<std::size_t> g;
    const fs::path* vanished = e.kind == ProcessingErrorKind::NotFound ? trash_error_path(e) : nullptr;
    if (vanished) g = trashed_root_of(*vanished);
    if (!g) {
      kept_errors.push_back(std::move(e));
      continue;
    }
    groups[*g].sources.push_back(e.events[0]);
    groups[*g].at(e.events[0]->time);
  }
  std::vector<FsEvent> kept_events;
  for (auto& e : events) {
    const fs::path* p = trash_gone_with_root(e);
    std::optional<std::size_t> g = p ? trashed_root_of(*p) : std::nullopt;
    if (!g) {
      kept_events.push_back(std::move(e));
      continue;
    }
    groups[*g].sources.insert(groups[*g].sources.end(), e.sources.begin(), e.sources.end());
    groups[*g].at(e.time);
  }
  for (std::size_t i = 0; i < trashed.size(); ++i) {
    if (!groups[i].time) continue;  // an inner root whose items all went to an outer one
    FsEvent e = new_fs_event(fs_event_kind::Folder{fs_change::Removed{trashed[i]}}, *groups[i].time);
    e.sources = std::move(groups[i].sources);
    kept_events.push_back(std::move(e));
  }
  return {std::move(kept_events), std::move(kept_errors)};
}

}  // namespace zarp::fs_daemon
