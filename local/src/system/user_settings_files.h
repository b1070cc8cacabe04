// A local user's two settings files, both named "<user id>.json": the
// runner settings (runner::UserSettings) in the "settings" folder of the
// store's configuration folder, and the desktop settings file
// (settings::user::StoredDesktop: debounce time and when to stop analyses)
// in the "settings" folder of the desktop program's configuration folder.
//
// A user who never changed a setting has neither file: the loads then give
// Io NotFound, and the reply of settings::user::reply (core) puts the
// defaults in their place. Loads read through load_json_file; saves create
// the "settings" folder with its ancestors and write atomically (a failed
// save keeps the old file). Stateless; caller's thread; thread-safe.
#pragma once

#include <filesystem>
#include <utility>

#include "core/src/project/io_serde.h"
#include "core/src/project/settings.h"
#include "local/src/common/io_error.h"
#include "platform/src/result.h"

namespace zarp::local {

using UserDesktopSettingsFile = Result<settings::user::StoredDesktop, IoSerde>;
using UserRunnerSettingsFile = Result<runner::UserSettings, IoSerde>;

// The runner settings file of the user. Fails as user_settings_dir
// (NotFound, "system settings directory not found").
Result<std::filesystem::path, IoError> user_settings_path(const ResourceId& user);
// The desktop settings file of the user. Fails with NotFound (no message)
// when the desktop program's configuration folder cannot be determined.
Result<std::filesystem::path, IoError> desktop_user_settings_path(const ResourceId& user);

// Fails with Io NotFound without configuration folder or file, otherwise
// with the file's IoSerde.
UserRunnerSettingsFile load_runner_settings_for_user(const ResourceId& user);
// Fails with the path's error (nothing written), the folder creation's or
// the write's; a path that is not UTF-8 fails with InvalidData.
Result<void, IoError> save_runner_settings_for_user(const ResourceId& user, const runner::UserSettings& settings);

UserDesktopSettingsFile load_desktop_settings_for_user(const ResourceId& user);
Result<void, IoError> save_desktop_settings_for_user(const ResourceId& user,
                                                     const settings::user::StoredDesktop& settings);

// Both files' outcomes, desktop first; neither load depends on the other.
std::pair<UserDesktopSettingsFile, UserRunnerSettingsFile> load_user_settings(const ResourceId& user);

}  // namespace zarp::local
