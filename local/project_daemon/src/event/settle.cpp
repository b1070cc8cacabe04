#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/event/reconcile_parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/src/json/utf8.h"
#include "local/project_daemon/src/write/arriving_trees.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/graph_events.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/event/container_identity.h"
#include "local/project_daemon/src/write/record_writes.h"
#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/project_daemon/src/state/between_steps.h"
#include "local/project_daemon/src/state/equality.h"
#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "local/src/common/names.h"
#include "local/src/common/path_components.h"
#include "local/src/common/walker.h"
#include "local/src/project/container.h"
#include "platform/src/fs.h"
#include "platform/src/held_folder.h"
#include "platform/src/log.h"
#include "platform/src/path_names.h"
#include "platform/src/task_pool.h"

namespace zarp::project_daemon {

using namespace reconcile_parts;

namespace {

// The text of the folder holding a path in normal form without a trailing
// separator, as its parent_path() would hold it.
std::string_view parent_text(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

// Lets maps keyed by texts be searched with a view of one.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// The path of `folder` relative to the data folder holding it ("" for the
// data folder), as its graph path holds it without the root: a view of
// `folder`'s text, or `other` when the texts do not show it plainly.
// REQUIRES: `data_folder` holds `folder`.
std::string_view rel_below(const fs::path& data_folder, const fs::path& folder, std::string& other) {
  // Both in normal form (as the data folder of a tree and touched paths are
  // kept): the text after the data folder's.
  const std::string& data = data_folder.native();
  const std::string& text = folder.native();
  if (text == data) return {};
  const size_t skip = data == "/" ? 1 : data.size() + 1;
  if (text.size() > skip && text.compare(0, data.size(), data) == 0 && text[skip - 1] == '/' &&
      text.find("//", skip - 1) == std::string::npos)
    return std::string_view(text).substr(skip);
  other = graph_path_below(data_folder, folder)->relative_path().native();
  return other;
}

// The ignore rules that apply to the entries of folders of one data tree
// from their ancestors' ignore files, and whether graph loading enters a
// folder, each worked out once in a settle pass. Folders are taken by their
// text, in normal form without a trailing separator (as touched paths are
// kept), so that a folder whose parent was asked about costs a look-up.
class AncestorRules {
 public:
  explicit AncestorRules(fs::path data_folder) : data_folder_(std::move(data_folder)) {}

  // Room for the answers about `folders` folders, asked once each.
  void reserve(size_t folders) { entered_.reserve(folders); }

  // REQUIRES: `folder` is the data folder or lies below it.
  std::shared_ptr<const IgnoreChain> of(std::string_view folder) {
    if (folder == data_folder_.native()) {
      if (!above_data_) above_data_ = std::make_shared<const IgnoreChain>(graph_ignore_rules_above(data_folder_));
      return above_data_;
    }
    return inside(parent_text(folder));
  }

  // Whether graph loading enters the real folder `folder` (and every folder
  // above it up to the data folder). REQUIRES as `of`.
  bool entered(std::string_view folder) {
    if (folder == data_folder_.native()) return true;
    if (auto found = entered_.find(folder); found != entered_.end()) return found->second;
    bool in = entered(parent_text(folder)) &&
              is_graph_folder_entry(local::FolderEntry{fs::path(folder), local::EntryType::Folder}, *of(folder));
    entered_.emplace(std::string(folder), in);
    return in;
  }

 private:
  // The rules that apply to the entries of `folder`: its ancestors' and its
  // own; shared by all its sub-folders.
  std::shared_ptr<const IgnoreChain> inside(std::string_view folder) {
    if (auto found = inside_.find(folder); found != inside_.end()) return found->second;
    IgnoreChain chain = *of(folder);
    add_graph_ignore_files(fs::path(folder), chain);
    auto rules = std::make_shared<const IgnoreChain>(std::move(chain));
    inside_.emplace(std::string(folder), rules);
    return rules;
  }

  fs::path data_folder_;
  std::shared_ptr<const IgnoreChain> above_data_;
  TextMap<std::shared_ptr<const IgnoreChain>> inside_;
  TextMap<bool> entered_;
};

// One touched folder that the state holds, and what the disk holds there.
struct SettleCheck {
  fs::path folder;
  size_t held = kNone;  // its folder in SettledTree::held
  std::shared_ptr<const IgnoreChain> rules;
  // What was read there; none when it could not be read. Made by the
  // thread that reads it: a pass holds thousands, and a list of them in
  // place would be a new block of megabytes each pass, every page of which
  // the calling thread touches first.
  std::unique_ptr<LoadedFolder> disk;
  bool reconciled = false;  // it differs in its sub-folders or its tree
};

// The touched folders of one data tree, against the tree the state holds.
struct SettledTree {
  fs::path project;
  ResourceId project_id;
  fs::path data_folder;
  AncestorRules rules;
  // The whole held tree is indexed at each pass, however few folders were
  // touched.
  HeldTreeIndex held;
  std::vector<SettleCheck> checks;

  SettledTree(const ProjectState& state, fs::path data, const NodeGraph& graph)
      : project(state.path),
        project_id(state.fs_resource.present->properties.value().rid),
        data_folder(data),
        rules(std::move(data)),
        held(graph, graph.root) {}

  // Whether the disk holds, below the checked folder, other sub-folders
  // than the state, or another container tree at it (another id).
  bool differs(const SettleCheck& check) const {
    const LoadedFolder& disk = *check.disk;
    const HeldFolder& was = held[check.held];
    if (was.rid && disk.container.properties.ok() && disk.container.properties.value().rid != *was.rid) return true;
    std::vector<std::string_view> names, held_names;
    names.reserve(disk.sub_folders.size());
    for (const auto& name : disk.sub_folders) names.push_back(name.native());
    for (size_t sub = held.first_sub_folder[check.held]; sub != kNone; sub = held.next_sibling[sub]) {
      const std::string_view rel = held[sub].rel;
      const size_t slash = rel.rfind('/');
      held_names.push_back(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    }
    std::sort(names.begin(), names.end());
    std::sort(held_names.begin(), held_names.end());
    return names != held_names;
  }
};

}  // namespace

namespace {

// How a settle pass asks the disk about one touched path: not at all (no
// data tree holds it, or graph loading does not enter it); by reading the
// folder the state holds there (`held`: its place in SettledTree::held),
// which also tells whether it is still a real folder; through the listing of
// its parent (`parent`: the parent's place among the paths), when that is
// such a read, since a new real folder there makes the parent differ in its
// sub-folders; or by asking whether it is a real folder.
struct TouchedPath {
  enum Ask : char { Nothing, Check, ByParent, RealFolder };
  Ask ask = Nothing;
  size_t held = kNone;
  size_t parent = kNone;
};

// REQUIRES: `paths` in the order of the touched set (a folder before the
// paths below it), `tree_of_path` their data trees as settle_touched_folders
// met them.
template <class MetTree>
std::vector<TouchedPath> ask_of_touched_paths(const std::vector<const fs::path*>& paths,
                                              const std::vector<MetTree*>& tree_of_path,
                                              std::vector<SettledTree>& trees) {
  std::vector<TouchedPath> out(paths.size());
  std::unordered_map<std::string_view, size_t> checked;  // the paths read as held folders, by text
  checked.reserve(paths.size());
  for (size_t p = 0; p < paths.size(); ++p) {
    const MetTree* met_tree = tree_of_path[p];
    if (met_tree == nullptr) continue;
    if (met_tree->settled == kNone) {
      out[p].ask = TouchedPath::RealFolder;
      continue;
    }
    const fs::path& folder = *paths[p];
    SettledTree& settled = trees[met_tree->settled];
    std::string other;
    const size_t found = settled.held.at(rel_below(met_tree->tree.data_folder, folder, other));
    if (found != kNone) {
      if (!settled.rules.entered(folder.native())) continue;
      out[p] = TouchedPath{TouchedPath::Check, found, kNone};
      checked.emplace(folder.native(), p);
      continue;
    }
    auto parent = checked.find(parent_text(folder.native()));
    if (parent != checked.end() && folder.native() != met_tree->tree.data_folder.native())
      out[p] = TouchedPath{TouchedPath::ByParent, kNone, parent->second};
    else
      out[p].ask = TouchedPath::RealFolder;
  }
  return out;
}

// Where the folder that a move took to `to` (in normal form), which the
// watcher read at `observed`, is now: `to` while it is a folder there, else
// where the moves told so far that the watcher read after it took it on,
// when a folder is there. A move into a folder that moved on at once may be
// told after the move of that folder (the watcher found its new place gone,
// and reported it lost): what follows the first move follows on through the
// second, or it would stay at a place that nothing holds any more. Moves
// read before it are not followed: one of them took away another folder
// that stood at `to` earlier.
fs::path place_moved_on_to(const DaemonState& state, const fs::path& to,
                           std::optional<std::chrono::steady_clock::time_point> observed) {
  if (!observed || state.ledger.moves.empty() || platform::is_folder(to)) return to;
  std::string at = to.native();
  if (!state.ledger.follow_moves(at, observed, std::chrono::steady_clock::duration::zero()) ||
      !platform::is_folder(at))
    return to;
  return fs::path(std::move(at));
}

// Takes the paths of `paths` at or below `from` to the same place below `to`.
void move_paths_below(std::set<fs::path>& paths, const fs::path& from, const fs::path& to) {
  std::vector<fs::path> moved;
  for (auto it = paths.lower_bound(from); it != paths.end() && covers(from, *it);) {
    moved.push_back(fs::path(path_key(to / it->lexically_relative(from))));
    it = paths.erase(it);
  }
  for (auto& path : moved) paths.insert(std::move(path));
}

// Notes the paths of one event or notification, which the watcher read at
// `observed` (a pair: a rename or move, whose touched paths below its old
// path go to its new one first, and on where the folder now is).
void note_touched(DaemonState& state, const std::vector<fs::path>& paths,
                  std::optional<std::chrono::steady_clock::time_point> observed = std::nullopt) {
  auto& touched = state.ledger.touched_paths;
  if (paths.size() == 2) {
    fs::path from = fs::path(path_key(paths[0]));
    fs::path to = fs::path(path_key(paths[1]));
    move_paths_below(touched, from, to);
    move_paths_below(state.ledger.removed_paths, from, to);
    if (const fs::path now = place_moved_on_to(state, to, observed); now != to) {
      move_paths_below(touched, to, now);
      move_paths_below(state.ledger.removed_paths, to, now);
    }
  }
  for (const auto& path : paths) {
    fs::path folder = fs::path(path_key(path));
    // A change in a ".zarp" folder touches its container folder only.
    bool records = count_app_dir_components(folder) > 0;
    while (count_app_dir_components(folder) > 0) folder = folder.parent_path();
    if (!in_a_data_folder(state, folder)) {
      // Elsewhere in a project nothing is read again, but a link of a data
      // tree may point there (settle_touched_folders tests those).
      if (find_project_for_path(state, folder) != nullptr) touched.insert(folder);
      continue;
    }
    touched.insert(folder);
    if (!records && folder.has_relative_path()) touched.insert(folder.parent_path());
  }
}

// Notes `path`, which the watcher read at `observed`, at each place where
// the renames and moves of the period took it (places_moved_to): whether
// they were told before the notification of it or after (it may come
// batches after a move that came later, naming the folder's old place), a
// folder that is there is read again (one too many costs a read). The moves
// are compared as texts: an error message may name thousands of paths, and
// a period holds hundreds of moves.
void note_where_moved(DaemonState& state, const fs::path& path,
                      std::optional<std::chrono::steady_clock::time_point> observed) {
  if (state.ledger.moves.empty()) return;
  const std::string at = path_key(path);
  for (std::string& place : state.ledger.places_moved_to(at, observed))
    if (place != at) note_touched(state, {fs::path(std::move(place))});
}

// Whether the event tells that a file of a data tree left its path (its
// first): removed, renamed or moved away.
bool file_left(const fs_daemon::Event& event) {
  namespace k = fs_daemon::event_kind;
  if (std::holds_alternative<k::Any>(event.kind)) return true;
  const fs_daemon::ResourceEvent* change = nullptr;
  if (const auto* asset = std::get_if<k::AssetFile>(&event.kind)) change = &asset->event;
  if (const auto* file = std::get_if<k::File>(&event.kind)) change = &file->event;
  return change != nullptr && !std::holds_alternative<fs_daemon::resource::Created>(*change) &&
         !std::holds_alternative<fs_daemon::resource::Modified>(*change);
}

}  // namespace

std::vector<std::vector<fs::path>> note_touched_paths(DaemonState& state, const fs_daemon::EventBatch& batch) {
  std::vector<std::vector<fs::path>> moves_followed(batch.size());
  // Whether each folder that events name is there, asked once a batch.
  std::unordered_map<std::string, bool> folder_there;
  for (size_t e = 0; e < batch.size(); ++e) {
    const fs_daemon::Event& event = batch[e];
    note_touched(state, event.paths, event.time);
    const bool left =
        !event.paths.empty() && file_left(event) && in_a_data_folder(state, event.paths[0].parent_path());
    if (left) state.ledger.removed_paths.insert(fs::path(path_key(event.paths[0])));
    // A change reported after the move of its folder, naming the folder's
    // old place, touches the place where the folder went; a rename or move
    // so reported is made there as well.
    std::vector<fs::path> followed;
    if (!state.ledger.moves.empty())
      for (size_t p = 0; p < event.paths.size(); ++p) {
        std::string at = path_key(event.paths[p]);
        auto [there, asked] = folder_there.try_emplace(std::string(parent_text(at)), false);
        if (asked) there->second = platform::is_folder(there->first);
        if (there->second || !state.ledger.follow_moves(at, event.time)) continue;
        if (left && p == 0) state.ledger.removed_paths.insert(fs::path(at));
        if (followed.empty()) followed = event.paths;
        followed[p] = fs::path(std::move(at));
        note_touched(state, {followed[p]});
      }
    if (event.paths.size() != 2) continue;
    state.ledger.note_move(path_key(event.paths[0]), path_key(event.paths[1]), event.time);
    moves_followed[e] = std::move(followed);
  }
  return moves_followed;
}

void note_followed_move(DaemonState& state, const std::vector<fs::path>& reported, const std::vector<fs::path>& followed,
                        std::chrono::steady_clock::time_point observed) {
  if (reported.size() != 2 || followed.size() != 2) return;
  const std::string from = path_key(followed[0]), to = path_key(followed[1]);
  // Taken where it went already (the move it reports was learned first).
  if (from == to) return;
  note_touched(state, followed, observed);
  state.ledger.note_move_in_place_of(path_key(reported[0]), path_key(reported[1]), from, to, observed);
  follow_owed_records(state, followed, observed);
}

// Makes the owed asset-list edits that `covers` takes, as
// make_owed_asset_edits does, and touches each folder where they were made:
// a reading of it made before the edits holds the list without them.
static void make_owed_asset_edits_touching(DaemonState& state, const std::function<bool(const fs::path&)>& covers,
                                           bool every) {
  for (const fs::path& folder : make_owed_asset_edits(state, covers, every))
    state.ledger.touched_paths.insert(fs::path(path_key(folder)));
}

// The records owed below `to`, where a move that the watcher read at
// `observed` took them from below `told` (and on where that folder went),
// at folders that are not there: each is followed, from its place when the
// move was made, through the moves told so far that the watcher read after
// it, as the moved folder itself is (place_moved_on_to). A folder renamed or
// moved inside the moved one, its report handled before this move's, is
// told of no more: what is owed to it would wait at a name no folder has.
// The deepest first, each taking along what is owed below it that stays.
static void follow_moves_inside(DaemonState& state, const fs::path& told, const fs::path& to,
                                std::optional<std::chrono::steady_clock::time_point> observed) {
  if (!observed || state.ledger.moves.empty()) return;
  std::vector<std::pair<fs::path, fs::path>> followed;
  for (const OwedRecords& owed : state.owed_records) {
    auto inside = graph_path_below(to, owed.folder);
    if (!inside || *inside == "/" || platform::is_folder(owed.folder)) continue;
    const fs::path then = told / inside->relative_path();
    if (fs::path now = place_moved_on_to(state, then, observed); now != then)
      followed.emplace_back(owed.folder, std::move(now));
  }
  std::sort(followed.begin(), followed.end(), [](const auto& a, const auto& b) {
    return a.first.native().size() > b.first.native().size();
  });
  for (const auto& [at, now] : followed) move_owed_records(state, at, now);
}

void follow_owed_records(DaemonState& state, const std::vector<fs::path>& paths,
                         std::optional<std::chrono::steady_clock::time_point> observed) {
  if (paths.size() != 2 || state.owed_records.empty()) return;
  const fs::path from(path_key(paths[0])), told(path_key(paths[1]));
  // The moves of a storm are told out of order, each with the names that the
  // folders above it had when it was made: asset edits owed to a folder that
  // is gone follow this move when the moves noted so far take the folder and
  // the move's old path to one place, as they are the same folder named at
  // two moments (a move told before then named a place the edits did not
  // follow to, or they followed on where this one had not yet taken it).
  // A file's rename (most of a storm's pairs) names no folder.
  std::optional<std::string> from_now;
  for (OwedRecords& owed : state.owed_records) {
    if (owed.kind != OwedRecords::Kind::AssetEdits || graph_path_below(from, owed.folder) ||
        platform::is_folder(owed.folder))
      continue;
    if (!from_now) {
      if (platform::is_real_file(told)) break;
      from_now = from.native();
      (void)state.ledger.follow_moves(*from_now, std::nullopt);
    }
    std::string at = path_key(owed.folder);
    (void)state.ledger.follow_moves(at, std::nullopt);
    if (auto named = platform::text_moved(at, *from_now, from.native())) owed.folder = fs::path(std::move(*named));
  }
  move_owed_records(state, from, told);
  const fs::path to = place_moved_on_to(state, told, observed);
  if (to != told) move_owed_records(state, told, to);
  follow_moves_inside(state, told, to, observed);
  // The asset-list edits owed to a folder that this move took are made
  // where it went, unless it moved on again.
  make_owed_asset_edits_touching(
      state, [&](const fs::path& folder) { return graph_path_below(to, folder).has_value(); }, false);
}

void follow_moves_told_apart(DaemonState& state, MovesToldApart moves, bool touched_too) {
  for (auto& [from, to] : moves) {
    from = fs::path(path_key(from));
    to = fs::path(path_key(to));
  }
  // The outermost of each moved tree, and each folder in it that the move
  // around it did not take where it came (renamed or moved on inside it, or
  // out of it): one that kept its place in the tree moved with it. A folder
  // inside another that moved is followed from the place that move took it
  // to, as the two moves' reports would have it.
  std::sort(moves.begin(), moves.end(),
            [](const auto& a, const auto& b) { return a.second.native().size() < b.second.native().size(); });
  struct OwnMove {
    const fs::path* left;  // the place the arrival tells it left
    fs::path from;
    const fs::path* to;
  };
  std::vector<OwnMove> own;
  for (const auto& [left, to] : moves) {
    const OwnMove* around = nullptr;
    for (const OwnMove& outer : own)
      if (covers(*outer.left, left) && (!around || outer.left->native().size() > around->left->native().size()))
        around = &outer;
    fs::path from = left;
    if (around)
      from = platform::text_moved(left.native(), around->left->native(), around->to->native()).value_or(left.native());
    if (from != to) own.push_back(OwnMove{&left, std::move(from), &to});
  }
  for (const OwnMove& told : own) {
    const std::vector<fs::path> move{told.from, *told.to};
    if (touched_too) note_touched(state, move);
    state.ledger.note_move(told.from, *told.to, std::chrono::steady_clock::now(), true);
    follow_owed_records(state, move);
  }
}

ArrivingTreeReport prepare_reported_arrival(DaemonState& state, const fs::path& project, const fs::path& data_folder,
                                            const fs::path& folder) {
  std::vector<WrittenId> written;
  MovesToldApart moved;
  CopiesFound copies;
  ArrivingTreeReport report =
      prepare_arriving_tree(*state.ledger.readings, data_folder, folder,
                            keeps_departed_ids(state, project, &moved, &copies), &written);
  note_arrival_ids(state, written);
  note_copies(state, project, copies);
  follow_moves_told_apart(state, std::move(moved), true);
  owe_unprepared_folders(state, report);
  return report;
}

namespace {

// Whether a watcher error stands for changes that nothing reports any more,
// at places that nothing names: a folder that could not be read or watched
// (its changes are not reported at all), a failure that names no path. A
// change that the watcher could not classify names its paths, which are
// read again as touched ones (a path gone before its notification was read,
// renamed or moved on at once, a rename that the disk no longer shows), and
// a folder gone before its watch was added has nothing left to report.
bool loses_changes(const fs_daemon::WatcherError& error) {
  if (const auto* watch = std::get_if<fs_daemon::watcher_error::Watch>(&error)) {
    const auto& kind = watch->error.kind;
    return !std::holds_alternative<platform::notify::PathNotFound>(kind) &&
           !std::holds_alternative<platform::notify::WatchNotFound>(kind);
  }
  const auto& processing = std::get<fs_daemon::watcher_error::Processing>(error);
  return processing.paths.empty() &&
         std::all_of(processing.events.begin(), processing.events.end(),
                     [](const platform::notify::Notification& n) { return n.paths.empty(); });
}

}  // namespace

void note_touched_paths(DaemonState& state, const fs_daemon::WatcherMessage& message) {
  const auto* errors = std::get_if<fs_daemon::watcher_message::Err>(&message);
  // A batch without events is the watcher's report that its queue
  // overflowed.
  if (errors == nullptr || std::any_of(errors->errors.begin(), errors->errors.end(), loses_changes))
    state.ledger.changes_lost = true;
  if (errors == nullptr) return;
  for (const auto& error : errors->errors) {
    const auto* processing = std::get_if<fs_daemon::watcher_error::Processing>(&error);
    if (processing == nullptr) continue;
    for (const auto& notification : processing->events) {
      note_touched(state, notification.paths, notification.time);
      follow_owed_records(state, notification.paths, notification.time);
      for (const auto& path : notification.paths) note_where_moved(state, path, notification.time);
      // A paired rename that the watcher could not classify (its new path
      // gone by then, moved on at once) still happened while the daemon
      // watched: the folder's name follows it, and what is told later at
      // the old place follows it too, as for a rename told as an event.
      if (notification.paths.size() == 2)
        state.ledger.note_move(fs::path(path_key(notification.paths[0])), fs::path(path_key(notification.paths[1])),
                  notification.time);
    }
    for (const auto& path : processing->paths) {
      note_touched(state, {path});
      note_where_moved(state, path, lost_change_observed(*processing));
    }
  }
}

namespace {

// The touched paths stay while a settle pass runs, so that its
// reconciliations know which files went; they are emptied when it ends,
// however it ends, but for the held folders that it found gone (`kept`),
// with the files named directly inside them, and all that was named inside
// a tree still waiting to be taken in, whose entries follow what went
// meanwhile once it is (files_named_while_waiting).
struct PassEnd {
  DaemonState& state;
  std::vector<fs::path> kept;
  ~PassEnd() {
    std::set<fs::path> touched;
    std::set<fs::path> removed;
    // The touched and removed paths below `folder` stay: all of them, or
    // only those directly inside it.
    auto keep_below = [&](const fs::path& folder, bool all) {
      for (auto [from, into] : {std::pair{&state.ledger.touched_paths, &touched},
                                std::pair{&state.ledger.removed_paths, &removed}})
        for (auto it = from->upper_bound(folder); it != from->end() && covers(folder, *it); ++it)
          if (all || it->parent_path() == folder) into->insert(*it);
    };
    for (const fs::path& folder : kept) {
      touched.insert(folder);
      keep_below(folder, false);
    }
    for (const OwedRecords& entry : state.owed_records)
      if (entry.kind == OwedRecords::Kind::Arrival) keep_below(entry.folder, true);
    free_later(state.ledger.end_settle(std::move(touched), std::move(removed), std::chrono::steady_clock::now()));
  }
};

// A data tree that a settle pass met, with its place in the pass's trees
// (none when its graph is absent or its data folder gone: the whole graph
// appeared or went).
struct MetTree {
  DataTreeOf tree;
  size_t settled = kNone;
  // Another registered project's folder lies in the project's folder: a
  // path of the data tree may be that project's.
  bool nests_projects = false;
};

// The data tree of each touched path (data_tree_of), worked out once for a
// folder and the paths below it, unless a path is itself a registered
// project folder (nested in another's data tree). Asked in the order of
// the touched set (a folder before the paths below it).
class MetTrees {
 public:
  explicit MetTrees(const DaemonState& state) : state_(state) {
    for (const ProjectState& p : state.projects) project_folders_.insert(path_key(p.path));
  }

  MetTree* of(const fs::path& path) {
    // The set is sorted: the paths of one data tree follow each other, and
    // their texts show them below its data folder.
    if (last_ != nullptr && !last_->nests_projects &&
        platform::text_at_or_below(path.native(), last_->tree.data_folder.native()))
      return last_;
    auto up = tree_of_.find(parent_text(path.native()));
    if (up != tree_of_.end() && up->second && !project_folders_.contains(path.native()))
      return tree_of_[path.native()] = up->second;
    std::optional<DataTreeOf> tree = data_tree_of(state_, path);
    MetTree* found = nullptr;
    if (tree) {
      MetTree*& known = of_project_[tree->project];
      if (known == nullptr) {
        const ProjectState* project = tree->project;
        known = &met_.emplace_back(MetTree{std::move(*tree), kNone});
        for (const ProjectState& other : state_.projects)
          if (&other != project && graph_path_below(project->path, other.path)) known->nests_projects = true;
      }
      found = known;
    }
    last_ = found;
    return tree_of_[path.native()] = found;
  }

  std::deque<MetTree>& all() { return met_; }

 private:
  const DaemonState& state_;
  std::deque<MetTree> met_;  // stays where it is while it grows
  std::unordered_map<const ProjectState*, MetTree*> of_project_;
  TextMap<MetTree*> tree_of_;
  std::unordered_set<std::string> project_folders_;
  MetTree* last_ = nullptr;  // the data tree of the path before
};

// One settle pass over the touched paths: which folders the state holds
// there, read side by side; those that differ in their sub-folders are
// reconciled whole, the others only followed.
class SettlePass {
 public:
  SettlePass(EventContext& context, const std::set<fs::path>& touched) : context_(context), met_(context.state) {
    paths_.reserve(touched.size());
    for (const fs::path& path : touched) paths_.push_back(&path);
  }

  // Appends what the pass publishes to `updates`, and the held folders that
  // it found gone to `gone`.
  void run(std::vector<Update>& updates, std::vector<fs::path>& gone) {
    index_trees();
    plan_checks();
    read_checks();
    std::vector<fs::path> reconcile = folders_to_reconcile(gone);
    const ResourceId parent = ResourceId::new_v7();
    std::vector<fs::path> covered;
    for (const auto& folder : reconcile) covered.push_back(reconciled_folder(context_.state, folder));
    covered = outermost(std::move(covered));
    const std::uint64_t actions_before = context_.state.actions_reduced;
    for (Update& u : reconcile_each(context_, std::move(reconcile), parent, true)) updates.push_back(std::move(u));
    follow_kept(updates, parent, covered, context_.state.actions_reduced != actions_before);
    free_later(std::move(trees_));
  }

 private:
  // The data tree of every path first, so that the held trees to settle
  // are indexed (side by side) before the disk is asked.
  void index_trees() {
    tree_of_path_.resize(paths_.size());
    for (size_t p = 0; p < paths_.size(); ++p) tree_of_path_[p] = met_.of(*paths_[p]);
    std::unordered_map<std::string, bool> data_exists;
    std::map<fs::path, size_t> tree_at;
    std::vector<MetTree*> to_index;
    for (MetTree& met_tree : met_.all()) {
      const DataTreeOf& tree = met_tree.tree;
      auto exists = data_exists.find(tree.data_folder.native());
      if (exists == data_exists.end())
        exists = data_exists.emplace(tree.data_folder.native(), platform::is_folder(tree.data_folder)).first;
      if (!tree.project->fs_resource.present->graph.present || !exists->second) continue;
      auto [at, made] = tree_at.emplace(tree.data_folder, tree_at.size());
      met_tree.settled = at->second;
      if (made) to_index.push_back(&met_tree);
    }
    std::vector<std::optional<SettledTree>> indexed(to_index.size());
    run_disk_work(
        to_index.size(),
        [&](size_t i) {
          const DataTreeOf& tree = to_index[i]->tree;
          indexed[i].emplace(*tree.project, tree.data_folder, *tree.project->fs_resource.present->graph.present);
        },
        0, [](size_t) {});
    trees_.reserve(indexed.size());
    for (auto& tree : indexed) trees_.push_back(std::move(*tree));
    std::vector<size_t> paths_of_tree(trees_.size(), 0);
    for (const MetTree* met_tree : tree_of_path_)
      if (met_tree != nullptr && met_tree->settled != kNone) ++paths_of_tree[met_tree->settled];
    for (size_t t = 0; t < trees_.size(); ++t) trees_[t].rules.reserve(paths_of_tree[t]);
  }

  // How each path is asked, and a check of each held folder among them.
  void plan_checks() {
    asked_ = ask_of_touched_paths(paths_, tree_of_path_, trees_);
    std::vector<size_t> checks_of_tree(trees_.size(), 0);
    for (size_t p = 0; p < paths_.size(); ++p)
      if (asked_[p].ask == TouchedPath::Check) ++checks_of_tree[tree_of_path_[p]->settled];
    // The checks pointed at below stay where they are.
    for (size_t t = 0; t < trees_.size(); ++t) trees_[t].checks.reserve(checks_of_tree[t]);
    check_of_path_.assign(paths_.size(), nullptr);
    for (size_t p = 0; p < paths_.size(); ++p) {
      if (asked_[p].ask == TouchedPath::RealFolder) to_ask_real_.push_back(p);
      if (asked_[p].ask != TouchedPath::Check) continue;
      const fs::path& folder = *paths_[p];
      SettledTree& settled = trees_[tree_of_path_[p]->settled];
      settled.checks.push_back(SettleCheck{folder, asked_[p].held, settled.rules.of(folder.native()), nullptr, false});
      check_of_path_[p] = &settled.checks.back();
      check_trees_.push_back(&settled);
    }
  }

  // The held folders are read (records whose files are as the state read
  // them are not read again) and compared with what the state holds, and
  // the other paths asked whether they are real folders, side by side.
  void read_checks() {
    std::vector<SettleCheck*> checks;
    checks.reserve(check_trees_.size());
    for (SettleCheck* check : check_of_path_)
      if (check != nullptr) checks.push_back(check);
    real_.assign(paths_.size(), 0);
    run_disk_work(0, [](size_t) {}, checks.size() + to_ask_real_.size(), [&](size_t i) {
      if (i >= checks.size()) {
        real_[to_ask_real_[i - checks.size()]] = platform::is_real_folder(*paths_[to_ask_real_[i - checks.size()]]);
        return;
      }
      const SettledTree& tree = *check_trees_[i];
      auto read = load_folder_alone(checks[i]->folder, checks[i]->rules, &tree.held[checks[i]->held].node);
      if (!read.ok()) return;
      checks[i]->disk = std::make_unique<LoadedFolder>(std::move(read).value());
      checks[i]->reconciled = tree.differs(*checks[i]);
    });
  }

  // The folders to reconcile whole: real folders the state holds none at
  // (where they are graph content), and held ones that differ. A held
  // folder that is not there any more went with a move, or a removal, whose
  // report is still to come (the watcher reports a batch of changes after
  // their quiet period, and a folder that moved in may move on before it
  // was reported): it is appended to `gone`, and checked again at the next
  // pass, where the reports handled by then took it. What the state holds
  // there is right only once it was read where it is.
  std::vector<fs::path> folders_to_reconcile(std::vector<fs::path>& gone) {
    std::vector<fs::path> reconcile;
    for (const SettleCheck* check : check_of_path_)
      if (check != nullptr && !check->disk) gone.push_back(check->folder);
    for (size_t p = 0; p < paths_.size(); ++p) {
      // A path whose parent could not be read is asked on its own.
      if (asked_[p].ask == TouchedPath::ByParent && !check_of_path_[asked_[p].parent]->disk)
        real_[p] = platform::is_real_folder(*paths_[p]);
      if (!real_[p]) continue;
      const fs::path& folder = *paths_[p];
      const MetTree* met_tree = tree_of_path_[p];
      if (met_tree->settled == kNone) {
        reconcile.push_back(folder);  // the whole graph appeared or went
        continue;
      }
      if (trees_[met_tree->settled].rules.entered(folder.native())) reconcile.push_back(folder);
    }
    for (auto& tree : trees_)
      for (auto& check : tree.checks)
        if (check.reconciled) reconcile.push_back(check.folder);
    return reconcile;
  }

  // The checked folders that no reconciliation covered follow their
  // records; and the entries that links back are tested in every held data
  // tree, touched or not: a link's target may lie in any data tree or
  // elsewhere in a project.
  void follow_kept(std::vector<Update>& updates, const ResourceId& parent, const std::vector<fs::path>& covered,
                   bool graph_changed) {
    std::set<fs::path> links_followed;  // the projects whose linked entries were tested
    for (auto& tree : trees_) {
      const ProjectState* project = find_project(context_.state, tree.project);
      if (project == nullptr || !project->fs_resource.present || !project->fs_resource.present->graph.present)
        continue;
      links_followed.insert(tree.project);
      std::vector<SettledFolder> kept;
      kept.reserve(tree.checks.size());
      for (auto& check : tree.checks) {
        if (check.reconciled || !check.disk) continue;
        if (std::any_of(covered.begin(), covered.end(), [&](const fs::path& c) { return covers(c, check.folder); }))
          continue;
        const HeldFolder& held = tree.held[check.held];
        kept.push_back(SettledFolder{std::move(check.folder), held.node, held.rel, check.disk.get()});
      }
      for (Update& u : follow_settled_folders(context_, parent, tree.project, tree.project_id, tree.data_folder, kept,
                                              graph_changed))
        updates.push_back(std::move(u));
    }
    for (size_t p = 0; p < context_.state.projects.size(); ++p) {
      const ProjectState& project = context_.state.projects[p];
      auto held = held_data_tree(project);
      if (!held || links_followed.contains(project.path)) continue;
      for (Update& u : follow_linked_entries_of(context_, parent, project, fs::path(path_key(held->data_folder))))
        updates.push_back(std::move(u));
    }
  }

  EventContext& context_;
  MetTrees met_;
  std::vector<const fs::path*> paths_;  // the touched paths, in the set's order
  std::vector<MetTree*> tree_of_path_;
  std::vector<SettledTree> trees_;
  std::vector<TouchedPath> asked_;
  std::vector<SettleCheck*> check_of_path_;
  std::vector<const SettledTree*> check_trees_;  // the tree of each check, in the order of the paths
  std::vector<size_t> to_ask_real_;
  std::vector<char> real_;  // written side by side: no vector<bool>
};

}  // namespace

std::vector<Update> settle_touched_folders(EventContext& context) {
  context.state.ledger.begin_settle();
  PassEnd end{context.state, {}};
  // Edits owed to folders that moved are made before the folders are read,
  // and the folders are read with the touched ones; so are the trees that
  // arrived, once taken in (their parents are touched).
  make_owed_asset_edits_touching(context.state, [](const fs::path&) { return true; }, true);
  std::vector<Update> updates = take_in_owed_arrivals(context);
  const UpdatesInHand in_hand(updates);
  // Nothing changes the set while the pass runs (no handler runs).
  const std::set<fs::path>& touched = context.state.ledger.touched_paths;
  if (touched.empty()) return updates;
  SettlePass(context, touched).run(updates, end.kept);
  return updates;
}

namespace {

// Takes in the owed arrivals whose trees saw no change since `quiet_since`
// (all when none is given).
std::vector<Update> take_in_arrivals(EventContext& context,
                                     std::optional<std::chrono::steady_clock::time_point> quiet_since) {
  // A folder inside another that arrived is taken in with it (its entry
  // goes), and one noted twice is taken in once; the others in the order
  // they came.
  std::vector<fs::path> sorted;
  for (const OwedRecords& entry : context.state.owed_records)
    if (entry.kind == OwedRecords::Kind::Arrival) sorted.push_back(entry.folder);
  if (sorted.empty()) return {};
  std::sort(sorted.begin(), sorted.end());
  std::unordered_set<std::string> covered;
  for (size_t i = 0, outer = 0; i < sorted.size(); ++i) {
    if (i > outer && sorted[i] != sorted[outer] && covers(sorted[outer], sorted[i])) covered.insert(sorted[i].native());
    else outer = i;
  }
  std::vector<fs::path> taken;
  std::erase_if(context.state.owed_records, [&](const OwedRecords& entry) {
    if (entry.kind != OwedRecords::Kind::Arrival) return false;
    if (covered.contains(entry.folder.native())) return true;
    if (quiet_since && entry.last_change > *quiet_since) return false;
    taken.push_back(entry.folder);
    return true;
  });
  if (taken.empty()) return {};
  // The same folder noted twice is taken in once.
  std::unordered_set<std::string> seen;
  std::erase_if(taken, [&](const fs::path& folder) { return !seen.insert(folder.native()).second; });
  EventContext quiet{context.state, context.config, context.watcher, false};
  const ResourceId parent = ResourceId::new_v7();
  std::vector<Update> updates;
  const UpdatesInHand held(updates);
  for (const fs::path& folder : taken) {
    if (!still_there_to_write(folder)) continue;
    // The watcher may not have told yet of what a command does there now.
    if (context.arrivals_wait_for_still_disk && tree_changed_lately(folder)) {
      note_arrival(context.state, folder, std::chrono::steady_clock::now());
      continue;
    }
    for (Update& u : take_in_arrived_folder(quiet, folder, parent)) updates.push_back(std::move(u));
    (void)between_described_steps();
  }
  return updates;
}

// The arrivals' entries by folder (path_key), and how many names deep their
// folders are: an event path is below one of them when its first names of
// such a count are that folder's.
struct ArrivalIndex {
  std::unordered_map<std::string, std::vector<size_t>> by_folder;
  std::set<size_t> depths;

  explicit ArrivalIndex(const std::vector<OwedRecords>& owed) {
    for (size_t i = 0; i < owed.size(); ++i) {
      if (owed[i].kind != OwedRecords::Kind::Arrival) continue;
      std::string key = path_key(owed[i].folder);
      depths.insert(static_cast<size_t>(std::count(key.begin(), key.end(), '/')));
      by_folder[std::move(key)].push_back(i);
    }
  }

  template <class Each>
  void below(const fs::path& path, const Each& each) const {
    const std::string key = path_key(path);
    std::vector<size_t> separators;
    for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) separators.push_back(at);
    for (size_t depth : depths) {
      if (depth > separators.size()) break;
      const std::string_view prefix =
          depth == separators.size() ? std::string_view(key) : std::string_view(key).substr(0, separators[depth]);
      if (auto found = by_folder.find(std::string(prefix)); found != by_folder.end())
        for (size_t i : found->second) each(i);
    }
  }
};

void note_change_below(DaemonState& state, const ArrivalIndex& index, const fs::path& path,
                       std::chrono::steady_clock::time_point when) {
  index.below(path, [&](size_t i) {
    OwedRecords& entry = state.owed_records[i];
    if (entry.last_change < when) entry.last_change = when;
  });
}

}  // namespace

void note_changes_in_arrivals(DaemonState& state, const fs_daemon::EventBatch& batch) {
  const ArrivalIndex index(state.owed_records);
  if (index.by_folder.empty()) return;
  for (const fs_daemon::Event& event : batch)
    for (const fs::path& path : event.paths) note_change_below(state, index, path, event.time);
}

void note_changes_in_arrivals(DaemonState& state, const fs_daemon::WatcherMessage& message) {
  const ArrivalIndex index(state.owed_records);
  if (index.by_folder.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto* errors = std::get_if<fs_daemon::watcher_message::Err>(&message);
  if (errors == nullptr) {
    // Notifications were lost: any tree may have changed.
    for (OwedRecords& entry : state.owed_records)
      if (entry.kind == OwedRecords::Kind::Arrival) entry.last_change = now;
    return;
  }
  for (const auto& error : errors->errors) {
    const auto* processing = std::get_if<fs_daemon::watcher_error::Processing>(&error);
    if (processing == nullptr) continue;
    for (const auto& notification : processing->events)
      for (const fs::path& path : notification.paths) note_change_below(state, index, path, now);
    for (const fs::path& path : processing->paths) note_change_below(state, index, path, now);
  }
}

std::vector<Update> take_in_quiet_arrivals(EventContext& context, std::chrono::steady_clock::time_point quiet_since) {
  return take_in_arrivals(context, quiet_since);
}

std::vector<Update> take_in_owed_arrivals(EventContext& context) { return take_in_arrivals(context, std::nullopt); }

bool arrival_owed(const DaemonState& state) {
  return std::any_of(state.owed_records.begin(), state.owed_records.end(),
                     [](const OwedRecords& entry) { return entry.kind == OwedRecords::Kind::Arrival; });
}

void owe_every_data_tree(DaemonState& state) {
  for (const ProjectState& project : state.projects)
    if (auto tree = held_data_tree(project)) note_owed(state, tree->data_folder, OwedRecords::Kind::Reconciliation);
}

std::vector<Update> reconcile_owed(EventContext& context) {
  context.state.ledger.end_period();
  auto& owed = context.state.owed_records;
  // What no present project's data tree holds any more can never be done.
  std::erase_if(owed, [&](const OwedRecords& entry) {
    auto tree = data_tree_of(context.state, entry.folder);
    return !tree || !tree->project->fs_resource.present->graph.present;
  });
  std::vector<fs::path> folders;
  for (const auto& entry : owed) folders.push_back(entry.folder);
  // Each run takes the entries it covers; one that fails again is owed again.
  std::erase_if(owed, [](const OwedRecords& entry) { return entry.kind == OwedRecords::Kind::Reconciliation; });
  if (folders.empty()) return {};
  return reconcile_each(context, std::move(folders), ResourceId::new_v7(), true);
}

namespace reconcile_parts {

// When the records of a container folder were made, nanoseconds: the birth
// of its ".zarp" folder, which a rename or move keeps and a copy does not;
// where the file system keeps no birth times, the last change of its
// "container.json" (a copy's records were made when it was copied, even when
// the copy kept their times of modification, but saving the folder's name
// changes them too). The largest value when neither can be read.
int64_t records_made_at(const fs::path& folder) {
  if (auto born = platform::birth_time(local::app_dir_path(folder))) return *born;
  struct stat info {};
  if (::stat(local::container_file_path(folder).c_str(), &info) != 0) return INT64_MAX;
  return static_cast<int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
}

// Of folders that hold one container id (two at least), the position of
// the original: the one whose records were made first.
size_t original_among(const std::vector<fs::path>& folders) {
  std::vector<int64_t> made(folders.size());
  for (size_t i = 0; i < folders.size(); ++i) made[i] = records_made_at(folders[i]);
  return static_cast<size_t>(std::min_element(made.begin(), made.end()) - made.begin());
}

// The positions of all but the original.
std::vector<size_t> copies_among(const std::vector<fs::path>& folders, size_t original) {
  std::vector<size_t> copies;
  for (size_t i = 0; i < folders.size(); ++i)
    if (i != original) copies.push_back(i);
  return copies;
}

// Of `count` holders, each with a container id or none, the positions of
// the holders of every id held more than once, a group an id, in order.
std::vector<std::vector<size_t>> shared_id_holders(size_t count,
                                                   const std::function<std::optional<ResourceId>(size_t)>& rid_of) {
  std::unordered_map<ResourceId, size_t> first_holder;
  first_holder.reserve(count);
  std::unordered_map<ResourceId, size_t> group_of;
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < count; ++i) {
    const std::optional<ResourceId> rid = rid_of(i);
    if (!rid) continue;
    auto [first, made] = first_holder.emplace(*rid, i);
    if (made) continue;
    auto [group, opened] = group_of.emplace(*rid, groups.size());
    if (opened) groups.push_back({first->second});
    groups[group->second].push_back(i);
  }
  return groups;
}

// The folders of a flattened tree that hold a copy of another's container id.
std::unordered_set<size_t> copied_folders(const std::vector<FlatFolder>& tree, const fs::path& data_folder) {
  std::unordered_set<size_t> copies;
  for (const std::vector<size_t>& folders : shared_id_holders(tree.size(), [&](size_t f) { return tree[f].rid; })) {
    std::vector<fs::path> paths;
    for (size_t f : folders) paths.push_back(below(data_folder, tree[f].rel));
    if (paths.size() < 2) continue;
    for (size_t i : copies_among(paths, original_among(paths))) copies.insert(folders[i]);
  }
  return copies;
}

// Writes, for one data tree as just loaded, what the daemon would have
// written had it seen each change: new ids for copies, the records of
// folders without any, the files that no entry names. A stored name stays
// as it is: nothing tells a folder renamed while the daemon was down from
// a name a user gave its container. A folder without any records gets them
// once the watcher has been quiet for the settle period, as an arriving one
// does (a command may still be at work in it: `rm -rf` of a tree): it is
// appended to `waiting`. Whether anything was written. The records that
// could not be written (a folder moved or removed meanwhile, no space) are
// appended to `owed`.
bool write_tree_records_owed(FolderReadings& readings, const NodeGraph& graph, const fs::path& data_folder,
                             std::vector<OwedRecords>& owed,
                             std::vector<OwedRecords>& waiting) {
  std::vector<FlatFolder> tree = flatten(graph, graph.root, Contents::Copy);
  std::atomic<bool> written{false};
  std::unordered_set<size_t> copies = copied_folders(tree, data_folder);
  for (size_t f : copies) {
    if (tree[f].parent != kNone && copies.contains(tree[f].parent)) continue;  // with the copy above it
    std::unordered_set<std::string> copied;
    for (size_t g : copies) copied.insert(path_key(below(data_folder, tree[g].rel)));
    KeepsIds keep = [&](const fs::path& at) { return !copied.contains(path_key(at)); };
    auto report = reassign_tree_ids(below(data_folder, tree[f].rel), keep);
    if (report) platform::log_warn("copied tree not fully given new ids: " + report_text(*report));
    written = true;
  }
  // By folder: whether its records are left owed (written side by side).
  constexpr char kNothingOwed = 0, kContainerOwed = 1, kContainerWaits = 2;
  std::vector<char> left(tree.size(), kNothingOwed);
  run_disk_work(0, [](size_t) {}, tree.size(), [&](size_t f) {
    const fs::path folder = below(data_folder, tree[f].rel);
    const state::Container& held = tree[f].container;
    if (f != 0 && held_as_missing_file(held.properties) && held_as_missing_file(held.assets)) {
      left[f] = kContainerWaits;
      return;
    }
    // A data folder gets no records of its own when it appears either.
    if (f != 0 && lacks_records(held)) {
      const LackingRecords outcome = write_lacking_records(readings, folder);
      if (outcome == LackingRecords::Written) written = true;
      if (outcome == LackingRecords::NotWritten) left[f] = kContainerOwed;
    }
    if (held_as_missing_file(held.properties) && held_as_missing_file(held.assets)) return;
    if (held.assets.ok() && has_unlisted_files(folder, held.assets.value()) &&
        follow_listed_files(readings, folder, nullptr))
      written = true;
  });
  for (size_t f = 0; f < tree.size(); ++f)
    if (left[f] != kNothingOwed)
      (left[f] == kContainerWaits ? waiting : owed)
          .push_back(OwedRecords{below(data_folder, tree[f].rel), OwedRecords::Kind::Container});
  return written;
}

}  // namespace reconcile_parts

namespace {

// The copies among the held folders of one data tree that share a container
// id with another (appended to `copies`, and returned with the node of the
// folder each copied); the shared ids whose folders are not all where the
// state holds them wait for the next quiet period (`waiting`).
CopiesFound copies_in_tree(const DaemonState& state, const HeldDataTree& tree, std::vector<fs::path>& copies,
                           std::unordered_set<ResourceId>& waiting) {
  const std::vector<Node>& nodes = tree.graph.nodes;
  auto rid_of = [&](size_t n) -> std::optional<ResourceId> {
    if (auto held = nodes[n].lock(); held->properties.ok()) return held->properties.value().rid;
    return std::nullopt;
  };
  CopiesFound found;
  for (const std::vector<size_t>& holders : shared_id_holders(nodes.size(), rid_of)) {
    const ResourceId rid = *rid_of(holders.front());
    std::vector<fs::path> folders;
    std::vector<size_t> held_by;
    for (size_t n : holders)
      if (auto at = graph::path(tree.graph, nodes[n])) {  // locks the nodes on the way: not under a lock
        folders.push_back(*at == "/" ? tree.data_folder : tree.data_folder / at->substr(1));
        held_by.push_back(n);
      }
    // Which folder is the copy is told by the disk: while one of them is
    // not where the state holds it (moved away, its move not handled
    // yet), the id waits for the next quiet period.
    const bool in_place = std::all_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
      auto stored = local::load_container_properties(folder);
      return stored.ok() && stored.value().rid == rid;
    });
    if (!in_place || folders.size() < 2) {
      if (!in_place) waiting.insert(rid);
      continue;
    }
    // A folder whose record came to hold the id while the state held it
    // elsewhere is a copy (a record copied over its own), however old its
    // records are; the birth of the records tells only between folders
    // that did not take it so.
    std::vector<fs::path> unclaimed;
    std::vector<size_t> unclaimed_at;
    const auto noted = state.ledger.claimed_ids.find(rid);
    for (size_t i = 0; i < folders.size(); ++i)
      if (noted == state.ledger.claimed_ids.end() ||
          std::find(noted->second.begin(), noted->second.end(), nodes[held_by[i]]) == noted->second.end()) {
        unclaimed.push_back(folders[i]);
        unclaimed_at.push_back(i);
      }
    const size_t original = unclaimed.empty() ? original_among(folders) : unclaimed_at[original_among(unclaimed)];
    for (size_t i : copies_among(folders, original)) {
      copies.push_back(folders[i]);
      found.emplace_back(folders[i], nodes[held_by[original]]);
    }
  }
  return found;
}

}  // namespace

std::vector<Update> renew_copied_ids(EventContext& context) {
  // Without record syncing nothing is written, and a fresh load holds the
  // shared id twice as well.
  if (!context.config.sync_records) return {};
  std::vector<fs::path> copies;
  // The shared ids that wait for the next quiet period.
  std::unordered_set<ResourceId> waiting;
  // By project, each copy with the node of the folder it copied.
  std::vector<std::pair<fs::path, CopiesFound>> originals;
  for (const ProjectState& project : context.state.projects)
    if (auto tree = held_data_tree(project))
      if (CopiesFound found = copies_in_tree(context.state, *tree, copies, waiting); !found.empty())
        originals.emplace_back(project.path, std::move(found));
  // An id no two held folders share any more needs no note of who took it.
  std::erase_if(context.state.ledger.claimed_ids, [&](const auto& noted) { return !waiting.contains(noted.first); });
  if (copies.empty()) return {};
  std::unordered_set<std::string> copied;
  for (const fs::path& folder : copies) copied.insert(path_key(folder));
  const KeepsIds keep = [&](const fs::path& at) { return !copied.contains(path_key(at)); };
  for (const fs::path& folder : outermost(copies))
    if (auto report = reassign_tree_ids(folder, keep))
      platform::log_warn("copied tree not fully given new ids: " + report_text(*report));
  // A copy whose records came after its folder (as a sync tool writes
  // them) is told only now; taken while its original's list waited for an
  // edit (behind a storm), it carries the entry that the edit, made since,
  // dropped from the original: its list follows the original's first.
  for (const auto& [project, found] : originals) note_copies(context.state, project, found);
  for (const fs::path& folder : copies)
    if (auto rid = stored_rid(folder))
      if (auto files = copy_files_of(context.state, *rid))
        follow_listed_files(*context.state.ledger.readings, folder, &*files);
  std::vector<Update> updates;
  const ResourceId parent = ResourceId::new_v7();
  for (const fs::path& folder : outermost(std::move(copies)))
    for (Update& u : reconcile_folder(context, folder, parent)) updates.push_back(std::move(u));
  return updates;
}

void write_records_owed_at_start(EventContext& context) {
  if (!context.config.sync_records) return;
  for (const ProjectState& project : context.state.projects) {
    auto tree = held_data_tree(project);
    if (!tree) continue;
    fs::path data_folder = fs::path(path_key(tree->data_folder));
    // What cannot be written now is owed: a folder made or moved while the
    // daemon loaded gets its records where the watcher then reports it.
    std::vector<OwedRecords> owed, waiting;
    const bool written =
        write_tree_records_owed(*context.state.ledger.readings, tree->graph, data_folder, owed, waiting);
    for (const OwedRecords& entry : owed) {
      log_dropped_event("start-up", "the folder's records are not written (owed)", entry.folder);
      note_owed(context.state, entry.folder, entry.kind);
    }
    for (const OwedRecords& entry : waiting) note_owed(context.state, entry.folder, entry.kind);
    if (!written) continue;
    GraphResource resource = GraphResource::absent();
    if (auto graph = load_graph(data_folder); graph.ok()) resource.present = std::move(graph).value();
    apply_prepared(context.state, graph_action(project.path, GraphAction{GraphAction::Set{std::move(resource)}}));
  }
}
}  // namespace zarp::project_daemon
