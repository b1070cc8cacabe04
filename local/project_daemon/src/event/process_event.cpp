#include "local/project_daemon/src/event/process_event.h"

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>

#include "local/project_daemon/src/event/analysis_file_events.h"
#include "local/project_daemon/src/event/app_file_events.h"
#include "local/project_daemon/src/write/arriving_trees.h"
#include "local/project_daemon/src/event/asset_file_events.h"
#include "local/project_daemon/src/event/container_events.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/graph_events.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/event/project_events.h"
#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/event/reconcile_parts.h"
#include "local/project_daemon/src/write/record_writes.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/project_daemon/src/state/between_steps.h"
#include "local/src/common/layout.h"
#include "local/src/common/walker.h"
#include "local/src/project/container.h"
#include "local/src/project/container_tree.h"
#include "platform/src/fs.h"
#include "platform/src/invariant.h"
#include "platform/src/log.h"
#include "platform/src/path_names.h"

namespace zarp::project_daemon {

namespace {

constexpr std::string_view kFolderEvent = "folder event";

// A folder that appeared in a data tree becomes a container tree: it and
// every folder below it get records (new ids, named after their folders,
// their files as assets), and the tree is inserted under its parent.
std::vector<Update> folder_created(EventContext& context, const std::filesystem::path& folder,
                                   const ResourceId& parent) {
  if (!context.config.sync_records) return {};
  const ProjectState* project = find_project_for_path(context.state, folder);
  auto data_folder = project == nullptr ? std::nullopt : data_folder_of(*project);
  if (!data_folder) return {};
  const ProjectResources& resources = *project->fs_resource.present;
  auto graph_path = graph_path_below(*data_folder, folder);
  if (!graph_path) return {};
  // Inside a ".zarp" folder: the project and container handlers cover it.
  if (count_app_dir_components(folder) > 0) return {};
  if (*graph_path == "/") {
    log_dropped_event(kFolderEvent, "the data folder is reported as a project folder, not a plain one", folder);
    return {};
  }
  // Gone before it could be handled: moved on (the move's own event names
  // where to) or removed. What it held is read again where it went.
  if (!platform::is_folder(folder)) {
    owe_reconciliation(context.state, folder);
    return {};
  }
  // A hidden or ignored folder is no container: graph loading never enters
  // it, so neither does the state.
  if (!is_data_tree_folder(data_folder.value(), folder)) return {};
  if (!resources.graph.present) {
    log_dropped_event(kFolderEvent, "the project has no container graph", folder);
    return {};
  }
  // Already a container: made one with a folder created above it, whose
  // event came first. A node without records was loaded with a tree around
  // it before its own records were written: it still needs them.
  auto existing = graph::find(*resources.graph.present, *graph_path);
  if (existing.ok() && existing.value() &&
      (!held_as_missing_file(existing.value()->snapshot().properties) || platform::entry_exists(folder / local::kAppDir)))
    return {};
  auto parent_graph_path = graph_path->parent_path();
  auto parent_node = graph::find(*resources.graph.present, parent_graph_path);
  if (!parent_node.ok() || !parent_node.value()) {
    log_dropped_event(kFolderEvent, "its parent folder is no container", folder);
    return {};
  }
  // Its tree waits for the watcher to be quiet, as any tree that arrives.
  if (context.writes_wait_for_quiet) {
    note_arrival(context.state, folder,
                                  context.state.ledger.observed_at.value_or(std::chrono::steady_clock::now()));
    return {};
  }

  // The folders of the tree that graph loading holds (hidden, ignored and
  // linked folders are not) become containers. What could not be written is
  // held as the disk has it, with its records owed (load_arrived_tree tries
  // them once more and owes what still fails); a folder that cannot be read
  // at all (its path too long) is held as loading reads it. Reconciling the
  // parent instead would prepare the whole tree a second time.
  auto report = prepare_reported_arrival(context.state, project->path, data_folder.value(), folder);
  if (!report.empty()) platform::log_warn("new folder not fully made a container tree: " + report_text(report));
  auto subgraph = load_arrived_tree(context.state, folder);
  if (!subgraph.ok()) {
    log_dropped_event(kFolderEvent, "its container tree could not be loaded (owed)", folder);
    owe_reconciliation(context.state, folder);
    return {};
  }
  std::filesystem::path project_path = project->path;
  ResourceId project_id = resources.properties.value().rid;
  return hang_arrived_tree(context, project_path, project_id, parent_graph_path, std::move(subgraph).value(),
                           std::nullopt, parent, kFolderEvent, folder);
}

// A folder of a data tree reported as modified: removed and made again in
// one quiet period, another folder renamed into its place, or only its
// attributes changed; the watcher cannot tell these apart. A container
// whose folder now holds no ".zarp" at all was replaced by a new folder: it
// leaves and the new one arrives with records of its own, as the removal
// and the creation one at a time would have done. Whatever the case, the
// batch's reconciliation reads the folder again from the disk afterwards
// (plan_batch_reconciliation), which publishes nothing when nothing changed.
std::vector<Update> folder_modified(EventContext& context, const std::filesystem::path& folder,
                                    const ResourceId& parent) {
  if (!context.config.sync_records || !in_a_data_folder(context.state, folder) ||
      count_app_dir_components(folder) > 0 || platform::entry_exists(folder / local::kAppDir))
    return {};
  auto place = data_tree_place(context.state, folder);
  if (!place || place->graph_path == "/") return {};
  auto held = graph::find(*place->project->fs_resource.present->graph.present, place->graph_path);
  if (!held.ok() || !held.value() || !held.value()->snapshot().properties.ok()) return {};
  auto updates = handle_container_folder_removed(context, folder, parent);
  for (Update& u : folder_created(context, folder, parent)) updates.push_back(std::move(u));
  return updates;
}

// Plain files change nothing. A plain folder that appears in a data tree
// becomes a container tree; one that vanishes from its place (removed, or
// moved out of the data tree) takes the container the graph may hold there
// with it; one renamed or moved is both (a hidden or ignored folder renamed
// to a name that loading holds arrives, and the other way round); one
// reported as modified is read again (folder_modified).
std::vector<Update> data_tree_event(EventContext& context, const fs_daemon::Event& event,
                                    const fs_daemon::ResourceEvent& change, bool is_folder) {
  namespace r = fs_daemon::resource;
  std::string_view what = is_folder ? kFolderEvent : std::string_view("file event");
  return std::visit(
      [&](const auto& sub) -> std::vector<Update> {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, r::Created>) {
          if (!event_paths_fit(event, 1, 2, what)) return {};
          if (is_folder) return folder_created(context, created_path(event), event.id);
          return {};
        } else if constexpr (std::is_same_v<T, r::Removed>) {
          if (!event_paths_fit(event, 1, 2, what) || !is_folder) return {};
          return handle_container_folder_removed(context, event.paths[0], event.id);
        } else if constexpr (std::is_same_v<T, r::Renamed> || std::is_same_v<T, r::Moved> ||
                             std::is_same_v<T, r::MovedProject>) {
          if (!event_paths_fit(event, 2, 2, what) || !is_folder) return {};
          auto updates = handle_container_folder_removed(context, event.paths[0], event.id);
          for (Update& u : folder_created(context, event.paths[1], event.id)) updates.push_back(std::move(u));
          return updates;
        } else {
          if (!event_paths_fit(event, 1, 1, what) || !is_folder) return {};
          return folder_modified(context, event.paths[0], event.id);
        }
      },
      change);
}

// A plain folder that arrives in, leaves or moves within an analysis folder
// takes the analyses of its scripts along (handle_analysis_folder_event).
std::vector<Update> plain_event(EventContext& context, const fs_daemon::Event& event,
                                const fs_daemon::ResourceEvent& change, bool is_folder) {
  auto updates = data_tree_event(context, event, change, is_folder);
  if (is_folder)
    for (Update& u : handle_analysis_folder_event(context, event, change)) updates.push_back(std::move(u));
  return updates;
}

// A path that vanished and could not be classified: a registered project
// folder (or a folder above one) moved or removed has its projects read
// again; a folder of a data tree leaves the graph.
std::vector<Update> any_removed(EventContext& context, const fs_daemon::Event& event) {
  if (!event_paths_fit(event, 1, 2, "removal event")) return {};
  auto updates = resync_projects_at(context, {event.paths[0]}, event.id);
  if (!updates.empty()) return updates;
  return handle_container_folder_removed(context, event.paths[0], event.id);
}

std::vector<Update> dispatch(EventContext& context, fs_daemon::Event& event) {
  namespace k = fs_daemon::event_kind;
  return std::visit(
      [&](const auto& kind) -> std::vector<Update> {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, k::Config>)
          return handle_app_file_event(context, event);
        else if constexpr (std::is_same_v<T, k::Project>)
          return handle_project_event(context, event);
        else if constexpr (std::is_same_v<T, k::Graph>)
          return handle_graph_event(context, event);
        else if constexpr (std::is_same_v<T, k::GraphResource>)
          return handle_graph_resource_event(context, event);
        else if constexpr (std::is_same_v<T, k::Container>)
          return handle_container_event(context, std::move(event));
        else if constexpr (std::is_same_v<T, k::AssetFile>)
          return handle_asset_file_event(context, event);
        else if constexpr (std::is_same_v<T, k::AnalysisFile>)
          return handle_analysis_file_event(context, std::move(event));
        else if constexpr (std::is_same_v<T, k::File>)
          return plain_event(context, event, kind.event, false);
        else if constexpr (std::is_same_v<T, k::Folder>)
          return plain_event(context, event, kind.event, true);
        else if constexpr (std::is_same_v<T, k::Nonresource>)
          return {};
        else if constexpr (std::is_same_v<T, k::Any>)
          return any_removed(context, event);
        else {
          // Events out of sync: the watcher reports them for the record;
          // nothing here can be reloaded for them.
          log_dropped_event("event", "its kind has no handling", event.paths.empty() ? "" : event.paths[0]);
          return {};
        }
      },
      event.kind);
}

}  // namespace

std::vector<Update> process_event(EventContext& context, fs_daemon::Event event) {
  std::string first_path = event.paths.empty() ? std::string() : event.paths[0].string();
  try {
    return dispatch(context, event);
  } catch (const BrokenInvariant& e) {
    platform::log_error(std::string("event dropped after a broken invariant: ") + e.what() + ": " + first_path);
  } catch (const std::exception& e) {
    platform::log_error(std::string("event dropped after an error: ") + e.what() + ": " + first_path);
  }
  return {};
}

namespace {

// Whether a component of `path` is one of the store's temporary names.
bool under_temporary_name(const std::filesystem::path& path) {
  for (const std::filesystem::path& component : path)
    if (component.native().starts_with(fs_daemon::kTempNamePrefix)) return true;
  return false;
}

// For each event of the batch, whether a later event of it moves a tree in
// from a temporary name (a copy staged under ".~zarptmp.", as a container's
// duplicate is) to a folder at or below which every path of the event lies.
// The watcher reports what it finds inside such a folder before the move
// itself; the move takes in the whole tree as it then stands, so those
// events, which find no container there yet, have nothing to add.
std::vector<bool> covered_by_later_arrival(const fs_daemon::EventBatch& batch) {
  std::vector<bool> covered(batch.size(), false);
  std::vector<std::string> arrivals;  // the destinations of the later moves
  for (size_t e = batch.size(); e-- > 0;) {
    const fs_daemon::Event& event = batch[e];
    if (!arrivals.empty() && !event.paths.empty())
      covered[e] = std::all_of(event.paths.begin(), event.paths.end(), [&](const std::filesystem::path& p) {
        return std::any_of(arrivals.begin(), arrivals.end(),
                           [&](const std::string& to) { return platform::text_at_or_below(p.native(), to); });
      });
    const auto* graph = std::get_if<fs_daemon::event_kind::Graph>(&event.kind);
    if (graph && std::holds_alternative<fs_daemon::event::graph::Moved>(graph->event) && event.paths.size() == 2 &&
        under_temporary_name(event.paths[0]))
      arrivals.push_back(event.paths[1].native());
  }
  return covered;
}

// Whether the event tells that a folder of a data tree went (removed, or
// moved where the watcher could not follow it).
bool tells_folder_gone(const fs_daemon::Event& event) {
  namespace k = fs_daemon::event_kind;
  if (event.paths.empty()) return false;
  if (std::holds_alternative<k::Any>(event.kind)) return true;
  if (const auto* graph = std::get_if<k::Graph>(&event.kind))
    return std::holds_alternative<fs_daemon::event::graph::Removed>(graph->event);
  if (const auto* folder = std::get_if<k::Folder>(&event.kind))
    return std::holds_alternative<fs_daemon::resource::Removed>(folder->event);
  return false;
}

// Whether the event tells that a folder arrived in a data tree.
bool tells_folder_arrived(const fs_daemon::Event& event) {
  namespace k = fs_daemon::event_kind;
  if (event.paths.empty()) return false;
  if (const auto* graph = std::get_if<k::Graph>(&event.kind))
    return std::holds_alternative<fs_daemon::event::graph::Created>(graph->event);
  if (const auto* folder = std::get_if<k::Folder>(&event.kind))
    return std::holds_alternative<fs_daemon::resource::Created>(folder->event);
  return false;
}

// The id of the container that the state holds at `folder`, if any.
std::optional<ResourceId> held_container_id(const DaemonState& state, const std::filesystem::path& folder) {
  auto place = data_tree_place(state, folder);
  if (!place || place->graph_path == "/") return std::nullopt;
  auto node = graph::find(*place->project->fs_resource.present->graph.present, place->graph_path);
  if (!node.ok() || !node.value()) return std::nullopt;
  auto held = node.value()->lock();
  if (!held->properties.ok()) return std::nullopt;
  return held->properties.value().rid;
}

// For each event of the batch, whether it tells that a held container went
// that a later arrival of the batch holds: moved into a folder made just
// before (`mkdir n && mv a n/a`), which the watcher did not watch yet, so
// that it tells the move as the going of "a" and the arrival of "n". Told
// so, the container would be published as removed and then inserted again
// under its ids; the arrival takes it as moved instead, as when the watcher
// tells the arrival first.
std::vector<bool> brought_back_by_later_arrival(const DaemonState& state, const fs_daemon::EventBatch& batch) {
  std::vector<bool> back(batch.size(), false);
  // By container id: the event that tells it went, and its project (one
  // that arrives in another project is no move within the graph).
  std::unordered_map<ResourceId, std::pair<size_t, const ProjectState*>> gone;
  for (size_t e = 0; e < batch.size(); ++e) {
    if (tells_folder_gone(batch[e]) && !platform::entry_exists(batch[e].paths[0]))
      if (auto rid = held_container_id(state, batch[e].paths[0]))
        gone.emplace(*rid, std::pair{e, find_project_for_path(state, batch[e].paths[0])});
    if (gone.empty() || !tells_folder_arrived(batch[e])) continue;
    const std::filesystem::path& arrived = created_path(batch[e]);
    if (!platform::is_folder(arrived) || count_app_dir_components(arrived) > 0) continue;
    const ProjectState* project = find_project_for_path(state, arrived);
    auto visit = [&](const std::filesystem::path& folder) {
      auto stored = local::load_container_properties(folder);
      if (!stored.ok()) return;
      auto went = gone.find(stored.value().rid);
      if (went != gone.end() && went->second.first < e && went->second.second == project) back[went->second.first] = true;
    };
    visit(arrived);
    local::walk_folders(arrived, nullptr, visit);
  }
  return back;
}

}  // namespace

std::vector<Update> process_event_batch(EventContext& context, fs_daemon::EventBatch batch) {
  BatchReconciliation reconciliation = plan_batch_reconciliation(context.state, batch);
  const std::vector<std::vector<std::filesystem::path>> moves_followed = note_touched_paths(context.state, batch);
  const std::vector<bool> covered = covered_by_later_arrival(batch);
  const std::vector<bool> brought_back = brought_back_by_later_arrival(context.state, batch);
  // Its paths and times, for the arrivals noted while it is handled (the
  // events are handed on).
  fs_daemon::EventBatch changes;
  if (context.writes_wait_for_quiet) changes = batch;
  std::vector<Update> updates;
  const UpdatesInHand held(updates);
  // The asset lists that a run of asset-file events edits are written once
  // per folder, before any other event and at the batch's end: a batch of
  // hundreds of renames in one folder is one write there, not hundreds.
  AssetListWrites lists(context.state);
  for (size_t e = 0; e < batch.size(); ++e) {
    if (covered[e] || brought_back[e]) continue;
    fs_daemon::Event& event = batch[e];
    // What became owed at a moved folder's old place, before this event or
    // while it was handled, is owed where the folder went.
    std::vector<std::filesystem::path> pair;
    if (event.paths.size() == 2) pair = event.paths;
    // What it names is as it was when the watcher observed it.
    const auto observed = event.time;
    context.state.ledger.observed_at = observed;
    const bool asset_file = std::holds_alternative<fs_daemon::event_kind::AssetFile>(event.kind);
    if (!asset_file) lists.write();
    lists.gather(asset_file);
    auto produced = process_event(context, std::move(event));
    lists.gather(false);
    context.state.ledger.observed_at.reset();
    updates.insert(updates.end(), std::make_move_iterator(produced.begin()), std::make_move_iterator(produced.end()));
    follow_owed_records(context.state, pair, observed);
    note_followed_move(context.state, pair, moves_followed[e], observed);
    // A storm's batch holds hundreds of events: queries are answered
    // between them, after the updates of those handled so far.
    (void)between_described_steps();
  }
  lists.write();
  for (Update& u : reconcile_after_batch(context, reconciliation)) updates.push_back(std::move(u));
  // While changes keep coming elsewhere, a tree that arrived and has been
  // quiet since (the changes of this batch counted, its own arrival's
  // included) is taken in.
  note_changes_in_arrivals(context.state, changes);
  if (context.writes_wait_for_quiet)
    for (Update& u : take_in_quiet_arrivals(context, std::chrono::steady_clock::now() - kSettlePeriod))
      updates.push_back(std::move(u));
  return updates;
}

}  // namespace zarp::project_daemon

namespace zarp::project_daemon {

// Notifications the watcher could not classify (a project's files in a
// state its rules did not expect, a project it could not read): the projects
// that hold their paths are read again (a path in no project reads none),
// every project when the error names no path. Paths inside a data folder were reconciled instead
// (reconcile_lost_changes), which also writes the records they are owed.
std::vector<Update> resync_after_unclassified(EventContext& context, const fs_daemon::WatcherMessage& message) {
  bool unclassified = false;
  std::vector<std::filesystem::path> projects;
  for (const auto& error : std::get<fs_daemon::watcher_message::Err>(message).errors) {
    const auto* processing = std::get_if<fs_daemon::watcher_error::Processing>(&error);
    if (processing == nullptr || processing->kind == fs_daemon::ProcessingErrorKind::NotFound) continue;
    bool named = false;
    auto follow = [&](const std::filesystem::path& path) {
      named = true;
      if (in_a_data_folder(context.state, path)) return;
      if (const ProjectState* project = find_project_for_path(context.state, path)) projects.push_back(project->path);
    };
    for (const auto& notification : processing->events)
      for (const auto& path : notification.paths) follow(path);
    for (const auto& path : processing->paths) follow(path);
    if (!named) unclassified = true;
  }
  if (unclassified) projects.clear();
  if (!unclassified && projects.empty()) return {};
  return resync_projects_at(context, projects, ResourceId::new_v7());
}

std::vector<Update> process_watcher_message(EventContext& context, fs_daemon::WatcherMessage message) {
  if (auto* batch = std::get_if<fs_daemon::watcher_message::Ok>(&message))
    if (!batch->events.empty()) return process_event_batch(context, std::move(batch->events));
  note_touched_paths(context.state, message);
  note_changes_in_arrivals(context.state, message);
  std::vector<Update> updates = reconcile_lost_changes(context, message);
  if (std::holds_alternative<fs_daemon::watcher_message::Err>(message))
    for (Update& u : resync_after_unclassified(context, message)) updates.push_back(std::move(u));
  return updates;
}

}  // namespace zarp::project_daemon
