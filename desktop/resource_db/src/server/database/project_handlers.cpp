// The handlers of a project's own changes and of its container graph.
#include <string>

#include "core/src/json/utf8.h"
#include "desktop/resource_db/src/server/database/container_insertion.h"
#include "desktop/resource_db/src/server/database/update_handlers.h"
#include "desktop/resource_db/src/server/store/record_updates.h"
#include "desktop/resource_db/src/server/store/values.h"

namespace zarp::resource_db {

namespace {

// The parent's path of a container path, "/" for a child of the root.
std::filesystem::path parent_of(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const size_t slash = text.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return text.substr(0, slash);
}

// `parent` followed by "/" and `name`.
std::filesystem::path child_of(const std::filesystem::path& parent, std::string_view name) {
  const std::string& text = parent.native();
  return text + (text.ends_with('/') ? "" : "/") + std::string(name);
}

// The final component of a container path; empty for the root.
std::string_view final_name(const std::filesystem::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  const size_t slash = text.find_last_of('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

Handled moved_tree(Database& db, const RecordId& project, const std::filesystem::path& from,
                   const std::filesystem::path& to) {
  const auto moved = ZARP_TRY(at_step("move_container_tree", move_container_tree(db, project, from, to)));
  if (moved.empty()) return Err{not_held("the container \"" + json::to_utf8_lossy(from.native()) + "\"")};
  return {};
}

}  // namespace

// ------------------------------------------------------------ the project

Handled apply_folder_removed(Database& db, const std::filesystem::path& project) {
  ZARP_TRY(held_project(db, project));
  return at_step("remove_project", remove_project(db, project));
}

Handled apply_project_moved(Database& db, const std::filesystem::path& project, const std::filesystem::path& to) {
  ZARP_TRY(held_project(db, project));
  ZARP_TRY(at_step("update_project_path", update_project_path(db, project, to)));
  return {};
}

// A file that no longer loads takes its record with it; a new file replaces
// the record (keyed by the file's resource id); a changed one rewrites it.
// With no record left, the update creates and links one.
Handled apply_project_properties_update(Database& db, const std::filesystem::path& project,
                                        const update::DataResource<Project>& change) {
  const RecordId id = ZARP_TRY(held_project(db, project));
  const FileChange<Project> file = file_change(change);
  if (!file.now || file.replace) ZARP_TRY(at_step("delete_project_properties", delete_project_properties(db, id)));
  if (!file.now) return {};
  return at_step("update_project_properties", update_project_properties(db, id, *file.now));
}

Handled apply_project_settings_update(Database& db, const std::filesystem::path& project,
                                      const update::DataResource<project::Settings>& change) {
  const RecordId id = ZARP_TRY(held_project(db, project));
  const FileChange<project::Settings> file = file_change(change);
  if (!file.now || file.replace) ZARP_TRY(at_step("delete_project_settings", delete_project_settings(db, id)));
  if (!file.now) return {};
  return at_step("update_project_settings", update_project_settings(db, id, *file.now));
}

// ------------------------------------------------------------ the graph

Handled apply_graph_update(Database& db, const std::filesystem::path& project, const update::Graph& change) {
  const RecordId id = ZARP_TRY(held_project(db, project));
  // The whole graph replaces what the project held.
  ZARP_TRY(at_step("remove_container_tree", remove_container_tree(db, id, "/")));
  if (const auto* created = std::get_if<update::Graph::Created>(&change.value))
    spawn_insert_container_tree(db, id, created->value);
  return {};
}

Handled apply_subgraph_update(Database& db, const std::filesystem::path& project, const update::Subgraph& change) {
  using S = update::Subgraph;
  const RecordId id = ZARP_TRY(held_project(db, project));
  if (const auto* inserted = std::get_if<S::Inserted>(&change.value)) {
    ZARP_TRY(held_container(db, id, inserted->parent));
    if (inserted->graph.nodes.empty()) return {};
    // The tree's root is the new folder below `parent`; a tree held there
    // already is replaced.
    const std::filesystem::path root = child_of(inserted->parent, inserted->graph.nodes[0].name.bytes);
    ZARP_TRY(at_step("remove_container_tree", remove_container_tree(db, id, root)));
    spawn_insert_container_tree(db, id, inserted->graph, root);
    return {};
  }
  if (const auto* renamed = std::get_if<S::Renamed>(&change.value)) {
    const auto record = ZARP_TRY(at_step("rename_container", rename_container(db, id, renamed->from, renamed->to.bytes)));
    if (!record) return Err{not_held("the container \"" + json::to_utf8_lossy(renamed->from.native()) + "\"")};
    if (same_path(renamed->from, "/")) return {};
    return moved_tree(db, id, renamed->from, child_of(parent_of(renamed->from), renamed->to.bytes));
  }
  if (const auto* moved = std::get_if<S::Moved>(&change.value)) {
    ZARP_TRY(moved_tree(db, id, moved->from, moved->to));
    const std::string_view before = final_name(moved->from), after = final_name(moved->to);
    if (before.empty() || after.empty() || before == after) return {};
    ZARP_TRY(at_step("rename_container", rename_container(db, id, moved->to, after)));
    return {};
  }
  const std::filesystem::path& removed = std::get<S::Removed>(change.value).value;
  ZARP_TRY(held_container(db, id, removed));
  return at_step("remove_container_tree", remove_container_tree(db, id, removed));
}

}  // namespace zarp::resource_db
