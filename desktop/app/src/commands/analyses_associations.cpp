#include "desktop/app/src/commands/analyses_associations.h"

#include "desktop/app/src/commands/common.h"
#include "local/project_daemon/src/client/reply_reading.h"

#include "local/src/common/layout.h"
#include "local/src/common/walker.h"
#include "local/src/project/container.h"
#include "platform/src/confined_folder.h"
#include "platform/src/error_kind.h"
#include "platform/src/task_pool.h"

namespace zarp::desktop::commands {
namespace {

namespace fs = std::filesystem;
using daemon_client::Client;
using ToggleError = command::analyses::error::ToggleSubtreeAssociations;
using RemoveError = command::container::error::RemoveProjectAnalysisAssociations;

// The folders of a sub-tree that a walk enters, `root` first, each before
// the folders inside it, siblings in listing order. A missing root gives
// none. Read by path (a listing changes nothing); what is then changed in
// them is reached beneath the root held open.
std::vector<fs::path> subtree_folders(const fs::path& root) {
  std::vector<fs::path> folders;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return folders;
  struct Pending {
    fs::path folder;
    std::shared_ptr<const local::IgnoreStack> rules;  // over the folder's entries
  };
  local::IgnoreStack top = local::ignore_stack_above(root);
  std::vector<Pending> stack{{root, std::make_shared<const local::IgnoreStack>(std::move(top))}};
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    auto entries = local::list_folder(next.folder);
    local::IgnoreStack own = *next.rules;
    local::add_listed_ignore_files(next.folder, entries, own);
    auto rules = std::make_shared<const local::IgnoreStack>(std::move(own));
    std::vector<Pending> children;
    for (auto& entry : entries)
      if (local::keep_walk_folder(entry, *rules)) children.push_back({std::move(entry.path), rules});
    folders.push_back(std::move(next.folder));
    // Pushed in reverse, so that the first sibling is taken first.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return folders;
}

// Runs `step(i)` for every index on a data-parallel pool; each step writes
// only its own slot.
template <class Step>
void for_each_parallel(size_t count, const Step& step) {
  if (count == 0) return;
  platform::TaskPool pool;
  platform::TaskGroup group(pool);
  for (size_t i = 0; i < count; ++i) group.run([&step, i] { step(i); });
  group.wait();
}

// The folder `relative` below the folder `top` held open, opened beneath
// it without following a link; the kind of the failure otherwise
// (FilesystemLoop for a link on the way).
Result<platform::OpenFolder, IoSerde> open_below(const platform::OpenFolder& top, const fs::path& relative) {
  auto opened = platform::open_beneath(top, relative);
  if (opened.ok()) return std::move(opened).value();
  const int code = confinement_refused(opened.error()) ? ELOOP : opened.error().code;
  return Err{IoSerde::io(error_kind_from_errno(code))};
}

// Sets `autorun` of the folder's association with `analysis`; none when
// nothing failed (also when the folder has no such association). The
// folder is `relative` below the root held open; `shown` names it.
std::optional<command::analyses::error::ContainerLoadFailure> toggle_in_folder(const platform::OpenFolder& root,
                                                                              const fs::path& relative,
                                                                              const fs::path& shown,
                                                                              const ResourceId& analysis,
                                                                              bool enable) {
  auto folder = open_below(root, relative);
  if (!folder.ok()) return std::pair{shown, folder.error()};
  auto lock = lock_file(local::container_file_path(folder->shown()));
  auto stored = local::load_container_properties(folder.value());
  if (!stored.ok()) return std::pair{shown, stored.error()};
  StoredProperties record = std::move(stored).value();
  auto found = std::find_if(record.analyses.begin(), record.analyses.end(),
                            [&](const AnalysisAssociation& a) { return a.analysis == analysis; });
  if (found == record.analyses.end() || found->autorun == enable) return std::nullopt;
  found->autorun = enable;
  if (auto saved = local::save_container_properties(record, folder.value()); !saved.ok())
    return std::pair{shown, IoSerde::io(saved.error().kind)};
  return std::nullopt;
}

shell::CommandReply analysis_toggle_associations(Client& db, const fs::path& project, const fs::path& root,
                                                 const ResourceId& analysis, bool enable) {
  if (!valid_graph_path(root)) return reject(Refusal::InvalidPath);
  // Found by the canonical path the daemon holds, whatever form it came in.
  const fs::path canonical = project_folder_key(project);
  auto found = db.project.get(canonical);
  if (!found.ok()) return reject(Refusal::DaemonUnavailable);
  if (!found.value()) return reject_error(ToggleError{ToggleError::ProjectNotFound{}});
  const auto& present = found.value()->fs_resource.present;
  if (!present) return reject_error(ToggleError{ToggleError::ProjectNotPresent{}});
  auto properties = daemon_client::properties(*present);
  if (!properties.ok()) return reject_error(ToggleError{ToggleError::InvalidProject{properties.error()}});
  auto data = stored_data_folder(*properties.value(), canonical);
  if (!data.ok()) return reject(data.error());
  auto root_folder = container_folder(ProjectFolders{canonical, project_folder_key(data.value())}, root);
  if (!root_folder.ok()) {
    if (root_folder.error().refusal) return reject(*root_folder.error().refusal);
    // A root that is missing has no folder to change.
    return shell::resolve_null();
  }

  // Every folder is known before the first file changes.
  const fs::path top = root_folder->shown();
  const std::vector<fs::path> folders = subtree_folders(top);
  std::vector<std::optional<command::analyses::error::ContainerLoadFailure>> outcomes(folders.size());
  for_each_parallel(folders.size(), [&](size_t i) {
    outcomes[i] =
        toggle_in_folder(root_folder.value(), folders[i].lexically_relative(top), folders[i], analysis, enable);
  });
  std::vector<command::analyses::error::ContainerLoadFailure> failures;
  for (auto& o : outcomes)
    if (o) failures.push_back(std::move(*o));
  if (failures.empty()) return shell::resolve_null();
  return reject_error(ToggleError{ToggleError::Container{std::move(failures)}});
}

// The folder of every node of the graph relative to the data folder: ""
// for the root, and below it the folder names from the root's children
// down. Fails when the graph is no tree or a name is no plain folder name.
Checked<std::vector<fs::path>> graph_folders(const Graph& graph) {
  if (check_graph(graph)) return Err{Refusal::DaemonUnavailable};
  std::vector<fs::path> folders(graph.nodes.size());
  std::vector<size_t> pending{0};
  while (!pending.empty()) {
    const size_t node = pending.back();
    pending.pop_back();
    for (const U64& child : graph.children[node]) {
      auto joined = renamed_path(folders[node] / "x", graph.nodes[child.value].name.bytes);
      if (!joined.ok()) return Err{Refusal::InvalidPath};
      folders[child.value] = std::move(joined).value();
      pending.push_back(child.value);
    }
  }
  return folders;
}

// The graph's names come from the daemon, which may have read them before
// a folder was swapped for a link: each folder is opened beneath the data
// folder without following one, and changed through it.
std::optional<IoSerde> clear_associations(const platform::OpenFolder& data, const fs::path& relative) {
  auto folder = open_below(data, relative);
  if (!folder.ok()) return folder.error();
  auto lock = lock_file(local::container_file_path(folder->shown()));
  auto stored = local::load_container_properties(folder.value());
  if (!stored.ok()) return stored.error();
  StoredProperties record = std::move(stored).value();
  record.analyses.clear();
  if (auto saved = local::save_container_properties(record, folder.value()); !saved.ok())
    return IoSerde::io(saved.error().kind);
  return std::nullopt;
}

shell::CommandReply remove_all_project_analysis_associations(Client& db, const ResourceId& project) {
  auto found = db.project.resources(project);
  if (!found.ok()) return reject(Refusal::DaemonUnavailable);
  if (!found.value()) return reject(Refusal::ProjectNotFound);
  const auto& [folder, data, graph] = *found.value();
  if (!graph.present) return reject_error(RemoveError{RemoveError::GraphNotPresent{}});
  auto properties = daemon_client::properties(data);
  if (!properties.ok()) return reject(Refusal::ProjectNotFound);
  auto data_folder = stored_data_folder(*properties.value(), folder);
  if (!data_folder.ok()) return reject(data_folder.error());
  auto folders = ZARP_TRY_CHECKED(graph_folders(*graph.present));

  std::vector<std::optional<IoSerde>> outcomes(folders.size());
  // The data folder's own path is followed, once (it may be a link to
  // another disk); nothing below it is.
  auto data_held = platform::OpenFolder::open(data_folder.value());
  if (!data_held.ok())
    std::fill(outcomes.begin(), outcomes.end(), IoSerde::io(error_kind_from_errno(data_held.error().code)));
  else
    for_each_parallel(outcomes.size(),
                      [&](size_t i) { outcomes[i] = clear_associations(*data_held, folders[i]); });
  std::vector<IoSerde> failures;
  for (auto& o : outcomes)
    if (o) failures.push_back(std::move(*o));
  if (failures.empty()) return shell::resolve_null();
  return reject_error(RemoveError{RemoveError::Update{std::move(failures)}});
}

}  // namespace

void register_analyses_association_commands(HandlerTable& table) {
  table.set<cmd::AnalysisToggleAssociations>(&analysis_toggle_associations);
  table.set<cmd::RemoveAllProjectAnalysisAssociations>(&remove_all_project_analysis_associations);
}

}  // namespace zarp::desktop::commands
