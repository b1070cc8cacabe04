// The application of one project update of the daemon to the search
// database's records, so that the records follow the daemon's state.
//
// apply_project_update hands the update by its kind to one handler
// (update_handlers.h); analyses, asset files and analysis files change no
// record. Each update is applied in one transaction: whole, or not at all.
// An update that names a project, container or asset that the database does
// not hold is dropped (logged at warning level, nothing changed); a step
// that fails rolls the whole update back and is logged with the update's id
// and the step. Either way the next update of the batch follows: the server
// loop learns the outcome only for the log.
//
// Functions of the server loop, on the search database's thread.
#pragma once

#include <string>

#include "desktop/resource_db/src/server/database/server.h"

namespace zarp::resource_db {

enum class UpdateOutcome {
  Applied,  // every step made and committed (also: a kind that changes nothing)
  Dropped,  // names a record that the database does not hold; nothing changed
  Failed,   // a step failed; rolled back, nothing changed
};

// Applies `update`, an update of the Project kind, in one transaction.
// Throws BrokenInvariant "invalid event kind" for an update of another kind
// (after rolling back, a broken invariant inside a handler is thrown on).
UpdateOutcome apply_project_update(Database& db, Update update);
UpdateOutcome apply_project_update(DatabaseServer& server, Update update);

}  // namespace zarp::resource_db
