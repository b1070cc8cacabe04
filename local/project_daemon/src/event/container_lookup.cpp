#include "local/project_daemon/src/event/container_lookup.h"

#include <string>
#include <vector>

#include "local/project_daemon/src/event/arriving_trees.h"
#include "local/project_daemon/src/event/reconcile_parts.h"
#include "local/src/common/path_components.h"
#include "platform/src/fs.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

namespace {

const ProjectResources* lookup_present_resources(const DaemonState& state, const std::filesystem::path& project) {
  const ProjectState* found = find_project(state, project);
  if (found == nullptr || !found->fs_resource.present) return nullptr;
  return &*found->fs_resource.present;
}

}  // namespace

void log_dropped_event(std::string_view what, std::string_view why, const std::filesystem::path& path) {
  std::string line(what);
  line += " dropped: ";
  line += why;
  line += ": ";
  line += path.string();
  platform::log_warn(line);
}

std::optional<std::filesystem::path> graph_path_below(const std::filesystem::path& data_folder,
                                                      const std::filesystem::path& folder) {
  auto base = local::path_components(data_folder);
  auto parts = local::path_components(folder);
  if (parts.size() < base.size()) return std::nullopt;
  for (size_t i = 0; i < base.size(); ++i)
    if (parts[i] != base[i]) return std::nullopt;
  std::filesystem::path graph_path = "/";
  for (size_t i = base.size(); i < parts.size(); ++i) {
    if (parts[i] == "." || parts[i] == ".." || parts[i] == "/") return std::nullopt;
    graph_path /= parts[i];
  }
  return graph_path;
}

std::optional<std::filesystem::path> data_folder_of(const ProjectState& project) {
  if (!project.fs_resource.present || !project.fs_resource.present->properties.ok()) return std::nullopt;
  auto data = project.fs_resource.present->properties.value().data_folder(project.path);
  if (!data.ok()) return std::nullopt;
  return std::move(data).value();
}

Result<DataTreePlace, std::string_view> data_tree_place(const DaemonState& state, const std::filesystem::path& folder) {
  const ProjectState* project = find_project_for_path(state, folder);
  if (project == nullptr) return Err{std::string_view("no project holds the path")};
  if (!project->fs_resource.present) return Err{std::string_view("the project's folder is absent")};
  const ProjectResources& resources = *project->fs_resource.present;
  if (!resources.properties.ok()) return Err{std::string_view("the project's properties are not loaded")};
  if (!resources.graph.present) return Err{std::string_view("the project has no container graph")};
  auto data_folder = data_folder_of(*project);
  if (!data_folder) return Err{std::string_view("the project's data root is unusable")};
  auto graph_path = graph_path_below(*data_folder, folder);
  if (!graph_path) return Err{std::string_view("the folder is outside the project's data folder")};
  return DataTreePlace{project, std::move(*data_folder), std::move(*graph_path)};
}

std::optional<ContainerTarget> find_container_target(const DaemonState& state,
                                                     const std::filesystem::path& container_folder,
                                                     std::string_view what) {
  auto place = data_tree_place(state, container_folder);
  if (!place) {
    log_dropped_event(what, place.error(), container_folder);
    return std::nullopt;
  }
  return ContainerTarget{place->project->path, place->project->fs_resource.present->properties.value().rid,
                         container_folder, std::move(place->graph_path)};
}

std::filesystem::path target_data_folder(const DaemonState& state, const ContainerTarget& target) {
  return *data_folder_of(*find_project(state, target.project));
}

bool left_the_data_tree(const DaemonState& state, const ContainerTarget& target, const std::filesystem::path& to) {
  return platform::entry_exists(to) && !is_data_tree_folder(target_data_folder(state, target), to);
}

std::optional<Node> held_node(const DaemonState& state, const ContainerTarget& target) {
  const ProjectResources* resources = lookup_present_resources(state, target.project);
  if (resources != nullptr && resources->graph.present) {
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

bool holds_container_at(const DaemonState& state, const std::filesystem::path& folder) {
  auto place = data_tree_place(state, folder);
  if (!place) return false;
  auto node = graph::find(*place->project->fs_resource.present->graph.present, place->graph_path);
  return node.ok() && node.value().has_value();
}

std::optional<std::filesystem::path> container_moved_from(const DaemonState& state,
                                                          const std::filesystem::path& folder) {
  if (state.ledger.moves.empty() || holds_container_at(state, folder))
    return std::nullopt;
  std::string at = reconcile_parts::path_key(folder);
  if (!state.ledger.follow_moves(at) || !holds_container_at(state, at)) return std::nullopt;
  return std::filesystem::path(std::move(at));
}

}  // namespace zarp::project_daemon
