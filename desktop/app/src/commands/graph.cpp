#include "desktop/app/src/commands/graph.h"

#include "desktop/app/src/commands/common.h"
#include "desktop/lib/src/error_value.h"
#include "local/src/project/container_tree.h"

namespace zarp::desktop::commands {
namespace {

namespace fs = std::filesystem;
using daemon_client::Client;

shell::CommandReply create_child_container(Client& db, const ResourceId& project, const fs::path& path) {
  if (!valid_graph_path(path)) return reject(Refusal::InvalidPath);
  const ProjectFolders found = ZARP_TRY_CHECKED(find_project(db, project));
  // Made beneath the data folder, each missing folder exclusively and none
  // through a link, and written through the folder held open.
  auto opened = open_container_folder(found, path, true);
  if (!opened.ok()) {
    if (confinement_refused(opened.error())) return reject(Refusal::InvalidPath);
    return reject_with(build_error_value(local::Build{local::Build::Save{error_kind_from_errno(opened.error().code)}}));
  }
  // "/" names the data folder, which is a container already: AlreadyResource.
  auto created = local::create_child_container_in(opened->shown(), opened->path());
  if (!created.ok()) return reject_with(build_error_value(created.error()));
  return resolve_with(created.value());
}

shell::CommandReply container_trash(shell::Application& app, Client& db, const ResourceId& project,
                                    const fs::path& container) {
  // The data folder stays: the project's data root names it.
  if (!valid_graph_path(container) || is_root_container(container)) return reject(Refusal::InvalidPath);
  const ProjectFolders found = ZARP_TRY_CHECKED(find_project(db, project));
  // The entry itself goes (a link there is trashed as the link), from its
  // parent's folder as it is, reached without following a link and moved
  // through that folder's descriptor: a folder on the way swapped for a
  // link after this look-up leads nothing out of the project.
  auto entry = open_container_entry(found, container);
  if (!entry.ok()) {
    if (entry.error().refusal) return reject(*entry.error().refusal);
    return reject_error(IoErrorKind{entry.error().kind});
  }
  auto trashed = app.trash().trash_entry(entry->parent, entry->name);
  if (!trashed.ok()) return reject_error(trash_error_kind(trashed.error()));
  return shell::resolve_null();
}

}  // namespace

void register_graph_commands(HandlerTable& table) {
  table.set<cmd::CreateChildContainer>(&create_child_container);
  table.set<cmd::ContainerTrash>(&container_trash);
}

}  // namespace zarp::desktop::commands
