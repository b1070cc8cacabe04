/*
 * Finds, loads, saves and edits four settings records, two per user and two per project folder,
 * leaving paths and file access to the local library and adding the locking. A save goes through
 * locked_write, which holds the file's lock for the write alone; an edit goes through edit_locked,
 * which holds it from load to save. The loads take no lock here, and the `_or_default` ones turn a
 * missing file into a default record.
 */
#include "desktop/app/src/settings/settings_files.h"

#include "desktop/app/src/commands/common.h"
#include "local/src/common/layout.h"
#include "local/src/project/project_settings_files.h"
#include "local/src/system/user_settings_files.h"

namespace zarp::desktop::settings_files {
namespace {

namespace fs = std::filesystem;

// Runs `write` under the lock of the file at `path` (when it can be named).
template <class Write>
Result<void, IoError> locked_write(const Result<fs::path, IoError>& path, Write write) {
  // A path that cannot be named returns before the lock is asked for, so `write` never runs.
  // Project callers pass a plain path, which becomes a successful Result and never takes this
  // exit.
  if (!path.ok()) return Err{path.error()};
  auto lock = commands::lock_file(path.value());
  // The result is computed before `lock` is destroyed, so the write finishes under the lock
  // although nothing reads that variable.
  return write();
}

// Loads, changes and saves one file under a single hold of its lock. Were the lock taken for the
// save alone, two edits of different fields could both load the old record, and the later save
// would drop the earlier change.
template <class Record, class Load, class Save>
Result<void, IoSerde> edit_locked(const Result<fs::path, IoError>& path, Load load, Save save,
                                  const std::function<void(Record&)>& edit) {
  if (!path.ok()) return Err{IoSerde::io(path.error().kind)};
  auto lock = commands::lock_file(path.value());
  auto loaded = settings::missing_as_default(load());
  // Content that exists but cannot be read as the record ends here, so an edit never overwrites it
  // with defaults.
  if (!loaded.ok()) return Err{loaded.error()};
  Record record = std::move(loaded).value();
  // `edit` runs with the lock held, so it should not save or edit the same file through these
  // functions. If it throws, nothing is saved.
  edit(record);
  auto saved = save(record);
  if (!saved.ok()) return Err{IoSerde::io(saved.error().kind)};
  return {};
}

}  // namespace

Result<fs::path, IoError> user_desktop_settings_path(const ResourceId& user) {
  return local::desktop_user_settings_path(user);
}
Result<fs::path, IoError> user_runner_settings_path(const ResourceId& user) { return local::user_settings_path(user); }
fs::path project_desktop_settings_path(const fs::path& project_folder) {
  return local::desktop_settings_file_path(project_folder);
}
fs::path project_runner_settings_path(const fs::path& project_folder) {
  return local::runner_settings_file_path(project_folder);
}

UserDesktopFile load_user_desktop_settings(const ResourceId& user) {
  return local::load_desktop_settings_for_user(user);
}
UserRunnerFile load_user_runner_settings(const ResourceId& user) { return local::load_runner_settings_for_user(user); }
ProjectDesktopFile load_project_desktop_settings(const fs::path& project_folder) {
  return local::load_project_desktop_settings_file(project_folder);
}
ProjectRunnerFile load_project_runner_settings(const fs::path& project_folder) {
  return local::load_project_runner_settings_file(project_folder);
}

UserRunnerFile user_runner_settings_or_default(const ResourceId& user) {
  return settings::missing_as_default(load_user_runner_settings(user));
}
ProjectRunnerFile project_runner_settings_or_default(const fs::path& project_folder) {
  return settings::missing_as_default(load_project_runner_settings(project_folder));
}

Result<void, IoError> save_user_desktop_settings(const ResourceId& user, const settings::user::StoredDesktop& record) {
  return locked_write(user_desktop_settings_path(user),
                      [&] { return local::save_desktop_settings_for_user(user, record); });
}
Result<void, IoError> save_user_runner_settings(const ResourceId& user, const runner::UserSettings& record) {
  return locked_write(user_runner_settings_path(user),
                      [&] { return local::save_runner_settings_for_user(user, record); });
}
Result<void, IoError> save_project_desktop_settings(const fs::path& project_folder,
                                                    const settings::project::StoredDesktop& record) {
  return locked_write(project_desktop_settings_path(project_folder),
                      [&] { return local::save_project_desktop_settings_file(project_folder, record); });
}
Result<void, IoError> save_project_runner_settings(const fs::path& project_folder, const runner::Settings& record) {
  return locked_write(project_runner_settings_path(project_folder),
                      [&] { return local::save_project_runner_settings_file(project_folder, record); });
}

Result<void, IoSerde> edit_user_desktop_settings(const ResourceId& user,
                                                 const std::function<void(settings::user::StoredDesktop&)>& edit) {
  // The save lambda calls the local library directly, because save_user_desktop_settings would ask
  // for the lock that edit_locked already holds.
  return edit_locked<settings::user::StoredDesktop>(
      user_desktop_settings_path(user), [&] { return load_user_desktop_settings(user); },
      [&](const settings::user::StoredDesktop& r) { return local::save_desktop_settings_for_user(user, r); }, edit);
}

Result<void, IoSerde> edit_project_desktop_settings(
    const fs::path& project_folder, const std::function<void(settings::project::StoredDesktop&)>& edit) {
  return edit_locked<settings::project::StoredDesktop>(
      project_desktop_settings_path(project_folder), [&] { return load_project_desktop_settings(project_folder); },
      [&](const settings::project::StoredDesktop& r) {
        return local::save_project_desktop_settings_file(project_folder, r);
      },
      edit);
}

}  // namespace zarp::desktop::settings_files
