/*
 * Places disk paths within the container graphs that the state holds, comparing whole path
 * components instead of text. The lookups pick the owning project, read its data folder from the
 * loaded properties, and turn the rest of the path into a graph path. Their results point into the
 * state, so they must not be kept past a change to its projects.
 */
#include "local/project_daemon/src/state/data_trees.h"

#include <utility>

#include "local/src/common/path_components.h"
#include "platform/src/log.h"

namespace zarp {

namespace fs = std::filesystem;

// With data folder "/p/data", the folder "/p/data/a/b" gives "/a/b", while "/p/database" gives
// none because the second component differs.
std::optional<fs::path> graph_path_below(const fs::path& data_folder, const fs::path& folder) {
  auto base = local::path_components(data_folder);
  auto parts = local::path_components(folder);
  if (parts.size() < base.size()) return std::nullopt;
  for (size_t i = 0; i < base.size(); ++i)
    if (parts[i] != base[i]) return std::nullopt;
  fs::path graph_path = "/";
  for (size_t i = base.size(); i < parts.size(); ++i) {
    // Appending "/" would discard the path built so far, since `/=` starts over on an absolute
    // operand; ".." would let it climb out of the tree.
    if (parts[i] == "." || parts[i] == ".." || parts[i] == "/") return std::nullopt;
    graph_path /= parts[i];
  }
  return graph_path;
}

bool covers(const fs::path& outer, const fs::path& inner) { return graph_path_below(outer, inner).has_value(); }

std::string path_key(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // Normalizing keeps a trailing separator: "/a/./b/" becomes "/a/b/", whose parent path is
  // "/a/b". The root stays as it is.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal.native();
}

// Joining an empty `rel` would add a trailing separator and so make a different path text.
fs::path below(const fs::path& base, const std::string& rel) { return rel.empty() ? base : base / rel; }

fs::path graph_below(const fs::path& graph_path, const std::string& rel) {
  return rel.empty() ? graph_path : graph_path / rel;
}

std::optional<fs::path> data_folder_of(const ProjectState& project) {
  if (!project.fs_resource.present || !project.fs_resource.present->properties.ok()) return std::nullopt;
  auto data = project.fs_resource.present->properties.value().data_folder(project.path);
  if (!data.ok()) return std::nullopt;
  return std::move(data).value();
}

Result<DataTreePlace, std::string_view> data_tree_place(const DaemonState& state, const fs::path& folder) {
  // The checks run in this order because each dereference below relies on the one before. Presence
  // and properties are tested here first, so an empty data_folder_of can only mean an unusable
  // data root.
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

bool holds_container_at(const DaemonState& state, const fs::path& folder) {
  auto place = data_tree_place(state, folder);
  if (!place) return false;
  auto node = graph::find(*place->project->fs_resource.present->graph.present, place->graph_path);
  // A failed lookup and an empty one both count as no container.
  return node.ok() && node.value().has_value();
}

std::optional<HeldDataTree> held_data_tree(const ProjectState& project) {
  auto data = data_folder_of(project);
  // A data folder implies a present project, so `fs_resource.present` can be dereferenced here.
  if (!data || !project.fs_resource.present->graph.present) return std::nullopt;
  return HeldDataTree{*project.fs_resource.present->graph.present, std::move(*data)};
}

std::optional<DataTreeOf> data_tree_of(const DaemonState& state, const fs::path& path) {
  // Unlike data_tree_place, this needs no graph.
  const ProjectState* project = find_project_for_path(state, path);
  auto data = project == nullptr ? std::nullopt : data_folder_of(*project);
  if (!data) return std::nullopt;
  fs::path data_folder = data->lexically_normal();
  if (!data_folder.has_filename()) data_folder = data_folder.parent_path();
  if (!graph_path_below(data_folder, path)) return std::nullopt;
  return DataTreeOf{project, std::move(data_folder)};
}

void log_dropped_event(std::string_view what, std::string_view why, const fs::path& path) {
  std::string line(what);
  line += " dropped: ";
  line += why;
  line += ": ";
  line += path.string();
  platform::log_warn(line);
}

}  // namespace zarp
