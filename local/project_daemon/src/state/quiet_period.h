// What the daemon keeps of the changes between two quiet periods of the
// watcher: the paths that events named since the settle pass last ran, the
// moves it learned of, the ids it wrote and saw leave, and what readings of
// folders made ahead of the reports. Each piece has one of three lifetimes:
//
// - a settle pass's: kept until the pass that reads the touched folders
//   again ends (end_settle), but for what the pass keeps for the next one;
// - a quiet period's: kept until the work owed after that pass is done
//   (end_period);
// - its own bound: the moves (by number and age), the ids claimed twice
//   (while two held folders share one), the renamed containers (until
//   their stored name is found to follow).
//
// Every set is bounded: a daemon that is never quiet keeps no growing one.
// Main thread only, but for the readings (FolderReadings), which the disk
// pool's threads share.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/src/ids/resource_id.h"
#include "core/src/project/asset.h"
#include "local/project_daemon/src/state/node_graph.h"
#include "local/project_daemon/src/state/records.h"
#include "platform/src/change_notifier.h"

namespace zarp {

// A rename or move: the old path and the new one, in normal form without a
// trailing separator, and when the watcher observed it (or the daemon found
// it). `guessed`: told from a container's departure and its arrival under
// its id elsewhere, which a copy made as it moved looks like too.
struct NotedMove {
  std::filesystem::path from;
  std::filesystem::path to;
  std::chrono::steady_clock::time_point observed;
  bool guessed = false;
};

// A container id this daemon wrote into an arriving folder: the folder's
// identifier, its path then, and when.
struct ArrivalId {
  platform::FileIdentifier folder;
  std::filesystem::path at;
  std::chrono::steady_clock::time_point written;
};

// The container that a copy was taken of.
struct CopyOf {
  std::filesystem::path project;
  Node original;
};

// What readings of folders noted, on the disk pool's threads as well: the
// asset entries they made for files they found, and the entries they
// dropped because no file stood at their names any more. The disk is read
// ahead of the reports: a file may only have been renamed, its rename
// still to be handled, and the rename gives its entry back under the new
// name (take_dropped_entry), or has a later reading take it up
// (dropped_entries_of), instead of an entry made for a new file.
// What is noted is kept by the settle pass it was noted before: a reading
// that ran in a quiet period or just before it stays remembered for the
// reports, handled after that period, of the changes that the disk showed
// it before they were reported. Safe to use from any thread.
class FolderReadings {
 public:
  // A new asset-list entry for the regular file `name` found in a folder
  // (a listing, or the file's creation), its id remembered. Such an entry
  // stands for a file that was there when it was made: once no regular file
  // stands at its name, that file went since, and the entry goes, even when
  // the report of its going named a place that its folder had left.
  zarp::Asset listed_asset(const std::filesystem::path& name);

  // Whether `rid` is the id of an entry that listed_asset made and that is
  // still remembered.
  bool was_listed_here(const ResourceId& rid);

  // Keeps the entries that a reading of their container's folder dropped,
  // with their ids and metadata, by the container's id (which the folder's
  // moves keep).
  void note_dropped_entries(const ResourceId& container, const std::vector<zarp::Asset>& dropped);

  // The entry kept for the file `name` of the container, if any; it is no
  // longer kept.
  std::optional<zarp::Asset> take_dropped_entry(const ResourceId& container, const std::filesystem::path& name);

  // The entries kept for the container, by the keys of their names
  // (local::same_path_key); they stay kept.
  std::unordered_map<std::string, zarp::Asset> dropped_entries_of(const ResourceId& container);

  // A settle pass begins: what is noted from now on is the newest.
  void age();
  // The work owed after a settle pass is done: what was noted before the
  // pass before it is forgotten.
  void forget_oldest();

 private:
  // By the settle pass it was noted before: since the last one began,
  // before it, and before the one before it.
  template <class Set>
  struct Generations {
    Set older;
    Set before;
    Set since;
    size_t size() const { return older.size() + before.size() + since.size(); }
    void age();
    void clear();
  };
  using DroppedKey = std::pair<ResourceId, std::string>;

  std::mutex lock_;
  Generations<std::unordered_set<ResourceId>> listed_;
  Generations<std::map<DroppedKey, zarp::Asset>> dropped_;
};

struct QuietPeriodLedger {
  // ---------------------------------------------- a settle pass's lifetime

  // The paths of data trees that the events of the batches since the
  // settle pass last ran named (files and folders, both ends of a move),
  // the folders holding them, and a container folder for a change in its
  // ".zarp" folder, where they are now: a folder renamed or moved later
  // takes the entries below it along. Its folders are read again against the
  // disk once the watcher is quiet (settle_touched_folders); its files are
  // those that the disk may show came, went or moved meanwhile. Paths
  // elsewhere in a present project's folder are noted too (alone): nothing
  // there is read again, but the entries that links back are tested then.
  std::set<std::filesystem::path> touched_paths;
  // Of those, the files of data trees whose removal or rename away an event
  // reported, where they are now (they follow the moves as the touched
  // paths do): an entry among them that names no regular file any more went
  // with its file, whatever stands at its name now (an archiver's link in
  // the place of its placeholder file), as the removal's own handling drops
  // it.
  std::set<std::filesystem::path> removed_paths;
  // Of the files of data trees that asset-file events named since the settle
  // pass last ran, by their keys (local::same_path_key): those whose creation
  // came as no asset's file (listed, with the records kept in step, and
  // published only as the list's change), and, for those that an asset's
  // entry was renamed to, the name it was renamed from. A name that came and
  // went in that period publishes nothing of its going; an entry renamed away
  // from a name, whose new name goes again (an editor's save: "f.txt" renamed
  // to "f.txt~", a new "f.txt" written, "f.txt~" removed), is kept for its
  // old name (FolderReadings::note_dropped_entries), so that a reading of the
  // folder gives it back to the file there with its id and metadata.
  std::unordered_set<std::string> files_arrived;
  std::unordered_map<std::string, std::filesystem::path> renamed_from;
  // Whether the watcher lost changes since the settle pass last ran at
  // places nothing names (its queue overflowed, a folder could not be read
  // or watched): nothing tells then which missing files went, and a
  // reconciliation drops the entry of any missing file of the folders it
  // covers. A change it could not classify names its paths and loses
  // nothing else.
  bool changes_lost = false;

  // ---------------------------------------------- a quiet period's lifetime

  // The container ids this daemon wrote into folders that arrived since the
  // watcher was last quiet, each with the identifier of the folder it went
  // into: a folder whose own report comes after the tree around it was
  // prepared and loaded is that folder, holding that id (a copy of it is
  // another folder); one that arrives elsewhere before the state held it
  // moved there. Forgetting one costs only a second preparation.
  std::unordered_map<ResourceId, ArrivalId> arrival_ids;
  // The container ids of held folders that left their place since the
  // watcher was last quiet (their folder was gone there), each with the
  // folder it left: a folder that arrives with one of them, held nowhere,
  // is that container moved where the watcher saw only its arrival, and
  // keeps its ids, and what was owed where it left follows it
  // (follow_moves_told_apart).
  std::unordered_map<ResourceId, std::filesystem::path> departed_ids;
  // By container id, the keys (local::same_path_key) of the asset entries
  // that the state held as there before it read the container again or let
  // it go since the watcher was last quiet: a file among them that is
  // missing went in that period, even when the state read the folder again
  // after it went.
  std::unordered_map<ResourceId, std::unordered_set<std::string>> files_seen;
  // By the new container id of a copy that arrived since the watcher was
  // last quiet, the project and the node of the container it copied: a copy
  // taken while its original's list still waited for an edit (behind a
  // storm) carries the entry that the edit dropped from the original
  // (held_files_of).
  std::unordered_map<ResourceId, CopyOf> copied_from;
  // What readings of folders noted (shared with the disk pool's threads).
  std::shared_ptr<FolderReadings> readings = std::make_shared<FolderReadings>();

  // ---------------------------------------------- their own bounds

  // By container id, the held containers whose "container.json" came to hold
  // it while the state held it at another node (a record copied over
  // theirs): those are the copies, whichever records were made first
  // (renew_copied_ids). An id leaves once no two held folders share it.
  std::unordered_map<ResourceId, std::vector<Node>> claimed_ids;
  // The container ids of the held containers that the state gave another
  // folder name (a rename, or a move under another name), until their stored
  // name is found to follow it: a kept container among them whose record
  // names another is named after its folder, however its rename was learned.
  // Noted by reduce, and emptied of those found named by the handlers.
  std::unordered_set<ResourceId> renamed_ids;
  // The latest renames and moves the daemon learned of, in the order they
  // were observed: each reported one (as an event, or in an error naming a
  // rename the watcher could not classify) with when the watcher observed
  // it, and those told apart as an arrival (follow_moves_told_apart) or
  // found by a reconciliation with when they were found. The watcher may
  // report a change long after moves that came after it (behind a storm, or
  // once it could read it), naming the folder's place before them: the
  // moves take it where it is now (follow_moves_of_period). Bounded in
  // number (note_move) and age (two minutes, at the end of a settle pass).
  std::deque<NotedMove> moves;
  // When the watcher observed the event being handled (none outside the
  // handling of a batch's events).
  std::optional<std::chrono::steady_clock::time_point> observed_at;

  // ---------------------------------------------- the moves

  // Notes a rename or move, observed at `observed`; one noted again keeps
  // the earlier time. A move told or found takes the place of a `guessed`
  // one from the same place (see NotedMove).
  void note_move(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::chrono::steady_clock::time_point observed, bool guessed = false);

  // Notes the move `from`→`to` in the place of the noted move `reported_from`→
  // `reported_to` (at the end, as note_move does, when that is not noted).
  void note_move_in_place_of(const std::filesystem::path& reported_from, const std::filesystem::path& reported_to,
                             const std::filesystem::path& from, const std::filesystem::path& to,
                             std::chrono::steady_clock::time_point observed);

  // Takes the text `at` (a path in normal form without a trailing separator)
  // where the noted moves took it, as texts, in their order; whether one
  // did. The watcher may report a change after moves that came after it,
  // naming the place it had before them: of a change observed at `observed`
  // (by default `observed_at`, the event being handled; all moves when that
  // is not known), the moves observed after it, and those of the `slack`
  // before it (an arrived tree's entries are read by a walk that a rename
  // above it may overtake). A folder made again at a place that a move
  // emptied earlier is not taken for the one that left.
  bool follow_moves(std::string& at) const;
  bool follow_moves(std::string& at, std::optional<std::chrono::steady_clock::time_point> observed,
                    std::chrono::steady_clock::duration slack = std::chrono::seconds(2)) const;

  // The places where the moves may have taken `at` (as follow_moves takes
  // it), for a change that the watcher read at `observed` and that may be
  // handled long after: first where the moves told since then took it (`at`
  // itself when none did), then, when that differs, where every move took
  // it. The first is where a folder made again at a place that a move
  // emptied earlier went; the second where a walk of an arrived tree that
  // fell further behind a rename above it than the slack went, which names
  // the old place. One of them unless `observed` is known.
  std::vector<std::string> places_moved_to(const std::string& at,
                                           std::optional<std::chrono::steady_clock::time_point> observed) const;

  // Whether a rename or move that took a folder named `stored` to another
  // name, and that the moves since took to `folder`, was noted: a container
  // found at `folder` whose record still names `stored` was renamed while
  // the daemon watched, its name not saved yet. A name a user gave it is
  // none its folder had.
  bool renamed_from_while_watched(const std::filesystem::path& folder, const std::string& stored) const;

  // ---------------------------------------------- the names of files

  // Notes the key of a file whose creation came as no asset's file
  // (files_arrived).
  void note_file_arrived(std::string key);
  // Notes that an entry was renamed from the file `from_key` (its name in
  // its folder `from_name`) to the file `to_key` (named `to_name`): the new
  // key keeps the name it came from through renames in a row
  // (renamed_from), unless that is the new name.
  void note_entry_renamed(const std::string& from_key, const std::filesystem::path& from_name, std::string to_key,
                          const std::filesystem::path& to_name);

  // ---------------------------------------------- the ids

  // Remembers the container ids written into arriving folders, by id.
  void note_arrival_ids(std::vector<std::pair<ResourceId, ArrivalId>> written);
  // Remembers the container ids of `node` and the nodes below it in `graph`,
  // which leave the graph because their folder is gone from its place,
  // `folder` (departed_ids, each with its folder, and their files seen).
  void note_departed_ids(const NodeGraph& graph, const Node& node, const std::filesystem::path& folder);
  // Remembers the copies found among `found` arriving folders (copied_from),
  // by the ids they were given.
  void note_copies(size_t found, std::vector<std::pair<ResourceId, CopyOf>> copies);
  // Remembers that the held container `node` came to hold `rid` while the
  // state held it at another node (claimed_ids).
  void note_claimed_id(const ResourceId& rid, const Node& node);
  // Remembers the asset entries that `held` holds as there (files_seen), of
  // all or only of the entry `only`, before the state takes it again from
  // the disk or lets it go; `even_none`: the container is noted when none of
  // them is there too (a handler saw it held, with no file there).
  void note_files_seen(const state::Container& held, const std::optional<ResourceId>& only = std::nullopt,
                       bool even_none = true);

  // ---------------------------------------------- where a pass begins and ends

  // A settle pass begins.
  void begin_settle();

  // What a settle pass ends with, to be freed off the main loop.
  struct Leftovers {
    std::set<std::filesystem::path> touched_paths, removed_paths;
    std::unordered_set<std::string> files_arrived;
    std::unordered_map<std::string, std::filesystem::path> renamed_from;
  };
  // A settle pass ends, however it ends: the touched and removed paths are
  // those it keeps for the next pass, the moves older than any report that
  // the watcher still owes go (the two minutes before `now`), and so does
  // all else of the pass.
  Leftovers end_settle(std::set<std::filesystem::path> touched_kept, std::set<std::filesystem::path> removed_kept,
                       std::chrono::steady_clock::time_point now);

  // The work owed after a settle pass is done: the quiet period ends.
  void end_period();
};

}  // namespace zarp
