#include "local/project_daemon/src/event/process_event.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "local/project_daemon/src/event/analysis_file_events.h"
#include "local/project_daemon/src/event/app_file_events.h"
#include "local/project_daemon/src/event/arriving_trees.h"
#include "local/project_daemon/src/event/asset_file_events.h"
#include "local/project_daemon/src/event/container_events.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/graph_events.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/event/project_events.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "platform/src/fs.h"
#include "platform/src/invariant.h"
#include "platform/src/log.h"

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
  if (project == nullptr || !project->fs_resource.present || !project->fs_resource.present->properties.ok())
    return {};
  const ProjectResources& resources = *project->fs_resource.present;
  auto data_folder = resources.properties.value().data_folder(project->path);
  if (!data_folder.ok()) return {};
  auto graph_path = graph_path_below(data_folder.value(), folder);
  if (!graph_path) return {};
  // Inside a ".zarp" folder: the project and container handlers cover it.
  if (count_app_dir_components(folder) > 0) return {};
  if (*graph_path == "/") {
    log_dropped_event(kFolderEvent, "the data folder is reported as a project folder, not a plain one", folder);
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
  // event came first.
  auto existing = graph::find(*resources.graph.present, *graph_path);
  if (existing.ok() && existing.value()) return {};
  auto parent_graph_path = graph_path->parent_path();
  auto parent_node = graph::find(*resources.graph.present, parent_graph_path);
  if (!parent_node.ok() || !parent_node.value()) {
    log_dropped_event(kFolderEvent, "its parent folder is no container", folder);
    return {};
  }

  // The folders of the tree that graph loading holds (hidden, ignored and
  // linked folders are not) become containers; what could not be written
  // stays as the disk has it and is loaded so.
  auto report = prepare_arriving_tree(data_folder.value(), folder);
  if (!report.empty()) platform::log_warn("new folder not fully made a container tree: " + report_text(report));
  auto subgraph = load_graph(folder);
  if (!subgraph.ok()) {
    log_dropped_event(kFolderEvent, "its container tree could not be loaded", folder);
    return {};
  }
  Graph serialized = graph::to_serializable(subgraph.value());
  std::filesystem::path project_path = project->path;
  ResourceId project_id = resources.properties.value().rid;
  auto inserted = reduce(context.state, graph_action(project_path, GraphAction{GraphAction::Insert{
                                                                       parent_graph_path, std::move(subgraph).value()}}));
  if (!inserted.ok()) {
    log_dropped_event(kFolderEvent, "the graph refused the new tree: " + describe(inserted.error()), folder);
    return {};
  }
  return {make_update::project_with_id(
      project_id, project_path,
      update::Project{update::Project::Subgraph{
          update::Subgraph{update::Subgraph::Inserted{std::move(parent_graph_path), std::move(serialized)}}}},
      parent)};
}

// Plain files change nothing. A plain folder that appears in a data tree
// becomes a container tree; one that vanishes from its place (removed, or
// moved out of the data tree) takes the container the graph may hold there
// with it; one renamed or moved is both (a hidden or ignored folder renamed
// to a name that loading holds arrives, and the other way round).
std::vector<Update> plain_event(EventContext& context, const fs_daemon::Event& event,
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
          event_paths_fit(event, 1, 1, what);
          return {};
        }
      },
      change);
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

std::vector<Update> process_event_batch(EventContext& context, fs_daemon::EventBatch batch) {
  std::vector<Update> updates;
  for (auto& event : batch) {
    auto produced = process_event(context, std::move(event));
    updates.insert(updates.end(), std::make_move_iterator(produced.begin()), std::make_move_iterator(produced.end()));
  }
  return updates;
}

}  // namespace zarp::project_daemon

namespace zarp::project_daemon {

std::vector<Update> resync_data_tree(EventContext& context, const std::filesystem::path& path) {
  const ProjectState* project = find_project_for_path(context.state, path);
  if (project == nullptr || !project->fs_resource.present || !project->fs_resource.present->properties.ok())
    return {};
  const ProjectResources& resources = *project->fs_resource.present;
  auto data_folder = resources.properties.value().data_folder(project->path);
  if (!data_folder.ok() || !graph_path_below(data_folder.value(), path)) return {};
  auto graph = load_graph(data_folder.value());
  if (!graph.ok()) {
    platform::log_warn("data tree not reloaded after lost changes: " + std::string(name(graph.error())) + ": " +
                       data_folder.value().string());
    return {};
  }
  std::filesystem::path project_path = project->path;
  ResourceId project_id = resources.properties.value().rid;
  Graph serialized = graph::to_serializable(graph.value());
  auto set = reduce(context.state,
                    graph_action(project_path, GraphAction{GraphAction::Set{{std::move(graph).value()}}}));
  if (!set.ok()) return {};
  platform::log_info("data tree reloaded after changes that could not be followed: " + data_folder.value().string());
  return {make_update::project_with_id(
      project_id, project_path,
      update::Project{update::Project::Graph{update::Graph{update::Graph::Created{std::move(serialized)}}}},
      ResourceId::new_v7())};
}

// Notifications the watcher could not classify (a project's files in a
// state its rules did not expect, a project it could not read): the projects
// that hold their paths are read again, every project when the error names
// no path.
std::vector<Update> resync_after_unclassified(EventContext& context, const fs_daemon::WatcherMessage& message) {
  bool unclassified = false;
  std::vector<std::filesystem::path> projects;
  for (const auto& error : std::get<fs_daemon::watcher_message::Err>(message).errors) {
    const auto* processing = std::get_if<fs_daemon::watcher_error::Processing>(&error);
    if (processing == nullptr || processing->kind == fs_daemon::ProcessingErrorKind::NotFound) continue;
    bool named = false;
    for (const auto& notification : processing->events)
      for (const auto& path : notification.paths)
        if (const ProjectState* project = find_project_for_path(context.state, path)) {
          projects.push_back(project->path);
          named = true;
        }
    if (!named) unclassified = true;
  }
  if (unclassified) projects.clear();
  if (!unclassified && projects.empty()) return {};
  return resync_projects_at(context, projects, ResourceId::new_v7());
}

std::vector<Update> process_watcher_message(EventContext& context, fs_daemon::WatcherMessage message) {
  if (auto* batch = std::get_if<fs_daemon::watcher_message::Ok>(&message)) {
    if (!batch->events.empty()) return process_event_batch(context, std::move(batch->events));
    // After its first report the watcher sends an empty batch only when the
    // kernel dropped notifications (its queue overflowed): every data tree
    // may have changed unseen.
    std::vector<std::filesystem::path> data_folders;
    for (const ProjectState& project : context.state.projects) {
      if (!project.fs_resource.present || !project.fs_resource.present->properties.ok()) continue;
      auto folder = project.fs_resource.present->properties.value().data_folder(project.path);
      if (folder.ok()) data_folders.push_back(std::move(folder).value());
    }
    std::vector<Update> updates;
    for (const auto& folder : data_folders)
      for (Update& u : resync_data_tree(context, folder)) updates.push_back(std::move(u));
    return updates;
  }
  // Paths whose change could not be followed because they were gone by the
  // time the watcher looked (a folder renamed twice in a row, a file saved
  // into a folder that was then renamed). Their events are lost, so the
  // data trees they lie in are read again, once per batch and tree.
  std::vector<std::filesystem::path> lost;
  for (const auto& error : std::get<fs_daemon::watcher_message::Err>(message).errors) {
    if (const auto* watch = std::get_if<fs_daemon::watcher_error::Watch>(&error)) {
      platform::log_warn("watcher error: " + platform::notify::describe(watch->error));
      continue;
    }
    const auto& processing = std::get<fs_daemon::watcher_error::Processing>(error);
    std::string line = "watcher error: " + fs_daemon::describe(processing.kind);
    for (const auto& notification : processing.events)
      for (const auto& path : notification.paths) {
        line += " " + path.string();
        if (processing.kind == fs_daemon::ProcessingErrorKind::NotFound) lost.push_back(path);
      }
    platform::log_warn(line);
  }
  std::vector<Update> updates = resync_after_unclassified(context, message);
  std::vector<const ProjectState*> reloaded;
  for (const auto& path : lost) {
    const ProjectState* project = find_project_for_path(context.state, path);
    if (project == nullptr || std::find(reloaded.begin(), reloaded.end(), project) != reloaded.end()) continue;
    reloaded.push_back(project);
    for (Update& u : resync_data_tree(context, path)) updates.push_back(std::move(u));
  }
  return updates;
}

}  // namespace zarp::project_daemon
