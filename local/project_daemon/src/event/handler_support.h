// Small pieces that the application-file, project, graph and asset-file
// handlers share: telling a missing file from a broken one, applying a state
// action that the handler has just prepared, checking an event's paths, and
// the transition from a held file resource to a reloaded one.
//
// Main thread only (they read or change the daemon state). A prepared state
// action that the state refuses is a broken invariant (BrokenInvariant);
// everything else here is a plain value.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "local/fs_daemon/src/event.h"
#include "local/project_daemon/src/event/arriving_trees.h"
#include "local/project_daemon/src/state/update.h"
#include "local/project_daemon/src/state/daemon_state.h"

namespace zarp::project_daemon {

// Whether the error stands for a missing file (Io NotFound).
bool is_missing_file(const IoSerde& error);

template <class T>
bool held_as_missing_file(const DataResource<T>& resource) {
  return !resource.ok() && is_missing_file(resource.error());
}

// Applies an action prepared just before on the same thread. Throws
// BrokenInvariant with the state's error when the state refuses it.
void apply_prepared(DaemonState& state, StateAction action);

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
// entries (a folder that went where no move told), or else dropped, unless
// the state still holds a container there or they have not waited a pass
// yet: the folder's move may still be to be reported. Returns the folders
// whose edits were made (or tried).
std::vector<std::filesystem::path> make_owed_asset_edits(
    DaemonState& state, const std::function<bool(const std::filesystem::path&)>& covers, bool every);

// The records owed to folders at or below `from` (DaemonState::owed_records)
// are owed at the same place below `to`: the state saw the folder renamed or
// moved there, and a write that failed at the old place is retried where the
// folder now is.
void move_owed_records(DaemonState& state, const std::filesystem::path& from, const std::filesystem::path& to);

// Remembers the container ids that the preparation of an arriving folder
// wrote (QuietPeriodLedger::arrival_ids).
void note_arrival_ids(DaemonState& state, const std::vector<WrittenId>& ids);

// Which folders of a tree arriving in the data tree of `project` keep their
// ids: those whose "container.json" holds an id that departed
// (QuietPeriodLedger::departed_ids) and that the project's graph holds nowhere, or
// that the graph holds at another place whose folder no longer carries that
// id on disk (moved away, its going not handled yet), and those whose
// container and asset ids no project holds at all (made in place, or
// brought in from outside every project). The original of a copy, still
// where it is held, keeps its id; the copy gets new ones, and so does one
// that the disk tells for a copy of a container no longer where it is held
// (tell_held_container). One kept under another name than the place it
// left is named after its folder.
// The state must outlive the result, which reads it when called. With
// `moved`, each folder it keeps is appended to it with the folder its
// container left (the place it departed from, or where the graph holds it),
// under a lock: the result may be called side by side.
using MovesToldApart = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;
// With `copies`, each folder it gives new ids as the copy of a container
// still where the graph holds it is appended with that container's node.
using CopiesFound = std::vector<std::pair<std::filesystem::path, Node>>;

// Whether `folder`, holding the container id `rid` that another folder held
// (it kept the id as only moved), is that container rather than a copy made
// just before it moved, which looks the same by its id: when this daemon
// wrote the id in this period (QuietPeriodLedger::arrival_ids) the folder's own
// identifier tells; else it is taken for the container (what follows it to
// a copy by mistake only touches the copy's entries of files it lacks).
bool moved_rather_than_copied(const DaemonState& state, const ResourceId& rid, const std::filesystem::path& folder);

// Whether `folder`, holding the container id `rid` of the held container
// `node` (whose own folder no longer holds it), is that container moved
// there or a copy of it, as far as the disk tells: by this daemon's note of
// the folder it wrote the id into (moved_rather_than_copied), else by the
// records the node was read from: the same "container.json" (a move keeps
// the file, a copy makes another), a ".zarp" folder made before that file
// last changed (moved) or after it (a copy). Unknown when neither tells.
enum class HeldContainerAt { Moved, Copy, Unknown };
HeldContainerAt tell_held_container(const DaemonState& state, const Node& node, const ResourceId& rid,
                                    const std::filesystem::path& folder);
KeepsIds keeps_departed_ids(DaemonState& state, const std::filesystem::path& project,
                            MovesToldApart* moved = nullptr, CopiesFound* copies = nullptr);

// Notes each copy found while a tree arriving in the data tree of `project`
// was prepared (QuietPeriodLedger::copied_from), by the id it was given.
void note_copies(DaemonState& state, const std::filesystem::path& project, const CopiesFound& copies);

// Before the held container `node` of `project` takes the properties `now`
// in the place of `held`: notes it as the copy (QuietPeriodLedger::claimed_ids)
// when they carry another container id that the project's graph holds at
// another node.
void note_claimed_id(DaemonState& state, const std::filesystem::path& project, const Node& node,
                     const StoredPropertiesResource& held, const StoredPropertiesResource& now);

// Whether the state holds a container at `folder`, without a log line.
bool holds_container_at(const DaemonState& state, const std::filesystem::path& folder);

// Where the moves of the period (QuietPeriodLedger::follow_moves) took the
// folder `folder`, when the state holds no
// container there and holds one at that place: an event reported after the
// move of its folder names the folder's old place. None otherwise.
std::optional<std::filesystem::path> container_moved_from(const DaemonState& state,
                                                          const std::filesystem::path& folder);

// Whether the event carries between `low` and `high` paths; logs the drop
// (naming `what`) when it does not.
bool event_paths_fit(const fs_daemon::Event& event, size_t low, size_t high, std::string_view what);

// The file a Created event names: a file renamed into place comes with the
// temporary name first and the file last.
inline const std::filesystem::path& created_path(const fs_daemon::Event& event) { return event.paths.back(); }

// The change that takes a held file resource to the reloaded one, none when
// nothing changed: missing to anything is Created; anything to missing is
// Removed; an error to a record is Repaired; a record to a different record
// is Modified (`equal` decides); a record to an error, or an error to
// another error, is Corrupted. An error that stays the same error is no
// change unless `report_repeated_errors`.
template <class T, class Equal>
std::optional<update::DataResource<T>> resource_transition(const DataResource<T>& held, const DataResource<T>& reloaded,
                                                           Equal equal, bool report_repeated_errors = false) {
  using Change = update::DataResource<T>;
  if (held_as_missing_file(reloaded)) {
    if (held_as_missing_file(held)) return std::nullopt;
    return Change{typename Change::Removed{}};
  }
  if (held_as_missing_file(held)) return Change{typename Change::Created{reloaded}};
  if (reloaded.ok()) {
    if (!held.ok()) return Change{typename Change::Repaired{reloaded.value()}};
    if (equal(held.value(), reloaded.value())) return std::nullopt;
    return Change{typename Change::Modified{reloaded.value()}};
  }
  if (!report_repeated_errors && !held.ok() && held.error() == reloaded.error()) return std::nullopt;
  return Change{typename Change::Corrupted{reloaded.error()}};
}

}  // namespace zarp::project_daemon
