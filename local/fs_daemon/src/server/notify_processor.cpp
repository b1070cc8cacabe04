#include "local/fs_daemon/src/server/notify_processor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "local/src/common/path_components.h"
#include "platform/src/fs.h"
#include "platform/src/path_names.h"

namespace zarp::fs_daemon {

namespace {

using notify::ItemKind;
using notify::ModifySort;
using notify::Notification;
using notify::RenameHalf;
namespace fs = std::filesystem;

const notify::Create* np_create(const Notification& n) { return std::get_if<notify::Create>(&n.kind); }
const notify::Remove* np_remove(const Notification& n) { return std::get_if<notify::Remove>(&n.kind); }
const notify::Modify* np_modify(const Notification& n) { return std::get_if<notify::Modify>(&n.kind); }
bool np_is_rename(const Notification& n, RenameHalf half) {
  auto* m = np_modify(n);
  return m && m->sort == ModifySort::Name && m->half == half;
}
bool np_is_both(const Notification& n) { return np_is_rename(n, RenameHalf::Both); }

const fs::path& np_single_path(const Notification& n) {
  if (n.paths.size() != 1) throw BrokenInvariant("invalid paths");
  return n.paths[0];
}

enum class NpItem { Neither, File, Folder, Missing };
// What is at the path, links followed; Missing when its attributes cannot
// be read.
NpItem np_item_at(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return NpItem::Missing;
  if (S_ISREG(st.st_mode)) return NpItem::File;
  if (S_ISDIR(st.st_mode)) return NpItem::Folder;
  return NpItem::Neither;
}

// What the entry at the path is itself: a symbolic link is a file of its
// own, whatever it points to (or whether it points anywhere).
NpItem np_entry_at(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return NpItem::Missing;
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return NpItem::File;
  if (S_ISDIR(st.st_mode)) return NpItem::Folder;
  return NpItem::Neither;
}

// The canonical forms of the folders of one batch's notifications, each
// folder resolved from its parent: a folder whose entry is a folder (not a
// link) is its parent's canonical form joined with its name, so that only a
// link is resolved whole. realpath(3) tests every level of a path once more
// for every notification: the notifications of a tree a thousand levels
// deep cost a system call per level each, where here each folder costs one
// for the whole batch. A folder answers as realpath would (ENOENT when a
// level is gone, ENOTDIR past a file, ENAMETOOLONG beyond PATH_MAX), as the
// disk is when the batch first asks about it.
class CanonicalFolders {
 public:
  Result<fs::path, platform::OsError> of(const fs::path& folder) {
    const std::string& text = folder.native();
    if (!plain_absolute(text)) return platform::canonical_path(folder);
    // Up to the nearest folder known (or "/"), then down, one level each.
    std::vector<std::string_view> unknown;
    std::string_view at = text;
    const Result<fs::path, platform::OsError>* known = nullptr;
    while (at != "/") {
      if (auto found = resolved_.find(at); found != resolved_.end()) {
        known = &found->second;
        break;
      }
      unknown.push_back(at);
      const std::size_t slash = at.rfind('/');
      at = slash == 0 ? std::string_view("/") : at.substr(0, slash);
    }
    Result<fs::path, platform::OsError> above = fs::path("/");
    if (known != nullptr) above = *known;
    for (auto level = unknown.rbegin(); level != unknown.rend(); ++level) {
      above = below(above, level->substr(level->rfind('/') + 1));
      resolved_.emplace(std::string(*level), above);
    }
    return above;
  }

 private:
  // Absolute, with single separators, no "." or ".." and no trailing
  // separator: each parent is the text before the last separator.
  static bool plain_absolute(std::string_view text) {
    if (text.empty() || text.front() != '/') return false;
    if (text.size() == 1) return true;
    for (std::size_t begin = 1;;) {
      const std::size_t end = std::min(text.find('/', begin), text.size());
      const std::string_view name = text.substr(begin, end - begin);
      if (name.empty() || name == "." || name == "..") return false;
      if (end == text.size()) return true;
      begin = end + 1;
    }
  }

  // The canonical form of the entry `name` of the folder whose canonical
  // form (or failure) is `parent`.
  static Result<fs::path, platform::OsError> below(const Result<fs::path, platform::OsError>& parent,
                                                   std::string_view name) {
    if (!parent) return parent;
    fs::path joined = *parent / name;
    struct stat st;
    if (::lstat(joined.c_str(), &st) != 0) return Err{platform::OsError{errno}};
    if (S_ISLNK(st.st_mode)) return platform::canonical_path(joined);
    return joined;
  }

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, Result<fs::path, platform::OsError>, TextHash, std::equal_to<>> resolved_;
};

// The path with its folder in canonical form and its own name kept, so that
// a link is reported as itself; whether the entry exists is not looked at.
// A path that ends in no name is resolved whole.
Result<fs::path, platform::OsError> np_canonical_parent(const fs::path& path, CanonicalFolders& folders) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == ".." || !path.has_parent_path()) return platform::canonical_path(path);
  auto folder = folders.of(path.parent_path());
  if (!folder) return Err{folder.error()};
  return std::move(folder).value() / name;
}

// The path of an entry in canonical form, as np_canonical_parent gives it.
// ENOENT when the entry is gone.
Result<fs::path, platform::OsError> np_canonical_entry(const fs::path& path, CanonicalFolders& folders) {
  auto canonical = np_canonical_parent(path, folders);
  if (!canonical) return canonical;
  if (np_entry_at(*canonical) == NpItem::Missing) return Err{platform::OsError{ENOENT}};
  return canonical;
}

FsEvent np_pair_event(bool folder, const Notification* a, const Notification* b) {
  FsChange change = renamed_or_moved(np_single_path(*a), np_single_path(*b));
  FsEventKind kind = folder ? FsEventKind(fs_event_kind::Folder{std::move(change)})
                            : FsEventKind(fs_event_kind::File{std::move(change)});
  FsEvent e = new_fs_event(std::move(kind), b->time);
  e.sources = {a, b};
  return e;
}

FsEvent np_single(FsEventKind kind, const Notification& n) { return new_fs_event(std::move(kind), n.time); }
FsEventKind np_file(FsChange c) { return fs_event_kind::File{std::move(c)}; }
FsEventKind np_folder(FsChange c) { return fs_event_kind::Folder{std::move(c)}; }

}  // namespace

NotificationRefs filter_temp_files(const NotificationRefs& list) {
  NotificationRefs kept;
  for (auto* n : list) {
    bool handled = np_create(*n) || np_remove(*n);
    if (auto* m = np_modify(*n))
      handled = m->sort == ModifySort::Any || m->sort == ModifySort::Data || m->sort == ModifySort::Name;
    if (!handled) continue;
    if (n->paths.size() == 1) {
      const std::string name = n->paths[0].filename().native();
      if (name == ".DS_Store") continue;
      if (name.size() >= 3 && name.starts_with(".~") && name.ends_with("#")) continue;
    }
    kept.push_back(n);
  }
  return kept;
}

namespace {

// A path's components joined by a byte that no name holds, so that each
// ancestor's key is a prefix of the key that ends where a separator stands.
std::string component_key(const fs::path& path) {
  std::string key;
  for (const auto& name : local::path_components(path)) {
    if (!key.empty()) key.push_back('\0');
    key += name;
  }
  return key;
}

// Where in a batch (positions in it, rising) a folder path was created or
// removed as a whole, and where a rename took an entry from it or put one
// there.
struct FolderHistory {
  std::vector<std::size_t> created, removed, renamed;
};

// A set of component keys in which the ancestors of a key are looked up in
// one pass over it: each ancestor's key hashed on its own cost a path of a
// thousand levels the sum of all their lengths, for each path of a batch.
// The hash of every prefix comes from the one before it; a key found by
// hash is compared in full.
class KeyPrefixes {
 public:
  // REQUIRES: `folders` outlives the set.
  explicit KeyPrefixes(const std::unordered_map<std::string, FolderHistory>& folders) {
    for (const auto& [key, history] : folders) by_hash_.emplace(hash(key), Entry{key, &history});
  }
  // The histories of the folders strictly above `key`'s (each a prefix
  // ending where `key` holds a separator byte) that are in the set, nearest
  // first, in `above`.
  void ancestors_of(const std::string& key, std::vector<const FolderHistory*>& above) const {
    above.clear();
    if (by_hash_.empty()) return;
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (key[i] == '\0')
        if (const FolderHistory* found = find(h, std::string_view(key.data(), i))) above.push_back(found);
      h = step(h, key[i]);
    }
    std::reverse(above.begin(), above.end());
  }

 private:
  struct Entry {
    std::string_view key;
    const FolderHistory* history;
  };
  static std::uint64_t step(std::uint64_t h, char c) {
    return h * 0x100000001b3ull + static_cast<unsigned char>(c) + 1;
  }
  static std::uint64_t hash(std::string_view text) {
    std::uint64_t h = 0;
    for (char c : text) h = step(h, c);
    return h;
  }
  const FolderHistory* find(std::uint64_t h, std::string_view prefix) const {
    auto [it, end] = by_hash_.equal_range(h);
    for (; it != end; ++it)
      if (it->second.key == prefix) return it->second.history;
    return nullptr;
  }
  std::unordered_multimap<std::uint64_t, Entry> by_hash_;
};

// Whether the entry told at position `at` of the batch lies in the tree of
// a folder above it when that folder was created (`by_created`) or removed
// as a whole, `above` being the histories of its folders, nearest first.
// With `bounded`, only a folder's creation or removal that no rename
// separates from `at` counts: a rename between them of that folder, or of
// one between it and the entry, took the entry's folder from that place or
// put another folder there, so the folder made or removed there is another
// one than the entry's.
bool in_tree_made_or_removed(const std::vector<const FolderHistory*>& above, std::size_t at, bool by_created,
                             bool bounded) {
  std::size_t begin = 0, end = std::numeric_limits<std::size_t>::max();  // positions that share the tree
  for (const FolderHistory* folder : above) {
    if (bounded) {
      auto next = std::lower_bound(folder->renamed.begin(), folder->renamed.end(), at);
      if (next != folder->renamed.end()) end = std::min(end, *next);
      if (next != folder->renamed.begin()) begin = std::max(begin, *std::prev(next) + 1);
    }
    auto told_within = [&](const std::vector<std::size_t>& positions) {
      auto first = std::lower_bound(positions.begin(), positions.end(), begin);
      return first != positions.end() && *first < end;
    };
    if (told_within(folder->removed) || (by_created && told_within(folder->created))) return true;
  }
  return false;
}

}  // namespace

NotificationRefs follow_later_folder_renames(
    const NotificationRefs& list, std::deque<notify::Notification>& rewritten,
    std::unordered_map<const notify::Notification*, const notify::Notification*>* original_of) {
  // The renames after each notification: walked from the end, each rename
  // is pushed after those that follow it, so they apply from the back.
  std::vector<std::pair<std::string, std::string>> later;
  NotificationRefs kept(list.begin(), list.end());
  auto follow = [&](std::string path) {
    for (auto rename = later.rbegin(); rename != later.rend(); ++rename) {
      const auto& [from, to] = *rename;
      // Strictly below: the renamed entry itself is its rename's own.
      if (path.size() == from.size()) continue;
      if (auto moved = platform::text_moved(path, from, to)) path = std::move(*moved);
    }
    return path;
  };
  for (std::size_t i = list.size(); i-- > 0;) {
    const Notification& n = *list[i];
    const bool pair = np_is_both(n) && n.paths.size() == 2;
    if (later.empty() || !(pair || (np_create(n) && n.paths.size() == 1))) {
      if (pair) later.emplace_back(n.paths[0].native(), n.paths[1].native());
      continue;
    }
    // A file's rename inside a folder renamed after it has both its paths
    // taken there: its new path is gone from under the old name by the time
    // it is classified, and told as lost it would lose the renamed entry's
    // identity (its asset's metadata). A folder's stays lost: the receiver
    // reads the folder that covers it again and finds the move by its ids.
    // The renames before it see it as it was made.
    Notification moved = n;
    for (auto& path : moved.paths) path = fs::path(follow(path.native()));
    if (pair) later.emplace_back(n.paths[0].native(), n.paths[1].native());
    if (moved.paths == n.paths || (pair && np_entry_at(moved.paths[1]) != NpItem::File)) continue;
    rewritten.push_back(std::move(moved));
    kept[i] = &rewritten.back();
    if (original_of != nullptr) original_of->emplace(kept[i], list[i]);
  }
  return kept;
}

NotificationRefs drop_nested_notifications(const NotificationRefs& list) {
  // Every folder (or unknown item) that was created or removed: what lies
  // strictly below one that was removed is told by its removal, and what was
  // created or changed below one that was created is read with it. A
  // removal below a created folder stays: the receiver may hold that folder
  // already, read with a tree around it for an earlier batch, and then only
  // the removal tells that the entry went (an archiver's placeholder file
  // that its link replaced once the rest was unpacked: what the receiver
  // reads again shows a link, not that the file it listed went); when it
  // reads the folder now, the removal finds nothing to do. (Of nested ones
  // the outermost decides, and lying below an inner one is lying below the
  // outer one too.)
  // A removal or change lies in such a folder only if no rename of the
  // folder, or of one between it and the entry, came between the two: a
  // file removed before its folder was moved away is not told by the
  // removal of a folder left at the old place (or of the one that took it),
  // and dropped, its entry would stay in the folder's records wherever the
  // folder went. A creation is taken at the path that later renames gave it
  // (follow_later_folder_renames), and a creation found by a walk of a new
  // folder is noted after events it may predate: its place in the batch
  // says nothing, and any folder made or removed above its path covers it.
  // Each path is split once, and its ancestors are looked up, so a batch of
  // tens of thousands of events costs what its paths' depths do.
  // A folder created (true) or removed (false) as a whole.
  auto whole = [](const Notification& n) -> std::optional<bool> {
    ItemKind item;
    bool created;
    if (auto* c = np_create(n)) item = c->item, created = true;
    else if (auto* r = np_remove(n)) item = r->item, created = false;
    else return std::nullopt;
    if (item != ItemKind::Any && item != ItemKind::Folder) return std::nullopt;
    return created;
  };
  // Most batches hold none: their renames are not keyed for nothing.
  if (std::none_of(list.begin(), list.end(), [&](const Notification* n) { return whole(*n).has_value(); }))
    return list;
  std::unordered_map<std::string, FolderHistory> folders;
  for (std::size_t at = 0; at < list.size(); ++at) {
    const Notification& n = *list[at];
    if (auto* m = np_modify(n); m && m->sort == ModifySort::Name) {
      for (const fs::path& path : n.paths) folders[component_key(path)].renamed.push_back(at);
    } else if (auto created = whole(n)) {
      FolderHistory& folder = folders[component_key(np_single_path(n))];
      (*created ? folder.created : folder.removed).push_back(at);
    }
  }
  const KeyPrefixes prefixes(folders);
  std::vector<const FolderHistory*> above;
  NotificationRefs kept;
  for (std::size_t at = 0; at < list.size(); ++at) {
    const Notification* n = list[at];
    auto* m = np_modify(*n);
    const bool changed = m && (m->sort == ModifySort::Any || m->sort == ModifySort::Data);
    const bool made = np_create(*n) != nullptr;
    if (n->paths.size() == 1 && (made || changed || np_remove(*n))) {
      prefixes.ancestors_of(component_key(n->paths[0]), above);
      if (in_tree_made_or_removed(above, at, made || changed, !made)) continue;
    }
    kept.push_back(n);
  }
  return kept;
}

NotificationRefs drop_modifications_of_created(const NotificationRefs& list) {
  std::set<fs::path> created;
  for (auto* n : list)
    if (np_create(*n)) created.insert(np_single_path(*n).lexically_normal());
  NotificationRefs kept;
  for (auto* n : list) {
    if (np_modify(*n) && !np_is_both(*n) && n->paths.size() == 1 && created.count(n->paths[0].lexically_normal()))
      continue;
    kept.push_back(n);
  }
  return kept;
}

NotificationRefs filter_ignored_paths(const NotificationRefs& list, const std::vector<GlobPattern>& ignore) {
  NotificationRefs kept;
  for (auto* n : list) {
    if (n->paths.size() == 1 && !np_is_both(*n)) {
      const std::string& text = n->paths[0].native();
      if (std::any_of(ignore.begin(), ignore.end(), [&](const GlobPattern& g) { return g.matches(text); }))
        continue;
    }
    kept.push_back(n);
  }
  return kept;
}

std::pair<std::vector<FsEvent>, NotificationRefs> convert_notify_events(const WatcherDaemon& watcher,
                                                                       const NotificationRefs& list) {
  std::map<FileIdentifier, NotificationRefs> by_id;
  std::map<fs::path, NotificationRefs> by_path;  // keys in normal form
  NotificationRefs aside;
  // Notifications are told apart by identity: one batch holds each once.
  std::set<const Notification*> consumed, aside_set;
  std::vector<FsEvent> events;
  auto cached = [&](const fs::path& p) {
    std::lock_guard lock(watcher.cache->mutex);
    return watcher.cache->cache.lookup(p);
  };
  auto on_disk = [](const fs::path& p) -> std::optional<FileIdentifier> {
    auto id = platform::read_file_identifier(p);
    if (!id) return std::nullopt;
    return *id;
  };
  auto path_group = [&](const fs::path& p) -> NotificationRefs* {
    auto it = by_path.find(p.lexically_normal());
    return it == by_path.end() ? nullptr : &it->second;
  };

  // Phase 1: grouping.
  for (auto* n : list) {
    if (np_create(*n)) {
      const fs::path& p = np_single_path(*n);
      auto id = on_disk(p);
      if (!id) {
        aside.push_back(n);
      } else if (auto* group = path_group(p)) {
        group->push_back(n);
      } else {
        by_id[*id].push_back(n);
      }
    } else if (np_remove(*n)) {
      const fs::path& p = np_single_path(*n);
      if (auto id = cached(p)) by_id[*id].push_back(n);
      if (auto* group = path_group(p)) group->push_back(n);
      else by_path[p.lexically_normal()].push_back(n);
    } else if (np_is_rename(*n, RenameHalf::From)) {
      if (auto id = cached(np_single_path(*n))) by_id[*id].push_back(n);
      else aside.push_back(n);
    } else if (np_is_rename(*n, RenameHalf::To)) {
      if (auto id = on_disk(np_single_path(*n))) by_id[*id].push_back(n);
      else aside.push_back(n);
    } else if (np_is_rename(*n, RenameHalf::Any)) {
      const fs::path& p = np_single_path(*n);
      auto id = np_item_at(p) != NpItem::Missing ? on_disk(p) : cached(p);
      if (id) by_id[*id].push_back(n);
      else aside.push_back(n);
    } else {
      aside.push_back(n);
    }
  }

  // Phase 2: groups by identifier.
  for (auto& entry : by_id) {
    NotificationRefs& group = entry.second;
    std::stable_sort(group.begin(), group.end(), [](auto* a, auto* b) { return a->time < b->time; });
    if (group.size() == 1) {
      auto* n = group[0];
      if ((np_create(*n) || np_remove(*n)) && path_group(np_single_path(*n))) continue;
      aside.push_back(n);
      continue;
    }
    if (group.size() > 2) {
      aside.insert(aside.end(), group.begin(), group.end());
      continue;
    }
    auto *a = group[0], *b = group[1];
    std::optional<FsEvent> made;
    // Only the two halves of one rename make a pair here. A removal and a
    // creation that share an identifier are no move on Linux: the kernel
    // reports a move as a rename, and an inode freed by a removal is soon
    // given to the next new file, which would carry the removed file's
    // record over to an unrelated one.
    const bool halves = (np_is_rename(*a, RenameHalf::From) && np_is_rename(*b, RenameHalf::To)) ||
                        (np_is_rename(*a, RenameHalf::Any) && np_is_rename(*b, RenameHalf::Any));
    if (halves) {
      NpItem item = np_entry_at(np_single_path(*b));
      if (item == NpItem::File || item == NpItem::Folder) made = np_pair_event(item == NpItem::Folder, a, b);
    }
    if (made) {
      consumed.insert(a);
      consumed.insert(b);
      events.push_back(std::move(*made));
    } else {
      aside.push_back(a);
      aside.push_back(b);
    }
  }

  // Phase 3: groups by path.
  for (auto* n : aside) aside_set.insert(n);
  auto set_aside = [&](const Notification* n) {
    if (!consumed.count(n) && aside_set.insert(n).second) aside.push_back(n);
  };
  for (auto& entry : by_path) {
    NotificationRefs& group = entry.second;
    // A removal then a creation of the path: the entry was replaced. Two
    // removals are just as possible on a busy disk ("rm p; make p; rm p",
    // whose creation was set aside because p was gone again when its
    // identifier was read): they go to the single conversion, as a longer
    // group does.
    // A file replaced by a link is not: a link is no asset of its own, and
    // the removal drops the entry of the file it replaced (as when the two
    // come in batches of their own). Archivers make a placeholder file for
    // a link whose target lies above it, and put the link in its place once
    // everything else is unpacked.
    if (group.size() == 2 && np_remove(*group[0]) && np_create(*group[1])) {
      auto *r = group[0], *c = group[1];
      ItemKind item = np_create(*c)->item;
      if (item == ItemKind::File && np_entry_at(np_single_path(*c)) == NpItem::File &&
          !platform::is_real_file(np_single_path(*c)))
        item = ItemKind::Other;
      if (item == ItemKind::File || item == ItemKind::Folder) {
        const fs::path& reported = np_single_path(*r);
        FsEventKind kind = item == ItemKind::File
                               ? np_file(fs_change::Modified{reported, ModifiedKind::Data})
                               : np_folder(fs_change::Modified{reported, ModifiedKind::Other});
        FsEvent e = new_fs_event(std::move(kind), c->time);
        e.sources = {r, c};
        events.push_back(std::move(e));
        consumed.insert(r);
        consumed.insert(c);
        continue;
      }
    }
    for (auto* n : group) set_aside(n);
  }
  return {std::move(events), std::move(aside)};
}

namespace {

SingleConversion np_convert(const WatcherConfig& config, const Notification& n, CanonicalFolders& folders) {
  auto canonical_item = [&](const fs::path& p, bool missing_is_error) -> std::variant<fs::path, SingleConversion> {
    auto canonical = np_canonical_entry(p, folders);
    if (!canonical) {
      if (canonical.error().code == ENOENT)
        return missing_is_error ? SingleConversion(ProcessingErrorKind::NotFound) : SingleConversion(std::monostate{});
      return SingleConversion(ProcessingErrorKind::Canonicalize);
    }
    return std::move(canonical).value();
  };
  if (auto* c = np_create(n)) {
    if (c->item == ItemKind::Other) return std::monostate{};
    const fs::path& reported = np_single_path(n);
    auto found = canonical_item(reported, false);
    if (auto* done = std::get_if<SingleConversion>(&found)) {
      // Gone with the folder that held it: a folder above it was moved (or
      // removed) before the batch was read, and the move's report comes in
      // a later batch. The creation is told where it was made, so that the
      // receiver takes it along with that move; left out, nothing would
      // ever tell of a folder or file made just before a folder above it
      // moved. An entry that went alone has its own removal or rename.
      if (std::holds_alternative<std::monostate>(*done) && c->item != ItemKind::Any &&
          np_item_at(reported.parent_path()) == NpItem::Missing)
        return np_single(c->item == ItemKind::File ? np_file(fs_change::Created{reported})
                                                   : np_folder(fs_change::Created{reported}),
                         n);
      return std::move(*done);
    }
    fs::path path = std::get<fs::path>(std::move(found));
    NpItem item = np_entry_at(path);
    if (c->item == ItemKind::File || (c->item == ItemKind::Any && item == NpItem::File))
      return np_single(np_file(fs_change::Created{path}), n);
    if (c->item == ItemKind::Folder || (c->item == ItemKind::Any && item == NpItem::Folder))
      return np_single(np_folder(fs_change::Created{path}), n);
    return ProcessingErrorKind::UnknownFileType;
  }
  if (auto* r = np_remove(n)) {
    const fs::path& path = np_single_path(n);
    switch (r->item) {
      case ItemKind::File: return np_single(np_file(fs_change::Removed{path}), n);
      case ItemKind::Folder: return np_single(np_folder(fs_change::Removed{path}), n);
      case ItemKind::Any: return np_single(fs_event_kind::Any{path}, n);
      case ItemKind::Other: return std::monostate{};
    }
  }
  auto* m = np_modify(n);
  if (!m) throw BrokenInvariant("assertion failed: filtered notification kind");
  if (m->sort == ModifySort::Data) {
    auto found = canonical_item(np_single_path(n), true);
    if (auto* done = std::get_if<SingleConversion>(&found)) return std::move(*done);
    fs::path path = std::get<fs::path>(std::move(found));
    if (np_entry_at(path) == NpItem::File) return np_single(np_file(fs_change::Modified{path, ModifiedKind::Data}), n);
    return std::monostate{};
  }
  if (m->sort == ModifySort::Any) {
    const fs::path& reported = np_single_path(n);
    auto canonical = np_canonical_entry(reported, folders);
    if (!canonical) {
      if (canonical.error().code != ENOENT) return ProcessingErrorKind::Canonicalize;
      for (const fs::path* app : {&config.user_manifest, &config.project_manifest, &config.local_config})
        if (local::same_path(*app, reported)) return np_single(np_file(fs_change::Removed{reported}), n);
      return ProcessingErrorKind::NotFound;
    }
    NpItem item = np_entry_at(*canonical);
    if (item == NpItem::File) return np_single(np_file(fs_change::Modified{*canonical, ModifiedKind::Other}), n);
    if (item == NpItem::Folder) return np_single(np_folder(fs_change::Modified{*canonical, ModifiedKind::Other}), n);
    return ProcessingErrorKind::UnknownFileType;
  }
  if (m->sort != ModifySort::Name) throw BrokenInvariant("assertion failed: filtered notification kind");
  auto new_half = [&](const fs::path& path) -> SingleConversion {
    switch (np_entry_at(path)) {
      case NpItem::Folder: return np_single(np_folder(fs_change::Created{path}), n);
      case NpItem::File: return np_single(np_file(fs_change::Created{path}), n);
      case NpItem::Neither: return ProcessingErrorKind::UnknownFileType;
      case NpItem::Missing: return std::monostate{};  // gone again: nothing to tell
    }
    return std::monostate{};
  };
  auto old_half = [&](const fs::path& path) -> SingleConversion {
    if (np_entry_at(path) == NpItem::Missing) return np_single(fs_event_kind::Any{path}, n);
    return std::monostate{};
  };
  switch (m->half) {
    case RenameHalf::To: return new_half(np_single_path(n));
    case RenameHalf::From: return old_half(np_single_path(n));
    case RenameHalf::Any: {
      const fs::path& path = np_single_path(n);
      return np_entry_at(path) == NpItem::Missing ? old_half(path) : new_half(path);
    }
    case RenameHalf::Other: return std::monostate{};
    case RenameHalf::Both: break;
  }
  if (n.paths.size() != 2) throw BrokenInvariant("invalid paths");
  auto canonical = np_canonical_entry(n.paths[1], folders);
  if (!canonical && canonical.error().code == ENOENT && m->item == ItemKind::File) {
    // A file whose new name is gone again before the pair was read: renamed
    // or removed once more, or a folder above it moved. Its rename is told
    // all the same, as the kernel reported it, so that its entry keeps its
    // identity (its asset's metadata) on the way; what stands at the name
    // now is for the reports that follow to tell. A folder's stays lost: the
    // receiver reads the folder that covers it again and finds the move by
    // its ids.
    auto parent = np_canonical_parent(n.paths[1], folders);
    return np_single(np_file(renamed_or_moved(n.paths[0], parent ? *parent : n.paths[1])), n);
  }
  if (!canonical)
    return canonical.error().code == ENOENT ? ProcessingErrorKind::NotFound : ProcessingErrorKind::Canonicalize;
  NpItem item = np_entry_at(*canonical);
  if (item != NpItem::File && item != NpItem::Folder) return ProcessingErrorKind::UnknownFileType;
  FsChange change = renamed_or_moved(n.paths[0], *canonical);
  return np_single(item == NpItem::File ? np_file(std::move(change)) : np_folder(std::move(change)), n);
}

}  // namespace

SingleConversion convert_notification(const WatcherConfig& config, const Notification& n) {
  CanonicalFolders folders;
  return np_convert(config, n, folders);
}

std::pair<std::vector<FsEvent>, std::vector<ProcessingError>> process_notify_events(
    const WatcherDaemon& watcher, const std::vector<Notification>& batch) {
  NotificationRefs all;
  for (const auto& n : batch) all.push_back(&n);
  NotificationRefs kept = filter_temp_files(all);
  std::deque<Notification> rewritten;  // stays put while `kept` points into it
  std::unordered_map<const Notification*, const Notification*> original_of;
  kept = follow_later_folder_renames(kept, rewritten, &original_of);
  kept = drop_nested_notifications(kept);
  kept = drop_modifications_of_created(kept);
  kept = filter_ignored_paths(kept, watcher.config.ignore);
  auto [paired, aside] = convert_notify_events(watcher, kept);

  std::vector<FsEvent> events;
  std::vector<ProcessingError> errors;
  CanonicalFolders folders;
  for (auto* n : aside) {
    SingleConversion one = np_convert(watcher.config, *n, folders);
    if (auto* e = std::get_if<FsEvent>(&one)) events.push_back(std::move(*e));
    else if (auto* k = std::get_if<ProcessingErrorKind>(&one)) errors.push_back(ProcessingError{{n}, *k});
  }
  for (auto& e : paired) events.push_back(std::move(e));

  std::vector<fs::path> roots;
  {
    std::lock_guard lock(watcher.roots->mutex);
    roots = watcher.roots->roots;
  }
  std::lock_guard lock(watcher.cache->mutex);
  FileIdCache& cache = watcher.cache->cache;
  // A watched root keeps its own identifier until it is unwatched: that is
  // how a root moved to the trash is recognised after it vanished.
  auto forget = [&](const fs::path& p) {
    std::optional<FileIdentifier> root_id;
    for (const auto& r : roots)
      if (local::same_path(r, p)) root_id = cache.lookup(p);
    cache.forget(p);
    if (root_id) cache.ids[p] = *root_id;
  };
  for (auto* n : all) {
    if (n->paths.empty()) continue;  // a rescan marker
    const fs::path& p = n->paths[0];
    if (np_create(*n) || np_is_rename(*n, RenameHalf::To)) {
      cache.learn(p, false);
    } else if (np_remove(*n) || np_is_rename(*n, RenameHalf::From)) {
      forget(p);
    } else if (np_is_both(*n)) {
      forget(p);
      if (n->paths.size() > 1) cache.learn(n->paths[1], false);
    } else if (np_is_rename(*n, RenameHalf::Any)) {
      if (np_item_at(p) != NpItem::Missing) cache.learn(p, false);
      else forget(p);
    } else if (np_is_rename(*n, RenameHalf::Other)) {
    } else if (!cache.lookup(p)) {
      cache.learn(p, false);
    }
  }
  // What names a copy names the notification of the batch it was made of:
  // the copies go with this call, the batch stays with the caller.
  if (!original_of.empty()) {
    auto original = [&](const Notification*& n) {
      if (auto found = original_of.find(n); found != original_of.end()) n = found->second;
    };
    for (FsEvent& e : events)
      for (const Notification*& n : e.sources) original(n);
    for (ProcessingError& error : errors)
      for (const Notification*& n : error.events) original(n);
  }
  return {std::move(events), std::move(errors)};
}

}  // namespace zarp::fs_daemon
