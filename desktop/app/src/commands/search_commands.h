// The search commands: search_project (containers and assets of one
// project) and search_project_assets (its assets alone). Each hands the text
// and the project folder, exactly as the front end sent them, to the search
// database's client in the managed state and answers its record unchanged.
//
// Threads: both run on the pool for blocking work (their table entries say
// so), where waiting for the database holds up no task. Failures: a search
// database that cannot answer (its thread has ended, or the reply was lost)
// rejects with "search database unavailable"; a database error rejects with
// its message. A missing client is a broken invariant.
#pragma once

#include "desktop/app/src/commands/dispatch.h"

namespace zarp::desktop::commands {

void register_search_commands(HandlerTable& table);

}  // namespace zarp::desktop::commands
