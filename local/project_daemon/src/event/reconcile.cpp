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
#include "local/project_daemon/src/event/arriving_trees.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/event/container_identity.h"
#include "local/project_daemon/src/event/held_moves.h"
#include "local/project_daemon/src/event/record_writes.h"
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
SubtreeComparison compare_subtrees(const std::vector<FlatFolder>& held, const std::vector<FlatFolder>& fresh) {
  std::unordered_map<std::string, size_t> held_by_rel;
  std::unordered_map<ResourceId, size_t> held_by_rid;
  std::unordered_map<ResourceId, size_t> fresh_by_rid;
  std::unordered_map<std::string, size_t> fresh_by_rel;
  for (size_t h = 0; h < held.size(); ++h) {
    held_by_rel.emplace(held[h].rel, h);
    if (held[h].rid) held_by_rid.emplace(*held[h].rid, h);
  }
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
    auto same_place = held_by_rel.find(on_disk.rel);
    size_t here = same_place == held_by_rel.end() || claimed_by[same_place->second] != kNone ? kNone
                                                                                             : same_place->second;
    if (on_disk.rid) {
      auto known = held_by_rid.find(*on_disk.rid);
      if (known != held_by_rid.end() && claimed_by[known->second] == kNone) {
        const FlatFolder& was = held[known->second];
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

bool Reconciliation::arrival_waits(const fs::path& folder) const {
  return !writes_owed() || (context.arrivals_wait_for_still_disk && tree_changed_lately(folder));
}

void Reconciliation::run_container(const Node& node) {
  auto fresh = load_container_node(folder);
  if (!fresh.ok()) return;
  state::Container held = node.snapshot();
  std::vector<KeptFolder> kept;
  kept.push_back(KeptFolder{folder, std::move(fresh).value(), graph_path != "/", std::nullopt,
                            held_files_of(context.state, node, context.state.ledger.touched_paths, folder)});
  kept.back().renamed = renamed_while_watched(context.state, kept.back());
  follow_container(graph_path, held, std::move(write_kept_records(std::move(kept)).front()));
}

void Reconciliation::run(const Node& top) {
  if (context.config.sync_records) retry_owed_records();
  std::vector<FlatFolder> held = flatten(graph(), top, Contents::Ids);
  // A folder whose record files are as they were when its node's records
  // were read is not read again: a reconciliation of a large tree, for a
  // move or a lost change, reads the records of the few folders that
  // changed.
  std::unordered_map<std::string_view, const Node*> held_at;
  held_at.reserve(held.size());
  for (const FlatFolder& h : held) held_at.emplace(h.rel, &h.node);
  const HeldFolders held_folder = [&](const fs::path& path) -> const Node* {
    const std::string& at = path.native();
    const std::string& base = folder.native();
    if (at.size() < base.size() || at.compare(0, base.size(), base) != 0) return nullptr;
    if (at.size() > base.size() && at[base.size()] != '/') return nullptr;
    const std::string_view rel = std::string_view(at).substr(std::min(at.size(), base.size() + 1));
    auto found = held_at.find(rel);
    return found == held_at.end() ? nullptr : found->second;
  };
  // Its folders' files as listed by the load: what their asset lists
  // follow.
  auto fresh_graph = load_listed_graph(folder, held_folder);
  // A folder below it renamed or removed while it was read: read it again
  // as it is now, as an arriving tree is walked again.
  for (int attempt = 0; attempt < 3 && !fresh_graph.ok() && platform::is_folder(folder); ++attempt)
    fresh_graph = load_listed_graph(folder, held_folder);
  if (!fresh_graph.ok()) {
    // Still changing: it is reconciled again once the disk holds still (or
    // by the next change below it), so that nothing it covered is lost.
    log_dropped_event("reconciliation", "the folder could not be loaded (owed)", folder);
    note_owed(context.state, folder, OwedRecords::Kind::Reconciliation);
    return;
  }
  const NodeGraph& fresh_tree = fresh_graph.value().graph;
  std::vector<FlatFolder> fresh = flatten(fresh_tree, fresh_tree.root, Contents::Take);

  // The comparison, then what it calls for: the held folders that are
  // gone leave, moved ones follow, arrivals hang in, kept ones follow
  // their records, each written to disk and published.
  SubtreeComparison compared = compare_subtrees(held, fresh);
  const std::vector<size_t>& placed = compared.placed;
  std::vector<bool>& inside_arrival = compared.inside_arrival;
  const std::vector<size_t>& claimed_by = compared.claimed_by;
  const std::vector<bool>& keeps_below = compared.keeps_below;
  const auto& held_by_rid = compared.held_by_rid;
  const auto& fresh_by_rid = compared.fresh_by_rid;

  // Held folders that nothing on disk is any more; those with a kept
  // folder below them go only once it has moved out. One found with its id
  // inside a folder that arrived moved there: it moves with that folder's
  // arrival (hang_arrived_tree), and goes here only when that did not take
  // it.
  std::vector<bool> removed(held.size(), false);
  std::vector<std::pair<size_t, size_t>> moving_in;  // held folder, the folder on disk it is
  for (size_t h = 1; h < held.size(); ++h) {
    if (claimed_by[h] != kNone || keeps_below[h]) continue;
    removed[h] = true;
    if (removed[held[h].parent]) continue;  // goes with its parent
    if (held[h].rid)
      if (auto there = fresh_by_rid.find(*held[h].rid);
          there != fresh_by_rid.end() && inside_arrival[there->second] &&
          tell_held_container(context.state, held[h].node, *held[h].rid, below(folder, fresh[there->second].rel)) ==
              HeldContainerAt::Moved) {
        moving_in.emplace_back(h, there->second);
        continue;
      }
    remove(graph_below(graph_path, held[h].rel));
  }

  // Moves and renames, parents first. A container that cannot move where
  // it now is (its place still taken, or its node gone with a removed
  // parent) is loaded anew there with its whole sub-tree.
  std::vector<bool> reinsert(fresh.size(), false);
  std::vector<size_t> end(fresh.size());
  for (size_t f = 0; f < fresh.size(); ++f) end[f] = f + 1;
  for (size_t f = fresh.size(); f-- > 1;) end[fresh[f].parent] = std::max(end[fresh[f].parent], end[f]);
  auto load_anew = [&](size_t f) {
    reinsert[f] = true;
    for (size_t g = f + 1; g < end[f]; ++g) inside_arrival[g] = true;
  };
  auto stays = [&](const Node& node) {
    for (size_t h = 0; h < held.size(); ++h)
      if (held[h].node == node) return claimed_by[h] != kNone || keeps_below[h];
    return false;
  };
  for (size_t f = 1; f < fresh.size(); ++f) {
    size_t h = placed[f];
    if (inside_arrival[f] || h == kNone || held[h].rel == fresh[f].rel) continue;
    auto current = graph::path(graph(), held[h].node);
    if (!current) {
      load_anew(f);
      continue;
    }
    fs::path from = *current;
    fs::path target = graph_below(graph_path, fresh[f].rel);
    if (from == target) continue;  // moved with its parent
    if (auto occupant = graph::find(graph(), target); occupant.ok() && occupant.value() && stays(*occupant.value())) {
      remove(from);
      load_anew(f);
      continue;
    }
    // A move found here rather than reported: a change the watcher reports
    // later at the folder's old place is followed where it went, as after
    // a reported move. It is known to have been made by now only: behind a
    // storm, the changes observed after the event being handled may well
    // have come before it (its own report, if it comes, tells when).
    context.state.ledger.note_move(path_key(folder_at(from)), path_key(folder_at(target)),
              std::chrono::steady_clock::now());
    HeldMove move{.project = project, .project_id = project_id, .from = from, .to = target,
                  .from_folder = folder_at(from), .to_folder = folder_at(target), .occupant_left = folder_at(target)};
    if (!move_held_container(context, move, parent, updates)) {
      remove(from);
      load_anew(f);
    }
  }
  // What is left of held folders that are gone, and the held nodes of
  // containers that were loaded anew.
  for (size_t h = 1; h < held.size(); ++h) {
    bool gone = keeps_below[h] && claimed_by[h] == kNone;
    bool replaced = claimed_by[h] != kNone && (inside_arrival[claimed_by[h]] || reinsert[claimed_by[h]]);
    if (!gone && !replaced) continue;
    auto current = graph::path(graph(), held[h].node);
    if (current) remove(*current);
  }

  // Arrived trees (records written first when they are new) and the kept
  // containers' records, all side by side; then the arrivals hung in in
  // order, and the kept containers followed.
  std::vector<Arrival> arrivals;
  std::vector<fs::path> targets;
  for (size_t f = 1; f < fresh.size(); ++f) {
    if (placed[f] != kNone && !reinsert[f]) continue;
    if (placed[fresh[f].parent] == kNone || inside_arrival[fresh[f].parent] || reinsert[fresh[f].parent]) continue;
    // A new tree gets its records once the watcher is quiet; until then the
    // state lacks it, as it lacks a tree whose report is still to come.
    if (!reinsert[f] && context.config.sync_records && arrival_waits(below(folder, fresh[f].rel))) {
      note_arrival(context.state, below(folder, fresh[f].rel), std::chrono::steady_clock::now());
      continue;
    }
    targets.push_back(graph_below(graph_path, fresh[f].rel));
    arrivals.push_back(Arrival{below(folder, fresh[f].rel), targets.back().parent_path(), !reinsert[f], {}, {},
                               Err{ErrorKind::NotFound}, {}});
  }
  // A held container found inside an arrival (moved into a new folder) or
  // loaded anew only moved: its files are followed as where it stays. It
  // is known by the id it had when the sub-tree was read. One that left
  // its place for a new folder keeps its ids, as its move alone would
  // (a copy, whose original is still held where it was, gets new ones).
  std::unordered_map<std::string, HeldFiles> held_folders;
  std::unordered_set<std::string> moved_in;
  CopiesFound copies;
  const KeepsIds departed = keeps_departed_ids(context.state, project, nullptr, &copies);
  MovesToldApart told_apart;
  std::vector<fs::path> renamed_anew;  // held containers loaded anew under another name
  for (size_t f = 1; f < fresh.size(); ++f) {
    if (!(inside_arrival[f] || reinsert[f]) || !fresh[f].rid) continue;
    auto known = held_by_rid.find(*fresh[f].rid);
    std::string key = path_key(below(folder, fresh[f].rel));
    if ((known != held_by_rid.end() &&
         fs::path(held[known->second].rel).filename() != fs::path(fresh[f].rel).filename()) ||
        context.state.ledger.renamed_ids.contains(*fresh[f].rid))
      renamed_anew.push_back(below(folder, fresh[f].rel));
    if (known == held_by_rid.end()) {
      // A copy taken in this period, given its new id.
      if (auto copied = copy_files_of(context.state, *fresh[f].rid)) {
        held_folders.emplace(std::move(key), std::move(*copied));
        continue;
      }
      // Let go in this period and back with its id, which it keeps: it
      // only moved, as load_arrived_tree takes it.
      auto left = context.state.ledger.departed_ids.find(*fresh[f].rid);
      if (left == context.state.ledger.departed_ids.end() || !departed(fs::path(key))) continue;
      if (moved_rather_than_copied(context.state, *fresh[f].rid, fs::path(key)))
        told_apart.emplace_back(left->second, key);
      if (auto files = departed_files_of(context.state, *fresh[f].rid, fs::path(key)))
        held_folders.emplace(std::move(key), std::move(*files));
      continue;
    }
    if (inside_arrival[f] && claimed_by[known->second] == kNone && fresh_by_rid.at(*fresh[f].rid) == f) {
      moved_in.insert(key);
      if (moved_rather_than_copied(context.state, *fresh[f].rid, fs::path(key)))
        told_apart.emplace_back(below(folder, held[known->second].rel), key);
    }
    held_folders.emplace(key, held_files_of(context.state, held[known->second].node, context.state.ledger.touched_paths, fs::path(key)));
  }
  // Renamed where the handlers did not see it: named after its folder
  // before it is read, as its rename would have it.
  if (context.config.sync_records)
    for (const fs::path& at : renamed_anew)
      if (!save_container_name(at, OsString{at.filename().native()}, "reconciliation"))
        note_owed(context.state, at, OwedRecords::Kind::Name);
  // What was owed where they left is made where they came, before they
  // are read there; the folder is read whole, and the touched paths stay
  // (a settle pass may be reading them).
  follow_moves_told_apart(context.state, std::move(told_apart), false);
  const KeepsIds keeps_ids = [&](const fs::path& at) { return moved_in.contains(path_key(at)) || departed(at); };
  const HeldContainer was_held = [&](const fs::path& at) -> const HeldFiles* {
    auto found = held_folders.find(path_key(at));
    return found == held_folders.end() ? nullptr : &found->second;
  };
  std::vector<size_t> kept;
  std::vector<KeptFolder> kept_folders;
  kept.reserve(fresh.size());
  kept_folders.reserve(fresh.size());
  for (size_t f = 0; f < fresh.size(); ++f) {
    if (inside_arrival[f] || placed[f] == kNone || reinsert[f]) continue;
    kept.push_back(f);
    held[placed[f]].node.set_link_names(fresh[f].node.link_names());
    auto files = fresh_graph.value().file_names.find(fresh[f].node.identity());
    kept_folders.push_back(KeptFolder{below(folder, fresh[f].rel), std::move(fresh[f].container),
                                      graph_below(graph_path, fresh[f].rel) != "/", std::nullopt, {}});
    // Found under another name than the state held it by: renamed where
    // the handlers did not see it (a move keeps the name it is stored by).
    kept_folders.back().renamed = fs::path(held[placed[f]].rel).filename() != fs::path(fresh[f].rel).filename() ||
                                  renamed_while_watched(context.state, kept_folders.back());
    if (files != fresh_graph.value().file_names.end()) kept_folders.back().files = std::move(files->second);
  }
  // No kept folder lies inside an arrival, and an arrival's records lie
  // in its own folders: the two never touch the same file.
  // Which kept containers stay as they are held is worked out there too.
  std::vector<KeptSettled> settled = begin_kept(kept_folders);
  std::vector<char> unchanged(kept.size(), 0);  // written side by side: no vector<bool>
  run_disk_work(arrivals.size(), [&](size_t i) { make_ready(arrivals[i], keeps_ids, was_held); }, kept.size(), [&](size_t k) {
    kept_folders[k].held = held_files_of(context.state, held[placed[kept[k]]].node, context.state.ledger.touched_paths, kept_folders[k].at);
    if (context.config.sync_records) settle_kept(*context.state.ledger.readings, kept_folders[k], settled[k]);
    unchanged[k] = follows_unchanged(held[placed[kept[k]]].node, kept_folders[k].fresh);
  });
  note_copies(context.state, project, copies);
  for (size_t i = 0; i < arrivals.size(); ++i) {
    auto occupant = graph::find(graph(), targets[i]);
    if (occupant.ok() && occupant.value()) remove(targets[i]);
    hang(arrivals[i]);
  }
  for (const auto& [h, f] : moving_in) {
    auto now = graph::path(graph(), held[h].node);
    if (now && fs::path(*now) != graph_below(graph_path, fresh[f].rel)) remove(*now);
  }
  finish_kept(kept_folders, settled);
  for (size_t k = 0; k < kept.size(); ++k)
    if (!unchanged[k])
      follow_container(graph_below(graph_path, fresh[kept[k]].rel), held[placed[kept[k]]].node.snapshot(),
                       std::move(kept_folders[k].fresh));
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
  std::vector<Reconciliation::KeptFolder> kept;
  kept.reserve(folders.size());
  for (SettledFolder& folder : folders) {
    kept.push_back(Reconciliation::KeptFolder{std::move(folder.folder), std::move(folder.disk->container), !folder.rel.empty(),
                                              std::move(folder.disk->files), {}});
    kept.back().renamed = renamed_while_watched(context.state, kept.back());
  }
  auto settled = run.begin_kept(kept);
  std::vector<char> unchanged(kept.size(), 0);  // written side by side: no vector<bool>
  run_disk_work(0, [](size_t) {}, kept.size(), [&](size_t k) {
    const Node& node = folders[k].node;
    node.set_link_names(std::move(folders[k].disk->links));
    kept[k].held = held_files_of(context.state, node, context.state.ledger.touched_paths, kept[k].at);
    if (context.config.sync_records) Reconciliation::settle_kept(*context.state.ledger.readings, kept[k], settled[k]);
    unchanged[k] = Reconciliation::follows_unchanged(node, kept[k].fresh);
  });
  run.finish_kept(kept, settled);
  for (size_t k = 0; k < kept.size(); ++k) {
    const Node& node = folders[k].node;
    if (!unchanged[k])
      run.follow_container(graph_below("/", std::string(folders[k].rel)), node.snapshot(), std::move(kept[k].fresh));
    else if (!settled[k].reload && folders[k].disk->records_read)
      node.set_record_stamps(folders[k].disk->stamps);  // it holds what was read after them
  }
  run.follow_linked_entries();
  free_later(std::move(kept));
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
