// Bringing part of a project's state back to what the disk holds, when the
// watcher's report cannot be followed event by event: changes that depend on
// each other in one quiet period (a file written into a folder that is then
// renamed, a rename chain), a change whose path was already gone, a kernel
// queue overflow.
//
// `reconcile_folder` walks one folder's sub-tree as graph loading does
// (load_graph: hidden entries, ".zarp", links and ignore files alike),
// compares it with the nodes held for it, writes the records that the same
// changes made one at a time would have written (a new folder's ".zarp"
// records with new ids, a moved or renamed container's stored name, asset
// lists gaining the regular files that appeared and losing those that
// vanished), and changes the state so that it equals a fresh load of that
// sub-tree. It returns only what differs, as the updates the changes would
// have produced one at a time: `Subgraph` `Removed`, `Renamed`, `Moved` and
// `Inserted`, and one container update per file whose record changed. A
// container is recognised after a rename or move by the id in its
// "container.json"; a folder whose id the held tree does not know (or knows
// at a place that still holds it) arrives as a new tree with new ids.
//
// A record that cannot be written (no space, a read-only file system) leaves
// the folder in the state as the disk holds it; the folder is remembered in
// the state (`DaemonState::owed_records`) and the next reconciliation that
// covers it writes the records again: after the next change below it, after
// a rescan, once the watcher is quiet (reconcile_owed). A folder that keeps
// changing while it is read (three reads in a row) is owed in the same way:
// its whole reconciliation is done again then. An owed entry follows its
// folder when the state sees it, or a folder above it, renamed or moved.
//
// Main thread only (it changes the daemon state); the sub-tree is loaded on
// the loader's worker threads. Never fails: what cannot be done is logged and
// left out. A state action that the state refuses after the lookups that
// prepared it is a broken invariant.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "local/fs_daemon/src/event.h"
#include "local/fs_daemon/src/server/watcher_state.h"
#include "local/project_daemon/src/write/arriving_trees.h"
#include "local/project_daemon/src/write/folder_records.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/event/container_identity.h"
#include "local/project_daemon/src/state/daemon_state.h"
#include "local/project_daemon/src/state/update.h"
#include "platform/src/error_kind.h"

namespace zarp::project_daemon {

// Reconciles the smallest folder that covers `path`: `path` itself or its
// nearest ancestor that exists, is a container folder of a present project's
// data tree and has a node (the data folder at the latest). When the
// project's graph is absent and its data folder exists, the graph is loaded
// whole and published as `Graph` `Created`; when the data folder is gone, as
// `Graph` `Removed`; a data folder replaced by another container tree
// (another root id) is published whole as well. Nothing when no present
// project's data tree holds `path`. `parent` becomes every update's parent.
std::vector<Update> reconcile_folder(EventContext& context, const std::filesystem::path& path,
                                     const ResourceId& parent);

// Whether a folder of a tree loaded anew holds a container that the state
// held before (it only moved, or was loaded anew where it moved): the files
// the state held it with, or null.
using HeldContainer = std::function<const HeldFiles*(const std::filesystem::path& folder)>;

// Loads a tree that arrived in a data tree (after prepare_arriving_tree
// wrote its records) as load_graph does, except that a folder made inside
// it after those records were written, and so found without any, is given
// a new container's records (its files as assets) first: the state never
// holds a folder that arrived while the daemon ran without its records. A
// container that arrived with records gets the regular files that no entry
// of its asset list names appended to it (files made in it while it moved);
// its entries stay (an arriving container may list assets whose files are
// elsewhere), unless `held` says the state held it, or it comes back under
// the id of a container the state let go in this period (departed_files_of;
// it only moved): then its list follows its files as where it stays, and
// the entries of files the state held as there and removed meanwhile go too.
// A folder whose records cannot be written, or that the last of a few reads
// still finds without them (folders that keep arriving meanwhile), is loaded
// as the disk holds it and owed them; so is every such folder when `writes`
// is false (owed records wait for the watcher to be quiet). Fails as
// load_graph does.
Result<NodeGraph, ErrorKind> load_arrived_tree(DaemonState& state, const std::filesystem::path& folder,
                                               const HeldContainer& held = {}, bool writes = true);

// For load_arrived_tree of a tree that waited to be taken in: the files that
// the watcher named in each of its folders meanwhile (the touched and
// removed paths kept for such trees), so that an entry of one of them whose
// file is missing now goes, as it went while the tree waited; null for a
// folder in which none was named, whose entries all stay.
HeldContainer files_named_while_waiting(const DaemonState& state);

// The reconciliations a batch needs once its events are processed one by
// one: taken from the batch before it is processed.
struct BatchReconciliation {
  // Folders to reconcile: the new path of a renamed or moved folder whose
  // batch holds events below its old or new path, and the common parent of
  // a rename chain (a folder renamed twice in one batch), and a folder
  // reported as modified (its container folder, for a path in ".zarp").
  std::vector<std::filesystem::path> folders;
  // The container folders that files of the batch were created in, renamed
  // in or removed from: their asset lists are checked against their files
  // (a handler's write can miss when the folder moved meanwhile); one that
  // is gone by then is checked where it went, as a lost change is.
  std::vector<std::filesystem::path> containers;
  // Every path of the batch, so that a change below a folder whose records
  // are owed retries them, and the new path of each rename or move, so that
  // what was owed below it and followed it is retried where it went.
  std::vector<std::filesystem::path> paths;
  std::vector<std::filesystem::path> moved_to;
  // When the watcher read the batch's first change: its folders are
  // followed through the moves told since then first (places_moved_to).
  std::optional<std::chrono::steady_clock::time_point> observed;
};

BatchReconciliation plan_batch_reconciliation(const DaemonState& state, const fs_daemon::EventBatch& batch);

// Runs the plan after the batch: each planned folder (an outer one covers
// the folders inside it) where the moves told so far took it, and every
// folder with owed records that a path of the batch lies in or that a
// rename or move of the batch took there (itself or a folder above it),
// then each listed container on its own (its files, not its sub-folders),
// unless a folder reconciled before covers it. A folder gone since is not
// looked for from the folder that covers it: a planned one is owed a
// reconciliation, and an owed one keeps its entry; either follows the
// folder's move once told and is done after that batch, where it went.
std::vector<Update> reconcile_after_batch(EventContext& context, const BatchReconciliation& plan);

// What an error batch or an empty batch of the watcher needs: a change lost
// because its path was gone (NotFound), or one the watcher could not
// classify at a path inside a present project's data folder, reconciles the
// container of its folder on its own (where the moves told so far took it;
// owed, following its move, when that is still to be told), with its
// sub-tree when the lost path was a held folder, or from the folder that
// covers it when the state does not hold it as the disk does; the settle
// pass reads them all again once the watcher is quiet. An empty
// batch (the kernel dropped notifications) reconciles every present
// project's data tree. Errors are logged, one line each.
std::vector<Update> reconcile_lost_changes(EventContext& context, const fs_daemon::WatcherMessage& message);

// A change at `path` was lost: the folder it concerns had gone when it was
// handled (moved, with its events still naming the old place, or removed).
// A reconciliation is owed at `path`; the entry follows the folder when the
// state sees it (or a folder above it) renamed or moved, and it is done once
// the watcher is quiet (reconcile_owed), where the folder then is.
void owe_reconciliation(DaemonState& state, const std::filesystem::path& path);

// Where the folder that events named at `folder` is now: there, or the
// first of the places where the renames and moves told so far may have
// taken it that is there (places_moved_to, for a change that the watcher
// read at `observed`; none: through every move of the period). A
// reconciliation is owed at each place before that one, at all of them
// when none is there (inside a data folder): the entry follows the
// folder's move once that is told, and is done after that batch where the
// folder went (once the watcher is quiet at the latest). Reading the folder
// that covers it now, most often the data folder, would find the move
// before its report, at the cost of a whole sub-tree for every such folder
// of a storm.
std::optional<std::filesystem::path> folder_now_or_owed(DaemonState& state, const std::filesystem::path& folder,
                                                        std::optional<std::chrono::steady_clock::time_point> observed);

// Prepares a tree whose arrival the watcher reported (prepare_arriving_tree):
// the containers in it that only moved keep their ids (keeps_departed_ids).
// The ids written, the copies found and the moves told apart are noted
// (note_arrival_ids, note_copies, follow_moves_told_apart), and what could
// not be written is owed. Its report, for the caller's log.
ArrivingTreeReport prepare_reported_arrival(DaemonState& state, const std::filesystem::path& project,
                                            const std::filesystem::path& data_folder,
                                            const std::filesystem::path& folder);

// Whether `path` lies inside the data folder of a present project with
// loaded properties (".zarp" folders of containers included).
bool in_a_data_folder(const DaemonState& state, const std::filesystem::path& path);

// How long the watcher has to see no change in a folder before the daemon
// writes into it what it owes there: a burst of changes is usually over by
// then (its notifications are gathered for 100 ms).
inline constexpr std::chrono::milliseconds kSettlePeriod{250};

// Notes when the watcher last saw a change in each folder whose arrival is
// owed: the time of each event of the batch (or of the message's lost
// changes) below it; every such folder for a message that names no path (a
// queue overflow).
void note_changes_in_arrivals(DaemonState& state, const fs_daemon::EventBatch& batch);
void note_changes_in_arrivals(DaemonState& state, const fs_daemon::WatcherMessage& message);

// Takes in, as take_in_owed_arrivals does, the owed arrivals in whose trees
// the watcher saw no change since `quiet_since` (for the main loop after a
// batch, while changes keep coming elsewhere).
std::vector<Update> take_in_quiet_arrivals(EventContext& context, std::chrono::steady_clock::time_point quiet_since);

// Takes in the folders whose arrival waited for the watcher to be quiet
// (OwedRecords::Kind::Arrival), in the order they came (one inside another
// with that one), each as its own report would have been handled
// (take_in_arrived_folder): its tree gets its records, is loaded and
// inserted, published as `Subgraph` `Inserted`. A folder that is gone
// (removed, or its parent) gets nothing; one that moved took its entry with
// it. A tree that the disk shows changed within kArrivalQuietPeriod
// (tree_changed_lately) stays owed, when the context asks for that
// (EventContext::arrivals_wait_for_still_disk). For the start of the settle pass, before
// the touched folders are read.
std::vector<Update> take_in_owed_arrivals(EventContext& context);

// Whether an arrival is still owed (take_in_owed_arrivals left it).
bool arrival_owed(const DaemonState& state);

// Does what is owed (`DaemonState::owed_records`): each owed folder is
// reconciled from the smallest held folder that covers it, which writes the
// records it still lacks. For the main loop once the watcher has been quiet
// for a while. Entries that no present project's data tree holds are
// dropped; what still cannot be done stays owed. The ids remembered of
// arrivals (QuietPeriodLedger::arrival_ids) are forgotten: the reports of their
// folders have come.
std::vector<Update> reconcile_owed(EventContext& context);

// Notes in QuietPeriodLedger::touched_paths the paths of data trees that the
// events of `batch` name, before it is processed: each path and the folder
// holding it (only the container folder, for a path in ".zarp"); a rename or
// move first takes what was touched below its old path to its new one. A
// path elsewhere in a present project's folder is noted alone (a link of a
// data tree may point there). A change reported at a folder's old place (a
// move of a folder above it, learned first, took it) is noted where that
// move took it too; for a rename or move so reported, the result holds, by
// the event's position in the batch, its pair of paths there (else none),
// for note_followed_move.
std::vector<std::vector<std::filesystem::path>> note_touched_paths(DaemonState& state,
                                                                   const fs_daemon::EventBatch& batch);

// A rename or move reported at the old place of a folder above either end
// (the pair `reported`), once handled, is made at the place where the moves
// learned first took it (`followed`): what was touched, removed or owed
// below its old path there goes to its new path there, and the move is
// noted there, in the place of the one reported (a change reported later
// still, naming its first place, is taken through the moves in their
// order). Not before it is handled: its own handler follows its old path to
// where the state holds it.
void note_followed_move(DaemonState& state, const std::vector<std::filesystem::path>& reported,
                        const std::vector<std::filesystem::path>& followed,
                        std::chrono::steady_clock::time_point observed);

// The same for the paths that an error message of the watcher names (its
// changes were lost; a pair of paths is a rename or move), each also where
// the renames and moves of the period may have taken it since its
// notification (places_moved_to, observed at lost_change_observed); an
// empty batch (the watcher's queue overflowed) and an error that names no
// place (a folder that could not be read or watched, a failure without a
// path) also set QuietPeriodLedger::changes_lost until the next settle pass.
void note_touched_paths(DaemonState& state, const fs_daemon::WatcherMessage& message);

// When the watcher read the change that a processing error reports: its
// earliest notification (none when it carries none). A path it names is as
// it was then: a move told earlier than that (beyond the slack that
// follow_moves_of_period allows) took a folder that an older name stood
// for, and following it first would look for a new folder of that name
// where the old one went.
std::optional<std::chrono::steady_clock::time_point> lost_change_observed(
    const fs_daemon::watcher_error::Processing& error);

// The records owed at or below the first of a pair of paths that the watcher
// reported (a rename or move; DaemonState::owed_records) are owed at the
// same place below the second, as the touched paths below it are: a write
// that failed at the old place, even one made while the batch naming the
// move was handled, is retried where the folder now is. A second path that
// is no folder any more is followed through the moves told so far that the
// watcher read after the pair (`observed`; none when not given): the move
// of its folder may be told first. So is each folder below it that records
// are owed to and that is not there (renamed or moved inside it, that move
// told first). Nothing for one path. For each event as
// it is handled, and for the pairs that an error message names.
void follow_owed_records(DaemonState& state, const std::vector<std::filesystem::path>& paths,
                         std::optional<std::chrono::steady_clock::time_point> observed = std::nullopt);

// Containers that arrived where the watcher told no move, each (the folder
// it left, the folder it came to) keeping its id because it only moved
// (keeps_departed_ids): it left a place the state let go in this period (a
// batch ended between the two halves of the move), or one where the state
// still holds it (a move into a folder made in the same quiet period comes
// as that folder's arrival). What was touched or owed at the folder each
// left follows it, as the move's report would have taken it
// (note_touched_paths, follow_owed_records: the asset-list edits owed there
// are made where it came); for the outermost of each moved tree, and for
// each folder in it that did not keep its place in it (renamed inside it
// while it moved), from where the move around it took it. Call it
// before the arrivals' files are read. The touched paths are left as they
// are unless `touched_too`: a settle pass reads them while its
// reconciliations run.
void follow_moves_told_apart(DaemonState& state,
                             std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves,
                             bool touched_too);

// The settle pass, for the main loop once the watcher has been quiet for a
// settle period: each touched folder that the state holds is read again
// alone, as a graph load reads it, side by side with
// the others. One whose sub-folders differ from those held (a folder that
// arrived or went unseen) or that holds another container tree is
// reconciled as reconcile_folder does; the others are followed as a
// reconciliation follows its kept containers: "container.json" gets the
// folder's name, "assets.json" follows its files, and the state takes each
// of its records as the disk holds it. A touched folder that the state does
// not hold is reconciled from the folder that covers it; one that is gone
// or that graph loading does not enter is left (its parent is touched too).
// The touched and removed paths are emptied when the pass ends, however it
// ends, but for the held folders it found gone (with the paths directly
// inside them), which it reads again at the next pass where the reports
// handled by then took them, and the paths inside trees still waiting to be
// taken in (files_named_while_waiting).
// Then, in every held data tree, the entries that links of their folders
// back are tested again (Node::link_names): a link's target can go or come
// anywhere with no event in the link's folder. Publishes only what differs.
// With record syncing, the held folders of the data trees concerned that
// hold no container id are read again as well, and a kept container folder
// found without records (its ".zarp" folder removed, a write lost, a folder
// made while the daemon was down and moved while it loaded) gets a new
// container's, as the start-up gives them; what cannot be written is owed.
// Costs one folder's read per touched folder and one test per entry that a
// link backs, plus a pass over the names of the graphs concerned and over
// the link names of every held node. Never fails, as reconcile_folder.
std::vector<Update> settle_touched_folders(EventContext& context);

// Owes a reconciliation of every held data tree: what a settle pass stopped
// by a broken invariant did not check is then checked with the owed work
// (reconcile_owed), so that the state still comes back to the disk.
void owe_every_data_tree(DaemonState& state);

// Once the watcher is quiet: of the held folders that share a container id,
// those whose record came to hold it while the state held it elsewhere
// (QuietPeriodLedger::claimed_ids), and of the others all but the one whose
// records were made first, are copies, given new ids
// with the copies below them and read again, as a fresh start would give
// them. However the copy came to share the id (an arrival kept it because
// its original had moved, its going not handled yet; part of a tree read
// while it was still being unpacked), the disk tells which
// folder is the copy; while one of them is not where the state holds it,
// the id waits for the next quiet period. Publishes what changed. Writes
// nothing without record syncing.
std::vector<Update> renew_copied_ids(EventContext& context);

// For the start-up, once the state is loaded and before any event: with
// record syncing on, writes into each present data tree what the daemon
// would have written had it seen the changes made while it was down (or
// lost when it was killed): a folder holding a copy of another's container
// id (of the folders holding one, all but the one whose "container.json"
// changed first) gets new ids with the tree below it, an asset list gets
// the files that no entry names. A tree written into is loaded again. What
// cannot be written is logged and left. A folder without records is owed a
// new container's (its files as assets), written once the watcher has been
// quiet for the settle period (reconcile_owed).
void write_records_owed_at_start(EventContext& context);

}  // namespace zarp::project_daemon
