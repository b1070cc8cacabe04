/*
 * Changes the user manifest and the local configuration in one pattern: find the path, take the
 * file's lock, load, edit the record in memory, save. Each step that can fail returns at once with
 * its own error, and the lock is released when the function returns, after the save. Activating a
 * user also consults the manifest first, but writes only the configuration.
 */
#include "local/src/system/users.h"

#include <algorithm>

#include "local/src/common/layout.h"
#include "local/src/system/app_files.h"
#include "local/src/system/email.h"

namespace zarp::local {

std::string describe(const AddUserError& e) { return debug::text(e); }
std::string describe(const SetActiveUserError& e) { return debug::text(e); }

Result<void, AddUserError> add_user(User user) {
  if (!is_valid_email(user.email)) return Err{AddUserError{AddUserError::InvalidEmail{}}};
  auto path = users_file_path();
  if (!path.ok()) return Err{AddUserError{AddUserError::LoadUserManifest{IoSerde::io(path.error().kind)}}};
  // The lock comes before the load, so the address check and the append see the same list.
  // Creating the folder here lets the lock reach other programs even for the very first user.
  auto lock = AppFileLock::acquire(*path, true);
  auto manifest = UserManifest::load_or_default();
  if (!manifest.ok()) return Err{AddUserError{AddUserError::LoadUserManifest{manifest.error()}}};
  const bool taken =
      std::any_of(manifest->users.begin(), manifest->users.end(), [&](const User& u) { return u.email == user.email; });
  if (taken) return Err{AddUserError{AddUserError::EmailAlreadyExists{}}};
  manifest->users.push_back(std::move(user));
  auto saved = manifest->save();
  if (!saved.ok()) return Err{AddUserError{AddUserError::SaveUserManifest{IoErrorKind{saved.error().kind}}}};
  return {};
}

Result<void, SetActiveUserError> set_active_user(const ResourceId& rid) {
  // The manifest is only read here, so its lock is not taken.
  auto manifest = UserManifest::load();
  if (!manifest.ok()) return Err{SetActiveUserError{SetActiveUserError::LoadUserManifest{manifest.error()}}};
  const bool known =
      std::any_of(manifest->users.begin(), manifest->users.end(), [&](const User& u) { return u.rid == rid; });
  if (!known) return Err{SetActiveUserError{SetActiveUserError::UserDoesNotExist{}}};

  auto path = local_config_path();
  if (!path.ok()) return Err{SetActiveUserError{SetActiveUserError::LoadLocalConfig{IoSerde::io(path.error().kind)}}};
  // No folder needs creating: the manifest was just loaded from the same one.
  auto lock = AppFileLock::acquire(*path, false);
  auto config = LocalConfig::load_or_default();
  if (!config.ok()) return Err{SetActiveUserError{SetActiveUserError::LoadLocalConfig{config.error()}}};
  config->config.user = rid;
  auto saved = config->save();
  if (!saved.ok()) return Err{SetActiveUserError{SetActiveUserError::SaveLocalConfig{IoErrorKind{saved.error().kind}}}};
  return {};
}

Result<void, IoSerde> clear_active_user() {
  auto path = local_config_path();
  if (!path.ok()) return Err{IoSerde::io(path.error().kind)};
  auto lock = AppFileLock::acquire(*path, false);
  // The strict load stops a log-out without a configuration file before the save, which would
  // otherwise create one.
  LocalConfig config = ZARP_TRY(LocalConfig::load());
  config.config.user.reset();
  auto saved = config.save();
  if (!saved.ok()) return Err{IoSerde::io(saved.error().kind)};
  return {};
}

}  // namespace zarp::local
