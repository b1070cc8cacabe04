#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/event/reconcile_parts.h"
#include "local/project_daemon/src/event/reconciliation.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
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
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/event/container_identity.h"
#include "local/project_daemon/src/event/held_moves.h"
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
#include "platform/src/task_pool.h"

namespace zarp::project_daemon {

using namespace reconcile_parts;

namespace reconcile_parts {

namespace fs = std::filesystem;

// How a held sub-tree and the same folder's tree on disk correspond: the
// comparison step of a reconciliation, which reads and changes nothing.
// Both are flattened in pre-order, the held one with names and ids only.
struct SubtreeComparison {
  std::vector<size_t> placed;         // by folder on disk: the held folder it is; kNone: it arrived
  std::vector<bool> inside_arrival;   // by folder on disk: it lies inside a folder that arrived
  std::vector<size_t> claimed_by;     // by held folder: the folder on disk that is it; kNone: gone
  std::vector<bool> keeps_below;      // by held folder: a folder on disk that is held lies below it
  std::unordered_map<ResourceId, size_t> held_by_rid;
  std::unordered_map<ResourceId, size_t> fresh_by_rid;
};

// Whether a kept container folder (not the data folder) whose record names
// another than its folder was renamed while the daemon watched, its name not
// saved yet (renamed_from_while_watched).
bool renamed_while_watched(const DaemonState& state, const Reconciliation::KeptFolder& kept) {
  if (!kept.named || !kept.fresh.properties.ok()) return false;
  const std::string& stored = kept.fresh.properties.value().properties.name;
  return stored != json::to_utf8_lossy(kept.at.filename().native()) &&
         (state.ledger.renamed_ids.contains(kept.fresh.properties.value().rid) ||
          state.ledger.renamed_from_while_watched(kept.at, stored));
}

// A folder on disk is the held folder with its container id (unless that
// one is still where it was: this one is a copy), else the held folder at
// its place when neither has an id that says otherwise.
SubtreeComparison compare_subtrees(const HeldTreeIndex& held, const std::vector<FlatFolder>& fresh) {
  std::unordered_map<ResourceId, size_t> held_by_rid;
  std::unordered_map<ResourceId, size_t> fresh_by_rid;
  std::unordered_map<std::string, size_t> fresh_by_rel;
  for (size_t h = 0; h < held.size(); ++h)
    if (held[h].rid) held_by_rid.emplace(*held[h].rid, h);
  for (size_t f = 0; f < fresh.size(); ++f) {
    fresh_by_rel.emplace(fresh[f].rel, f);
    if (fresh[f].rid) fresh_by_rid.emplace(*fresh[f].rid, f);
  }

  // Which held folder each folder on disk is; kNone: it arrived.
  std::vector<size_t> placed(fresh.size(), kNone);
  std::vector<bool> inside_arrival(fresh.size(), false);
  std::vector<size_t> claimed_by(held.size(), kNone);
  auto claim = [&](size_t f, size_t h) {
    placed[f] = h;
    claimed_by[h] = f;
  };
  claim(0, 0);
  for (size_t f = 1; f < fresh.size(); ++f) {
    size_t up = fresh[f].parent;
    if (placed[up] == kNone) {
      inside_arrival[f] = true;
      continue;
    }
    const FlatFolder& on_disk = fresh[f];
    const size_t same_place = held.at(on_disk.rel);
    size_t here = same_place == kNone || claimed_by[same_place] != kNone ? kNone : same_place;
    if (on_disk.rid) {
      auto known = held_by_rid.find(*on_disk.rid);
      if (known != held_by_rid.end() && claimed_by[known->second] == kNone) {
        const HeldFolder& was = held[known->second];
        // The container is still where it was (another folder carries a
        // copy of its id): this one is a copy.
        auto still = fresh_by_rel.find(was.rel);
        bool copy = was.rel != on_disk.rel && still != fresh_by_rel.end() && fresh[still->second].rid == on_disk.rid;
        if (!copy) claim(f, known->second);
        continue;
      }
      // An id the held tree does not know: the folder that had no records
      // got some, or a new tree arrived over a folder of that name.
      if (here != kNone && !held[here].rid) claim(f, here);
      continue;
    }
    // No records on disk: the same folder, unless the held container left
    // for another place.
    if (here != kNone && !(held[here].rid && fresh_by_rid.count(*held[here].rid))) claim(f, here);
  }

  // Held folders with a kept folder below them.
  std::vector<bool> keeps_below(held.size(), false);
  for (size_t h = held.size(); h-- > 1;)
    if ((claimed_by[h] != kNone || keeps_below[h]) && held[h].parent != kNone) keeps_below[held[h].parent] = true;
  return SubtreeComparison{std::move(placed),      std::move(inside_arrival), std::move(claimed_by),
                           std::move(keeps_below), std::move(held_by_rid),    std::move(fresh_by_rid)};
}

}  // namespace reconcile_parts

namespace {

// One run over a reconciled sub-tree: the held folders, the folders on
// disk, how they correspond, and what the steps found so far.
struct SubtreeRun {
  HeldTreeIndex held;
  ListedGraph listed;  // the tree on disk, its folders' files as the load listed them
  std::vector<FlatFolder> fresh;
  SubtreeComparison compared;
  std::vector<bool> reinsert;                        // by folder on disk: loaded anew with its sub-tree
  std::vector<std::pair<size_t, size_t>> moving_in;  // held folder, the folder on disk it is, inside an arrival
  std::vector<Reconciliation::Arrival> arrivals;
  std::vector<fs::path> targets;  // the graph path of each arrival
};

// What a reconciliation knows of the held containers that a tree loaded
// anew holds: the files each was held with, by folder, which keep their
// ids, and which were renamed where the handlers did not see it.
struct HeldInArrivals {
  std::unordered_map<std::string, HeldFiles> files;
  std::unordered_set<std::string> moved_in;
  CopiesFound copies;
  KeepsIds departed;
  MovesToldApart told_apart;
  std::vector<fs::path> renamed_anew;
};

// Reads the reconciled folder's tree as the disk holds it and compares it
// with the held sub-tree of `top`. None when it could not be read: the
// folder is owed a reconciliation.
std::optional<SubtreeRun> read_subtree(Reconciliation& run, const Node& top) {
  HeldTreeIndex held(run.graph(), top);
  // A folder whose record files are as they were when its node's records
  // were read is not read again: a reconciliation of a large tree, for a
  // move or a lost change, reads the records of the few folders that
  // changed.
  const HeldFolders held_folder = [&](const fs::path& path) -> const Node* {
    const std::string& at = path.native();
    const std::string& base = run.folder.native();
    if (at.size() < base.size() || at.compare(0, base.size(), base) != 0) return nullptr;
    if (at.size() > base.size() && at[base.size()] != '/') return nullptr;
    const size_t h = held.at(std::string_view(at).substr(std::min(at.size(), base.size() + 1)));
    return h == kNone ? nullptr : &held[h].node;
  };
  auto fresh_graph = load_listed_graph(run.folder, held_folder);
  // A folder below it renamed or removed while it was read: read it again
  // as it is now, as an arriving tree is walked again.
  for (int attempt = 0; attempt < 3 && !fresh_graph.ok() && platform::is_folder(run.folder); ++attempt)
    fresh_graph = load_listed_graph(run.folder, held_folder);
  if (!fresh_graph.ok()) {
    // Still changing: it is reconciled again once the disk holds still (or
    // by the next change below it), so that nothing it covered is lost.
    log_dropped_event("reconciliation", "the folder could not be loaded (owed)", run.folder);
    note_owed(run.context.state, run.folder, OwedRecords::Kind::Reconciliation);
    return std::nullopt;
  }
  SubtreeRun s{std::move(held), std::move(fresh_graph).value(), {}, {}, {}, {}, {}, {}};
  s.fresh = flatten(s.listed.graph, s.listed.graph.root, Contents::Take);
  s.compared = compare_subtrees(s.held, s.fresh);
  s.reinsert.assign(s.fresh.size(), false);
  return s;
}

// Held folders that nothing on disk is any more leave; those with a kept
// folder below them go only once it has moved out. One found with its id
// inside a folder that arrived moved there: it moves with that folder's
// arrival (hang_arrived_tree), and goes afterwards only when that did not
// take it.
void remove_gone(Reconciliation& run, SubtreeRun& s) {
  const SubtreeComparison& c = s.compared;
  std::vector<bool> removed(s.held.size(), false);
  for (size_t h = 1; h < s.held.size(); ++h) {
    if (c.claimed_by[h] != kNone || c.keeps_below[h]) continue;
    removed[h] = true;
    const HeldFolder& gone = s.held[h];
    if (removed[gone.parent]) continue;  // goes with its parent
    if (gone.rid)
      if (auto there = c.fresh_by_rid.find(*gone.rid);
          there != c.fresh_by_rid.end() && c.inside_arrival[there->second] &&
          tell_held_container(run.context.state, gone.node, *gone.rid, below(run.folder, s.fresh[there->second].rel)) ==
              HeldContainerAt::Moved) {
        s.moving_in.emplace_back(h, there->second);
        continue;
      }
    run.remove(graph_below(run.graph_path, gone.rel));
  }
}

// Moves and renames, parents first. A container that cannot move where it
// now is (its place still taken, or its node gone with a removed parent) is
// loaded anew there with its whole sub-tree. Then what is left of held
// folders that are gone, and the held nodes of containers loaded anew, go.
void follow_moved(Reconciliation& run, SubtreeRun& s) {
  SubtreeComparison& c = s.compared;
  const std::vector<FlatFolder>& fresh = s.fresh;
  std::vector<size_t> end(fresh.size());
  for (size_t f = 0; f < fresh.size(); ++f) end[f] = f + 1;
  for (size_t f = fresh.size(); f-- > 1;) end[fresh[f].parent] = std::max(end[fresh[f].parent], end[f]);
  auto load_anew = [&](size_t f) {
    s.reinsert[f] = true;
    for (size_t g = f + 1; g < end[f]; ++g) c.inside_arrival[g] = true;
  };
  auto stays = [&](const Node& node) {
    for (size_t h = 0; h < s.held.size(); ++h)
      if (s.held[h].node == node) return c.claimed_by[h] != kNone || c.keeps_below[h];
    return false;
  };
  for (size_t f = 1; f < fresh.size(); ++f) {
    size_t h = c.placed[f];
    if (c.inside_arrival[f] || h == kNone || s.held[h].rel == fresh[f].rel) continue;
    auto current = graph::path(run.graph(), s.held[h].node);
    if (!current) {
      load_anew(f);
      continue;
    }
    fs::path from = *current;
    fs::path target = graph_below(run.graph_path, fresh[f].rel);
    if (from == target) continue;  // moved with its parent
    if (auto occupant = graph::find(run.graph(), target); occupant.ok() && occupant.value() && stays(*occupant.value())) {
      run.remove(from);
      load_anew(f);
      continue;
    }
    // A move found here rather than reported: a change the watcher reports
    // later at the folder's old place is followed where it went, as after
    // a reported move. It is known to have been made by now only: behind a
    // storm, the changes observed after the event being handled may well
    // have come before it (its own report, if it comes, tells when).
    run.context.state.ledger.note_move(path_key(run.folder_at(from)), path_key(run.folder_at(target)),
                                       std::chrono::steady_clock::now());
    HeldMove move{.project = run.project, .project_id = run.project_id, .from = from, .to = target,
                  .from_folder = run.folder_at(from), .to_folder = run.folder_at(target),
                  .occupant_left = run.folder_at(target)};
    if (!move_held_container(run.context, move, run.parent, run.updates)) {
      run.remove(from);
      load_anew(f);
    }
  }
  for (size_t h = 1; h < s.held.size(); ++h) {
    bool gone = c.keeps_below[h] && c.claimed_by[h] == kNone;
    bool replaced = c.claimed_by[h] != kNone && (c.inside_arrival[c.claimed_by[h]] || s.reinsert[c.claimed_by[h]]);
    if (!gone && !replaced) continue;
    auto current = graph::path(run.graph(), s.held[h].node);
    if (current) run.remove(*current);
  }
}

// The trees that arrived (records written first when they are new) and
// those loaded anew, each at the outermost of its folders.
void plan_arrivals(Reconciliation& run, SubtreeRun& s) {
  const SubtreeComparison& c = s.compared;
  for (size_t f = 1; f < s.fresh.size(); ++f) {
    if (c.placed[f] != kNone && !s.reinsert[f]) continue;
    const size_t up = s.fresh[f].parent;
    if (c.placed[up] == kNone || c.inside_arrival[up] || s.reinsert[up]) continue;
    const fs::path at = below(run.folder, s.fresh[f].rel);
    // A new tree gets its records once the watcher is quiet; until then the
    // state lacks it, as it lacks a tree whose report is still to come.
    if (!s.reinsert[f] && run.context.config.sync_records && run.arrival_waits(at)) {
      note_arrival(run.context.state, at, std::chrono::steady_clock::now());
      continue;
    }
    s.targets.push_back(graph_below(run.graph_path, s.fresh[f].rel));
    s.arrivals.push_back(Reconciliation::Arrival{at, s.targets.back().parent_path(), !s.reinsert[f], {}, {},
                                                 Err{ErrorKind::NotFound}, {}});
  }
}

// A held container found inside an arrival (moved into a new folder) or
// loaded anew only moved: its files are followed as where it stays. It is
// known by the id it had when the sub-tree was read. One that left its
// place for a new folder keeps its ids, as its move alone would (a copy,
// whose original is still held where it was, gets new ones).
HeldInArrivals held_in_arrivals(Reconciliation& run, const SubtreeRun& s) {
  DaemonState& state = run.context.state;
  const SubtreeComparison& c = s.compared;
  HeldInArrivals in;
  in.departed = keeps_departed_ids(state, run.project, nullptr, &in.copies);
  for (size_t f = 1; f < s.fresh.size(); ++f) {
    const FlatFolder& on_disk = s.fresh[f];
    if (!(c.inside_arrival[f] || s.reinsert[f]) || !on_disk.rid) continue;
    auto known = c.held_by_rid.find(*on_disk.rid);
    const fs::path at = below(run.folder, on_disk.rel);
    std::string key = path_key(at);
    if ((known != c.held_by_rid.end() &&
         fs::path(s.held[known->second].rel).filename() != fs::path(on_disk.rel).filename()) ||
        state.ledger.renamed_ids.contains(*on_disk.rid))
      in.renamed_anew.push_back(at);
    if (known == c.held_by_rid.end()) {
      // A copy taken in this period, given its new id.
      if (auto copied = copy_files_of(state, *on_disk.rid)) {
        in.files.emplace(std::move(key), std::move(*copied));
        continue;
      }
      // Let go in this period and back with its id, which it keeps: it
      // only moved, as load_arrived_tree takes it.
      auto left = state.ledger.departed_ids.find(*on_disk.rid);
      if (left == state.ledger.departed_ids.end() || !in.departed(fs::path(key))) continue;
      if (moved_rather_than_copied(state, *on_disk.rid, fs::path(key))) in.told_apart.emplace_back(left->second, key);
      if (auto files = departed_files_of(state, *on_disk.rid, fs::path(key)))
        in.files.emplace(std::move(key), std::move(*files));
      continue;
    }
    const HeldFolder& was = s.held[known->second];
    if (c.inside_arrival[f] && c.claimed_by[known->second] == kNone && c.fresh_by_rid.at(*on_disk.rid) == f) {
      in.moved_in.insert(key);
      if (moved_rather_than_copied(state, *on_disk.rid, fs::path(key)))
        in.told_apart.emplace_back(below(run.folder, was.rel), key);
    }
    in.files.emplace(key, held_files_of(state, was.node, state.ledger.touched_paths, fs::path(key)));
  }
  return in;
}

}  // namespace

namespace reconcile_parts {

bool Reconciliation::arrival_waits(const fs::path& folder) const {
  return !writes_owed() || (context.arrivals_wait_for_still_disk && tree_changed_lately(folder));
}

void Reconciliation::run_container(const Node& node) {
  auto fresh = load_container_node(folder);
  if (!fresh.ok()) return;
  KeptRun kept;
  kept.add(KeptFolder{folder, std::move(fresh).value(), graph_path != "/", std::nullopt, {}}, node, graph_path);
  kept.folders.back().renamed = renamed_while_watched(context.state, kept.folders.back());
  settle_kept_folders(kept, 0, [](size_t) {});
  follow_kept_folders(kept);
}

void Reconciliation::run(const Node& top) {
  if (context.config.sync_records) retry_owed_records();
  std::optional<SubtreeRun> read = read_subtree(*this, top);
  if (!read) return;
  SubtreeRun& s = *read;
  // What the comparison calls for: the held folders that are gone leave,
  // moved ones follow, arrivals hang in, kept ones follow their records,
  // each written to disk and published.
  remove_gone(*this, s);
  follow_moved(*this, s);
  plan_arrivals(*this, s);
  HeldInArrivals in = held_in_arrivals(*this, s);
  // Renamed where the handlers did not see it: named after its folder
  // before it is read, as its rename would have it.
  for (const fs::path& at : in.renamed_anew)
    save_name_or_owe(context, at, OsString{at.filename().native()}, "reconciliation");
  // What was owed where they left is made where they came, before they
  // are read there; the folder is read whole, and the touched paths stay
  // (a settle pass may be reading them).
  follow_moves_told_apart(context.state, std::move(in.told_apart), false);
  const KeepsIds keeps_ids = [&](const fs::path& at) { return in.moved_in.contains(path_key(at)) || in.departed(at); };
  const HeldContainer was_held = [&](const fs::path& at) -> const HeldFiles* {
    auto found = in.files.find(path_key(at));
    return found == in.files.end() ? nullptr : &found->second;
  };
  KeptRun kept;
  for (size_t f = 0; f < s.fresh.size(); ++f) {
    const size_t h = s.compared.placed[f];
    if (s.compared.inside_arrival[f] || h == kNone || s.reinsert[f]) continue;
    s.held[h].node.set_link_names(s.fresh[f].node.link_names());
    auto files = s.listed.file_names.find(s.fresh[f].node.identity());
    const fs::path at_graph = graph_below(graph_path, s.fresh[f].rel);
    kept.add(KeptFolder{below(folder, s.fresh[f].rel), std::move(s.fresh[f].container), at_graph != "/",
                        std::nullopt, {}},
             s.held[h].node, at_graph);
    // Found under another name than the state held it by: renamed where
    // the handlers did not see it (a move keeps the name it is stored by).
    kept.folders.back().renamed = fs::path(s.held[h].rel).filename() != fs::path(s.fresh[f].rel).filename() ||
                                  renamed_while_watched(context.state, kept.folders.back());
    if (files != s.listed.file_names.end()) kept.folders.back().files = std::move(files->second);
  }
  // No kept folder lies inside an arrival, and an arrival's records lie
  // in its own folders: the two never touch the same file.
  settle_kept_folders(kept, s.arrivals.size(), [&](size_t i) { make_ready(s.arrivals[i], keeps_ids, was_held); });
  note_copies(context.state, project, in.copies);
  for (size_t i = 0; i < s.arrivals.size(); ++i) {
    auto occupant = graph::find(graph(), s.targets[i]);
    if (occupant.ok() && occupant.value()) remove(s.targets[i]);
    hang(s.arrivals[i]);
  }
  for (const auto& [h, f] : s.moving_in) {
    auto now = graph::path(graph(), s.held[h].node);
    if (now && fs::path(*now) != graph_below(graph_path, s.fresh[f].rel)) remove(*now);
  }
  follow_kept_folders(kept);
  if (context.config.sync_records) drop_owed_records_gone();
}

// reconcile_folder, where what is owed is written when `quiet`
// (Reconciliation).
std::vector<Update> reconcile_covering_folder(EventContext& context, const fs::path& path, const ResourceId& parent,
                                              bool quiet) {
  auto tree = data_tree_of(context.state, path);
  if (!tree) return {};
  const ProjectResources& resources = *tree->project->fs_resource.present;
  const fs::path& data_folder = tree->data_folder;
  ResourceId project_id = resources.properties.value().rid;
  fs::path project_path = tree->project->path;

  bool data_exists = platform::is_folder(data_folder);
  if (!resources.graph.present) {
    if (!data_exists) return {};
    return replace_whole_graph(context, project_path, project_id, data_folder, parent);
  }
  if (!data_exists) return replace_whole_graph(context, project_path, project_id, data_folder, parent);

  const NodeGraph& graph = *resources.graph.present;
  auto [folder, node] = covering_held_folder(graph, data_folder, path);
  if (folder == data_folder) {
    auto held = graph.root.snapshot();
    auto disk = stored_rid(data_folder);
    if (held.properties.ok() && disk && held.properties.value().rid != *disk)
      return replace_whole_graph(context, project_path, project_id, data_folder, parent);
  }

  Reconciliation run{context, parent, project_path, project_id, data_folder, folder,
                     *graph_path_below(data_folder, folder), {}, quiet};
  run.run(node);
  return std::move(run.updates);
}

}  // namespace reconcile_parts

std::vector<Update> reconcile_folder(EventContext& context, const fs::path& path, const ResourceId& parent) {
  return reconcile_covering_folder(context, path, parent, false);
}

namespace reconcile_parts {

// The asset list (and the other files) of the one container at `folder`
// made equal to the disk; nothing when the folder is not a held container.
std::vector<Update> reconcile_container(EventContext& context, const fs::path& folder, const ResourceId& parent) {
  auto place = data_tree_place(context.state, folder);
  if (!place || !platform::is_folder(folder)) return {};
  const ProjectResources& resources = *place->project->fs_resource.present;
  auto node = graph::find(*resources.graph.present, place->graph_path);
  if (!node.ok() || !node.value()) return {};
  Reconciliation run{context, parent, place->project->path, resources.properties.value().rid,
                     place->data_folder, folder, place->graph_path, {}};
  run.run_container(*node.value());
  return std::move(run.updates);
}

// Reconciles each folder from the folder that covers it; once the watcher is
// quiet (`quiet`), what is owed inside them is written.
std::vector<Update> reconcile_each(EventContext& context, std::vector<fs::path> folders, const ResourceId& parent,
                                   bool quiet) {
  // The paths of one report often lie in many folders below one that moved
  // or went (the records written into a tree renamed meanwhile): each is
  // reconciled from the folder that covers it, and that folder only once,
  // not once for every path below it.
  for (auto& folder : folders) folder = reconciled_folder(context.state, folder);
  std::vector<Update> updates;
  const UpdatesInHand held(updates);
  for (const auto& folder : outermost(std::move(folders))) {
    try {
      for (Update& u : reconcile_covering_folder(context, folder, parent, quiet)) updates.push_back(std::move(u));
    } catch (const std::exception& e) {
      // What was changed before stays; the owed reconciliation of the
      // folder takes up the rest.
      platform::log_error(std::string("reconciliation stopped: ") + e.what() + ": " + folder.string());
      note_owed(context.state, folder, OwedRecords::Kind::Reconciliation);
    }
    (void)between_described_steps();
  }
  return updates;
}

std::vector<Update> follow_settled_folders(EventContext& context, const ResourceId& parent, const fs::path& project,
                                           const ResourceId& project_id, const fs::path& data_folder,
                                           std::vector<SettledFolder>& folders, bool graph_changed) {
  Reconciliation run{context, parent, project, project_id, data_folder, data_folder, "/", {}, true};
  if (graph_changed) {
    // Where each node is now: a folder that a reconciliation of this pass
    // took elsewhere (or away) is not followed at a place that no longer
    // holds it; that place is reconciled again instead.
    std::unordered_map<const void*, std::string> place;
    for (HeldFolder& held : flatten_held(run.graph(), run.graph().root))
      place.emplace(held.node.identity(), std::move(held.rel));
    std::erase_if(folders, [&](const SettledFolder& folder) {
      auto now = place.find(folder.node.identity());
      if (now != place.end() && now->second == folder.rel) return false;
      note_owed(context.state, folder.folder, OwedRecords::Kind::Reconciliation);
      return true;
    });
  }
  Reconciliation::KeptRun kept;
  kept.folders.reserve(folders.size());
  for (SettledFolder& folder : folders) {
    folder.node.set_link_names(std::move(folder.disk->links));
    kept.add(Reconciliation::KeptFolder{std::move(folder.folder), std::move(folder.disk->container),
                                        !folder.rel.empty(), std::move(folder.disk->files), {}},
             folder.node, graph_below("/", std::string(folder.rel)));
    kept.folders.back().renamed = renamed_while_watched(context.state, kept.folders.back());
  }
  run.settle_kept_folders(kept, 0, [](size_t) {});
  run.follow_kept_folders(kept, [&](size_t k) {
    if (!kept.settled[k].reload && folders[k].disk->records_read)
      folders[k].node.set_record_stamps(folders[k].disk->stamps);  // it holds what was read after them
  });
  run.follow_linked_entries();
  free_later(std::move(kept.folders));
  return std::move(run.updates);
}

std::vector<Update> follow_linked_entries_of(EventContext& context, const ResourceId& parent,
                                             const ProjectState& project, const fs::path& data_folder) {
  Reconciliation run{context, parent, project.path, project.fs_resource.present->properties.value().rid,
                     data_folder, data_folder, "/", {}};
  run.follow_linked_entries();
  return std::move(run.updates);
}

}  // namespace reconcile_parts

}  // namespace zarp::project_daemon
