/*
 * Resolves the stored roots of a project into folders and describes the project records to the
 * JSON and debug engines. Both folder methods go through join_project_root, so a root is checked
 * each time it is used, not when the record is read or created. The field tables tie JSON keys to
 * members.
 */
#include "core/src/project/project.h"

#include "core/src/project/debug.h"

namespace zarp {

std::string describe(RootError e) {
  switch (e) {
    case RootError::Absolute: return "root is an absolute path";
    case RootError::ParentComponent: return "root contains a \"..\" component";
  }
  // Reached only for a value that is none of the enumerators.
  return "root is not a relative path inside the project";
}

Result<std::filesystem::path, RootError> join_project_root(const std::filesystem::path& project_folder,
                                                           const std::filesystem::path& root) {
  // "/" is the only separator and a leading "/" the only absolute form.
  if (root.native().starts_with('/')) return Err{RootError::Absolute};
  std::filesystem::path joined = project_folder;
  // Components are checked one by one, so ".." is refused even where the result would stay inside:
  // "a/../b" fails.
  for (const std::filesystem::path& component : root) {
    if (component == "..") return Err{RootError::ParentComponent};
    // A trailing "/" yields an empty component, and appending that would leave a trailing
    // separator. With folder "/p", the root "a/./b/" gives "/p/a/b".
    if (component.empty() || component == ".") continue;
    joined /= component;
  }
  return joined;
}

Project Project::create(std::string name) {
  // The values follow the declaration order of Project: the first nullopt is the description, the
  // second the analysis root.
  return Project{ResourceId::new_v4(), std::move(name), std::nullopt, std::string(kDefaultDataRoot), std::nullopt, 0};
}

Result<std::filesystem::path, RootError> Project::data_folder(const std::filesystem::path& project_folder) const {
  return join_project_root(project_folder, data_root);
}

Result<std::optional<std::filesystem::path>, RootError> Project::analysis_folder(
    const std::filesystem::path& project_folder) const {
  // An absent root is a success without a folder; a root stored as empty text gives the project
  // folder itself.
  if (!analysis_root) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(ZARP_TRY(join_project_root(project_folder, *analysis_root)));
}

namespace project {

Settings Settings::create() { return Settings{std::string(kLocalFormatVersion), Timestamp::now(), std::nullopt, {}}; }

}  // namespace project
}  // namespace zarp

namespace zarp::json {

template <>
struct RecordInfo<Project> {
  static constexpr std::string_view name = "Project";
  static constexpr auto fields =
      std::tuple{Field{"rid", &Project::rid},           Field{"name", &Project::name},
                 Field{"description", &Project::description}, Field{"data_root", &Project::data_root},
                 Field{"analysis_root", &Project::analysis_root}, Field{"meta_level", &Project::meta_level}};
};
ZARP_JSON_DEFINE_RECORD(Project)

template <>
struct RecordInfo<project::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      Field{"local_format_version", &project::Settings::local_format_version},
      Field{"created", &project::Settings::created}, Field{"creator", &project::Settings::creator},
      Field{"permissions", &project::Settings::permissions}};
};
ZARP_JSON_DEFINE_RECORD(project::Settings)

}  // namespace zarp::json

ZARP_DEBUG_DEFINE_RECORD(Project)
ZARP_DEBUG_DEFINE_RECORD(project::Settings)
