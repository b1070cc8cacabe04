/*
 * Turns one watcher event about a project (its folder, its ".zarp" folder, its data or analysis
 * folder, one of its files) into a change of the daemon's state and the updates that describe it.
 * handle_project_event picks the handler by the event's sub-kind; the handler checks how many
 * paths the event names, finds the registered project, and compares what the state holds with the
 * event or the disk. What an update needs from the held state is read before apply_to_project
 * changes that state. An event that matches no project or folder yields an empty list.
 * resync_projects_at is the broad way: it loads whole projects again and publishes only what
 * differs. With sync_records on, some handlers also write the manifest, "project.json" or a
 * container's name.
 */
#include "local/project_daemon/src/event/project_events.h"

#include <optional>
#include <string>
#include <utility>

#include "local/project_daemon/src/event/analysis_file_events.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/event/project_file_events.h"
#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/write/record_writes.h"
#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/load/resource_loaders.h"
#include "local/src/common/path_components.h"
#include "local/src/project/container.h"
#include "local/src/project/local_project.h"
#include "platform/src/invariant.h"
#include "platform/src/log.h"
#include "platform/src/path_names.h"

namespace zarp::project_daemon {

namespace {

constexpr std::string_view kProjectEvent = "project event";

// The handlers here make their own state changes through this function. References and pointers
// into the state that were taken before a call are not used after it, so callers first copy the
// path, the id and whatever else they still need.
void apply_to_project(DaemonState& state, const std::filesystem::path& folder, ProjectAction action) {
  apply_prepared(state, project_action(folder, std::move(action)));
}

// ------------------------------------------------------ the project folder

std::vector<Update> project_folder_removed(EventContext& context, const std::filesystem::path& folder,
                                           const ResourceId& parent) {
  const ProjectState* project = find_present_project(context.state, folder, kProjectEvent);
  if (project == nullptr) return {};
  // The registered path, copied because it is used again after the state has changed.
  const std::filesystem::path path = project->path;
  if (context.config.sync_records) {
    // The manifest's reload removes the project from the state and stops
    // watching its folder.
    auto removed = remove_project_from_manifest(path);
    if (removed.ok()) return {};
    platform::log_warn("vanished project kept in the manifest: " + describe(removed.error()) + ": " + path.string());
  }
  // Reached with sync_records off or when the manifest could not be written: the project stays
  // registered and only its folder is marked absent. The id is read while the project's resources
  // are still held.
  std::optional<ResourceId> id = stored_project_id(*project);
  apply_to_project(context.state, path, ProjectAction{ProjectAction::SetAbsent{}});
  return {project_update(id, path, update::Project{update::Project::FolderRemoved{}}, parent)};
}

// The folder of a registered project appeared (restored, or created after
// it was registered): its state is loaded and every resource it holds is
// reported as created.
std::vector<Update> project_folder_created(EventContext& context, const std::filesystem::path& folder,
                                           const ResourceId& parent) {
  // Looks up the project whether it is present or not, since a folder that appears normally
  // belongs to a project held as absent.
  const ProjectState* project = find_project(context.state, folder);
  if (project == nullptr) {
    log_dropped_event(kProjectEvent, "no project is registered there", folder);
    return {};
  }
  // A project already held as present was loaded before; reporting its resources as created again
  // would duplicate them for whoever follows the updates.
  if (project->fs_resource.present) return {};
  const std::filesystem::path path = project->path;
  ProjectState loaded = load_project_state(path);
  // The folder went again before it could be read: the project stays absent and nothing is
  // published.
  if (!loaded.fs_resource.present) return {};
  ProjectResources resources = *loaded.fs_resource.present;
  // Without readable properties there is no id to give; the updates then name the project by its
  // path alone.
  std::optional<ResourceId> id;
  if (resources.properties.ok()) id = resources.properties.value().rid;
  std::vector<Update> updates;
  auto created = [&](update::Project payload) { updates.push_back(project_update(id, path, std::move(payload), parent)); };
  // A file that is simply missing is not reported as created. Any other result of the load is
  // passed on whole, so a file that exists but could not be read is reported together with its
  // error.
  if (!held_as_missing_file(resources.properties))
    created(update::Project{update::Project::Properties{{update::DataResource<Project>::Created{resources.properties}}}});
  if (!held_as_missing_file(resources.settings))
    created(update::Project{
        update::Project::Settings{{update::DataResource<project::Settings>::Created{resources.settings}}}});
  if (!held_as_missing_file(resources.analyses))
    created(update::Project{
        update::Project::Analyses{{update::DataResource<update::AnalysisStates>::Created{resources.analyses}}}});
  if (resources.graph.present)
    created(update::Project{
        update::Project::Graph{update::Graph{update::Graph::Created{graph::to_serializable(*resources.graph.present)}}}});
  // Comes last because it moves the resources into the state, while the updates above were copied
  // from them.
  apply_to_project(context.state, path, ProjectAction{ProjectAction::Set{std::move(resources)}});
  return updates;
}

// The project at `path` (as registered) made equal to a fresh load of its
// folder: absent when the folder is gone, loaded and published whole when it
// appeared, else each of its files and its graph published where it differs.
std::vector<Update> resync_project(EventContext& context, const std::filesystem::path& path,
                                   const ResourceId& parent) {
  const ProjectState* project = find_project(context.state, path);
  if (project == nullptr) return {};
  // Loaded beside the held state, which stays untouched until the comparison is done.
  ProjectState fresh = load_project_state(project->path);
  if (!project->fs_resource.present) {
    if (!fresh.fs_resource.present) return {};
    // The fresh load only showed that the folder is back; project_folder_created loads the project
    // once more and publishes each resource.
    return project_folder_created(context, project->path, parent);
  }
  // The held id is the fallback: when "project.json" can no longer be read, the updates still
  // carry the id the project was known by.
  std::optional<ResourceId> id = stored_project_id(*project);
  if (!fresh.fs_resource.present) {
    apply_to_project(context.state, path, ProjectAction{ProjectAction::SetAbsent{}});
    // Moved away, it may come back: the watcher waits for the path again
    // (a watch of a path that is missing waits until it exists).
    if (context.watcher != nullptr) {
      (void)context.watcher->unwatch(path);
      (void)context.watcher->watch(path);
    }
    return {project_update(id, path, update::Project{update::Project::FolderRemoved{}}, parent)};
  }
  // Refers into the state, while `loaded` refers to the fresh copy. The state may therefore be
  // replaced only after the last comparison with `held`.
  const ProjectResources& held = *project->fs_resource.present;
  ProjectResources& loaded = *fresh.fs_resource.present;
  // Readable properties decide the id, so if the folder now holds a project with another id, every
  // update below carries the new one.
  if (loaded.properties.ok()) id = loaded.properties.value().rid;
  auto equal = [](const auto& a, const auto& b) { return a == b; };
  std::vector<Update> updates;
  auto publish = [&](update::Project payload) { updates.push_back(project_update(id, path, std::move(payload), parent)); };
  // A transition comes back only when the held and the loaded result differ; an unchanged file
  // adds no update. The settings and the analyses below go the same way.
  if (auto change = resource_transition(held.properties, loaded.properties, equal))
    publish(update::Project{update::Project::Properties{std::move(*change)}});
  if (auto change = resource_transition(held.settings, loaded.settings, equal))
    publish(update::Project{update::Project::Settings{std::move(*change)}});
  if (auto change = resource_transition(held.analyses, loaded.analyses, equal))
    publish(update::Project{update::Project::Analyses{std::move(*change)}});
  if (!loaded.graph.present) {
    if (held.graph.present) publish(update::Project{update::Project::Graph{update::Graph{update::Graph::Removed{}}}});
  } else {
    // The graphs are compared in their serialized form, which is also the form an update carries.
    // Any difference, even one container's name, publishes the whole new graph as Created, with no
    // Removed before it.
    Graph now = graph::to_serializable(*loaded.graph.present);
    if (!held.graph.present || graph::to_serializable(*held.graph.present) != now)
      publish(update::Project{update::Project::Graph{update::Graph{update::Graph::Created{std::move(now)}}}});
  }
  // With no difference the held state is left as it is. With any difference the whole set is
  // replaced: one changed setting also puts the freshly loaded graph in place of the held one.
  if (!updates.empty()) apply_to_project(context.state, path, ProjectAction{ProjectAction::Set{std::move(loaded)}});
  return updates;
}

// ------------------------------------------------------ the ".zarp" folder

std::vector<Update> config_dir_removed(EventContext& context, const std::filesystem::path& folder,
                                       const ResourceId& parent) {
  const ProjectState* project = find_present_project(context.state, folder, kProjectEvent);
  if (project == nullptr) return {};
  const ProjectResources& resources = *project->fs_resource.present;
  std::optional<ResourceId> id = stored_project_id(*project);
  std::vector<Update> updates;
  if (!held_as_missing_file(resources.properties))
    updates.push_back(project_update(
        id, folder, update::Project{update::Project::Properties{{update::DataResource<Project>::Removed{}}}}, parent));
  if (!held_as_missing_file(resources.settings))
    updates.push_back(project_update(
        id, folder, update::Project{update::Project::Settings{{update::DataResource<project::Settings>::Removed{}}}},
        parent));
  bool held_any = !updates.empty() || !held_as_missing_file(resources.analyses);
  // A second report of one removal changes nothing.
  if (!held_any) return {};
  // Read before RemoveConfig is applied, because `resources` refers into the state that this
  // action changes.
  bool had_graph = resources.graph.present.has_value();
  apply_to_project(context.state, folder, ProjectAction{ProjectAction::RemoveConfig{}});
  // Without properties a project has no graph, as a fresh load has it.
  if (had_graph) {
    // An empty GraphResource is how "no graph" is set; the same form is used when the data folder
    // is removed.
    apply_to_project(context.state, folder,
                     ProjectAction{ProjectAction::Graph{GraphAction{GraphAction::Set{GraphResource{}}}}});
    updates.push_back(project_update(
        id, folder, update::Project{update::Project::Graph{update::Graph{update::Graph::Removed{}}}}, parent));
  }
  return updates;
}

// ------------------------------------------- the data and analysis folders

// A present project with loaded properties that holds `path`.
struct RootTarget {
  // The registered folder of the project, and the key under which root_resources and
  // apply_to_project find it again.
  std::filesystem::path project;
  std::optional<ResourceId> id;
  // A copy, so it stays valid when the state changes, and a rename can alter one root in a further
  // copy and save that.
  Project properties;
};

// The properties must be loaded because the places of the data and analysis folders are worked out
// from them. Each failure is logged here, so callers just return an empty list when they get none.
std::optional<RootTarget> find_root_target(const DaemonState& state, const std::filesystem::path& path) {
  const ProjectState* project = find_project_for_path(state, path);
  if (project == nullptr || !project->fs_resource.present) {
    log_dropped_event(kProjectEvent, "no present project holds the path", path);
    return std::nullopt;
  }
  if (!project->fs_resource.present->properties.ok()) {
    log_dropped_event(kProjectEvent, "the project's properties are not loaded", path);
    return std::nullopt;
  }
  return RootTarget{project->path, stored_project_id(*project), project->fs_resource.present->properties.value()};
}

// Dereferences without a check: the target must come from find_root_target, and its project must
// still be registered and present. The result refers into the state, so it is not to be kept
// across apply_to_project.
const ProjectResources& root_resources(const DaemonState& state, const RootTarget& target) {
  return *find_project(state, target.project)->fs_resource.present;
}

// The target when `path` is its project's data folder.
std::optional<RootTarget> find_data_folder(const DaemonState& state, const std::filesystem::path& path) {
  auto target = find_root_target(state, path);
  if (!target) return std::nullopt;
  // Only the folder itself matches, not one below it: where the data folder is /p/data, an event
  // for /p/data/a is logged and dropped here.
  auto data = target->properties.data_folder(target->project);
  if (!data.ok() || !local::same_path(data.value(), path)) {
    log_dropped_event(kProjectEvent, "the path is not the project's data folder", path);
    return std::nullopt;
  }
  return target;
}

// A project need not have an analysis folder. None being set is treated like a path that does not
// match: logged, and no target returned.
std::optional<RootTarget> find_analysis_folder(const DaemonState& state, const std::filesystem::path& path) {
  auto target = find_root_target(state, path);
  if (!target) return std::nullopt;
  auto folder = target->properties.analysis_folder(target->project);
  if (!folder.ok() || !folder.value() || !local::same_path(*folder.value(), path)) {
    log_dropped_event(kProjectEvent, "the path is not the project's analysis folder", path);
    return std::nullopt;
  }
  return target;
}

Update graph_update(const RootTarget& target, update::Graph change, const ResourceId& parent) {
  return project_update(target.id, target.project, update::Project{update::Project::Graph{std::move(change)}}, parent);
}

// Reads the whole folder into a new graph and sets it in place of whatever graph the state held.
// When the graph cannot be loaded, the state keeps what it had.
std::vector<Update> data_folder_created(EventContext& context, const std::filesystem::path& path,
                                        const ResourceId& parent) {
  auto target = find_data_folder(context.state, path);
  if (!target) return {};
  auto graph = load_graph(path);
  if (!graph.ok()) {
    log_dropped_event(kProjectEvent, "the data folder's graph could not be loaded", path);
    return {};
  }
  // Serialized before the graph is moved into the state below; afterwards `graph` no longer holds
  // it.
  Graph serialized = graph::to_serializable(graph.value());
  apply_to_project(context.state, target->project,
                   ProjectAction{ProjectAction::Graph{GraphAction{GraphAction::Set{{std::move(graph).value()}}}}});
  return {graph_update(*target, update::Graph{update::Graph::Created{std::move(serialized)}}, parent)};
}

// Takes a target that find_data_folder has already matched, so a removal and a move out of the
// project share it. In the second case the folder still exists, but elsewhere.
std::vector<Update> data_folder_removed(EventContext& context, const RootTarget& target, const ResourceId& parent) {
  if (!root_resources(context.state, target).graph.present) return {};  // a second report
  apply_to_project(context.state, target.project,
                   ProjectAction{ProjectAction::Graph{GraphAction{GraphAction::Set{GraphResource{}}}}});
  return {graph_update(target, update::Graph{update::Graph::Removed{}}, parent)};
}

// The folder `to` relative to the project folder ("sub/data"); none when it
// lies outside it or is the project folder itself.
std::optional<std::filesystem::path> root_inside_project(const RootTarget& target, const std::filesystem::path& to) {
  // For the project folder /p, /p/sub/data gives "/sub/data" and so "sub/data"; /p itself gives
  // "/" and is refused; /q/data lies outside and gives none.
  auto inside = graph_path_below(target.project, to);
  if (!inside || *inside == "/") return std::nullopt;
  return inside->relative_path();
}

// Writes the properties as a whole, so the caller passes a full copy with one root changed. A
// failed write is only logged: the state change and the update that go with it stand.
void save_project_roots(const RootTarget& target, Project properties) {
  auto saved = local::save_project_properties(target.project, properties);
  if (!saved.ok())
    log_dropped_event(kProjectEvent, "\"project.json\" not updated: " + local::describe(saved.error()), target.project);
}

std::vector<Update> data_folder_renamed(EventContext& context, const std::filesystem::path& from,
                                        const std::filesystem::path& to, const ResourceId& parent) {
  // Matched by the old path, because the properties held in the state still name the folder as it
  // was before the rename.
  auto target = find_data_folder(context.state, from);
  if (!target) return {};
  auto new_root = root_inside_project(*target, to);
  if (!new_root) {
    // Moved out of the project: the project has no data folder now.
    log_dropped_event(kProjectEvent, "the data folder left the project", to);
    return data_folder_removed(context, *target, parent);
  }
  if (!root_resources(context.state, *target).graph.present) return data_folder_created(context, to, parent);
  std::optional<std::string> last = platform::last_name(to);
  if (!last) {
    log_dropped_event(kProjectEvent, "the new path does not end in a folder's name", to);
    return {};
  }
  // The root container is named after its folder, as any renamed container.
  OsString name{std::move(*last)};
  // The root's graph path is "/" whatever its folder is called, so a rename from /p/data to /p/raw
  // changes just the root's name. The containers below it stay as held and nothing is read again.
  apply_to_project(context.state, target->project,
                   ProjectAction{ProjectAction::Container{"/", ContainerAction{ContainerAction::SetName{name}}}});
  if (context.config.sync_records) {
    // The new root goes into this copy and from there to "project.json"; the properties held in
    // the state are not changed by this step.
    Project properties = target->properties;
    properties.data_root = *new_root;
    save_project_roots(*target, std::move(properties));
    save_container_name(to, name, kProjectEvent);
  }
  return {project_update(target->id, target->project,
                         update::Project{update::Project::Subgraph{update::Subgraph{update::Renamed{"/", name}}}},
                         parent)};
}

Update analyses_update(const RootTarget& target, update::DataResource<update::AnalysisStates> change,
                       const ResourceId& parent) {
  return project_update(target.id, target.project, update::Project{update::Project::Analyses{std::move(change)}},
                        parent);
}

std::vector<Update> analysis_folder_created(EventContext& context, const std::filesystem::path& path,
                                            const ResourceId& parent) {
  auto target = find_analysis_folder(context.state, path);
  if (!target) return {};
  const auto& held = root_resources(context.state, *target).analyses;
  // Without a loaded list there is nothing to look for, and new scripts are not registered either.
  if (!held.ok()) return {};
  std::vector<state::Analysis> analyses = held.value();
  bool changed = false;
  // Checks for each known analysis whether its file is in the folder now. One difference is enough
  // to publish the full list: if one of three files has turned up, the update carries all three
  // analyses.
  for (auto& analysis : analyses) {
    FileResource now = file_presence(local::join_by_components(path, analysis_file(analysis.properties)));
    if (now != analysis.fs_resource) changed = true;
    analysis.fs_resource = now;
  }
  std::vector<Update> updates;
  if (changed) {
    // The list is copied into the action here and moved into the update after it, so the two steps
    // cannot change places.
    apply_to_project(context.state, target->project, ProjectAction{ProjectAction::SetAnalyses{analyses}});
    updates.push_back(analyses_update(
        *target, {update::DataResource<update::AnalysisStates>::Modified{std::move(analyses)}}, parent));
  }
  // Scripts that came with the folder and no analysis names are registered,
  // as scripts that arrive in it later are.
  for (Update& u : handle_analysis_folder_arrived(context, path, parent)) updates.push_back(std::move(u));
  return updates;
}

std::vector<Update> analysis_folder_removed(EventContext& context, const std::filesystem::path& path,
                                            const ResourceId& parent) {
  auto target = find_analysis_folder(context.state, path);
  if (!target) return {};
  const auto& held = root_resources(context.state, *target).analyses;
  if (!held.ok()) return {};
  std::vector<state::Analysis> changed;
  // Collects the analyses whose file was present, already marked absent, before the state is
  // changed. Unlike the update in analysis_folder_created, this one names only those that changed:
  // two of three present gives a list of two.
  for (const auto& analysis : held.value())
    if (analysis.fs_resource == FileResource::Present) {
      changed.push_back(analysis);
      changed.back().fs_resource = FileResource::Absent;
    }
  // A second report of the removal finds no analysis present and ends here without an update.
  if (changed.empty()) return {};
  apply_to_project(context.state, target->project, ProjectAction{ProjectAction::SetAnalysesAbsent{}});
  return {analyses_update(*target, {update::DataResource<update::AnalysisStates>::Modified{std::move(changed)}}, parent)};
}

std::vector<Update> analysis_folder_renamed(EventContext& context, const std::filesystem::path& from,
                                            const std::filesystem::path& to, const ResourceId& parent) {
  auto target = find_analysis_folder(context.state, from);
  if (!target) return {};
  // The analyses are not looked for in the new folder until "project.json"
  // names it.
  apply_to_project(context.state, target->project, ProjectAction{ProjectAction::SetAnalysesAbsent{}});
  // None when the folder left the project: "project.json" then keeps naming the old place and the
  // analyses stay absent.
  auto new_root = root_inside_project(*target, to);
  if (context.config.sync_records && new_root) {
    Project properties = target->properties;
    properties.analysis_root = *new_root;
    save_project_roots(*target, std::move(properties));
  }
  return {analyses_update(*target, {update::DataResource<update::AnalysisStates>::Removed{}}, parent)};
}

// ---------------------------------------------------------------- dispatch

// The data or the analysis folder created (one path, or a temporary name
// and the folder), removed (one path), renamed or moved (two paths);
// modified changes no record.
template <class Created, class Removed, class Renamed>
std::vector<Update> root_dir_event(const fs_daemon::Event& event, const fs_daemon::ResourceEvent& change,
                                   Created created, Removed removed, Renamed renamed) {
  namespace r = fs_daemon::resource;
  // Tests the kinds in turn, and what is left after created, removed and modified counts as a
  // rename. Each branch checks the number of paths before it indexes them, so the callbacks can
  // rely on the paths they get.
  if (std::holds_alternative<r::Created>(change)) {
    if (!event_paths_fit(event, 1, 2, kProjectEvent)) return {};
    return created(created_path(event));
  }
  if (std::holds_alternative<r::Removed>(change)) {
    if (!event_paths_fit(event, 1, 1, kProjectEvent)) return {};
    return removed(event.paths[0]);
  }
  if (std::holds_alternative<r::Modified>(change)) return {};
  if (!event_paths_fit(event, 2, 2, kProjectEvent)) return {};
  return renamed(event.paths[0], event.paths[1]);
}

std::vector<Update> data_dir_event(EventContext& context, const fs_daemon::Event& event,
                                   const fs_daemon::ResourceEvent& change) {
  // Another folder renamed into its place, or removed and made again in one
  // quiet period: what it holds now is read from the disk.
  if (std::holds_alternative<fs_daemon::resource::Modified>(change)) {
    if (!event_paths_fit(event, 1, 2, kProjectEvent)) return {};
    // The last path is the folder concerned, whether the event names one path or two.
    return reconcile_folder(context, event.paths.back(), event.id);
  }
  // Renamed or moved within the project; moved to another project it has
  // left this one (data_folder_renamed sees that).
  return root_dir_event(
      event, change, [&](const std::filesystem::path& p) { return data_folder_created(context, p, event.id); },
      [&](const std::filesystem::path& p) -> std::vector<Update> {
        auto target = find_data_folder(context.state, p);
        // find_data_folder has already logged why the path does not match.
        if (!target) return {};
        return data_folder_removed(context, *target, event.id);
      },
      [&](const std::filesystem::path& from, const std::filesystem::path& to) {
        return data_folder_renamed(context, from, to, event.id);
      });
}

std::vector<Update> analysis_dir_event(EventContext& context, const fs_daemon::Event& event,
                                       const fs_daemon::ResourceEvent& change) {
  // Another folder renamed or moved into its place, or removed and made
  // again in one quiet period: the analyses are looked for in what it holds
  // now, as when it is created.
  if (std::holds_alternative<fs_daemon::resource::Modified>(change)) {
    if (!event_paths_fit(event, 1, 2, kProjectEvent)) return {};
    // Serves here as a fresh look at the folder: analyses whose file is gone become absent, those
    // whose file is there become present, and scripts that no analysis names are registered.
    return analysis_folder_created(context, event.paths.back(), event.id);
  }
  return root_dir_event(
      event, change, [&](const std::filesystem::path& p) { return analysis_folder_created(context, p, event.id); },
      [&](const std::filesystem::path& p) { return analysis_folder_removed(context, p, event.id); },
      [&](const std::filesystem::path& from, const std::filesystem::path& to) {
        return analysis_folder_renamed(context, from, to, event.id);
      });
}

// A project file's event: the file lies in the ".zarp" folder of the
// project folder.
std::vector<Update> project_file_event(EventContext& context, const fs_daemon::Event& event, ProjectFile file,
                                       const fs_daemon::StaticResourceEvent& change) {
  // A creation may name two paths, a temporary name and the file; other changes name the file
  // alone.
  bool created = std::holds_alternative<fs_daemon::static_resource::Created>(change);
  if (!event_paths_fit(event, 1, created ? 2 : 1, kProjectEvent)) return {};
  const std::filesystem::path& path = created ? created_path(event) : event.paths[0];
  // Two steps up lead from the file to the project folder: /p/.zarp/project.json, then /p/.zarp,
  // then /p.
  return handle_project_file(context, file, change, path.parent_path().parent_path(), event.id);
}

std::vector<Update> project_config_dir_event(EventContext& context, const fs_daemon::Event& event,
                                     const fs_daemon::StaticResourceEvent& change) {
  // The files inside have event kinds of their own (Properties, Settings, Analyses), which go
  // through project_file_event.
  if (std::holds_alternative<fs_daemon::static_resource::Modified>(change)) return {};
  bool created = std::holds_alternative<fs_daemon::static_resource::Created>(change);
  if (!event_paths_fit(event, 1, created ? 2 : 1, kProjectEvent)) return {};
  const std::filesystem::path& path = created ? created_path(event) : event.paths[0];
  // The folder may arrive with its files already in it, so they are all read at once. One step up
  // from /p/.zarp is the project folder /p.
  if (created) return reload_project_files(context, path.parent_path(), event.id);
  return config_dir_removed(context, path.parent_path(), event.id);
}

}  // namespace

// Works in two passes: first the paths of the projects concerned are copied out, then each one is
// loaded again. Resyncing while walking context.state.projects would change the projects under the
// loop.
std::vector<Update> resync_projects_at(EventContext& context, const std::vector<std::filesystem::path>& paths,
                                       const ResourceId& parent) {
  std::vector<std::filesystem::path> projects;
  auto add = [&](const std::filesystem::path& folder) {
    // A linear search by same_path, so a folder registered under two spellings that same_path
    // holds equal is read once.
    for (const auto& p : projects)
      if (local::same_path(p, folder)) return;
    projects.push_back(folder);
  };
  for (const ProjectState& project : context.state.projects) {
    // An empty list of paths stands for every registered project.
    bool named = paths.empty();
    // The direction matters: /w names the project /w/p, and so does /w/p itself, but /w/p/data
    // does not. A caller that has a path inside a project must pass the project's folder instead.
    for (const auto& path : paths)
      if (graph_path_below(path, project.path)) named = true;  // the folder itself or one above it
    if (named) add(project.path);
  }
  std::vector<Update> updates;
  for (const auto& folder : projects)
    for (Update& u : resync_project(context, folder, parent)) updates.push_back(std::move(u));
  return updates;
}

std::vector<Update> handle_project_event(EventContext& context, const fs_daemon::Event& event) {
  const auto* kind = std::get_if<fs_daemon::event_kind::Project>(&event.kind);
  // The caller must have picked this handler by the event's kind. Thrown within process_event,
  // this is caught there and costs only the one event.
  if (kind == nullptr) throw BrokenInvariant("invalid event kind");
  namespace p = fs_daemon::event::project;
  // The sub-kinds are told apart at compile time. One that has no branch of its own falls to the
  // last, which reads the named projects again, so a newly added sub-kind compiles and is handled
  // that way until it gets a branch.
  return std::visit(
      [&](const auto& sub) -> std::vector<Update> {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, p::FolderRemoved>) {
          if (!event_paths_fit(event, 1, 1, kProjectEvent)) return {};
          return project_folder_removed(context, event.paths[0], event.id);
        } else if constexpr (std::is_same_v<T, p::Created>) {
          if (!event_paths_fit(event, 1, 2, kProjectEvent)) return {};
          return project_folder_created(context, created_path(event), event.id);
        } else if constexpr (std::is_same_v<T, p::ConfigDir>) {
          return project_config_dir_event(context, event, sub.event);
        } else if constexpr (std::is_same_v<T, p::DataDir>) {
          return data_dir_event(context, event, sub.event);
        } else if constexpr (std::is_same_v<T, p::AnalysisDir>) {
          return analysis_dir_event(context, event, sub.event);
        } else if constexpr (std::is_same_v<T, p::Properties>) {
          return project_file_event(context, event, ProjectFile::Properties, sub.event);
        } else if constexpr (std::is_same_v<T, p::Settings>) {
          return project_file_event(context, event, ProjectFile::Settings, sub.event);
        } else if constexpr (std::is_same_v<T, p::Analyses>) {
          return project_file_event(context, event, ProjectFile::Analyses, sub.event);
        } else {
          // A project folder moved, renamed, or appeared where it was
          // missing: the projects the paths name are read again.
          return resync_projects_at(context, event.paths, event.id);
        }
      },
      kind->event);
}

}  // namespace zarp::project_daemon
