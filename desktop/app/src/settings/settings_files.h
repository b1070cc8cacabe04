// The desktop's four settings files, where each lies and how it is read and
// written:
//
//   user desktop settings   <desktop configuration folder>/settings/<user id>.json
//                           (settings::user::StoredDesktop: "input_debounce_ms",
//                           "disable_analysis_after")
//   user runner settings    <store configuration folder>/settings/<user id>.json
//                           (runner::UserSettings)
//   project desktop         <project>/.zarp/desktop_settings.json
//                           (settings::project::StoredDesktop)
//   project runner          <project>/.zarp/runner_settings.json (runner::Settings)
//
// The configuration folders are ${XDG_CONFIG_HOME:-$HOME/.config}/zarp-desktop
// and .../zarp-local; the user id is the 36-character hyphenated text.
//
// Loads give the record or an IoSerde (Io NotFound for a file that does not
// exist, or a configuration folder that cannot be named; Serde with the
// reader's text for content that is not the record, "max_tasks": 0 among
// it). The `_or_default` loads give the default record in place of a missing
// file (user: 250 ms, "False", no paths, continue_on_error false, no task
// limit; project: every value null) and keep every other error.
//
// Saves write the whole record, pretty with a two-space indent and nothing
// after the closing brace, creating the folder first; the write is atomic
// (a failed save leaves the old file) and holds the file's lock, the same
// per-path lock that the edits hold for their read-modify-write, so two
// edits of one file within this program lose no change. Another program
// writing the same file is not ordered by it.
//
// For the analysis runner: user_runner_settings_or_default and
// project_runner_settings_or_default are the two reads a run needs; they
// only read and may run on any thread.
//
// Stateless apart from the lock table; thread-safe; the caller's thread.
#pragma once

#include <filesystem>
#include <functional>

#include "core/src/project/io_serde.h"
#include "core/src/project/settings.h"
#include "local/src/common/io_error.h"
#include "platform/src/result.h"

namespace zarp::desktop::settings_files {

using local::IoError;

using UserDesktopFile = Result<settings::user::StoredDesktop, IoSerde>;
using UserRunnerFile = Result<runner::UserSettings, IoSerde>;
using ProjectDesktopFile = Result<settings::project::StoredDesktop, IoSerde>;
using ProjectRunnerFile = Result<runner::Settings, IoSerde>;

// The paths. The user paths fail with NotFound when the configuration folder
// cannot be named.
Result<std::filesystem::path, IoError> user_desktop_settings_path(const ResourceId& user);
Result<std::filesystem::path, IoError> user_runner_settings_path(const ResourceId& user);
std::filesystem::path project_desktop_settings_path(const std::filesystem::path& project_folder);
std::filesystem::path project_runner_settings_path(const std::filesystem::path& project_folder);

UserDesktopFile load_user_desktop_settings(const ResourceId& user);
UserRunnerFile load_user_runner_settings(const ResourceId& user);
ProjectDesktopFile load_project_desktop_settings(const std::filesystem::path& project_folder);
ProjectRunnerFile load_project_runner_settings(const std::filesystem::path& project_folder);

UserRunnerFile user_runner_settings_or_default(const ResourceId& user);
ProjectRunnerFile project_runner_settings_or_default(const std::filesystem::path& project_folder);

// Fail with the path's, the folder creation's or the write's error.
Result<void, IoError> save_user_desktop_settings(const ResourceId& user, const settings::user::StoredDesktop& record);
Result<void, IoError> save_user_runner_settings(const ResourceId& user, const runner::UserSettings& record);
Result<void, IoError> save_project_desktop_settings(const std::filesystem::path& project_folder,
                                                    const settings::project::StoredDesktop& record);
Result<void, IoError> save_project_runner_settings(const std::filesystem::path& project_folder,
                                                   const runner::Settings& record);

// Read-modify-write of a desktop file under its lock: loads it (a missing
// file is the default record), lets `edit` change it and saves it whole.
// Fails with the load's IoSerde (nothing written) or Io with the save's kind.
Result<void, IoSerde> edit_user_desktop_settings(const ResourceId& user,
                                                 const std::function<void(settings::user::StoredDesktop&)>& edit);
Result<void, IoSerde> edit_project_desktop_settings(
    const std::filesystem::path& project_folder, const std::function<void(settings::project::StoredDesktop&)>& edit);

}  // namespace zarp::desktop::settings_files
