/*
 * Reads and writes one user's settings through two templates, load_at and save_at, that both take
 * a path result which may already have failed. The public functions only pair a path function with
 * a settings type, so the runner and desktop files share one order of steps and one treatment of
 * errors.
 */
#include "local/src/system/user_settings_files.h"

#include "core/src/ids/app_identity.h"
#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "platform/src/fs.h"

namespace zarp::local {
namespace {

std::string file_name(const ResourceId& user) { return to_string(user) + ".json"; }

template <class T>
Result<T, IoSerde> load_at(Result<std::filesystem::path, IoError> path) {
  // A failed path becomes an Io error with the same kind, so callers see a missing folder and a
  // missing file alike; the message is dropped.
  if (!path.ok()) return Err{IoSerde::io(path.error().kind)};
  return load_json_file<T>(*path);
}

template <class T>
Result<void, IoError> save_at(Result<std::filesystem::path, IoError> path, const T& settings) {
  std::filesystem::path file = ZARP_TRY(std::move(path));
  // The text is made before the folder, so settings that cannot be turned into JSON leave no new
  // folder behind.
  std::string text = ZARP_TRY(to_pretty_json(settings));
  ZARP_TRY(create_folder_all(file.parent_path()));
  return write_file_atomically(file, text);
}

}  // namespace

Result<std::filesystem::path, IoError> user_settings_path(const ResourceId& user) {
  std::filesystem::path dir = ZARP_TRY(user_settings_dir());
  return dir / file_name(user);
}

Result<std::filesystem::path, IoError> desktop_user_settings_path(const ResourceId& user) {
  auto dir = platform::config_folder(kDesktopAppName);
  if (!dir) return Err{IoError{ErrorKind::NotFound, {}}};
  return *dir / kUserSettingsDir / file_name(user);
}

UserRunnerSettingsFile load_runner_settings_for_user(const ResourceId& user) {
  return load_at<runner::UserSettings>(user_settings_path(user));
}

Result<void, IoError> save_runner_settings_for_user(const ResourceId& user, const runner::UserSettings& settings) {
  return save_at(user_settings_path(user), settings);
}

UserDesktopSettingsFile load_desktop_settings_for_user(const ResourceId& user) {
  return load_at<settings::user::StoredDesktop>(desktop_user_settings_path(user));
}

Result<void, IoError> save_desktop_settings_for_user(const ResourceId& user,
                                                     const settings::user::StoredDesktop& settings) {
  return save_at(desktop_user_settings_path(user), settings);
}

std::pair<UserDesktopSettingsFile, UserRunnerSettingsFile> load_user_settings(const ResourceId& user) {
  // Braces evaluate from left to right, so the desktop file is read first; its failure does not
  // stop the second load.
  return {load_desktop_settings_for_user(user), load_runner_settings_for_user(user)};
}

}  // namespace zarp::local
