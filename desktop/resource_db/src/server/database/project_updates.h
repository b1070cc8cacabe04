// The application of one project update to the search database's records.
//
// For now the updates of a project are logged and not applied: the records
// of a project follow its changes once the handlers of each kind of change
// exist. Functions of the server loop, on the search database's thread.
#pragma once

#include "desktop/resource_db/src/server/database/server.h"

namespace zarp::resource_db {

// Applies `update`, an update of the Project kind. Throws BrokenInvariant
// "invalid event kind" for an update of another kind.
void apply_project_update(DatabaseServer& server, Update update);

}  // namespace zarp::resource_db
