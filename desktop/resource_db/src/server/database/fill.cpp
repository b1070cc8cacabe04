#include "desktop/resource_db/src/server/database/fill.h"

#include <malloc.h>

#include <string>

#include "core/src/json/utf8.h"
#include "desktop/resource_db/src/server/database/container_insertion.h"
#include "desktop/resource_db/src/server/store/schema.h"
#include "platform/src/log.h"

namespace zarp::resource_db {

namespace {

void log_project_refused(std::string_view record, const std::filesystem::path& project, const DbError& error) {
  platform::log_warn("search database: " + std::string(record) + " of project \"" +
                     json::to_utf8_lossy(project.native()) + "\" not written: " + describe(error));
}

// Reads the project's container graph from the daemon and inserts it.
void insert_project_containers(DatabaseServer& server, const InsertedProject& inserted) {
  auto resources = server.daemon->project.resources(inserted.rid);
  if (!resources.ok()) {
    platform::log_warn("could not get project resources: " + daemon_client::describe(resources.error()));
    return;
  }
  if (!resources->has_value()) {
    platform::log_warn("project not found: " + to_string(inserted.rid));
    return;
  }
  const FolderResource<Graph>& graph = std::get<2>(**resources);
  if (graph.present) spawn_insert_container_tree(server.database, inserted.record, *graph.present);
}

// The daemon's reply of a large project is read into a whole graph, some
// ten times the size of the records it becomes, and freed once they are
// written. The C library's allocator, which the desktop programs use, keeps
// the freed pages of this thread's heap for the life of the process (a
// fill of 100,000 assets left some 250 MB): they go back to the system
// here.
void give_back_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

std::optional<InsertedProject> insert_project_records(Database& db, const state::Project& project) {
  auto record = create_project_record(db, project.path);
  if (!record.ok()) {
    log_project_refused("project record", project.path, record.error());
    return std::nullopt;
  }
  if (!project.fs_resource.present) return std::nullopt;
  const ProjectData& data = *project.fs_resource.present;
  if (!data.properties.ok()) return std::nullopt;
  const Project& properties = *data.properties;

  std::optional<RecordId> properties_link, settings_link;
  if (auto created = create_project_properties(db, *record, properties); created.ok())
    properties_link = std::move(created).value();
  else
    log_project_refused("project_properties " + to_string(properties.rid), project.path, created.error());
  if (data.settings.ok()) {
    if (auto created = create_project_settings(db, *record, data.settings->creator, data.settings->created);
        created.ok())
      settings_link = std::move(created).value();
    else
      log_project_refused("project_settings", project.path, created.error());
  }
  if (auto linked = link_project_records(db, *record, properties_link, settings_link); !linked.ok())
    log_project_refused("links", project.path, linked.error());
  return InsertedProject{*record, properties.rid};
}

void insert_project(DatabaseServer& server, const state::Project& project) {
  const std::optional<InsertedProject> inserted = insert_project_records(server.database, project);
  if (!inserted) return;
  insert_project_containers(server, *inserted);
  give_back_freed_memory();
}

void load_all_projects(DatabaseServer& server) {
  auto projects = server.daemon->state.projects();
  if (!projects.ok()) {
    platform::log_warn("could not get project states: " + daemon_client::describe(projects.error()));
    return;
  }
  // The records go in without their indexes, which are built once at the
  // end from all of them.
  BulkWrite bulk(server.database);
  for (const state::Project& project : *projects) insert_project(server, project);
  if (auto built = bulk.finish(); !built.ok())
    platform::log_error("search database: the full-text indexes were not built: " + describe(built.error()));
}

}  // namespace zarp::resource_db
