/*
 * Turns the JSON files of the application, of a project and of a container into the records that
 * the daemon's state holds. The reading itself is left to load_json_file or to the loaders in
 * local; what is added here is resolving folders, reshaping maps into lists and comparing ids.
 * Calls share no state of their own. Only the manifest removal writes, going through load, edit
 * and save in that order.
 */
#include "local/project_daemon/src/load/resource_loaders.h"

#include <algorithm>

#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "local/src/project/analyses.h"
#include "local/src/project/local_project.h"
#include "local/src/system/app_files.h"
#include "platform/src/fs.h"

namespace zarp {

namespace {

using ProjectManifestPaths = std::vector<std::filesystem::path>;

}  // namespace

UserManifestResource load_user_manifest(const std::filesystem::path& users_file) {
  return load_json_file<std::vector<User>>(users_file);
}

ProjectManifestResource load_project_manifest(const std::filesystem::path& manifest_file) {
  return load_json_file<ProjectManifestPaths>(manifest_file);
}

LocalConfigResource load_local_config(const std::filesystem::path& local_config_file) {
  return load_json_file<Config>(local_config_file);
}

ProjectFiles load_project_properties_and_settings(const std::filesystem::path& project_folder) {
  ProjectFiles out;
  auto canonical = platform::canonical_path(project_folder);
  // On this return both resources keep the not_loaded() error they start with, so an empty
  // `canonical` is what tells an unresolved folder from a project whose files are missing.
  if (!canonical.ok()) return out;
  out.properties = load_json_file<Project>(local::project_file_path(canonical.value()));
  out.settings = load_json_file<project::Settings>(local::project_settings_file_path(canonical.value()));
  // Moved last, because the paths of both files above are built from it.
  out.canonical = std::move(canonical).value();
  return out;
}

ProjectResource load_project_properties_resource(const std::filesystem::path& project_folder) {
  return local::load_project_properties(project_folder);
}

ProjectSettingsResource load_project_settings_resource(const std::filesystem::path& project_folder) {
  return local::load_project_settings(project_folder);
}

Result<ProjectAnalyses, IoSerde> load_project_analyses(const std::filesystem::path& project_folder) {
  auto loaded = ZARP_TRY(local::load_analyses(project_folder));
  return ProjectAnalyses{project_folder, std::move(loaded.analyses)};
}

// Takes the map by value so that its records can be moved out instead of copied; a caller that
// still needs its map passes a copy. The key is dropped, since each record carries its rid itself.
std::vector<AnalysisKind> analysis_list(AnalysisMap analyses) {
  std::vector<AnalysisKind> out;
  out.reserve(analyses.size());
  for (auto& [rid, analysis] : analyses) out.push_back(std::move(analysis));
  return out;
}

ContainerResources load_container_resources(const std::filesystem::path& container_folder) {
  return local::load_container(container_folder);
}

FlagsResource load_container_flags(const std::filesystem::path& container_folder) {
  auto canonical = platform::canonical_path(container_folder);
  if (!canonical.ok()) return Err{IoSerde::io(error_kind_from_errno(canonical.error().code))};
  FlagMap flags = ZARP_TRY(local::load_flags_file(local::flags_file_path(canonical.value())));
  ContainerFlags out;
  out.reserve(flags.size());
  // The path is a map key and so is copied, while the list is moved out of the local map.
  for (auto& [path, list] : flags) out.emplace_back(path, std::move(list));
  return out;
}

std::vector<ResourceId> collect_removed_analysis_ids(const std::vector<state::Analysis>& stored,
                                                     const std::vector<AnalysisKind>& current) {
  std::vector<ResourceId> out;
  for (const auto& analysis : stored) {
    const ResourceId& rid = analysis.properties.rid();
    // Compared by rid alone, so an analysis whose other properties changed still counts as kept.
    // With a, b, c stored and only b current, the result is a, c; with nothing current, every
    // stored rid is returned.
    bool kept = std::any_of(current.begin(), current.end(), [&](const AnalysisKind& a) { return a.rid() == rid; });
    if (!kept) out.push_back(rid);
  }
  return out;
}

Result<void, IoSerde> remove_project_from_manifest(const std::filesystem::path& project) {
  auto file = local::project_manifest_path();
  if (!file.ok()) return Err{IoSerde::io(file.error().kind)};
  // Held from the read to the write, so no other edit of the manifest is lost.
  auto lock = local::AppFileLock::acquire(file.value(), true);
  // A manifest that cannot be loaded leaves the function here, before the save, so its content is
  // not replaced by an empty list.
  auto manifest = ZARP_TRY(local::ProjectManifest::load_or_default());
  std::erase_if(manifest.projects, [&](const std::filesystem::path& p) { return local::same_path(p, project); });
  auto saved = manifest.save();
  if (!saved.ok()) return Err{IoSerde::io(saved.error().kind)};
  return {};
}

}  // namespace zarp
