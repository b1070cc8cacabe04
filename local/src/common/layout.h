// Where everything of the local store lies on disk: the metadata folder
// ".zarp" that marks a project folder and every container folder, the names
// of the files in it, the project's ignore file, and the per-user
// configuration folder of the store with its files. Every program finds
// these files through the constants and path functions here; no other code
// spells a file name of the store.
//
// The path functions only build paths: they never touch the disk and never
// fail. The configuration-folder functions read the environment afresh on
// every call. hide_folder and unhide_folder succeed without effect on Linux,
// where a leading "." hides a name. Thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/src/project/project.h"
#include "local/src/common/io_error.h"
#include "platform/src/result.h"

namespace zarp::local {

// The metadata folder of a project folder and of every container folder.
inline constexpr std::string_view kAppDir = ".zarp";

// Files of a project's metadata folder.
inline constexpr std::string_view kProjectFile = "project.json";
inline constexpr std::string_view kProjectSettingsFile = "project_settings.json";
inline constexpr std::string_view kAnalysesFile = "analyses.json";
inline constexpr std::string_view kRunnerSettingsFile = "runner_settings.json";
inline constexpr std::string_view kDesktopSettingsFile = "desktop_settings.json";

// Files of a container folder's metadata folder.
inline constexpr std::string_view kContainerFile = "container.json";
inline constexpr std::string_view kContainerSettingsFile = "container_settings.json";
inline constexpr std::string_view kAssetsFile = "assets.json";
inline constexpr std::string_view kFlagsFile = "flags.json";

// The project's ignore rules (gitignore syntax), beside its metadata folder.
inline constexpr std::string_view kIgnoreFile = ".zarpignore";

// The default roots are the project record's own (core/src/project/project.h).
using zarp::kDefaultAnalysisRoot;
using zarp::kDefaultDataRoot;

// Entries of the store's configuration folder.
inline constexpr std::string_view kProjectManifestFile = "project_manifest.json";
inline constexpr std::string_view kUsersFile = "users.json";
inline constexpr std::string_view kLocalConfigFile = "local_config.json";
inline constexpr std::string_view kUserSettingsDir = "settings";

// The message of a missing configuration folder.
inline constexpr std::string_view kNoConfigFolder = "system settings directory not found";

// Without argument: the path relative to the folder that holds ".zarp"
// (".zarp/project.json"). With a folder: that folder joined with ".zarp" and
// the file name; an empty folder gives the relative form.
std::filesystem::path project_file_path();
std::filesystem::path project_file_path(std::filesystem::path folder);
std::filesystem::path project_settings_file_path();
std::filesystem::path project_settings_file_path(std::filesystem::path folder);
std::filesystem::path analyses_file_path();
std::filesystem::path analyses_file_path(std::filesystem::path folder);
std::filesystem::path runner_settings_file_path(std::filesystem::path folder);
std::filesystem::path desktop_settings_file_path(std::filesystem::path folder);
std::filesystem::path container_file_path();
std::filesystem::path container_file_path(std::filesystem::path folder);
std::filesystem::path container_settings_file_path();
std::filesystem::path container_settings_file_path(std::filesystem::path folder);
std::filesystem::path assets_file_path();
std::filesystem::path assets_file_path(std::filesystem::path folder);
std::filesystem::path flags_file_path(std::filesystem::path folder);
// The metadata folder of `folder`.
std::filesystem::path app_dir_path(std::filesystem::path folder);
// The relative path ".zarpignore".
std::filesystem::path ignore_file_name();

// Whether the folder's ".zarp" holds an entry "container.json" (of any
// kind; links followed). Every failure is false.
bool has_container_file(const std::filesystem::path& folder);

// Marks `path` hidden, or clears the mark. On Linux the mark is the name
// itself, so both succeed without touching the entry; callers still call
// them where the store's rules hide a folder.
Result<void, IoError> hide_folder(const std::filesystem::path& path);
Result<void, IoError> unhide_folder(const std::filesystem::path& path);

// The store's configuration folder (${XDG_CONFIG_HOME:-$HOME/.config}/
// zarp-local); not created here. Fails with NotFound and kNoConfigFolder
// when the environment gives no absolute folder.
Result<std::filesystem::path, IoError> system_config_dir();
// The configuration folder joined with the file's name; fails as
// system_config_dir.
Result<std::filesystem::path, IoError> project_manifest_path();
Result<std::filesystem::path, IoError> users_file_path();
Result<std::filesystem::path, IoError> local_config_path();
Result<std::filesystem::path, IoError> user_settings_dir();

}  // namespace zarp::local
