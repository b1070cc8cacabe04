/*
 * Builds the on-disk locations of the store by joining fixed names to one of two bases. Paths
 * inside a project or container folder come from in_app_dir, which is pure path arithmetic and
 * cannot report an error. Paths of per-user files come from in_config_dir, which first asks
 * system_config_dir for the base and so returns a Result. The remaining functions pass a path to
 * the platform layer and turn its OsError into the store's IoError.
 */
#include "local/src/common/layout.h"

#include "core/src/ids/app_identity.h"
#include "platform/src/fs.h"

namespace zarp::local {
namespace {

// An empty `folder` adds no separator, so {} and "project.json" give ".zarp/project.json", while
// "/p" gives "/p/.zarp/project.json". `file` must stay relative: joining an absolute path would
// discard everything before it.
std::filesystem::path in_app_dir(std::filesystem::path folder, std::string_view file) {
  folder /= kAppDir;
  folder /= file;
  return folder;
}

// A failure of system_config_dir is returned unchanged, before any name is joined.
Result<std::filesystem::path, IoError> in_config_dir(std::string_view name) {
  std::filesystem::path dir = ZARP_TRY(system_config_dir());
  dir /= name;
  return dir;
}

}  // namespace

std::filesystem::path project_file_path() { return in_app_dir({}, kProjectFile); }
std::filesystem::path project_file_path(std::filesystem::path folder) {
  return in_app_dir(std::move(folder), kProjectFile);
}
std::filesystem::path project_settings_file_path() { return in_app_dir({}, kProjectSettingsFile); }
std::filesystem::path project_settings_file_path(std::filesystem::path folder) {
  return in_app_dir(std::move(folder), kProjectSettingsFile);
}
std::filesystem::path analyses_file_path() { return in_app_dir({}, kAnalysesFile); }
std::filesystem::path analyses_file_path(std::filesystem::path folder) {
  return in_app_dir(std::move(folder), kAnalysesFile);
}
std::filesystem::path runner_settings_file_path(std::filesystem::path folder) {
  return in_app_dir(std::move(folder), kRunnerSettingsFile);
}
std::filesystem::path desktop_settings_file_path(std::filesystem::path folder) {
  return in_app_dir(std::move(folder), kDesktopSettingsFile);
}
std::filesystem::path container_file_path() { return in_app_dir({}, kContainerFile); }
std::filesystem::path container_file_path(std::filesystem::path folder) {
  return in_app_dir(std::move(folder), kContainerFile);
}
std::filesystem::path container_settings_file_path() { return in_app_dir({}, kContainerSettingsFile); }
std::filesystem::path container_settings_file_path(std::filesystem::path folder) {
  return in_app_dir(std::move(folder), kContainerSettingsFile);
}
std::filesystem::path assets_file_path() { return in_app_dir({}, kAssetsFile); }
std::filesystem::path assets_file_path(std::filesystem::path folder) {
  return in_app_dir(std::move(folder), kAssetsFile);
}
std::filesystem::path flags_file_path(std::filesystem::path folder) { return in_app_dir(std::move(folder), kFlagsFile); }
// Not built with in_app_dir and an empty file name: that join would end the path in a separator,
// and its filename() would then be empty instead of ".zarp".
std::filesystem::path app_dir_path(std::filesystem::path folder) {
  folder /= kAppDir;
  return folder;
}
std::filesystem::path ignore_file_name() { return std::filesystem::path(kIgnoreFile); }

// The content is not read, so a "container.json" that does not parse still counts.
bool has_container_file(const std::filesystem::path& folder) {
  return platform::entry_exists(container_file_path(folder));
}

// A failure has to reach the caller: create_tmp_folder removes its new folder again when this
// reports one.
Result<void, IoError> hide_folder(const std::filesystem::path& path) {
  auto r = platform::hide_path(path);
  if (!r.ok()) return Err{IoError::from_os(r.error())};
  return {};
}

Result<void, IoError> unhide_folder(const std::filesystem::path& path) {
  auto r = platform::unhide_path(path);
  if (!r.ok()) return Err{IoError::from_os(r.error())};
  return {};
}

Result<std::filesystem::path, IoError> system_config_dir() {
  auto dir = platform::config_folder(kLocalAppName);
  if (!dir) return Err{IoError{ErrorKind::NotFound, std::string(kNoConfigFolder)}};
  return std::move(*dir);
}

// Success says nothing about existence, so a writer must create the folder first.
Result<std::filesystem::path, IoError> project_manifest_path() { return in_config_dir(kProjectManifestFile); }
Result<std::filesystem::path, IoError> users_file_path() { return in_config_dir(kUsersFile); }
Result<std::filesystem::path, IoError> local_config_path() { return in_config_dir(kLocalConfigFile); }
Result<std::filesystem::path, IoError> user_settings_dir() { return in_config_dir(kUserSettingsDir); }

}  // namespace zarp::local
