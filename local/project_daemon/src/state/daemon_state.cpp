/*
 * Applies actions to the daemon's state and finds projects by path. An action passes down one
 * level at a time, from the state to a project, its resources, its graph, a container and an
 * asset, and its payload is moved into place on the way. A target that is not there comes back as
 * an error value, while a request that breaks a caller's duty throws BrokenInvariant. Around a
 * project's action the state level also feeds the ledger, and what that needs of the old state is
 * read before the change destroys it.
 */
#include "local/project_daemon/src/state/daemon_state.h"

#include <algorithm>

#include "local/src/common/path_components.h"

namespace zarp {

// The actions' copy, move and destruction, compiled here once rather than in
// every event handler.
ZARP_DEFINE_OUTLINED_VARIANT(AssetAction)
ZARP_DEFINE_OUTLINED_VARIANT(ContainerAction)
ZARP_DEFINE_OUTLINED_VARIANT(GraphAction)
ZARP_DEFINE_OUTLINED_VARIANT(ProjectAction)
ZARP_DEFINE_OUTLINED_VARIANT(AppAction)
ZARP_DEFINE_OUTLINED_VARIANT(StateAction)

namespace {

// Joins lambdas into one callable for std::visit. The visits here have no catch-all, so an
// alternative added to an action does not compile until each visit over it has a handler.
template <class... F>
struct StateOverloads : F... {
  using F::operator()...;
};
template <class... F>
StateOverloads(F...) -> StateOverloads<F...>;

using StateResult = Result<void, StateActionError>;

// Path, absence and replacement are applied before the resources are reached.
constexpr const char* kStateUnreachable = "internal error: entered unreachable code: handled elsewhere";

// Whether `folder` is `path` or one of its ancestors, by whole components.
bool state_path_is_below(const std::vector<std::string>& folder, const std::vector<std::string>& path) {
  // The size test must come first: std::equal reads as many components of `path` as `folder` has
  // and would run past the end of a shorter path.
  return folder.size() <= path.size() && std::equal(folder.begin(), folder.end(), path.begin());
}

// The graph node at a graph path the caller built; a malformed path is the
// caller's fault.
std::optional<Node> state_find_node(const NodeGraph& graph, const std::filesystem::path& path) {
  // Two outcomes are kept apart: a malformed path throws, while a well-formed path with no node
  // gives nullopt, which the caller must test.
  auto found = graph::find(graph, path);
  if (!found.ok()) throw BrokenInvariant("invalid graph path: " + path.string());
  return std::move(found).value();
}

// Acts on the first entry with the id. Set replaces the whole entry, id included, so later actions
// must use the id that the new value carries.
StateResult reduce_asset(std::vector<state::Asset>& assets, const ResourceId& rid, AssetAction action) {
  auto entry = std::find_if(assets.begin(), assets.end(), [&](const state::Asset& a) { return a.inner.rid == rid; });
  if (entry == assets.end()) return Err{StateActionError::DoesNotExist};
  std::visit(StateOverloads{
                 [&](AssetAction::Set& set) { *entry = std::move(set.value); },
                 [&](AssetAction::SetPresent&) { entry->fs_resource = FileResource::Present; },
                 [&](AssetAction::SetAbsent&) { entry->fs_resource = FileResource::Absent; },
             },
             action.value);
  return {};
}

// Runs under the node's lock, which the caller holds. The asset action is the one alternative here
// that can fail; the others overwrite their field whatever it held.
StateResult reduce_container(state::Container& container, ContainerAction action) {
  return std::visit(StateOverloads{
                        [&](ContainerAction::SetName& a) -> StateResult {
                          container.name = std::move(a.value);
                          return {};
                        },
                        [&](ContainerAction::SetProperties& a) -> StateResult {
                          container.properties = std::move(a.value);
                          return {};
                        },
                        [&](ContainerAction::SetSettings& a) -> StateResult {
                          container.settings = std::move(a.value);
                          return {};
                        },
                        [&](ContainerAction::SetAssets& a) -> StateResult {
                          container.assets = std::move(a.value);
                          return {};
                        },
                        [&](ContainerAction::SetFlags& a) -> StateResult {
                          container.flags = std::move(a.value);
                          return {};
                        },
                        [&](ContainerAction::RemoveConfig&) -> StateResult {
                          // The records become load errors and not empty values, so a reader can
                          // tell a container without records from one whose lists are empty. Name
                          // and flags stay.
                          container.properties = Err{not_loaded()};
                          container.settings = Err{not_loaded()};
                          container.assets = Err{not_loaded()};
                          return {};
                        },
                        [&](ContainerAction::Asset& a) -> StateResult {
                          // A list held as a load error has no entries to search, so the asset
                          // counts as missing, just like an unknown id.
                          if (!container.assets.ok()) return Err{StateActionError::DoesNotExist};
                          return reduce_asset(container.assets.value(), a.rid, std::move(a.action));
                        },
                    },
                    action.value);
}

StateResult reduce_graph(FolderResource<NodeGraph>& resource, GraphAction action) {
  // Set replaces the whole resource and so needs no graph to be there; it is taken before the
  // presence test that the other graph actions must pass.
  if (auto* set = std::get_if<GraphAction::Set>(&action.value)) {
    resource = std::move(set->value);
    return {};
  }
  if (!resource.present) return Err{StateActionError::DoesNotExist};
  NodeGraph& graph = *resource.present;
  return std::visit(
      StateOverloads{
          [&](GraphAction::Set&) -> StateResult { return {}; },
          [&](GraphAction::Insert& a) -> StateResult {
            auto parent = state_find_node(graph, a.parent);
            if (!parent) return Err{StateActionError::DoesNotExist};
            // Keep a handle on the sub-graph's nodes for a second try after a name collision.
            NodeGraph again = a.graph;
            auto inserted = graph::insert(graph, *parent, std::move(a.graph));
            if (inserted.ok()) return {};
            // Whatever other error insert gives is handled as a name collision, and the newcomer
            // wins. Inserting "b" under /a when /a/b exists removes the old /a/b, then inserts
            // again.
            if (inserted.error() == graph::InsertError::ParentNotFound) return Err{StateActionError::DoesNotExist};
            // Read from the kept handle, since a.graph was moved into the first insert.
            std::string name = again.root.name().bytes;
            auto existing = state_find_node(graph, local::join_by_components(a.parent, name));
            if (!existing) throw BrokenInvariant("colliding graph child not found");
            if (!graph::remove(graph, *existing).ok()) throw BrokenInvariant("could not remove a colliding graph child");
            // The parent was found and the namesake is gone, so a second refusal means the graph
            // is not what this code takes it to be.
            if (!graph::insert(graph, *parent, std::move(again)).ok())
              throw BrokenInvariant("could not insert a graph after removing its namesake");
            return {};
          },
          [&](GraphAction::Remove& a) -> StateResult {
            auto node = state_find_node(graph, a.value);
            if (!node) return Err{StateActionError::DoesNotExist};
            auto removed = graph::remove(graph, *node);
            if (removed.ok()) return {};
            // The root can be looked up like another node but not removed. Asking for that is a
            // caller's mistake and throws, whereas a path that no longer leads to a node gives
            // DoesNotExist.
            if (removed.error() == graph::RemoveError::Root)
              throw BrokenInvariant("can not remove graph root, use `Set` action instead");
            return Err{StateActionError::DoesNotExist};
          },
          [&](GraphAction::Move& a) -> StateResult {
            auto moved = graph::move_node(graph, a.from, a.to);
            if (moved.ok()) return {};
            // The paths go straight to move_node, so a malformed one is an InvalidTransition here
            // and does not throw as it does for Insert and Remove. A missing source or target
            // parent leaves the switch and becomes DoesNotExist.
            switch (moved.error()) {
              case graph::MoveError::Root:
              case graph::MoveError::InvalidPath:
                return Err{StateActionError::InvalidTransition};
              case graph::MoveError::NotFound:
              case graph::MoveError::ParentNotFound:
                break;
            }
            return Err{StateActionError::DoesNotExist};
          },
      },
      action.value);
}

// The data actions of a present project.
StateResult reduce_resources(ProjectResources& resources, ProjectAction action) {
  // The three throwing alternatives are consumed by the project's reduce(). A new action that must
  // work on an absent project belongs there too, since this function needs resources to act on.
  return std::visit(
      StateOverloads{
          [](ProjectAction::SetPath&) -> StateResult { throw BrokenInvariant(kStateUnreachable); },
          [](ProjectAction::SetAbsent&) -> StateResult { throw BrokenInvariant(kStateUnreachable); },
          [](ProjectAction::Set&) -> StateResult { throw BrokenInvariant(kStateUnreachable); },
          [&](ProjectAction::RemoveConfig&) -> StateResult {
            // The graph is left alone: each container holds its own records, which only container
            // or graph actions change.
            resources.properties = Err{not_loaded()};
            resources.settings = Err{not_loaded()};
            resources.analyses = Err{not_loaded()};
            return {};
          },
          [&](ProjectAction::SetProperties& a) -> StateResult {
            resources.properties = std::move(a.value);
            return {};
          },
          [&](ProjectAction::SetSettings& a) -> StateResult {
            resources.settings = std::move(a.value);
            return {};
          },
          [&](ProjectAction::SetAnalyses& a) -> StateResult {
            resources.analyses = std::move(a.value);
            return {};
          },
          [&](ProjectAction::SetAnalysesAbsent&) -> StateResult {
            // The entries stay in the list with their data and are just marked absent. A list held
            // as a load error has nothing to mark, and the action still succeeds.
            if (resources.analyses.ok())
              for (auto& analysis : resources.analyses.value()) analysis.fs_resource = FileResource::Absent;
            return {};
          },
          [&](ProjectAction::Graph& a) -> StateResult { return reduce_graph(resources.graph, std::move(a.value)); },
          [&](ProjectAction::Container& a) -> StateResult {
            if (!resources.graph.present) return Err{StateActionError::DoesNotExist};
            auto node = state_find_node(*resources.graph.present, a.path);
            if (!node) return Err{StateActionError::DoesNotExist};
            // The lock lives until the end of this statement, so the action is applied whole under
            // it, and it is released before the stamps are cleared. They are cleared even when the
            // action failed.
            StateResult reduced = reduce_container(*node->lock(), std::move(a.action));
            // What it holds now was not read with the stamps it had.
            node->set_record_stamps(std::nullopt);
            return reduced;
          },
      },
      action.value);
}

// Before an action takes a container's asset list from the state (read
// again, or its records gone), or marks one entry's file gone or renames
// it, the entries it takes that the state held as there are noted in
// the ledger's files_seen: a missing file among them went in the period,
// whatever the list says of it when the folder is read again, while an
// entry whose file was missing all along stays.
void note_files_held_before(DaemonState& state, const ProjectState& project, const ProjectAction::Container& a) {
  const auto* one = std::get_if<ContainerAction::Asset>(&a.action.value);
  // These two actions take the entire list, so all its entries are noted; an asset action touches
  // one entry and notes that one.
  const bool whole = std::holds_alternative<ContainerAction::SetAssets>(a.action.value) ||
                     std::holds_alternative<ContainerAction::RemoveConfig>(a.action.value);
  // Leaves early when no entry is lost: SetFlags, for example, has `whole` false and `one` null,
  // and SetPresent only marks a file as there. Past this point `one` is not null whenever `whole`
  // is false, which the ledger call relies on.
  if (!whole && (one == nullptr || std::holds_alternative<AssetAction::SetPresent>(one->action.value))) return;
  if (!project.fs_resource.present || !project.fs_resource.present->graph.present) return;
  // Uses graph::find directly, as a bad path must not throw from this bookkeeping; the action that
  // follows reports it.
  auto found = graph::find(*project.fs_resource.present->graph.present, a.path);
  if (!found.ok() || !found.value()) return;
  // Held until this function returns, hence released before the action locks the same node.
  auto held = found.value()->lock();
  state.ledger.note_files_seen(*held, whole ? std::nullopt : std::optional<ResourceId>(one->rid), false);
}

}  // namespace

ProjectData to_project_data(const ProjectResources& resources) {
  return ProjectData{resources.properties, resources.settings, resources.analyses};
}

// An absent project keeps its path and is passed on as absent, without data.
state::Project to_state_project(const ProjectState& project) {
  state::Project out{project.path, FolderResource<ProjectData>::absent()};
  if (project.fs_resource.present) out.fs_resource.present = to_project_data(*project.fs_resource.present);
  return out;
}

// Path, absence and replacement work on an absent project too, and Set is what makes it present
// again. Other actions need its resources and give InvalidTransition without them, unlike a
// present project with no graph, which gives DoesNotExist.
Result<void, StateActionError> reduce(ProjectState& project, ProjectAction action) {
  if (auto* set_path = std::get_if<ProjectAction::SetPath>(&action.value)) {
    project.path = std::move(set_path->value);
    return {};
  }
  if (std::holds_alternative<ProjectAction::SetAbsent>(action.value)) {
    project.fs_resource = FolderResource<ProjectResources>::absent();
    return {};
  }
  if (auto* set = std::get_if<ProjectAction::Set>(&action.value)) {
    project.fs_resource.present = std::move(set->value);
    return {};
  }
  if (!project.fs_resource.present) return Err{StateActionError::InvalidTransition};
  return reduce_resources(*project.fs_resource.present, std::move(action));
}

namespace {

// The container id of the node that `action` gives another folder name (a
// rename, or a move under another name), if it does.
std::optional<ResourceId> renamed_container(const ProjectState& project, const ProjectAction& action) {
  // Must be asked before the action is applied: afterwards the node no longer has its old name,
  // and a moved node is no longer at `from`.
  if (!project.fs_resource.present || !project.fs_resource.present->graph.present) return std::nullopt;
  const NodeGraph& graph = *project.fs_resource.present->graph.present;
  std::filesystem::path at;
  std::string name;
  if (const auto* container = std::get_if<ProjectAction::Container>(&action.value)) {
    const auto* set_name = std::get_if<ContainerAction::SetName>(&container->action.value);
    if (set_name == nullptr) return std::nullopt;
    at = container->path;
    name = set_name->value.bytes;
  } else if (const auto* graph_action = std::get_if<ProjectAction::Graph>(&action.value)) {
    const auto* move = std::get_if<GraphAction::Move>(&graph_action->value.value);
    if (move == nullptr) return std::nullopt;
    at = move->from;
    // Only the last component of the target matters. A move from /a/b to /c/b keeps the name "b"
    // and is no rename; one from /a/b to /a/c is.
    name = move->to.filename().native();
  } else {
    return std::nullopt;
  }
  auto node = graph::find(graph, at);
  // A bad path, a missing node and an unchanged name all mean that there is no rename to note.
  if (!node.ok() || !node.value() || node.value()->name().bytes == name) return std::nullopt;
  auto held = node.value()->lock();
  // The id is part of the properties, so a container whose properties did not load has none to
  // give.
  if (!held->properties.ok()) return std::nullopt;
  return held->properties.value().rid;
}

}  // namespace

Result<void, StateActionError> reduce(DaemonState& state, StateAction action) {
  // Counted before the outcome is known, so a failed action raises it too. Two equal readings mean
  // that no action came through here in between.
  ++state.actions_reduced;
  return std::visit(
      StateOverloads{
          [&](StateAction::App& a) -> StateResult {
            std::visit(StateOverloads{
                           [&](AppAction::SetUserManifest& s) { state.user_manifest = std::move(s.value); },
                           [&](AppAction::SetProjectManifest& s) { state.project_manifest = std::move(s.value); },
                           [&](AppAction::SetLocalConfig& s) { state.local_config = std::move(s.value); },
                       },
                       a.value.value);
            return {};
          },
          [&](StateAction::InsertProject& a) -> StateResult {
            // Appended without a look for the same path. Of two projects at one path, actions and
            // find_project() reach the earlier one.
            state.projects.push_back(std::move(a.value));
            return {};
          },
          [&](StateAction::RemoveProject& a) -> StateResult {
            // Drops every project at the path, and succeeds when there is none, unlike an action
            // on an unknown project.
            std::erase_if(state.projects, [&](const ProjectState& p) { return local::same_path(p.path, a.value); });
            return {};
          },
          [&](StateAction::Project& a) -> StateResult {
            for (auto& project : state.projects) {
              if (!local::same_path(project.path, a.path)) continue;
              // This and the rename lookup must precede reduce(), which moves the action away and
              // overwrites the entries and the name they read.
              if (const auto* container = std::get_if<ProjectAction::Container>(&a.action.value))
                note_files_held_before(state, project, *container);
              const std::optional<ResourceId> renamed = renamed_container(project, a.action);
              auto applied = reduce(project, std::move(a.action));
              // Noted only on success, since a refused rename leaves the container under its old
              // name.
              if (applied.ok() && renamed) state.ledger.renamed_ids.insert(*renamed);
              return applied;
            }
            return Err{StateActionError::DoesNotExist};
          },
      },
      action.value);
}

// The pointer leads into state.projects, so it must not be kept across an action that inserts or
// removes a project.
const ProjectState* find_project(const DaemonState& state, const std::filesystem::path& path) {
  for (const auto& project : state.projects)
    if (local::same_path(project.path, path)) return &project;
  return nullptr;
}

// Picks the deepest project that holds the path. With projects at /d and /d/p, the path /d/p/x is
// below both, and /d/p wins by one component more; /d/q is below /d alone.
const ProjectState* find_project_for_path(const DaemonState& state, const std::filesystem::path& path) {
  const auto target = local::path_components(path);
  const ProjectState* best = nullptr;
  size_t best_length = 0;
  for (const auto& project : state.projects) {
    auto folder = local::path_components(project.path);
    if (!state_path_is_below(folder, target)) continue;
    // The null test lets a first match in even if its folder has no components, as 0 > 0 is false.
    // Matches of equal length are the same folder, and the earlier project is kept.
    if (best == nullptr || folder.size() > best_length) {
      best = &project;
      best_length = folder.size();
    }
  }
  // Still null when no project's folder holds the path.
  return best;
}

}  // namespace zarp
