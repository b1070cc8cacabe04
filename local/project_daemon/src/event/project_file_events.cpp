/*
 * Brings the held properties, settings and analysis list of a project in line with its files and
 * returns the updates that tell of the difference. The three kinds of file share one path through
 * templates: a struct of static functions, passed as F, says how to load, find, compare, store and
 * announce its resource. project_file_event turns a file event into a freshly loaded value, and
 * apply_project_file compares that with the held one, stores it in context.state and builds the
 * update. reload_project_files takes the same last step without an event. Properties must be
 * stored first, because the presence of analyses and of the graph is derived from the held
 * properties.
 */
#include "local/project_daemon/src/event/project_file_events.h"

#include <algorithm>
#include <string>
#include <utility>

#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/write/record_writes.h"
#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/load/resource_loaders.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/project_daemon/src/state/equality.h"
#include "local/src/common/path_components.h"
#include "local/src/project/container.h"
#include "platform/src/held_folder.h"
#include "platform/src/invariant.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

namespace {

constexpr std::string_view kProjectFileEvent = "project file event";

// The analysis folder the held properties name; none without one.
std::optional<std::filesystem::path> held_analysis_folder(const ProjectState& project) {
  // The project must be present: the resources are dereferenced here without a test, so callers
  // check presence beforehand.
  const auto& properties = project.fs_resource.present->properties;
  if (!properties.ok()) return std::nullopt;
  auto folder = properties.value().analysis_folder(project.path);
  if (!folder.ok()) return std::nullopt;
  return folder.value();
}

// Decides whether a reloaded "project.json" counts as a change. The roots are compared with
// paths_eq, the other fields with their own ==. The has_value comparison has to come before the
// last one: once it holds, a set root in a means a set root in b, so both can be dereferenced.
bool project_properties_eq(const Project& a, const Project& b) {
  return a.meta_level == b.meta_level && a.rid == b.rid && a.name == b.name && a.description == b.description &&
         paths_eq(a.data_root, b.data_root) && a.analysis_root.has_value() == b.analysis_root.has_value() &&
         (!a.analysis_root || paths_eq(*a.analysis_root, *b.analysis_root));
}

// The same analyses with the same presence, in any order.
bool analysis_lists_eq(const std::vector<state::Analysis>& held, const std::vector<state::Analysis>& reloaded) {
  // Without the size test a shortened list would pass, since the search below runs from reloaded
  // to held: held [a, b] against reloaded [a] finds its one entry. With equal sizes, [a, b] and
  // [b, a] are the same list, so reordering the file gives no update.
  if (held.size() != reloaded.size()) return false;
  return std::all_of(reloaded.begin(), reloaded.end(), [&](const state::Analysis& a) {
    return std::find(held.begin(), held.end(), a) != held.end();
  });
}

// What the templates need to know of one file, as static functions: load reads it from disk, held
// picks the stored resource, equal decides whether two loaded values differ, action stores a value
// and wrap puts the change into a project update. SettingsSide and AnalysesSide have the same
// shape, so a new kind of file needs these five and Value.
struct PropertiesSide {
  using Value = Project;
  static DataResource<Value> load(const ProjectState& p) { return load_project_properties_resource(p.path); }
  static const DataResource<Value>& held(const ProjectResources& r) { return r.properties; }
  static bool equal(const Value& a, const Value& b) { return project_properties_eq(a, b); }
  static ProjectAction action(DataResource<Value> v) { return ProjectAction{ProjectAction::SetProperties{std::move(v)}}; }
  static update::Project wrap(update::DataResource<Value> u) {
    return update::Project{update::Project::Properties{std::move(u)}};
  }
};

struct SettingsSide {
  using Value = project::Settings;
  static DataResource<Value> load(const ProjectState& p) { return load_project_settings_resource(p.path); }
  static const DataResource<Value>& held(const ProjectResources& r) { return r.settings; }
  static bool equal(const Value& a, const Value& b) { return a == b; }
  static ProjectAction action(DataResource<Value> v) { return ProjectAction{ProjectAction::SetSettings{std::move(v)}}; }
  static update::Project wrap(update::DataResource<Value> u) {
    return update::Project{update::Project::Settings{std::move(u)}};
  }
};

struct AnalysesSide {
  using Value = std::vector<state::Analysis>;
  // Each analysis present exactly when its file is in the analysis folder
  // that the held properties name (all absent without one).
  static DataResource<Value> load(const ProjectState& p) {
    // Unlike the other two loads this one also depends on the held state, through
    // held_analysis_folder. Calling it before new properties are stored would look for the
    // analysis files in the old folder.
    auto loaded = load_project_analyses(p.path);
    if (!loaded.ok()) return Err{std::move(loaded).error()};
    return analysis_states_if_folder(held_analysis_folder(p), analysis_list(std::move(loaded).value().analyses));
  }
  static const DataResource<Value>& held(const ProjectResources& r) { return r.analyses; }
  static bool equal(const Value& a, const Value& b) { return analysis_lists_eq(a, b); }
  static ProjectAction action(DataResource<Value> v) { return ProjectAction{ProjectAction::SetAnalyses{std::move(v)}}; }
  static update::Project wrap(update::DataResource<Value> u) {
    return update::Project{update::Project::Analyses{std::move(u)}};
  }
};

// The associations of analyses that "analyses.json" no longer lists are
// dropped from every container's "container.json"; the stored containers
// follow when those files are reloaded.
void remove_stale_associations(const ProjectState& project, const std::vector<state::Analysis>& held,
                               const std::vector<state::Analysis>& reloaded) {
  const ProjectResources& resources = *project.fs_resource.present;
  auto data_folder = data_folder_of(project);
  // Container folders are found by joining a node's path in the graph to the data folder, so
  // without either there is nothing to write to.
  if (!resources.graph.present || !data_folder) return;
  std::vector<AnalysisKind> kinds;
  for (const auto& a : reloaded) kinds.push_back(a.properties);
  // The comparison is by analysis, not by presence: an analysis still listed whose file is gone
  // keeps its associations.
  std::vector<ResourceId> removed = collect_removed_analysis_ids(held, kinds);
  if (removed.empty()) return;
  auto is_removed = [&](const ResourceId& rid) { return std::find(removed.begin(), removed.end(), rid) != removed.end(); };
  const NodeGraph& graph = *resources.graph.present;
  for (const Node& node : graph.nodes) {
    bool stale = false;
    {
      // The node is locked for this inner block alone, so that the lock is released before the
      // container's file is read and written below.
      auto container = node.lock();
      if (container->properties.ok())
        for (const auto& association : container->properties.value().analyses)
          if (is_removed(association.analysis)) stale = true;
    }
    if (!stale) continue;
    auto graph_path = graph::path(graph, node);
    if (!graph_path) continue;
    // relative_path drops the leading root, so that "/a/b" becomes "a/b" and is joined below the
    // data folder instead of being an absolute path of its own.
    auto folder = local::join_by_components(data_folder.value(), std::filesystem::path(*graph_path).relative_path());
    // Through the folder held open, as save_container_name.
    platform::HeldFolder held(folder);
    // The file is read again instead of being written from the node's properties, so that edits on
    // disk which the state has not taken in yet survive. A container that fails to load or save is
    // logged and the loop goes on with the next node.
    auto stored = local::load_container_properties(held.path());
    if (!stored.ok()) {
      log_dropped_event(kProjectFileEvent, "stale associations kept: " + describe(stored.error()), folder);
      continue;
    }
    StoredProperties properties = std::move(stored).value();
    std::erase_if(properties.analyses, [&](const AnalysisAssociation& a) { return is_removed(a.analysis); });
    auto saved = local::save_container_properties(properties, held.path());
    if (!saved.ok())
      log_dropped_event(kProjectFileEvent, "stale associations kept: " + local::describe(saved.error()), folder);
  }
}

template <class F>
std::optional<ResourceId> update_id(const ProjectState& project, const DataResource<typename F::Value>& reloaded) {
  if constexpr (std::is_same_v<F, PropertiesSide>) {
    // The properties carry their own id; a file that does not load has none
    // to give, so the held one (if any) stays the project's id.
    if (reloaded.ok()) return reloaded.value().rid;
  }
  // Read before the new value is stored. When "project.json" breaks, its own update therefore
  // still carries the old id, while the analyses and graph updates that follow it carry none.
  return stored_project_id(project);
}

// Takes the held resource to `reloaded`; returns the update, none when
// nothing changed. `repeat_errors`: a file that stays broken is reported
// again.
template <class F>
std::optional<Update> apply_project_file(EventContext& context, const std::filesystem::path& folder,
                                         DataResource<typename F::Value> reloaded, bool repeat_errors,
                                         const ResourceId& parent) {
  // The result is dereferenced unchecked: callers must already have found the project registered
  // and present.
  const ProjectState* project = find_project(context.state, folder);
  const auto held = F::held(*project->fs_resource.present);
  // Held and reloaded are compared before anything is stored. No change ends the call here, with
  // the state untouched and nothing written to disk.
  auto change = resource_transition(held, reloaded, F::equal, repeat_errors);
  if (!change) return std::nullopt;
  std::optional<ResourceId> id = update_id<F>(*project, reloaded);
  if constexpr (std::is_same_v<F, AnalysesSide>) {
    // Both sides must have loaded and the change must be a Modified one. An "analyses.json" that
    // was removed or cannot be parsed is thus not taken as an empty list, which would strip the
    // associations of all its analyses.
    if (context.config.sync_records && held.ok() && reloaded.ok() &&
        std::holds_alternative<typename update::DataResource<typename F::Value>::Modified>(change->value))
      remove_stale_associations(*project, held.value(), reloaded.value());
  }
  // Has to come after the id and the stale associations are dealt with, as it moves reloaded away
  // and replaces the held value.
  apply_prepared(context.state, project_action(folder, F::action(std::move(reloaded))));
  return project_update(id, folder, F::wrap(std::move(*change)), parent);
}

template <class F>
std::vector<Update> project_file_event(EventContext& context, const fs_daemon::StaticResourceEvent& change,
                                       const std::filesystem::path& folder, const ResourceId& parent) {
  const ProjectState* project = find_present_project(context.state, folder, kProjectFileEvent);
  if (project == nullptr) return {};
  // A Removed event keeps this value and does not touch the disk; the other events overwrite it
  // with what the load gives.
  DataResource<typename F::Value> reloaded = Err{not_loaded()};
  if (!std::holds_alternative<fs_daemon::static_resource::Removed>(change)) {
    reloaded = F::load(*project);
    // Gone again before it was read: its removal follows.
    if (std::holds_alternative<fs_daemon::static_resource::Created>(change) && held_as_missing_file(reloaded))
      return {};
  }
  // Becomes repeat_errors: a file that was broken and still is gives an update again on Modified,
  // but none on Created.
  bool modified = std::holds_alternative<fs_daemon::static_resource::Modified>(change);
  auto update = apply_project_file<F>(context, folder, std::move(reloaded), modified, parent);
  if (!update) return {};
  return {std::move(*update)};
}

template <class F>
void reload_if_present(EventContext& context, const std::filesystem::path& folder, DataResource<typename F::Value> loaded,
                       const ResourceId& parent, std::vector<Update>& updates) {
  // A missing file leaves the held resource as it is and gives no update. A file that is there but
  // fails to load does go on, and is stored as its error.
  if (held_as_missing_file(loaded)) return;
  if (auto update = apply_project_file<F>(context, folder, std::move(loaded), false, parent))
    updates.push_back(std::move(*update));
}

// The analyses' presence follows the analysis folder that the held
// properties name, as loading has it: an analysis root that changed (its
// folder renamed, or "project.json" edited) finds the files in the folder it
// names now, and properties that do not load name none, so every analysis is
// absent. "analyses.json" itself is not read again: its own events do that.
void analyses_follow_properties(EventContext& context, const std::filesystem::path& project_folder,
                                const ResourceId& parent, std::vector<Update>& updates) {
  const ProjectState* project = find_project(context.state, project_folder);
  // Runs after project_file_event even when that dropped the event, so the project may be unknown
  // or absent here. The drop was logged there, hence the silent return.
  if (project == nullptr || !project->fs_resource.present) return;
  const AnalysisStatesResource& held = project->fs_resource.present->analyses;
  // A list that did not load has no entries whose presence could be worked out again.
  if (!held.ok()) return;
  std::vector<AnalysisKind> kinds;
  for (const state::Analysis& analysis : held.value()) kinds.push_back(analysis.properties);
  // The same analyses in the same order, with presence looked up anew. If "project.json" now names
  // another analysis folder, an analysis whose file is not in it turns absent while its entry
  // stays.
  auto followed = analysis_states_if_folder(held_analysis_folder(*project), std::move(kinds));
  if (followed == held.value()) return;
  if (auto update = apply_project_file<AnalysesSide>(context, project_folder, std::move(followed), false, parent))
    updates.push_back(std::move(*update));
}

// The graph follows the properties as loading has it: present (read from
// the data folder) while they are loaded, absent while they are not. A data
// folder renamed keeps its graph; nothing else is compared here.
void graph_follows_properties(EventContext& context, const std::filesystem::path& project_folder,
                              const ResourceId& parent, std::vector<Update>& updates) {
  const ProjectState* project = find_project(context.state, project_folder);
  if (project == nullptr || !project->fs_resource.present) return;
  const ProjectResources& resources = *project->fs_resource.present;
  // Path and id are taken as copies before set_graph changes the state that project points into.
  const std::filesystem::path path = project->path;
  std::optional<ResourceId> id = stored_project_id(*project);
  auto set_graph = [&](GraphResource graph, update::Graph change) {
    apply_prepared(context.state, project_action(path, ProjectAction{ProjectAction::Graph{GraphAction{
                                                          GraphAction::Set{std::move(graph)}}}}));
    updates.push_back(project_update(id, path, update::Project{update::Project::Graph{std::move(change)}}, parent));
  };
  // Properties that fail to load take a present graph with them; a graph already absent gives no
  // update, so a second broken save does not report Removed again.
  if (!resources.properties.ok()) {
    if (resources.graph.present) set_graph(GraphResource{}, update::Graph{update::Graph::Removed{}});
    return;
  }
  if (resources.graph.present) return;
  auto data_folder = data_folder_of(*project);
  if (!data_folder) return;
  auto graph = load_graph(*data_folder);
  // A graph that fails to load stays absent and is not reported. The next properties event or
  // reload tries again, as the graph is then still missing.
  if (!graph.ok()) return;
  // The update's copy must be made first, because the next line moves the graph into the state.
  Graph serialized = graph::to_serializable(graph.value());
  set_graph(GraphResource{std::move(graph).value()}, update::Graph{update::Graph::Created{std::move(serialized)}});
}

}  // namespace

// Finds a project whose resources may be dereferenced, or logs why the event is dropped and
// returns null. The what argument heads the log entry, so other event handlers can name
// themselves. The pointer leads into the daemon's state and is not owned by the caller.
const ProjectState* find_present_project(const DaemonState& state, const std::filesystem::path& folder,
                                         std::string_view what) {
  const ProjectState* project = find_project(state, folder);
  if (project == nullptr) {
    log_dropped_event(what, "no project is registered there", folder);
    return nullptr;
  }
  if (!project->fs_resource.present) {
    log_dropped_event(what, "the project's folder is absent", folder);
    return nullptr;
  }
  return project;
}

// None when the project is absent or its properties did not load; updates are then identified by
// folder alone.
std::optional<ResourceId> stored_project_id(const ProjectState& project) {
  if (!project.fs_resource.present || !project.fs_resource.present->properties.ok()) return std::nullopt;
  return project.fs_resource.present->properties.value().rid;
}

Update project_update(const std::optional<ResourceId>& id, const std::filesystem::path& folder,
                      update::Project payload, const ResourceId& parent) {
  return make_update::project_from_state(id, folder, std::move(payload), parent);
}

std::vector<Update> handle_project_file(EventContext& context, ProjectFile file,
                                        const fs_daemon::StaticResourceEvent& change,
                                        const std::filesystem::path& project_folder, const ResourceId& parent) {
  switch (file) {
    // The order matters: both followers read the properties that the first call has just stored.
    // They run even if that call gave no update, and add theirs behind it, so a receiver sees the
    // properties change before its effects on analyses and graph.
    case ProjectFile::Properties: {
      auto updates = project_file_event<PropertiesSide>(context, change, project_folder, parent);
      analyses_follow_properties(context, project_folder, parent, updates);
      graph_follows_properties(context, project_folder, parent, updates);
      return updates;
    }
    case ProjectFile::Settings:
      return project_file_event<SettingsSide>(context, change, project_folder, parent);
    case ProjectFile::Analyses:
      return project_file_event<AnalysesSide>(context, change, project_folder, parent);
  }
  return {};
}

// Compares the three files with the state without an event to say which one changed, and returns
// updates just for those that differ. Errors already held are not repeated, as reload_if_present
// passes false for repeat_errors.
std::vector<Update> reload_project_files(EventContext& context, const std::filesystem::path& project_folder,
                                         const ResourceId& parent) {
  const ProjectState* project = find_present_project(context.state, project_folder, kProjectFileEvent);
  if (project == nullptr) return {};
  ProjectFiles files = load_project_properties_and_settings(project->path);
  std::vector<Update> updates;
  // Properties go first, since the analyses load and the graph step below both read them from the
  // state.
  reload_if_present<PropertiesSide>(context, project_folder, std::move(files.properties), parent, updates);
  reload_if_present<SettingsSide>(context, project_folder, std::move(files.settings), parent, updates);
  // The analyses' presence needs the properties just stored.
  project = find_project(context.state, project_folder);
  reload_if_present<AnalysesSide>(context, project_folder, AnalysesSide::load(*project), parent, updates);
  // Last, so that a graph is loaded from the data folder which the new properties name, or dropped
  // if they no longer load.
  graph_follows_properties(context, project_folder, parent, updates);
  return updates;
}

}  // namespace zarp::project_daemon
