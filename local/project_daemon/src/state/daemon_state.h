// The daemon's in-memory state: the three application files and every
// registered project with its resources and container graph, each file held
// as the loaded record or the error that loading gave (`DataResource`), each
// folder as present or absent (`FolderResource`).
//
// The projects and application files change only through `reduce`, which
// applies one action and answers success or a StateActionError. Two members
// are the event handlers' own bookkeeping and change outside it: the records
// owed to folders (`owed_records`) and what the handlers keep of the changes
// of a quiet period (`ledger`, quiet_period.h; reduce notes in it the files
// and renames of the containers it changes). Reduce only changes memory: it reads
// and writes no file and emits no update; callers load first, apply the
// action, and build their updates from what they applied. On failure the
// state is exactly as before and the action's payload is dropped.
//
// A `DataResource` holding Io(NotFound) stands for a missing file (or a
// missing ".zarp" folder) throughout the daemon; any other error means the
// file exists but cannot be read or parsed.
//
// Threads: the state has no lock. It belongs to the daemon's main thread,
// which runs the event handlers and the query handlers one at a time. The
// containers inside graph nodes are the exception (see node_graph.h):
// reduce locks a node only for one container action.
//
// Broken invariants (throw BrokenInvariant): a graph path that is not rooted
// in a graph Insert, Remove or Container action; removing the graph root
// with Remove ("can not remove graph root, use `Set` action instead").
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/src/ids/resource_id.h"
#include "core/src/project/user.h"
#include "core/src/project/outlined_variant.h"
#include "local/project_daemon/src/state/alternatives.h"
#include "local/project_daemon/src/state/daemon_errors.h"
#include "local/project_daemon/src/state/node_graph.h"
#include "local/project_daemon/src/state/quiet_period.h"
#include "local/project_daemon/src/state/records.h"
#include "platform/src/change_notifier.h"
#include "platform/src/result.h"

namespace zarp {

using UserManifestResource = DataResource<std::vector<User>>;
using ProjectManifestResource = DataResource<std::vector<std::filesystem::path>>;
using LocalConfigResource = DataResource<Config>;

// The resources of a project whose folder exists.
struct ProjectResources {
  ProjectResource properties = Err{not_loaded()};             // ".zarp/project.json"
  ProjectSettingsResource settings = Err{not_loaded()};       // ".zarp/project_settings.json"
  AnalysisStatesResource analyses = Err{not_loaded()};        // ".zarp/analyses.json"
  FolderResource<NodeGraph> graph;  // the data folder's tree; absent without properties or data folder
  bool operator==(const ProjectResources&) const = default;  // graphs by node identity
};

// The serializable part of the resources (the graph travels on its own).
ProjectData to_project_data(const ProjectResources& resources);

// One registered project.
struct ProjectState {
  std::filesystem::path path;  // the project folder as registered (canonical)
  FolderResource<ProjectResources> fs_resource;  // absent when the folder does not exist
  bool operator==(const ProjectState&) const = default;
};

// The serializable form of a project (its folder and, when present, its data).
state::Project to_state_project(const ProjectState& project);

// A change of a container folder's "assets.json" that a file event made:
// the entry (by id when the state held it, else by name) goes, or is
// renamed.
struct OwedAssetEdit {
  std::filesystem::path name;                       // the entry's file, in the folder
  std::optional<ResourceId> rid;                    // the entry, when the state held it
  std::optional<std::filesystem::path> renamed_to;  // none: the entry goes
  bool operator==(const OwedAssetEdit&) const = default;
};

// A folder whose records the daemon could not write when the disk changed
// (no space, a read-only file system), or may not write yet (the watcher
// is not quiet): the state holds it as the disk does, and the next
// reconciliation that covers it, once the watcher is quiet, writes them. A
// folder that could not be read while it kept changing is owed a whole
// reconciliation.
// A folder that file events named at a place it had already left (a folder
// above it moved, and the event that says so came later) is owed the edits
// of its asset list that those events made: they follow the folder's moves
// and are made where it went, before the settle pass reads it.
struct OwedRecords {
  enum class Kind {
    Container,       // the records of a new container, for a folder that arrived without any
    Name,            // the stored name of a renamed or moved container
    Reconciliation,  // the state and records of the folder's sub-tree, which could not be read
    AssetEdits,      // `asset_edits`, in the order the events made them
    // A folder that arrived (created, moved or copied in) while records
    // wait for the watcher to be quiet (EventContext::writes_wait_for_quiet):
    // its tree gets its records and is taken into the state then.
    Arrival,
  };
  std::filesystem::path folder;
  Kind kind = Kind::Container;
  std::vector<OwedAssetEdit> asset_edits = {};
  // Asset edits only: a settle pass found the folder gone (see
  // make_owed_asset_edits).
  bool waited_a_pass = false;
  // Arrivals only: when the watcher last saw a change in the folder's tree.
  std::chrono::steady_clock::time_point last_change = {};
  // Asset edits only: the place that the event which first owed them named,
  // and when the watcher observed it (none when that is not known). The
  // moves of a storm are told out of order and under the names of other
  // moments, and `folder` follows them as told; the moves noted since that
  // event, in the order observed, take this place to where the folder is
  // once all are told (make_owed_asset_edits).
  std::filesystem::path named_folder = {};
  std::optional<std::chrono::steady_clock::time_point> named_at = {};
};

struct DaemonState {
  UserManifestResource user_manifest = Err{not_loaded()};        // "users.json"
  ProjectManifestResource project_manifest = Err{not_loaded()};  // "project_manifest.json"
  LocalConfigResource local_config = Err{not_loaded()};          // "local_config.json"
  std::vector<ProjectState> projects;  // insertion order; no uniqueness check
  std::vector<OwedRecords> owed_records;  // changed by the event handlers only, never by reduce
  // What the handlers keep of the changes since the watcher was last quiet.
  QuietPeriodLedger ledger;
  // How many actions `reduce` was given (a refused one, which changes
  // nothing, counts too). Noted once a message's updates are published:
  // while it stays so, the state holds nothing that the updates published
  // so far do not describe.
  std::uint64_t actions_reduced = 0;
};

// ------------------------------------------------------------------ actions

struct AssetAction {
  ZARP_UNION_NEWTYPE(Set, state::Asset);  // replaces the whole entry, id included
  ZARP_UNION_UNIT(SetPresent);
  ZARP_UNION_UNIT(SetAbsent);
  ZARP_OUTLINED_VARIANT(Set, SetPresent, SetAbsent);
  bool operator==(const AssetAction&) const = default;
};

struct ContainerAction {
  ZARP_UNION_NEWTYPE(SetName, OsString);
  ZARP_UNION_NEWTYPE(SetProperties, StoredPropertiesResource);
  ZARP_UNION_NEWTYPE(SetSettings, ContainerSettingsResource);
  ZARP_UNION_NEWTYPE(SetAssets, AssetStatesResource);
  ZARP_UNION_NEWTYPE(SetFlags, FlagsResource);
  // The ".zarp" folder is gone: properties, settings and assets become
  // Io(NotFound); name and flags stay.
  ZARP_UNION_UNIT(RemoveConfig);
  // Applies `action` to the first asset with `rid`.
  struct Asset {
    static constexpr std::string_view name = "Asset";
    ResourceId rid;
    AssetAction action;
    bool operator==(const Asset&) const = default;
  };
  ZARP_OUTLINED_VARIANT(SetName, SetProperties, SetSettings, SetAssets, SetFlags, RemoveConfig, Asset);
  bool operator==(const ContainerAction&) const = default;
};

using GraphResource = FolderResource<NodeGraph>;

struct GraphAction {
  ZARP_UNION_NEWTYPE(Set, GraphResource);  // always succeeds
  // Hangs `graph` under the node at `parent`, replacing a child of the same
  // name with its whole sub-tree.
  struct Insert {
    static constexpr std::string_view name = "Insert";
    std::filesystem::path parent;
    NodeGraph graph;
    bool operator==(const Insert&) const = default;
  };
  // Removes the node at the path and its descendants (never the root).
  ZARP_UNION_NEWTYPE(Remove, std::filesystem::path);
  struct Move {
    static constexpr std::string_view name = "Move";
    std::filesystem::path from;
    std::filesystem::path to;
    bool operator==(const Move&) const = default;
  };
  ZARP_OUTLINED_VARIANT(Set, Insert, Remove, Move);
  bool operator==(const GraphAction&) const = default;
};

struct ProjectAction {
  ZARP_UNION_NEWTYPE(SetPath, std::filesystem::path);  // the resources stay
  ZARP_UNION_UNIT(SetAbsent);
  ZARP_UNION_NEWTYPE(Set, ProjectResources);  // the project becomes present
  // The remaining actions need a present project (else InvalidTransition).
  // The ".zarp" folder is gone: properties, settings and analyses become
  // Io(NotFound); the graph stays.
  ZARP_UNION_UNIT(RemoveConfig);
  ZARP_UNION_NEWTYPE(SetProperties, ProjectResource);
  ZARP_UNION_NEWTYPE(SetSettings, ProjectSettingsResource);
  ZARP_UNION_NEWTYPE(SetAnalyses, AnalysisStatesResource);
  // Marks every loaded analysis Absent; nothing when the analyses are an error.
  ZARP_UNION_UNIT(SetAnalysesAbsent);
  ZARP_UNION_NEWTYPE(Graph, GraphAction);
  struct Container {
    static constexpr std::string_view name = "Container";
    std::filesystem::path path;  // graph path of the node
    ContainerAction action;
    bool operator==(const Container&) const = default;
  };
  ZARP_OUTLINED_VARIANT(SetPath, SetAbsent, Set, RemoveConfig, SetProperties, SetSettings, SetAnalyses, SetAnalysesAbsent, Graph, Container);
  bool operator==(const ProjectAction&) const = default;
};

struct AppAction {
  ZARP_UNION_NEWTYPE(SetUserManifest, UserManifestResource);
  ZARP_UNION_NEWTYPE(SetProjectManifest, ProjectManifestResource);
  ZARP_UNION_NEWTYPE(SetLocalConfig, LocalConfigResource);
  ZARP_OUTLINED_VARIANT(SetUserManifest, SetProjectManifest, SetLocalConfig);
  bool operator==(const AppAction&) const = default;
};

struct StateAction {
  ZARP_UNION_NEWTYPE(App, AppAction);               // always succeeds
  ZARP_UNION_NEWTYPE(InsertProject, ProjectState);  // appends; always succeeds
  // Removes every project with this path; succeeds also when none matches.
  ZARP_UNION_NEWTYPE(RemoveProject, std::filesystem::path);
  // Applies `action` to the first project with `path` (none → DoesNotExist).
  struct Project {
    static constexpr std::string_view name = "Project";
    std::filesystem::path path;
    ProjectAction action;
    bool operator==(const Project&) const = default;
  };
  ZARP_OUTLINED_VARIANT(App, InsertProject, RemoveProject, Project);
  bool operator==(const StateAction&) const = default;
};

// Shorthands for the most common nestings.
inline StateAction project_action(std::filesystem::path path, ProjectAction action) {
  return StateAction{StateAction::Project{std::move(path), std::move(action)}};
}
inline StateAction container_action(std::filesystem::path project, std::filesystem::path graph_path,
                                    ContainerAction action) {
  return project_action(std::move(project),
                        ProjectAction{ProjectAction::Container{std::move(graph_path), std::move(action)}});
}
inline StateAction graph_action(std::filesystem::path project, GraphAction action) {
  return project_action(std::move(project), ProjectAction{ProjectAction::Graph{std::move(action)}});
}

// ------------------------------------------------------------------ reduce

// Applies `action` to the state. Fails with DoesNotExist for a Project
// action whose path no project has, and with the project action's error.
Result<void, StateActionError> reduce(DaemonState& state, StateAction action);

// Applies `action` to one project. Fails with InvalidTransition for a data
// action (RemoveConfig onwards) on an absent project; DoesNotExist for a
// graph or container action without a graph, without a node at the path,
// a missing move source or target parent, a container Asset action whose
// assets are an error or hold no entry with the id; InvalidTransition for a
// move that the graph refuses (the root, or a target below the source).
Result<void, StateActionError> reduce(ProjectState& project, ProjectAction action);

// The project with exactly this path (by components), first in list order;
// null when none.
const ProjectState* find_project(const DaemonState& state, const std::filesystem::path& path);

// The project that owns `path`: the registered folder that is `path` or one
// of its ancestors (by whole components). With nested project folders the
// nearest (longest) one owns the path; among equal paths the first in list
// order. Null when none.
const ProjectState* find_project_for_path(const DaemonState& state, const std::filesystem::path& path);

}  // namespace zarp
