/*
 * Loads and saves the two settings records of a project as JSON files, with the path taken from
 * the project folder on each call and no state kept between calls.
 */
#include "local/src/project/project_settings_files.h"

#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"

namespace zarp::local {

std::pair<DesktopSettingsFile, RunnerSettingsFile> load_project_settings_files(
    const std::filesystem::path& project_folder) {
  // The two loads are independent: a missing or broken desktop file does not stop the runner file
  // from being read, and the caller checks both results.
  return {load_project_desktop_settings_file(project_folder), load_project_runner_settings_file(project_folder)};
}

DesktopSettingsFile load_project_desktop_settings_file(const std::filesystem::path& project_folder) {
  return load_json_file<settings::project::StoredDesktop>(desktop_settings_file_path(project_folder));
}

RunnerSettingsFile load_project_runner_settings_file(const std::filesystem::path& project_folder) {
  return load_json_file<runner::Settings>(runner_settings_file_path(project_folder));
}

Result<void, IoError> save_project_desktop_settings_file(const std::filesystem::path& project_folder,
                                                         const settings::project::StoredDesktop& settings) {
  // The folder has to exist before the file can be written into it; if it cannot be made, the call
  // returns that error and skips the write.
  ZARP_TRY(create_folder_all(app_dir_path(project_folder)));
  return write_json_file(desktop_settings_file_path(project_folder), settings);
}

Result<void, IoError> save_project_runner_settings_file(const std::filesystem::path& project_folder,
                                                        const runner::Settings& settings) {
  ZARP_TRY(create_folder_all(app_dir_path(project_folder)));
  return write_json_file(runner_settings_file_path(project_folder), settings);
}

}  // namespace zarp::local
