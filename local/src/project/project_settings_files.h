// The desktop side's files in a project's ".zarp" folder:
// "desktop_settings.json" (settings::project::StoredDesktop) and
// "runner_settings.json" (runner::Settings).
//
// The loaders read through load_json_file (an IoSerde on failure, Io
// NotFound for a missing file); the savers create a missing metadata folder
// with its ancestors (not hidden) and write atomically, so a failed save
// keeps the old file. Stateless; caller's thread; no lock.
#pragma once

#include <filesystem>
#include <utility>

#include "core/src/project/io_serde.h"
#include "core/src/project/settings.h"
#include "local/src/common/io_error.h"
#include "platform/src/result.h"

namespace zarp::local {

using DesktopSettingsFile = Result<settings::project::StoredDesktop, IoSerde>;
using RunnerSettingsFile = Result<runner::Settings, IoSerde>;

// The desktop settings and then the runner settings of the project folder,
// each the record or its load error.
std::pair<DesktopSettingsFile, RunnerSettingsFile> load_project_settings_files(
    const std::filesystem::path& project_folder);
DesktopSettingsFile load_project_desktop_settings_file(const std::filesystem::path& project_folder);
RunnerSettingsFile load_project_runner_settings_file(const std::filesystem::path& project_folder);

// Fail with the folder creation's or the write's error; a record holding a
// path that is not UTF-8 fails with InvalidData before anything is written.
Result<void, IoError> save_project_desktop_settings_file(const std::filesystem::path& project_folder,
                                                         const settings::project::StoredDesktop& settings);
Result<void, IoError> save_project_runner_settings_file(const std::filesystem::path& project_folder,
                                                        const runner::Settings& settings);

}  // namespace zarp::local
