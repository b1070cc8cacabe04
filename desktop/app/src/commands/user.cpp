/*
 * Answers the account commands from two sources. Registration, sign-in, sign-out and the user
 * count work on the local user files; the active user's record and the project lists are asked of
 * the daemon. Signing in here never changes the desktop state, which only active_user reads, under
 * its lock. Every failure becomes a reject reply, so register_user_commands can bind the plain
 * functions to their command types as they stand.
 */
#include "desktop/app/src/commands/user.h"

#include "desktop/app/src/commands/common.h"
#include "local/src/system/app_files.h"
#include "local/src/system/users.h"

namespace zarp::desktop::commands {
namespace {

using daemon_client::Client;
using RegisterError = command::auth::error::Register;
using LoginError = command::auth::error::Login;

shell::CommandReply register_user(const std::string& email, const std::optional<std::string>& name) {
  User user = User::create(email, name);
  // Adding comes before activating, so a failed add leaves the active user as it was.
  if (auto added = local::add_user(user); !added.ok())
    return reject_error(RegisterError{RegisterError::AddUser{added.error()}});
  // The user stays registered when signing in fails.
  if (auto active = local::set_active_user(user.rid); !active.ok())
    return reject_error(RegisterError{RegisterError::SetActiveUser{active.error()}});
  return resolve_with(user);
}

shell::CommandReply login(const std::string& email) {
  // Loads the manifest afresh on each call, so a user registered a moment ago can sign in at once.
  auto manifest = local::UserManifest::load();
  if (!manifest.ok())
    return reject_error(LoginError{LoginError::GetUser{store::GetUserError{
        store::GetUserError::LoadUserManifest{manifest.error()}}}});
  const User* found = nullptr;
  for (const User& user : manifest.value().users) {
    // Byte for byte: no case folding, no trimming.
    if (user.email != email) continue;
    // The scan goes on after the first match to find a second one: with two users of the same
    // address, neither is signed in.
    if (found)
      return reject_error(LoginError{LoginError::GetUser{store::GetUserError{store::GetUserError::DuplicateEmail{}}}});
    // Points into the loaded manifest, which therefore has to outlive the last use of `found`
    // below.
    found = &user;
  }
  if (!found) return reject_error(LoginError{LoginError::InvalidCredentials{}});
  if (auto active = local::set_active_user(found->rid); !active.ok())
    return reject_error(LoginError{LoginError::SetActiveUser{active.error()}});
  return resolve_with(*found);
}

shell::CommandReply logout() {
  if (auto cleared = local::clear_active_user(); !cleared.ok()) return reject_error(cleared.error());
  return shell::resolve_null();
}

// Read from "users.json" itself, the file the daemon reads: the daemon sees
// a registration only once its watcher has reported the file, and a front
// end that registers and then counts must find the new user counted.
shell::CommandReply user_count(Client&) {
  auto manifest = local::UserManifest::load();
  if (!manifest.ok()) return reject_error(manifest.error());
  return resolve_with(static_cast<uint64_t>(manifest.value().users.size()));
}

shell::CommandReply active_user(State& state, Client& db) {
  std::lock_guard lock(state.user->mutex);
  // Nobody signed in is an ordinary answer, null, and costs no daemon request.
  if (!state.user->value) return shell::resolve_null();
  auto user = db.user.info(state.user->value->rid);
  if (!user.ok()) return reject(Refusal::DaemonUnavailable);
  return resolve_with(user.value());
}

shell::CommandReply user_projects(Client& db, const ResourceId& user) {
  auto projects = db.user.projects(user);
  if (!projects.ok()) return reject(Refusal::DaemonUnavailable);
  return resolve_with(projects.value());
}

}  // namespace

void register_user_commands(HandlerTable& table) {
  table.set<cmd::RegisterUser>(&register_user);
  table.set<cmd::Login>(&login);
  table.set<cmd::Logout>(&logout);
  table.set<cmd::UserCount>(&user_count);
  table.set<cmd::ActiveUser>(&active_user);
  table.set<cmd::UserProjects>(&user_projects);
}

}  // namespace zarp::desktop::commands
