/*
 * Resolves a folder path in steps against the daemon state: first to its project and graph path,
 * then to the node held there. The later lookups take the ContainerTarget of the first and search
 * for the project again by its path, so a target holds no pointer into the state.
 */
#include "local/project_daemon/src/event/container_lookup.h"

#include <string>
#include <vector>

#include "local/project_daemon/src/write/arriving_trees.h"
#include "local/project_daemon/src/event/reconcile_parts.h"
#include "local/src/common/path_components.h"
#include "platform/src/fs.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

namespace {

// Null both for an unregistered project and for one without present resources; the graph may still
// be missing, so held_node checks it separately.
const ProjectResources* lookup_present_resources(const DaemonState& state, const std::filesystem::path& project) {
  const ProjectState* found = find_project(state, project);
  if (found == nullptr || !found->fs_resource.present) return nullptr;
  return &*found->fs_resource.present;
}

}  // namespace

std::optional<ContainerTarget> find_container_target(const DaemonState& state,
                                                     const std::filesystem::path& container_folder,
                                                     std::string_view what) {
  auto place = data_tree_place(state, container_folder);
  if (!place) {
    log_dropped_event(what, place.error(), container_folder);
    return std::nullopt;
  }
  // The unchecked dereferences rest on data_tree_place having succeeded.
  return ContainerTarget{place->project->path, place->project->fs_resource.present->properties.value().rid,
                         container_folder, std::move(place->graph_path)};
}

std::filesystem::path target_data_folder(const DaemonState& state, const ContainerTarget& target) {
  // Both results are dereferenced unchecked, so a target kept after its project left the state
  // must not be passed here.
  return *data_folder_of(*find_project(state, target.project));
}

bool left_the_data_tree(const DaemonState& state, const ContainerTarget& target, const std::filesystem::path& to) {
  return platform::entry_exists(to) && !is_data_tree_folder(target_data_folder(state, target), to);
}

std::optional<Node> held_node(const DaemonState& state, const ContainerTarget& target) {
  const ProjectResources* resources = lookup_present_resources(state, target.project);
  if (resources != nullptr && resources->graph.present) {
    // The lookup can fail, or succeed with a null pointer when no node has that path; both end as
    // none.
    auto node = graph::find(*resources->graph.present, target.graph_path);
    if (node.ok() && node.value()) return *node.value();
  }
  return std::nullopt;
}

std::optional<Node> find_target_node(const DaemonState& state, const ContainerTarget& target, std::string_view what) {
  if (auto node = held_node(state, target)) return node;
  log_dropped_event(what, "the graph has no container there", target.folder);
  return std::nullopt;
}

std::optional<std::filesystem::path> container_moved_from(const DaemonState& state,
                                                          const std::filesystem::path& folder) {
  if (state.ledger.moves.empty() || holds_container_at(state, folder))
    return std::nullopt;
  std::string at = path_key(folder);
  // follow_moves rewrites `at` in place: with a noted move from /d/a to /d/b, `at` goes in as /d/a
  // and comes out as /d/b, which counts only if the state holds a container there.
  if (!state.ledger.follow_moves(at) || !holds_container_at(state, at)) return std::nullopt;
  return std::filesystem::path(std::move(at));
}

}  // namespace zarp::project_daemon
