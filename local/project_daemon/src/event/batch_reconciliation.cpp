#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/event/reconcile_parts.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "local/project_daemon/src/write/arriving_trees.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/src/common/path_components.h"
#include "local/src/common/walker.h"
#include "platform/src/fs.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

using namespace reconcile_parts;

namespace {

// The paths of a folder that the event says arrived, was renamed or moved
// (the old path first, when there is one), and whether the folder was no
// container when it moved.
struct FolderChange {
  std::vector<fs::path> paths;
  bool plain_move = false;
};

std::optional<FolderChange> folder_change(const fs_daemon::Event& event) {
  if (event.paths.empty()) return std::nullopt;
  namespace k = fs_daemon::event_kind;
  namespace r = fs_daemon::resource;
  std::optional<bool> plain = std::visit(
      [](const auto& kind) -> std::optional<bool> {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, k::Graph>) {
          if (std::holds_alternative<r::Moved>(kind.event) || std::holds_alternative<r::Created>(kind.event)) return false;
        } else if constexpr (std::is_same_v<T, k::Container>) {
          if (std::holds_alternative<r::Renamed>(kind.event)) return false;
        } else if constexpr (std::is_same_v<T, k::Folder>) {
          if (std::holds_alternative<r::Renamed>(kind.event) || std::holds_alternative<r::Moved>(kind.event)) return true;
          if (std::holds_alternative<r::Created>(kind.event)) return false;
        }
        return std::nullopt;
      },
      event.kind);
  if (!plain) return std::nullopt;
  return FolderChange{event.paths, *plain && event.paths.size() == 2};
}

// A path whose change the watcher lost, and when it read that change.
struct LostPath {
  fs::path path;
  std::optional<std::chrono::steady_clock::time_point> observed;
};

void log_watcher_errors(const DaemonState& state, const fs_daemon::watcher_message::Err& batch,
                        std::vector<LostPath>& lost) {
  for (const auto& error : batch.errors) {
    if (const auto* watch = std::get_if<fs_daemon::watcher_error::Watch>(&error)) {
      platform::log_warn("watcher error: " + platform::notify::describe(watch->error));
      continue;
    }
    const auto& processing = std::get<fs_daemon::watcher_error::Processing>(error);
    const bool not_found = processing.kind == fs_daemon::ProcessingErrorKind::NotFound;
    std::string line = "watcher error: " + fs_daemon::describe(processing.kind);
    auto note = [&](const fs::path& path, std::optional<std::chrono::steady_clock::time_point> observed) {
      line += " " + path.string();
      // What could not be classified inside a data tree is read again from
      // the disk there, as a lost change is.
      if (not_found || in_a_data_folder(state, path)) lost.push_back(LostPath{path, observed});
    };
    for (const auto& notification : processing.events)
      for (const auto& path : notification.paths) note(path, notification.time);
    for (const auto& path : processing.paths) note(path, lost_change_observed(processing));
    platform::log_warn(line);
  }
}

// What a plain modification at one path concerns: a folder, or a file (an
// asset's or any other).
enum ModifiedItem { kFolderModified, kFileModified };

bool modified_as(const fs_daemon::Event& event, ModifiedItem item) {
  namespace k = fs_daemon::event_kind;
  const fs_daemon::ResourceEvent* change = nullptr;
  if (item == kFolderModified) {
    if (const auto* folder = std::get_if<k::Folder>(&event.kind)) change = &folder->event;
  } else if (const auto* asset = std::get_if<k::AssetFile>(&event.kind)) {
    change = &asset->event;
  } else if (const auto* file = std::get_if<k::File>(&event.kind)) {
    change = &file->event;
  }
  return change != nullptr && std::holds_alternative<fs_daemon::resource::Modified>(*change);
}

// Whether the graph of a present project holds a container below its data
// folder at `folder`.
bool held_as_container(const DaemonState& state, const fs::path& folder) {
  auto tree = data_tree_of(state, folder);
  if (!tree || !tree->project->fs_resource.present->graph.present) return false;
  auto graph_path = graph_path_below(tree->data_folder, folder);
  if (!graph_path || *graph_path == "/") return false;
  auto node = graph::find(*tree->project->fs_resource.present->graph.present, *graph_path);
  return node.ok() && node.value();
}

// Takes a path key (normal form, no trailing separator) to the key of the
// folder holding it; false when there is none ("/", or a bare name).
bool to_parent_key(std::string& at) {
  const size_t slash = at.rfind('/');
  if (slash == std::string::npos || at.size() == 1) return false;
  at.resize(slash == 0 ? 1 : slash);
  return true;
}

// Where a change that was lost is made good: at `lost` (a path that the
// watcher found gone, inside `folder`) or at the container folder `folder`
// (gone by the time its files' events were handled), which the watcher read
// at `observed`. The container at `folder`, or where the renames and moves
// told since then took it, is
// reconciled on its own (`containers`) when the state holds it there as the
// disk does: what came and went there without a report was a file, or a
// folder whose going is reported on its own. It is reconciled with its
// sub-tree (`covering`) when the lost path was a held folder (it moved or
// went, and a reading of the folder finds it under its ids or lets it go),
// and from the folder that covers it when the state does not hold it as the
// disk does. A folder whose move is still to be told is owed a
// reconciliation, which follows that move and is done where it ends. The
// sub-tree around it is not read whole: every path concerned is touched, and
// the settle pass reads each such folder again once the watcher is quiet.
void place_lost_change(DaemonState& state, fs::path folder, const fs::path* lost,
                       std::optional<std::chrono::steady_clock::time_point> observed, std::vector<fs::path>& containers,
                       std::vector<fs::path>& covering) {
  // The name the lost path had in the folder, unless it lay in its records.
  std::optional<fs::path> name;
  if (lost != nullptr) name = lost->filename();
  while (count_app_dir_components(folder) > 0) {
    folder = folder.parent_path();
    name.reset();
  }
  auto now = folder_now_or_owed(state, folder, observed);
  if (!now) return;
  folder = std::move(*now);
  auto tree = data_tree_of(state, folder);
  if (!tree || !tree->project->fs_resource.present->graph.present) {
    covering.push_back(std::move(folder));
    return;
  }
  const NodeGraph& graph = *tree->project->fs_resource.present->graph.present;
  const bool alone = local::same_path(covering_held_folder(graph, tree->data_folder, folder).first, folder) &&
                     !(name && holds_container_at(state, folder / *name));
  (alone ? containers : covering).push_back(std::move(folder));
}

// Reconciles each of `folders` from the folder that covers it, then each of
// `containers` on its own, unless one of those folders covers it.
std::vector<Update> reconcile_folders_then_containers(EventContext& context, std::vector<fs::path> folders,
                                                      const std::vector<fs::path>& containers,
                                                      const ResourceId& parent) {
  folders = outermost(std::move(folders));
  std::vector<Update> updates = reconcile_each(context, folders, parent);
  std::unordered_set<std::string> done;
  for (const auto& container : containers) {
    if (!done.insert(path_key(container)).second) continue;
    if (std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return covers(f, container); })) continue;
    try {
      for (Update& u : reconcile_container(context, container, parent)) updates.push_back(std::move(u));
    } catch (const std::exception& e) {
      platform::log_error(std::string("reconciliation stopped: ") + e.what() + ": " + container.string());
    }
  }
  return updates;
}

// The folders that the batch's arrivals, renames and moves have read again.
void plan_folder_changes(const fs_daemon::EventBatch& batch, std::vector<fs::path>& folders) {
  std::vector<FolderChange> changes;
  for (const auto& event : batch)
    if (auto change = folder_change(event)) changes.push_back(std::move(*change));
  // Every path of a folder change, and every old path of a rename, by key;
  // a batch of tens of thousands of events is planned in one pass over its
  // paths and their ancestors.
  std::unordered_map<std::string, std::vector<size_t>> by_path;
  std::unordered_map<std::string, size_t> renamed_from;
  for (size_t i = 0; i < changes.size(); ++i) {
    for (const auto& path : changes[i].paths) by_path[path_key(path)].push_back(i);
    if (changes[i].paths.size() == 2) renamed_from.emplace(path_key(changes[i].paths[0]), i);
  }
  std::vector<bool> below(changes.size(), false);
  if (!changes.empty())
    for (const auto& event : batch)
      for (const auto& path : event.paths)
        for (fs::path up = path.lexically_normal().parent_path(); up.has_relative_path(); up = up.parent_path()) {
          auto found = by_path.find(up.native());
          if (found != by_path.end())
            for (size_t i : found->second) below[i] = true;
        }
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& paths = changes[i].paths;
    const fs::path& to = paths.back();
    // A folder that was no container when it moved: the state holds
    // nothing for it, so its new place is read from the disk.
    if (changes[i].plain_move) {
      folders.push_back(to);
      continue;
    }
    // A rename chain: this folder's new name renamed again, or its old name
    // the new name of another.
    bool chained = false;
    if (paths.size() == 2) {
      auto next = renamed_from.find(path_key(to));
      chained = next != renamed_from.end() && next->second != i;
      auto same = by_path.find(path_key(paths[0]));
      if (same != by_path.end())
        for (size_t j : same->second)
          if (j != i && changes[j].paths.size() == 2 && local::same_path(changes[j].paths[1], paths[0])) chained = true;
    }
    if (chained)
      folders.push_back(common_folder(paths[0].parent_path(), to.parent_path()));
    else if (below[i])
      folders.push_back(to);
  }
}

}  // namespace

std::optional<fs::path> folder_now_or_owed(DaemonState& state, const fs::path& folder,
                                           std::optional<std::chrono::steady_clock::time_point> observed) {
  if (platform::is_folder(folder)) return folder;
  const std::vector<std::string> places = state.ledger.places_moved_to(path_key(folder), observed);
  const bool owed_here = in_a_data_folder(state, folder);
  // A place that is gone may be the one that a move still to be told takes
  // on: it is owed, also when a later place is there.
  for (const std::string& place : places) {
    if (platform::is_folder(place)) return fs::path(place);
    if (owed_here) owe_reconciliation(state, fs::path(place));
  }
  return std::nullopt;
}

BatchReconciliation plan_batch_reconciliation(const DaemonState& state, const fs_daemon::EventBatch& batch) {
  BatchReconciliation plan;
  plan_folder_changes(batch, plan.folders);
  // A folder reported as modified may hold anything now (removed and made
  // again, another folder renamed into its place): it is read again, as the
  // container folder when the path lies in its ".zarp" folder. A file (or
  // a link) reported as modified where the graph holds a container replaced
  // that container's folder in one quiet period: the folder that held it is
  // read again.
  for (const auto& event : batch) {
    if (event.paths.size() != 1) continue;
    const fs::path& path = event.paths[0];
    if (modified_as(event, kFolderModified)) {
      fs::path container = path;
      while (count_app_dir_components(container) > 0) container = container.parent_path();
      plan.folders.push_back(std::move(container));
    } else if (modified_as(event, kFileModified) && held_as_container(state, path) && !platform::is_real_folder(path)) {
      plan.folders.push_back(path.parent_path());
    }
  }
  // An ignore file (or a git repository's rules) that came, went or changed
  // may hide folders of the tree below it or bring them back: that tree is
  // read again (each data tree below it, for one above a data folder).
  for (const auto& event : batch)
    for (const auto& path : event.paths) {
      std::optional<fs::path> ruled = local::ignore_rules_folder(path);
      if (!ruled) continue;
      fs::path folder = std::move(*ruled);
      if (in_a_data_folder(state, folder)) {
        plan.folders.push_back(std::move(folder));
        continue;
      }
      for (const ProjectState& project : state.projects)
        if (auto data = data_folder_of(project); data && covers(folder, *data)) plan.folders.push_back(std::move(*data));
    }
  for (const auto& event : batch) {
    if (!plan.observed || event.time < *plan.observed) plan.observed = event.time;
    plan.paths.insert(plan.paths.end(), event.paths.begin(), event.paths.end());
    if (event.paths.size() == 2) plan.moved_to.push_back(event.paths[1]);
  }
  std::unordered_map<std::string, bool> seen;
  for (const auto& event : batch)
    if (std::holds_alternative<fs_daemon::event_kind::AssetFile>(event.kind))
      for (const auto& path : event.paths)
        if (seen.emplace(path_key(path.parent_path()), true).second) plan.containers.push_back(path.parent_path());
  return plan;
}

std::vector<Update> reconcile_after_batch(EventContext& context, const BatchReconciliation& plan) {
  // A planned folder that moved on (or went) since its events is read where
  // the moves told so far took it, or owed until its move is told.
  std::vector<fs::path> folders;
  for (const auto& folder : plan.folders)
    if (auto now = folder_now_or_owed(context.state, folder, plan.observed)) folders.push_back(std::move(*now));
  // Which folders the batch's paths lie in, each path and its ancestors
  // once: a storm owes hundreds of entries and reports thousands of paths.
  std::unordered_set<std::string> around;
  std::unordered_set<std::string> moved_to;
  if (!context.state.owed_records.empty()) {
    for (const auto& path : plan.paths)
      for (std::string at = path_key(path); around.insert(at).second && to_parent_key(at);) {
      }
    for (const auto& path : plan.moved_to) moved_to.insert(path_key(path));
  }
  // Whether a rename or move of the batch took the owed folder (or a folder
  // above it) where it is: its entry followed it there.
  auto followed_a_move = [&](const fs::path& folder) {
    if (moved_to.empty()) return false;
    std::string at = path_key(folder);
    do {
      if (moved_to.contains(at)) return true;
    } while (to_parent_key(at));
    return false;
  };
  // An owed folder that is gone is not looked for from the folder that
  // covers it (most often the data folder, and a removed tree's events name
  // it again and again): its entry follows its move (or the move of a
  // folder above it) when told, and is retried after that batch where the
  // folder went. A folder that arrived waits for the watcher to be quiet.
  for (const auto& owed : context.state.owed_records)
    if (owed.kind != OwedRecords::Kind::Arrival &&
        (around.contains(path_key(owed.folder)) || followed_a_move(owed.folder)) && platform::is_folder(owed.folder))
      folders.push_back(owed.folder);
  // A container folder gone by the time its files' events were handled:
  // those changes were lost with it, and are made good where it went.
  std::vector<fs::path> containers;
  for (const auto& container : plan.containers)
    if (platform::is_folder(container)) containers.push_back(container);
    else place_lost_change(context.state, container, nullptr, plan.observed, containers, folders);
  if (folders.empty() && containers.empty()) return {};
  return reconcile_folders_then_containers(context, std::move(folders), containers, ResourceId::new_v7());
}

std::vector<Update> reconcile_lost_changes(EventContext& context, const fs_daemon::WatcherMessage& message) {
  std::vector<fs::path> folders;
  if (const auto* errors = std::get_if<fs_daemon::watcher_message::Err>(&message)) {
    std::vector<LostPath> lost;
    log_watcher_errors(context.state, *errors, lost);
    std::vector<fs::path> containers;
    // The path itself is gone: what it changed is its folder's, where the
    // moves since the change took it.
    for (const auto& [path, observed] : lost)
      place_lost_change(context.state, path.parent_path(), &path, observed, containers, folders);
    return reconcile_folders_then_containers(context, std::move(folders), containers, ResourceId::new_v7());
  } else {
    // The kernel dropped notifications: every data tree may have changed.
    for (const ProjectState& project : context.state.projects)
      if (auto folder = data_folder_of(project)) folders.push_back(std::move(*folder));
    if (!folders.empty()) platform::log_info("reconciling every data tree after notifications were lost");
  }
  return reconcile_each(context, std::move(folders), ResourceId::new_v7());
}

std::optional<std::chrono::steady_clock::time_point> lost_change_observed(
    const fs_daemon::watcher_error::Processing& error) {
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const auto& notification : error.events)
    if (!first || notification.time < *first) first = notification.time;
  return first;
}

void owe_reconciliation(DaemonState& state, const fs::path& path) {
  note_owed(state, path, OwedRecords::Kind::Reconciliation);
}

bool in_a_data_folder(const DaemonState& state, const fs::path& path) { return data_tree_of(state, path).has_value(); }

}  // namespace zarp::project_daemon
