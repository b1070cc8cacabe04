// Filling the search database from the project daemon: every project the
// daemon holds at the start (and again after its project manifest was
// repaired), and each project added to the manifest later.
//
// A project is written as its `project` record (always, whatever its state),
// then, when its folder is present and its properties loaded, its
// `project_properties` record, its `project_settings` record (when the
// settings loaded), the links to both, and the containers of its graph,
// which the daemon's resources request delivers. A write that the database
// refuses is logged with the record and skipped, and the rest of the project
// still goes in; only a refused `project` record leaves nothing of the
// project. A daemon request that fails is logged ("could not get project
// states: ", "could not get project resources: ", "project not found"), and
// the fill goes on with what it has. Once a project's containers are in,
// the memory freed of the daemon's reply goes back to the system.
//
// Functions of the server loop, on the search database's thread; the daemon
// requests block it up to the daemon client's time-outs.
#pragma once

#include <optional>

#include "desktop/resource_db/src/server/database/server.h"
#include "desktop/resource_db/src/server/store/records.h"

namespace zarp::resource_db {

// Asks the daemon for every project and inserts each, in the reply's order.
void load_all_projects(DatabaseServer& server);

// Inserts one project: its records, then its containers.
void insert_project(DatabaseServer& server, const state::Project& project);

// The records of `project` below its containers: the project record and,
// when the folder is present and the properties loaded, the properties,
// settings and links. The project record's id and the project's resource id
// when its containers are to follow; none otherwise.
struct InsertedProject {
  RecordId record;
  ResourceId rid;
};
std::optional<InsertedProject> insert_project_records(Database& db, const state::Project& project);

}  // namespace zarp::resource_db
