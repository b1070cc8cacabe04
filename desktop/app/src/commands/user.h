// The user commands: register_user adds a user to "users.json" and signs it
// in; login signs in the one user with exactly the given e-mail address;
// logout signs out; user_count, active_user and user_projects answer from
// the daemon.
//
// Signing in and out writes "local_config.json" only: the desktop state's
// active user follows when the daemon reports the changed file, so an
// active_user right after a login may still answer the previous user.
// Users are profiles of one operating-system account, with no credentials.
//
// Threads: synchronous commands on the "main" loop; active_user holds the
// state's `user` lock during its one daemon request. Failures: the
// commands' error records (command_errors.h), an IoSerde for logout and
// user_count, and "project daemon unavailable" when the daemon does not
// answer.
#pragma once

#include "desktop/app/src/commands/dispatch.h"

namespace zarp::desktop::commands {

void register_user_commands(HandlerTable& table);

}  // namespace zarp::desktop::commands
