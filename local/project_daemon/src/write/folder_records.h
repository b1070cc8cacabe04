// A container folder's records as the daemon writes them whole, outside the
// edits of one file event: a new container's records, those a folder lacks,
// the stored name taken from its folder, the asset list made to follow the
// folder's files; and the records owed to folders (DaemonState::
// owed_records), noted and written again.
//
// Every write goes through the folder held open (platform/src/held_folder.h)
// and first checks that the folder and its parent are still there, so that a
// folder that a command removed gets nothing written into it and one moved
// meanwhile gets its own records where it went. What reads or changes the
// state is main thread only; the rest may run on the disk pool's threads
// (FolderReadings is shared there).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "local/project_daemon/src/state/daemon_state.h"
#include "local/project_daemon/src/write/arriving_trees.h"

namespace zarp::project_daemon {

// How long an arriving tree has to stay unchanged on disk before the daemon
// writes its records (tree_changed_lately): longer than the settle period,
// as a user who copies a tree and removes it again at once (`cp -r a b;
// rm -rf b`) may pause a moment between the two, and a write of ours into a
// tree being removed makes the removal fail.
inline constexpr std::chrono::milliseconds kArrivalQuietPeriod{1000};

// The keys (local::same_path_key) of the files of a container folder that
// may have gone in the period a reconciliation covers: those of the asset
// entries whose file the state held as there, and those that events named
// (QuietPeriodLedger::touched_paths); all of them when the watcher lost changes
// meanwhile (QuietPeriodLedger::changes_lost). Only their entries are dropped when
// their file is missing; those of `removed` (QuietPeriodLedger::removed_paths)
// also when something other than a regular file stands at their name. A
// copy taken in the period (QuietPeriodLedger::copied_from) has the folder of its
// original with the keys of the original's entries: an entry that names no
// regular file in the copy nor in the original, and that the original no
// longer lists, went with the original's (a copy taken while the
// original's list waited for the edit of a file renamed, removed or
// replaced by a link). `container` is the container's id, when known: the
// entries dropped are kept by it a while (note_dropped_entries), and those
// kept from earlier readings are taken up again for their names.
struct HeldFiles {
  std::unordered_set<std::string> keys;
  bool any = false;  // the watcher lost changes: any missing file may have gone
  std::unordered_set<std::string> removed;
  std::optional<std::filesystem::path> original;
  std::unordered_set<std::string> original_listed;
  std::optional<ResourceId> container;
  bool contains(const std::string& key) const { return any || keys.contains(key); }
};

// The keys of the entries of a held container's asset list whose file the
// state holds as there.
HeldFiles held_files_of_entries(const std::vector<state::Asset>& held);

// Notes `folder` as owed records of `kind`, once.
void note_owed(DaemonState& state, const std::filesystem::path& folder, OwedRecords::Kind kind);

// Notes the arrival of `folder` as owed (OwedRecords::Kind::Arrival), in the
// order the arrivals came; a storm notes thousands, so a second note of
// one folder is not looked for (take_in_owed_arrivals takes each once).
void note_arrival(DaemonState& state, const std::filesystem::path& folder, std::chrono::steady_clock::time_point when);

// What the preparation of an arriving tree could not write (its report):
// a folder whose new container's records could not be saved (moved or
// renamed meanwhile, no space) is owed them; the entry follows the folder
// where the state or the watcher sees it go, and they are written at the
// next reconciliation that covers it or once the watcher is quiet. A folder
// whose records could not be given new ids is logged.
void owe_unprepared_folders(DaemonState& state, const ArrivingTreeReport& report);

// Whether the report says that a write failed (not merely that a folder
// holds a broken container, which no retry mends).
bool write_failed(const FolderOutcome& outcome);

// Writes owed records again; true when nothing is owed any more.
bool retry_owed(FolderReadings& readings, const OwedRecords& owed);

// Saves a container folder's name into its record; whether it is saved (or
// there is no record to name).
bool save_folder_name(const std::filesystem::path& folder);

// What giving a container folder the records it lacks came to.
enum class LackingRecords { None, Written, NotWritten };

// Gives a container folder of a data tree the records it lacks on disk.
LackingRecords write_lacking_records(FolderReadings& readings, const std::filesystem::path& folder);

// Whether the folder holds a container's records (a ".zarp" folder that a
// failed write left empty holds none).
bool has_container_records(const std::filesystem::path& folder);

// The container id in a folder's "container.json", if it can be read.
std::optional<ResourceId> stored_rid(const std::filesystem::path& folder);

// Whether the folder and its parent are still real folders: checked just
// before the daemon writes records it owes into a folder (an arrival's, a
// plain folder's), so that a folder that a command removed gets nothing
// written into it (writing through its held descriptor would fail, but
// one moved in its place would get them).
bool still_there_to_write(const std::filesystem::path& folder);

// Whether, within kArrivalQuietPeriod, a name was made, removed or renamed in
// the folder, in a folder of its tree (as graph loading walks it) or in the
// records folder of one, by the change times the file system keeps: a
// command still at work in the tree (`rm -rf` emptying it, a copy filling
// it) shows there before the watcher's report of it comes, which is
// gathered for a while first. An arriving tree's records wait until this
// is false.
bool tree_changed_lately(const std::filesystem::path& folder);

// The regular files directly inside a container folder that are assets of
// it: links, folders and the store's temporary files are not.
std::vector<std::filesystem::path> asset_file_names(const std::filesystem::path& folder);

// Whether the folder holds files that no entry of `assets` names.
bool has_unlisted_files(const std::filesystem::path& folder, const std::vector<state::Asset>& assets);

// Whether every regular file directly inside the container folder `folder`
// that is an asset of it (the store's temporary files are not) is named by
// an entry of `assets`.
bool names_every_asset_file(const std::filesystem::path& folder, const std::vector<state::Asset>& assets);

// The asset list of a container folder after its files changed (`files`:
// the names of its regular files); none when nothing changes.
std::optional<AssetList> followed_asset_list(FolderReadings& readings, const std::filesystem::path& folder,
                                             const std::vector<state::Asset>& on_disk,
                                             const std::vector<std::filesystem::path>& files, const HeldFiles& held);

// Makes the "assets.json" of a container folder follow its files, through
// the folder held open (with `held`, the files the state held it with; else
// only the files no entry names are appended). Whether the list changed.
bool follow_listed_files(FolderReadings& readings, const std::filesystem::path& folder, const HeldFiles* held);

}  // namespace zarp::project_daemon
