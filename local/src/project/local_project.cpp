/*
 * Builds, saves and loads the pair of JSON records that describe a project, and saves a whole
 * container tree. A new project exists only in memory until save() writes it to its metadata
 * folder. Loading goes the other way: the folder path is made canonical, then the records are read
 * from below it. No state is kept between calls, so whatever one call writes reaches the next only
 * through the disk.
 */
#include "local/src/project/local_project.h"

#include "core/src/json/utf8.h"
#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "platform/src/fs.h"
#include "platform/src/invariant.h"
#include "platform/src/path_names.h"

namespace zarp::local {
namespace {

// The project's name from its folder: the last name component as text.
Result<std::string, IoError> folder_name(const std::filesystem::path& folder) {
  std::optional<std::string> last = platform::last_name(folder);
  if (!last) return Err{IoError{ErrorKind::InvalidFilename, std::string(kNoFileName)}};
  // A name is any byte string to the file system, but this one ends up in a JSON record, which
  // must be UTF-8.
  if (!json::is_valid_utf8(*last)) return Err{IoError{ErrorKind::InvalidFilename, std::string(kFileNameNotText)}};
  return std::move(*last);
}

template <class T>
std::string outcome_text(const Result<T, IoSerde>& r) {
  if (!r.ok()) return "Err(" + describe(r.error()) + ")";
  // A value that cannot be encoded becomes a placeholder, so describing an error cannot itself
  // fail.
  auto text = json::encode_compact(*r);
  return "Ok(" + (text.ok() ? *text : std::string("<no JSON form>")) + ")";
}

}  // namespace

Result<LocalProject, IoError> LocalProject::create(const std::filesystem::path& folder) {
  std::string name = ZARP_TRY(folder_name(folder));
  return LocalProject{Project::create(std::move(name)), folder, project::Settings::create()};
}

Result<void, IoError> LocalProject::save() const {
  // Must come first: both files are written inside this folder.
  ZARP_TRY(create_folder_all(app_dir_path(base_path)));
  (void)hide_folder(app_dir_path(base_path));
  ZARP_TRY(write_json_file(project_file_path(base_path), properties));
  return write_json_file(project_settings_file_path(base_path), settings);
}

Result<std::filesystem::path, RootError> LocalProject::data_root_path() const {
  return properties.data_folder(base_path);
}

Result<std::optional<std::filesystem::path>, RootError> LocalProject::analysis_root_path() const {
  return properties.analysis_folder(base_path);
}

Result<LocalProject, IoError> LocalProjectBuilder::build() && {
  // Runs before `path` is moved from below. Given properties keep their own name; the folder's
  // name is used only without them.
  std::string name = ZARP_TRY(folder_name(path));
  Project project = properties ? std::move(*properties) : Project::create(std::move(name));
  // Replaces the id taken over with given properties, so that the copy and its source do not share
  // one.
  project.rid = ResourceId::new_v4();
  return LocalProject{std::move(project), std::move(path), project::Settings::create()};
}

std::string describe(const LoadError& e) {
  return "LoadError { properties: " + outcome_text(e.properties) + ", settings: " + outcome_text(e.settings) + " }";
}

Result<void, IoError> save_project_properties(const std::filesystem::path& project_folder, const Project& properties) {
  // Replacing, unlike the plain write used in save(), requires the file to exist already.
  return replace_json_file(project_file_path(project_folder), properties);
}

Result<void, IoError> save_project_settings(const project::Settings& settings,
                                            const std::filesystem::path& project_folder) {
  ZARP_TRY(create_folder_all(app_dir_path(project_folder)));
  return write_json_file(project_settings_file_path(project_folder), settings);
}

Result<LocalProject, LoadError> load_project(const std::filesystem::path& folder) {
  auto canonical = platform::canonical_path(folder);
  if (!canonical.ok()) {
    const IoSerde missing = IoSerde::io(ErrorKind::NotFound);
    return Err{LoadError{Err{missing}, Err{missing}}};
  }
  (void)remove_stale_temporaries(app_dir_path(*canonical));
  auto properties = load_json_file<Project>(project_file_path(*canonical));
  // Read even when the properties failed, because LoadError reports both outcomes.
  auto settings = load_json_file<project::Settings>(project_settings_file_path(*canonical));
  if (!properties.ok() || !settings.ok()) return Err{LoadError{std::move(properties), std::move(settings)}};
  return LocalProject{std::move(properties).value(), std::move(canonical).value(), std::move(settings).value()};
}

Result<Project, IoSerde> load_project_properties(const std::filesystem::path& folder) {
  auto canonical = platform::canonical_path(folder);
  // Unlike load_project, this passes on the real cause and removes no stale temporary files.
  if (!canonical.ok()) return Err{IoSerde::io(error_kind_from_errno(canonical.error().code))};
  return load_json_file<Project>(project_file_path(*canonical));
}

Result<project::Settings, IoSerde> load_project_settings(const std::filesystem::path& folder) {
  auto canonical = platform::canonical_path(folder);
  if (!canonical.ok()) return Err{IoSerde::io(error_kind_from_errno(canonical.error().code))};
  return load_json_file<project::Settings>(project_settings_file_path(*canonical));
}

Result<void, std::pair<std::filesystem::path, ContainerSaveError>> save_container_tree(
    const ResourceTree<Container>& tree) {
  // An explicit stack: a deep data tree must not deepen the call stack.
  std::vector<ResourceId> pending{tree.root};
  while (!pending.empty()) {
    // Copied, not referenced: pop_back destroys the element.
    const ResourceId id = pending.back();
    pending.pop_back();
    auto node = tree.nodes.find(id);
    auto children = tree.edges.find(id);
    // A leaf needs an edge entry too, with an empty list.
    ZARP_ASSERT(node != tree.nodes.end() && children != tree.edges.end());
    auto saved = node->second.save();
    if (!saved.ok()) return Err{std::pair{node->second.base_path, std::move(saved).error()}};
    // Pushed in reverse so that the first child is popped next. With root R, children A and B, and
    // C below A, the stack goes [R], [B, A], [B, C], [B], and the saves run R, A, C, B. No visited
    // set is kept: the loop ends because the edges form a tree.
    pending.insert(pending.end(), children->second.rbegin(), children->second.rend());
  }
  return {};
}

}  // namespace zarp::local
