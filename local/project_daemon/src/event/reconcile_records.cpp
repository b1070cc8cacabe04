// The records a reconciliation writes and the asset lists it follows (a
// container's name, a new container's records, the records a folder lacks,
// owed writes retried, an asset list made to follow its folder's files, an
// arrived tree given what it lacks), and the folder a reconciliation starts
// from.
#include "local/project_daemon/src/event/reconcile_parts.h"

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/src/json/utf8.h"
#include "local/project_daemon/src/event/arriving_trees.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/event/record_writes.h"
#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/project_daemon/src/state/between_steps.h"
#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "local/src/common/names.h"
#include "local/src/common/path_components.h"
#include "local/src/common/walker.h"
#include "local/src/project/container.h"
#include "platform/src/fs.h"
#include "platform/src/held_folder.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

using namespace reconcile_parts;

namespace reconcile_parts {

namespace fs = std::filesystem;


std::optional<HeldDataTree> held_data_tree(const ProjectState& project) {
  auto data = data_folder_of(project);
  if (!data || !project.fs_resource.present->graph.present) return std::nullopt;
  return HeldDataTree{*project.fs_resource.present->graph.present, std::move(*data)};
}


// The key of a path in the indexes of a batch or a sub-tree: its normal
// form without a trailing separator.
std::string path_key(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal.native();
}

std::string rel_join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}


namespace {

// The sub-tree of `top` in pre-order, children in child order: `make`
// gives each folder's entry (its rel left empty) from its node and its
// parent's place (kNone for `top`), and puts the folder's name in the text
// it is given (which `top`'s rel does not use).
template <class Folder, class Make>
std::vector<Folder> flatten_with(const NodeGraph& graph, const Node& top, const Make& make) {
  std::unordered_map<const void*, const std::vector<Node>*> children;
  children.reserve(graph.children.size());
  for (const auto& [node, list] : graph.children) children.emplace(node.identity(), &list);
  std::vector<Folder> out;
  // A whole graph is flattened by each settle pass: grown step by step, its
  // folders were copied several times over.
  if (top == graph.root) out.reserve(graph.nodes.size() + 1);
  std::vector<std::pair<Node, size_t>> stack{{top, kNone}};
  std::string name;
  while (!stack.empty()) {
    auto [node, parent] = std::move(stack.back());
    stack.pop_back();
    name.clear();
    Folder folder = make(node, parent, name);
    if (parent != kNone) folder.rel = rel_join(out[parent].rel, name);
    size_t index = out.size();
    out.push_back(std::move(folder));
    auto it = children.find(node.identity());
    if (it == children.end()) continue;
    for (auto child = it->second->rbegin(); child != it->second->rend(); ++child) stack.emplace_back(*child, index);
  }
  return out;
}

// The id of a held node, and its name unless it is the top.
std::optional<ResourceId> held_id(const Node& node, size_t parent, std::string& name) {
  auto held = node.lock();
  if (parent != kNone) name = held->name.bytes;
  return held->properties.ok() ? std::optional<ResourceId>(held->properties.value().rid) : std::nullopt;
}

}  // namespace

std::vector<FlatFolder> flatten(const NodeGraph& graph, const Node& top, Contents contents) {
  return flatten_with<FlatFolder>(graph, top, [contents](const Node& node, size_t parent, std::string& name) {
    FlatFolder folder{{}, parent, node, {}, std::nullopt};
    if (contents == Contents::Ids) {
      folder.rid = held_id(node, parent, name);
      return folder;
    }
    folder.container = contents == Contents::Take ? std::move(*node.lock()) : node.snapshot();
    if (folder.container.properties.ok()) folder.rid = folder.container.properties.value().rid;
    name = folder.container.name.bytes;
    return folder;
  });
}

std::vector<HeldFolder> flatten_held(const NodeGraph& graph, const Node& top) {
  return flatten_with<HeldFolder>(graph, top, [](const Node& node, size_t parent, std::string& name) {
    return HeldFolder{{}, parent, node, held_id(node, parent, name)};
  });
}

HeldTreeIndex::HeldTreeIndex(const NodeGraph& graph, const Node& top)
    : folders(flatten_held(graph, top)), first_sub_folder(folders.size(), kNone), next_sibling(folders.size(), kNone) {
  by_rel.reserve(folders.size());
  for (size_t h = 0; h < folders.size(); ++h) by_rel.emplace(folders[h].rel, h);
  for (size_t h = folders.size(); h-- > 1;) {
    next_sibling[h] = first_sub_folder[folders[h].parent];
    first_sub_folder[folders[h].parent] = h;
  }
}

fs::path below(const fs::path& base, const std::string& rel) { return rel.empty() ? base : base / rel; }

// The graph path below a graph path.
fs::path graph_below(const fs::path& graph_path, const std::string& rel) {
  return rel.empty() ? graph_path : graph_path / rel;
}

void note_owed(DaemonState& state, const fs::path& folder, OwedRecords::Kind kind) {
  for (const auto& owed : state.owed_records)
    if (owed.folder == folder && owed.kind == kind) return;
  state.owed_records.push_back(OwedRecords{folder, kind});
}

void note_arrival(DaemonState& state, const fs::path& folder, std::chrono::steady_clock::time_point when) {
  state.owed_records.push_back(OwedRecords{folder, OwedRecords::Kind::Arrival, {}, false, when});
}

bool save_folder_name(const fs::path& folder) {
  // Through the folder held open, as save_container_name.
  platform::HeldFolder held(folder);
  auto properties = local::load_container_properties(held.path());
  if (!properties.ok()) return true;  // no container record to name
  std::string name = json::to_utf8_lossy(folder.filename().native());
  if (properties.value().properties.name == name) return true;
  StoredProperties renamed = std::move(properties).value();
  renamed.properties.name = std::move(name);
  auto saved = local::save_container_properties(renamed, held.path());
  if (!saved.ok())
    log_dropped_event("reconciliation", "the container's name is not saved: " + local::describe(saved.error()), folder);
  return saved.ok();
}

// Whether the report says that a write failed (not merely that a folder
// holds a broken container, which no retry mends).
bool write_failed(const FolderOutcome& outcome) {
  if (std::holds_alternative<folder_outcome::InitFailed>(outcome)) return true;
  const auto& sides = std::get<folder_outcome::Sides>(outcome);
  return std::holds_alternative<folder_side::SaveFailed>(sides.properties) ||
         std::holds_alternative<folder_side::SaveFailed>(sides.assets);
}

// The records a folder arriving in the data tree gets; the folders whose
// new container could not be written, and the arrived folder when its name
// could not be, are owed.
void prepare_arrival(DaemonState& state, const fs::path& data_folder, const fs::path& folder, const KeepsIds& keep,
                     std::vector<WrittenId>* written) {
  if (!still_there_to_write(folder)) return;
  auto report = prepare_arriving_tree(*state.ledger.readings, data_folder, folder, keep, written);
  if (!report.empty()) platform::log_warn("arrived tree not fully prepared: " + report_text(report));
  owe_unprepared_folders(state, report);
  if (!save_folder_name(folder)) note_owed(state, folder, OwedRecords::Kind::Name);
}

// Whether the folder holds a container's records (a ".zarp" folder that a
// failed write left empty holds none).
bool has_container_records(const fs::path& folder) {
  return platform::entry_exists(local::container_file_path(folder)) ||
         platform::entry_exists(local::assets_file_path(folder));
}

bool still_there_to_write(const fs::path& folder) {
  return platform::is_real_folder(folder) && folder.has_relative_path() && platform::is_folder(folder.parent_path());
}

bool tree_changed_lately(const fs::path& folder) {
  using std::chrono::nanoseconds;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t since = std::chrono::duration_cast<nanoseconds>(now - kArrivalQuietPeriod).count();
  // A time ahead of the clock (set back since) tells nothing of now.
  const int64_t ahead = std::chrono::duration_cast<nanoseconds>(now + std::chrono::seconds(1)).count();
  bool lately = false;
  auto look = [&](const fs::path& at) {
    if (lately) return;
    for (const fs::path& entry : {at, local::app_dir_path(at)})
      if (auto changed = platform::change_time(entry); changed && *changed > since && *changed <= ahead) lately = true;
  };
  look(folder);
  local::walk_folders(folder, nullptr, look);
  return lately;
}

// Gives a folder of a data tree that holds no container records those of a
// new container, its files as assets, as its arrival would have: the one
// way of writing them for an owed folder, a folder found without any once
// the watcher is quiet, and one found so at start-up. Whether they were
// written.
bool write_new_container_records(FolderReadings& readings, const fs::path& folder) {
  // Through the folder itself, as an arrival writes them: a folder moved
  // meanwhile gets them whole where it is, and a folder gone is not made
  // again under its old name.
  platform::HeldFolder held(folder);
  if (!still_there_to_write(folder)) return false;
  local::Container container = local::Container::create(folder);
  container.base_path = held.path();
  container.assets = collect_folder_assets(readings, held.path());
  return container.save_existing().ok();
}


// Whether a container held (or loaded) so lacks any of its three records.
bool lacks_records(const state::Container& container) {
  return held_as_missing_file(container.properties) || held_as_missing_file(container.settings) ||
         held_as_missing_file(container.assets);
}

// Gives a container folder of a data tree (not the data folder) the records
// it lacks on disk: none at all, those of a new container
// (write_new_container_records); some, each missing one as a new
// container's ("container.json" with a new id and the folder's name,
// "container_settings.json", "assets.json" with its files as assets), the
// others kept. Through the folder held open, as an arrival writes them.
LackingRecords write_lacking_records(FolderReadings& readings, const fs::path& folder) {
  platform::HeldFolder held(folder);
  if (!still_there_to_write(folder)) return LackingRecords::NotWritten;
  const fs::path& at = held.path();
  const bool properties = platform::entry_exists(local::container_file_path(at));
  const bool settings = platform::entry_exists(local::container_settings_file_path(at));
  const bool assets = platform::entry_exists(local::assets_file_path(at));
  if (properties && settings && assets) return LackingRecords::None;
  if (!properties && !assets)
    return write_new_container_records(readings, folder) ? LackingRecords::Written : LackingRecords::NotWritten;
  const local::Container made = local::Container::create(folder);
  bool written = true;
  if (!properties)
    written = local::save_container_properties(StoredProperties{made.rid, made.properties, made.analyses}, at).ok();
  if (!settings) written = local::write_json_file(local::container_settings_file_path(at), made.settings).ok() && written;
  if (!assets) written = local::save_container_assets(collect_folder_assets(readings, at), at).ok() && written;
  return written ? LackingRecords::Written : LackingRecords::NotWritten;
}

// Writes owed records again; true when nothing is owed any more. A
// reconciliation owed inside the reconciled folder is the one running.
bool retry_owed(FolderReadings& readings, const OwedRecords& owed) {
  if (owed.kind == OwedRecords::Kind::Reconciliation) return true;
  // Taken in at the start of the settle pass (take_in_owed_arrivals).
  if (owed.kind == OwedRecords::Kind::Arrival) return false;
  if (owed.kind == OwedRecords::Kind::Name) return save_folder_name(owed.folder);
  if (owed.kind == OwedRecords::Kind::AssetEdits) {
    // Made once: a list that cannot be read or written now is taken as the
    // disk holds it.
    make_asset_edits(owed.folder, owed.asset_edits, "reconciliation");
    return true;
  }
  if (has_container_records(owed.folder)) return true;  // written meanwhile
  return write_new_container_records(readings, owed.folder);
}

// Whether a regular file directly inside a container folder is an asset of
// it, by its name: the store's temporary files are not.
bool names_an_asset(const fs::path& name) { return !name.native().starts_with(local::kTmpPrefix); }

// The regular files directly inside a container folder that are assets of
// it: links, folders and the store's temporary files are not.
std::vector<fs::path> asset_file_names(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : local::list_folder(folder)) {
    if (entry.type != local::EntryType::File) continue;
    fs::path name = entry.path.filename();
    if (!names_an_asset(name)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

// The keys (local::same_path_key) of the entries of a held container's asset
// list whose file the state holds as there.
HeldFiles held_files_of(const std::vector<state::Asset>& held) {
  HeldFiles files;
  for (const auto& asset : held)
    if (asset.fs_resource == FileResource::Present) files.keys.insert(local::same_path_key(asset.inner.path));
  return files;
}

// Whether a relative path's text is one or more names between single
// separators, none of them "." or "..".
bool plain_names(std::string_view rest) {
  while (true) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The same for the held container of the folder `folder` as it is now, with
// those it held as there before it was read again since the watcher was
// last quiet (QuietPeriodLedger::files_seen) and the names of its files that
// events named meanwhile (QuietPeriodLedger::touched_paths): such a file that is
// gone went in the covered period, even when the state read the folder
// again after it went. When the watcher lost changes meanwhile, any missing
// file may have gone.
namespace {

// Adds to `keys` the names of the files directly inside `folder` that
// touched paths name.
void add_touched_names(std::unordered_set<std::string>& keys, const std::set<fs::path>& touched,
                       const fs::path& folder) {
  // Touched paths are kept in normal form: whether one lies below the folder,
  // and directly inside it, is told by its text (a settle pass asks this of
  // every touched folder); other forms are compared as paths.
  const std::string& text = folder.native();
  const bool plain_folder = !text.empty() && text.back() != '/';
  for (auto it = touched.upper_bound(folder); it != touched.end(); ++it) {
    const std::string& path = it->native();
    if (plain_folder && path.size() > text.size() + 1 && path[text.size()] == '/' &&
        path.compare(0, text.size(), text) == 0) {
      std::string_view rest(path);
      rest.remove_prefix(text.size() + 1);
      if (plain_names(rest)) {
        if (rest.find('/') == std::string_view::npos) keys.insert(local::same_path_key(it->filename()));
        continue;
      }
    }
    if (!graph_path_below(folder, *it)) break;
    if (it->parent_path() == folder) keys.insert(local::same_path_key(it->filename()));
  }
}

bool is_link(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

// The original's folder and listed keys, for a copy taken in the period
// that holds the container id `rid`; whether it is one.
bool add_original_of_copy(const DaemonState& state, const std::optional<ResourceId>& rid, HeldFiles& files) {
  auto copy = rid ? state.ledger.copied_from.find(*rid) : state.ledger.copied_from.end();
  if (copy == state.ledger.copied_from.end()) return false;
  const ProjectState* project = find_project(state, copy->second.project);
  auto tree = project ? held_data_tree(*project) : std::nullopt;
  if (!tree) return false;
  // Locks the nodes on the way: not under a node's lock.
  auto at = graph::path(tree->graph, copy->second.original);
  if (!at) return false;
  fs::path original = *at == "/" ? tree->data_folder : tree->data_folder / at->substr(1);
  auto listed = local::load_container_assets(original);
  if (!listed.ok()) return false;
  for (const auto& asset : listed.value()) files.original_listed.insert(local::same_path_key(asset.path));
  files.original = std::move(original);
  return true;
}

}  // namespace

std::optional<HeldFiles> copy_files_of(const DaemonState& state, const ResourceId& rid) {
  HeldFiles files;
  files.container = rid;
  if (!add_original_of_copy(state, rid, files)) return std::nullopt;
  return files;
}

HeldFiles held_files_of(const DaemonState& state, const Node& node, const std::set<fs::path>& touched,
                        const fs::path& folder) {
  HeldFiles files;
  std::optional<ResourceId> rid;
  {
    auto locked = node.lock();
    if (locked->assets.ok()) files = held_files_of(locked->assets.value());
    if (locked->properties.ok()) rid = locked->properties.value().rid;
  }
  if (rid)
    if (auto seen = state.ledger.files_seen.find(*rid); seen != state.ledger.files_seen.end())
      files.keys.insert(seen->second.begin(), seen->second.end());
  files.any = state.ledger.changes_lost;
  files.container = rid;
  add_touched_names(files.keys, touched, folder);
  add_touched_names(files.removed, state.ledger.removed_paths, folder);
  // Not under the node's lock: the original's place locks the nodes above it.
  add_original_of_copy(state, rid, files);
  return files;
}

std::optional<HeldFiles> departed_files_of(const DaemonState& state, const ResourceId& rid, const fs::path& folder) {
  auto seen = state.ledger.files_seen.find(rid);
  if (seen == state.ledger.files_seen.end() || !state.ledger.departed_ids.contains(rid)) return std::nullopt;
  HeldFiles files{seen->second, state.ledger.changes_lost};
  files.container = rid;
  add_touched_names(files.keys, state.ledger.touched_paths, folder);
  add_touched_names(files.removed, state.ledger.removed_paths, folder);
  return files;
}

// The asset list of a container folder after its files changed. Only what
// the disk shows came, went or moved is changed: the entry of a file that
// went (`held`: the state held it as there, or an event named it) and that
// is gone now is dropped (as its removal drops it; a link whose target went
// is still there, and keeps its entry), and so is the entry of a file that a
// folder replaced, that of a file whose removal was reported and that no
// regular file holds now (an archiver's link replaced its placeholder
// file), any that this daemon made in this quiet period for a file it found
// (listed_asset) and that names no regular file now (the file went since,
// though its removal may have been told where the folder no longer is),
// that of a copy's file that went from its original before the
// copy took it (see HeldFiles), and a second entry for one file; regular
// files that no entry names are appended (as their creation appends them).
// An entry dropped because its file went is kept a while, in case the file
// was only renamed (note_dropped_entries), and one kept so by an earlier
// reading stands again for a file of its name in place of a new entry. An
// entry whose file was already missing stays, with its metadata, until its
// own file comes or an edit of the list drops it. `files` are the names of
// the folder's regular files. Returns none when nothing changes.
std::optional<AssetList> followed_asset_list(FolderReadings& readings, const fs::path& folder,
                                             const std::vector<state::Asset>& on_disk,
                                             const std::vector<fs::path>& files, const HeldFiles& held) {
  AssetList list;
  bool changed = false;
  // Every container is checked after an overflow, so names are looked up
  // rather than compared pairwise.
  std::unordered_set<std::string> file_keys;
  for (const auto& name : files)
    if (names_an_asset(name)) file_keys.insert(local::same_path_key(name));
  std::unordered_set<std::string> keys;
  std::vector<zarp::Asset> dropped;
  // Entries that earlier readings dropped, for files that were renamed to
  // these names meanwhile (their renames still to be handled): they stand
  // for the files again, in place of an entry made for a new file.
  std::unordered_map<std::string, zarp::Asset> waiting;
  std::unordered_set<ResourceId> ids;
  if (held.container) waiting = readings.dropped_entries_of(*held.container);
  if (!waiting.empty())
    for (const auto& asset : on_disk) ids.insert(asset.inner.rid);
  auto taken_up = [&](const std::string& key, const fs::path& name) -> std::optional<zarp::Asset> {
    auto entry = waiting.find(key);
    if (entry == waiting.end() || !ids.insert(entry->second.rid).second) return std::nullopt;
    zarp::Asset asset = std::move(entry->second);
    waiting.erase(entry);
    asset.path = name;
    return asset;
  };
  for (const auto& asset : on_disk) {
    std::string key = local::same_path_key(asset.inner.path);
    // Only an entry that names no regular file is looked up on the disk, and
    // not one whose removal was reported: what stands there now is no asset
    // unless the listing of `files` found a regular file. (Nor is the id of
    // one that names a regular file looked up among those this daemon
    // listed: they sit behind a lock that the pool's threads share.)
    const bool regular = file_keys.contains(key);
    const bool gone = held.removed.contains(key) ? !regular
                      : !regular && readings.was_listed_here(asset.inner.rid) ? true
                      : asset.fs_resource == FileResource::Absent
                          ? held.contains(key) && !platform::entry_itself_exists(folder / asset.inner.path)
                          : !regular && platform::is_real_folder(folder / asset.inner.path);
    // A copy's entry that names no regular file in the copy nor in its
    // original, which no longer lists it: the original's list lost it (its
    // file renamed or removed, or an archiver's link put in its place)
    // after the copy took the list and before it took the files.
    const fs::path& name = asset.inner.path;
    const bool gone_with_original = !gone && held.original && !file_keys.contains(key) &&
                                    !held.original_listed.contains(key) &&
                                    (is_link(folder / name) || !platform::entry_itself_exists(folder / name)) &&
                                    !platform::is_real_file(*held.original / name);
    if (gone || gone_with_original) {
      // Kept a while: the file may only have been renamed, its rename not
      // handled yet (see note_dropped_entries). Not one whose removal was
      // reported.
      if (!regular && !held.removed.contains(key)) dropped.push_back(asset.inner);
      changed = true;
      continue;
    }
    if (!keys.insert(key).second) {
      changed = true;
      continue;
    }
    if (!waiting.empty() && regular && readings.was_listed_here(asset.inner.rid))
      if (auto back = taken_up(key, asset.inner.path)) {
        list.push_back(std::move(*back));
        changed = true;
        continue;
      }
    list.push_back(asset.inner);
  }
  for (const auto& name : files) {
    std::string key = local::same_path_key(name);
    if (!names_an_asset(name) || !keys.insert(key).second) continue;
    auto back = waiting.empty() ? std::nullopt : taken_up(key, name);
    list.push_back(back ? std::move(*back) : readings.listed_asset(name));
    changed = true;
  }
  if (!changed) return std::nullopt;
  if (held.container) readings.note_dropped_entries(*held.container, dropped);
  return list;
}

// Whether a regular file of the folder is named by no entry of `assets`.
bool has_unlisted_files(const fs::path& folder, const std::vector<state::Asset>& assets) {
  std::unordered_set<std::string> listed;
  for (const state::Asset& a : assets) listed.insert(local::same_path_key(a.inner.path));
  for (const auto& name : asset_file_names(folder))
    if (!listed.contains(local::same_path_key(name))) return true;
  return false;
}

// The asset list with the regular files of its folder that no entry names
// appended; none when every file is named.
std::optional<AssetList> appended_asset_list(FolderReadings& readings, const fs::path& folder, AssetList list) {
  std::unordered_set<std::string> listed;
  for (const zarp::Asset& a : list) listed.insert(local::same_path_key(a.path));
  bool added = false;
  for (auto& name : asset_file_names(folder)) {
    if (!listed.insert(local::same_path_key(name)).second) continue;
    list.push_back(readings.listed_asset(name));
    added = true;
  }
  if (!added) return std::nullopt;
  return list;
}

// Makes the "assets.json" of a container folder follow its files, through
// the folder held open, so the list written is the one of the folder whose
// files were read: with `held` (the files the state held the container
// with), as followed_asset_list says; without, the regular files that no
// entry names are only appended. Whether the list changed.
bool follow_listed_files(FolderReadings& readings, const fs::path& folder, const HeldFiles* held) {
  platform::HeldFolder open(folder);
  auto assets = local::load_container_assets(open.path());
  if (!assets.ok()) return false;
  std::optional<AssetList> list =
      held ? followed_asset_list(readings, open.path(), asset_states_by_existence(open.path(), std::move(assets).value()),
                                 asset_file_names(open.path()), *held)
           : appended_asset_list(readings, open.path(), std::move(assets).value());
  if (!list) return false;
  auto saved = local::replace_container_assets(*list, open.path());
  if (!saved.ok())
    log_dropped_event("reconciliation", "\"assets.json\" not saved: " + local::describe(saved.error()), folder);
  return saved.ok();
}


// The whole graph of a project whose data folder appeared, vanished or was
// replaced.
std::vector<Update> replace_whole_graph(EventContext& context, const fs::path& project, const ResourceId& project_id,
                                        const fs::path& data_folder, const ResourceId& parent) {
  auto graph = load_graph(data_folder);
  update::Graph change{update::Graph::Removed{}};
  GraphResource resource = GraphResource::absent();
  if (graph.ok()) {
    change = update::Graph{update::Graph::Created{graph::to_serializable(graph.value())}};
    resource.present = std::move(graph).value();
  }
  apply_prepared(context.state, graph_action(project, GraphAction{GraphAction::Set{std::move(resource)}}));
  return {make_update::project_with_id(project_id, project, update::Project{update::Project::Graph{std::move(change)}},
                                       parent)};
}

std::optional<ResourceId> stored_rid(const fs::path& folder) {
  auto properties = local::load_container_properties(folder);
  if (!properties.ok()) return std::nullopt;
  return properties.value().rid;
}


std::optional<DataTreeOf> data_tree_of(const DaemonState& state, const fs::path& path) {
  const ProjectState* project = find_project_for_path(state, path);
  auto data = project == nullptr ? std::nullopt : data_folder_of(*project);
  if (!data) return std::nullopt;
  fs::path data_folder = data->lexically_normal();
  if (!data_folder.has_filename()) data_folder = data_folder.parent_path();
  if (!graph_path_below(data_folder, path)) return std::nullopt;
  return DataTreeOf{project, std::move(data_folder)};
}

// The smallest folder that covers `path` (inside `data_folder`) and that
// `graph` holds as it is on disk (a node there, with the id the folder's
// "container.json" holds), with its node: the data folder at the latest.
std::pair<fs::path, Node> covering_held_folder(const NodeGraph& graph, const fs::path& data_folder,
                                               const fs::path& path) {
  fs::path folder = path.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  while (true) {
    auto graph_path = graph_path_below(data_folder, folder);
    if (!graph_path) {
      folder = data_folder;
      continue;
    }
    if (*graph_path == "/") return {folder, graph.root};
    if (platform::is_folder(folder) && is_data_tree_folder(data_folder, folder)) {
      auto found = graph::find(graph, *graph_path);
      if (found.ok() && found.value()) {
        auto held = found.value()->snapshot();
        auto disk = stored_rid(folder);
        bool same = !held.properties.ok() || !disk || held.properties.value().rid == *disk;
        if (same) return {folder, *found.value()};
      }
    }
    folder = folder.parent_path();
  }
}

// Whether `inner` is `outer` or lies below it.
bool covers(const fs::path& outer, const fs::path& inner) { return graph_path_below(outer, inner).has_value(); }

// The folders of the list that no other folder of it covers, each once.
std::vector<fs::path> outermost(std::vector<fs::path> folders) {
  std::vector<fs::path> kept;
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.native().size() < b.native().size(); });
  for (auto& folder : folders)
    if (std::none_of(kept.begin(), kept.end(), [&](const fs::path& k) { return covers(k, folder); }))
      kept.push_back(std::move(folder));
  return kept;
}

fs::path common_folder(const fs::path& a, const fs::path& b) {
  fs::path out;
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end() && *ia == *ib; ++ia, ++ib) out /= *ia;
  return out;
}



// The folder that reconcile_folder reconciles for `path` as the state is
// now; the path itself when no held graph covers it.
fs::path reconciled_folder(const DaemonState& state, const fs::path& path) {
  auto tree = data_tree_of(state, path);
  if (!tree || !tree->project->fs_resource.present->graph.present || !platform::is_folder(tree->data_folder))
    return path;
  return covering_held_folder(*tree->project->fs_resource.present->graph.present, tree->data_folder, path).first;
}

}  // namespace reconcile_parts

HeldContainer files_named_while_waiting(const DaemonState& state) {
  auto named = std::make_shared<std::unordered_map<std::string, HeldFiles>>();
  return [&state, named](const fs::path& folder) -> const HeldFiles* {
    auto [files, made] = named->try_emplace(path_key(folder));
    if (made) {
      reconcile_parts::add_touched_names(files->second.keys, state.ledger.touched_paths, folder);
      reconcile_parts::add_touched_names(files->second.removed, state.ledger.removed_paths, folder);
    }
    return files->second.keys.empty() && files->second.removed.empty() ? nullptr : &files->second;
  };
}

Result<NodeGraph, ErrorKind> load_arrived_tree(DaemonState& state, const fs::path& folder, const HeldContainer& held,
                                               bool writes) {
  auto tree = load_graph(folder);
  // A folder made inside the tree after its records were written is loaded
  // without any (its own creation was folded into the tree's, or handled
  // before its parent was a container): it gets them now, as an arrival
  // would have, and the tree is read again. Folders keep arriving only for
  // so long: what the last read still finds lacking is owed (its creation
  // may never be reported on its own), and done once the watcher is quiet.
  constexpr int kPasses = 3;
  for (int pass = 0; tree.ok(); ++pass) {
    const bool last = pass == kPasses || !writes;
    bool changed = false;
    for (const auto& loaded : flatten(tree.value(), tree.value().root)) {
      // Queries waiting meanwhile are answered; once stopping, no folder
      // is listed or written any more, so the rest costs little.
      (void)between_steps();
      fs::path inside = below(folder, loaded.rel);
      if (loaded.container.assets.ok()) {
        const HeldFiles* files = held ? held(inside) : nullptr;
        // A container the state let go in this period, back under its own
        // id: it only moved, though the watcher told its departure and its
        // arrival apart.
        std::optional<HeldFiles> departed;
        if (files == nullptr && loaded.container.properties.ok())
          if ((departed = departed_files_of(state, loaded.container.properties.value().rid, inside))) files = &*departed;
        // A copy taken in this period: what its original's list no longer
        // names goes from its own as well.
        std::optional<HeldFiles> copied;
        if (files == nullptr && loaded.container.properties.ok())
          if ((copied = copy_files_of(state, loaded.container.properties.value().rid))) files = &*copied;
        const auto& assets = loaded.container.assets.value();
        if (files ? !followed_asset_list(*state.ledger.readings, inside, assets, asset_file_names(inside), *files)
                  : !has_unlisted_files(inside, assets))
          continue;
        if (last) note_owed(state, inside, OwedRecords::Kind::Reconciliation);
        else if (follow_listed_files(*state.ledger.readings, inside, files)) changed = true;
        continue;
      }
      if (!held_as_missing_file(loaded.container.properties)) continue;
      if (has_container_records(inside)) {
        changed = true;  // written meanwhile by someone else
        continue;
      }
      if (!platform::is_folder(inside)) continue;  // gone: its own event follows
      if (!last && retry_owed(*state.ledger.readings, OwedRecords{inside, OwedRecords::Kind::Container})) changed = true;
      else note_owed(state, inside, OwedRecords::Kind::Container);
    }
    if (!changed || last) break;
    tree = load_graph(folder);
  }
  return tree;
}

bool names_every_asset_file(const fs::path& folder, const std::vector<state::Asset>& assets) {
  return !has_unlisted_files(folder, assets);
}

}  // namespace zarp::project_daemon
