/*
 * Keeps the application's project list, user list and configuration as JSON files. A load finds
 * the file's path, clears stale temporaries beside it and decodes the record, which then carries
 * that path for save. ProjectManifest's insert and remove hold an AppFileLock across load, change
 * and save. The load and save methods take no lock themselves, so other read-change-write
 * sequences need one around them.
 */
#include "local/src/system/app_files.h"

#include <map>
#include <memory>

#include "core/src/json/reader.h"
#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "platform/src/fs.h"

namespace zarp::local {
namespace {

using PathList = std::vector<std::filesystem::path>;

// The mutex of one application file. Entries live as long as the program:
// there are three files per configuration folder.
std::mutex& file_mutex(const std::filesystem::path& file) {
  // Guards the table only and is released on return; the caller locks the mutex it gets. Entries
  // are not erased, so the reference stays valid. The key is the normal form, so /c/./f and /c/f
  // share a mutex.
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard guard(table_mutex);
  auto& slot = table[file.lexically_normal().native()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Takes a file that is already open, so the caller can tell a failure to open from a failure to
// decode.
template <class T>
Result<T, IoSerde> read_open_file(platform::ReadableFile& file) {
  json::FileSource source(file);
  json::TextReader reader(source);
  auto record = json::decode<T>(reader);
  if (!record.ok()) return Err{io_serde_from(record.error())};
  return std::move(record).value();
}

// Only the error's kind is carried over; its message is dropped.
Result<std::filesystem::path, IoSerde> file_path(Result<std::filesystem::path, IoError> path) {
  if (!path.ok()) return Err{IoSerde::io(path.error().kind)};
  return std::move(path).value();
}

// The list of the file at `path`; with `missing_is_empty`, a file that does
// not exist gives the empty list.
template <class List>
Result<List, IoSerde> load_list(const std::filesystem::path& path, bool missing_is_empty) {
  (void)remove_stale_temporaries(path.parent_path());
  auto loaded = load_json_file<List>(path);
  // Only a missing file counts as empty. A file that cannot be decoded stays an error, or the next
  // save would replace its content with a nearly empty list.
  if (!loaded.ok() && missing_is_empty && loaded.error() == IoSerde::io(ErrorKind::NotFound)) return List{};
  return loaded;
}

IoSerde io_of(const IoError& e) { return IoSerde::io(e.kind); }

}  // namespace

AppFileLock AppFileLock::acquire(const std::filesystem::path& file, bool create_folder) {
  // The mutex, one per file, keeps out this program's threads; the lock taken below is on the
  // folder and so is shared by the files in it.
  std::unique_lock in_program(file_mutex(file));
  const std::filesystem::path folder = file.parent_path();
  if (create_folder) (void)create_folder_all(folder);
  auto across = platform::FileLock::acquire(folder);
  // Without the folder lock the result still holds the mutex, so exclusion then covers this
  // program's threads only.
  if (!across.ok()) return AppFileLock(std::move(in_program), std::nullopt);
  return AppFileLock(std::move(in_program), std::move(across).value());
}

// ------------------------------------------------------------------ project manifest

Result<ProjectManifest, IoSerde> ProjectManifest::load() {
  std::filesystem::path path = ZARP_TRY(file_path(project_manifest_path()));
  PathList projects = ZARP_TRY(load_list<PathList>(path, false));
  return ProjectManifest{std::move(projects), std::move(path)};
}

Result<ProjectManifest, IoSerde> ProjectManifest::load_or_default() {
  std::filesystem::path path = ZARP_TRY(file_path(project_manifest_path()));
  PathList projects = ZARP_TRY(load_list<PathList>(path, true));
  return ProjectManifest{std::move(projects), std::move(path)};
}

void ProjectManifest::push(std::filesystem::path project) {
  // A project already listed keeps its stored spelling and position.
  for (const auto& stored : projects)
    if (same_path(stored, project)) return;
  projects.push_back(std::move(project));
}

Result<void, IoError> ProjectManifest::save() const {
  // The text is made first, so a list that cannot be encoded fails before the disk is touched.
  std::string text = ZARP_TRY(to_pretty_json(projects));
  ZARP_TRY(create_folder_all(path.parent_path()));
  return write_file_atomically(path, text);
}

Result<void, IoSerde> ProjectManifest::insert(const std::filesystem::path& project) {
  // The real path is what gets stored, so the folder must exist when it is registered.
  auto canonical = platform::canonical_path(project);
  if (!canonical.ok()) return Err{IoSerde::io(error_kind_from_errno(canonical.error().code))};
  std::filesystem::path path = ZARP_TRY(file_path(project_manifest_path()));
  // Held until the function returns. Otherwise two inserts could load the same list, and the later
  // save would lose the other's project.
  auto lock = AppFileLock::acquire(path, true);
  ProjectManifest manifest = ZARP_TRY(load_or_default());
  // Returning here, rather than leaving the duplicate to push, spares rewriting an unchanged file.
  for (const auto& stored : manifest.projects)
    if (same_path(stored, *canonical)) return {};
  manifest.push(std::move(canonical).value());
  auto saved = manifest.save();
  if (!saved.ok()) return Err{io_of(saved.error())};
  return {};
}

// The path is not resolved first, unlike in insert, so a project whose folder is gone can still be
// taken off the list.
Result<void, IoSerde> ProjectManifest::remove(const std::filesystem::path& project) {
  std::filesystem::path path = ZARP_TRY(file_path(project_manifest_path()));
  auto lock = AppFileLock::acquire(path, false);
  ProjectManifest manifest = ZARP_TRY(load());
  std::erase_if(manifest.projects, [&](const std::filesystem::path& p) { return same_path(p, project); });
  auto saved = manifest.save();
  if (!saved.ok()) return Err{io_of(saved.error())};
  return {};
}

// ------------------------------------------------------------------ user manifest

Result<UserManifest, IoSerde> UserManifest::load() {
  std::filesystem::path path = ZARP_TRY(file_path(users_file_path()));
  std::vector<User> users = ZARP_TRY(load_list<std::vector<User>>(path, false));
  return UserManifest{std::move(users), std::move(path)};
}

Result<UserManifest, IoSerde> UserManifest::load_or_default() {
  std::filesystem::path path = ZARP_TRY(file_path(users_file_path()));
  std::vector<User> users = ZARP_TRY(load_list<std::vector<User>>(path, true));
  return UserManifest{std::move(users), std::move(path)};
}

Result<void, IoError> UserManifest::save() const {
  std::string text = ZARP_TRY(to_pretty_json(users));
  ZARP_TRY(create_folder_all(path.parent_path()));
  return write_file_atomically(path, text);
}

// ------------------------------------------------------------------ local configuration

Result<LocalConfig, IoSerde> LocalConfig::load() {
  std::filesystem::path path = ZARP_TRY(file_path(local_config_path()));
  (void)remove_stale_temporaries(path.parent_path());
  Config config = ZARP_TRY(load_json_file<Config>(path));
  return LocalConfig{config, std::move(path)};
}

Result<LocalConfig, IoSerde> LocalConfig::load_or_default() {
  std::filesystem::path path = ZARP_TRY(file_path(local_config_path()));
  (void)remove_stale_temporaries(path.parent_path());
  auto file = platform::ReadableFile::open(path.string());
  // Whatever the reason the file does not open, the default configuration results; a file that
  // opens but does not decode is an error.
  if (!file.ok()) return LocalConfig{Config{}, std::move(path)};
  Config config = ZARP_TRY(read_open_file<Config>(*file));
  return LocalConfig{config, std::move(path)};
}

Result<void, IoError> LocalConfig::save() const { return write_json_file(path, config); }

}  // namespace zarp::local
