#include "local/project_daemon/src/write/folder_records.h"

#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/src/json/utf8.h"
#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/state/data_trees.h"
#include "local/project_daemon/src/write/record_writes.h"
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

namespace fs = std::filesystem;

namespace {

// Whether a regular file directly inside a container folder is an asset of
// it, by its name: the store's temporary files are not.
bool names_an_asset(const fs::path& name) { return !name.native().starts_with(local::kTmpPrefix); }

bool is_link(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

}  // namespace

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
HeldFiles held_files_of_entries(const std::vector<state::Asset>& held) {
  HeldFiles files;
  for (const auto& asset : held)
    if (asset.fs_resource == FileResource::Present) files.keys.insert(local::same_path_key(asset.inner.path));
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

std::optional<ResourceId> stored_rid(const fs::path& folder) {
  auto properties = local::load_container_properties(folder);
  if (!properties.ok()) return std::nullopt;
  return properties.value().rid;
}

bool names_every_asset_file(const fs::path& folder, const std::vector<state::Asset>& assets) {
  return !has_unlisted_files(folder, assets);
}

void owe_unprepared_folders(DaemonState& state, const ArrivingTreeReport& report) {
  for (const auto& [failed, outcome] : report)
    if (std::holds_alternative<folder_outcome::InitFailed>(outcome)) note_owed(state, failed, OwedRecords::Kind::Container);
    else if (write_failed(outcome)) log_dropped_event("reconciliation", "the records keep their old ids", failed);
}

}  // namespace zarp::project_daemon
