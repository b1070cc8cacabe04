// The handlers' writes of container records: a container's stored name, and
// its asset list edited for file events, gathered for a batch, or owed to a
// folder that a later report will tell the place of; and the records owed
// to folders following the folders' moves.
//
// Main thread only (they read or change the daemon state's owed records).
// Every write goes through the folder held open (platform/src/held_folder.h),
// and a record that cannot be read or written keeps what it held (logged).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "local/project_daemon/src/state/daemon_state.h"

namespace zarp::project_daemon {

// Rewrites the "container.json" of `folder` so that the container's stored
// name is `name` (bytes that are not UTF-8 become U+FFFD), unless it is
// already. A file that cannot be read or written keeps what it held (the
// failure is logged, naming `what`). The file is read and written back
// through the folder held open (platform/src/held_folder.h): a folder moved
// meanwhile gets its own record back where it went, and a folder that took
// its place is left alone. False when the name is still owed: the folder or
// its record is not there (moved on, its move not handled yet), or the
// write failed.
bool save_container_name(const std::filesystem::path& folder, const OsString& name, std::string_view what);

// Loads the "assets.json" of `folder`, lets `edit` change the list (false:
// nothing is written) and writes it back. Returns whether the load, the edit
// and the write succeeded (failures logged, naming `what`; the file then
// keeps what it held). Through the folder held open, as save_container_name.
// While an AssetListWrites gathers, the write waits for it, and `edit` is
// made again on the list as read then: it owns what it uses.
bool edit_assets_file(const std::filesystem::path& folder, std::string_view what,
                      const std::function<bool(AssetList&)>& edit);

// Makes the edits, in order, in the "assets.json" of `folder`, as
// edit_assets_file; an entry named by a rename that the list lacks is
// logged, naming `what`. An edit finds its entry by its id, or by its name
// when the list lacks the id (given new ids since). An entry that goes by
// name stays while a regular file is there again (that file's own creation
// lists it). A list that cannot be read or written keeps what it held
// (logged).
void make_asset_edits(const std::filesystem::path& folder, const std::vector<OwedAssetEdit>& edits,
                      std::string_view what);

// Makes one edit of the asset list of the container folder `folder`, which
// a file event named. A folder that is no longer there is owed the edit
// (OwedRecords::Kind::AssetEdits), which follows its move. Returns whether
// it was made.
bool edit_assets_or_owe(DaemonState& state, const std::filesystem::path& folder, std::string_view what,
                        const OwedAssetEdit& edit);

// Rewriting a whole "assets.json" and flushing it for each file of a batch
// that renames hundreds of files in one folder takes seconds; the edits of
// a batch's asset-file events are gathered instead, and each folder's list
// is written once. While one lives on a thread, the edits that
// edit_assets_file and edit_assets_or_owe make there while it gathers are
// made on the list as read at the folder's first edit (what they return
// tells of that list) and written by write(), or at its end: the list is
// read again through the folder held since then, the edits are made again
// on it in order, and it is written once. An edit made while it does not
// gather is made at once, after those gathered. Main thread only; what reads
// a list from the disk is handled after write().
class AssetListWrites {
 public:
  // Edits that cannot be written because their folder has gone by then are
  // owed in `state`, as a single edit's are.
  explicit AssetListWrites(DaemonState& state);
  ~AssetListWrites();
  AssetListWrites(const AssetListWrites&) = delete;
  AssetListWrites& operator=(const AssetListWrites&) = delete;

  void gather(bool on);
  void write();

  struct Gathering;

 private:
  std::unique_ptr<Gathering> gathering_;
};

// Makes the owed asset-list edits of the folders that `covers` takes and
// that are there now; what is made, or cannot be read or written, is no
// longer owed. With `every` (a settle pass), those of folders that are not
// there are made where the state holds the container whose list holds their
// entries (a folder that went where no move told), or where the moves noted
// since the event that owed them took the place it named (moves told out of
// order, under the names of other moments), or else dropped, unless the
// state still holds a container there or they have not waited a pass yet:
// the folder's move may still be to be reported. Returns the folders whose
// edits were made (or tried).
std::vector<std::filesystem::path> make_owed_asset_edits(
    DaemonState& state, const std::function<bool(const std::filesystem::path&)>& covers, bool every);

// The records owed to folders at or below `from` (DaemonState::owed_records)
// are owed at the same place below `to`: the state saw the folder renamed or
// moved there, and a write that failed at the old place is retried where the
// folder now is.
void move_owed_records(DaemonState& state, const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zarp::project_daemon
