/*
 * Moves a project's analyses and a container's asset list between their JSON files and values in
 * memory. Loading yields either a map keyed by id, for lookups and insert, or the plain list in
 * file order. An insert changes only the map, so it reaches the disk when save is called
 * afterwards. File errors pass to the caller unchanged.
 */
#include "local/src/project/analyses.h"

#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "local/src/project/container.h"

namespace zarp::local {

Analyses Analyses::create(std::filesystem::path project_folder) { return Analyses{std::move(project_folder), {}}; }

Result<void, ResourceError> Analyses::insert(Script script) {
  for (const auto& entry : analyses) {
    // An entry for which if_script gives null takes no part in the path check.
    const Script* stored = entry.second.if_script();
    if (stored && same_path(stored->path, script.path))
      return Err{ResourceError{ResourceError::AlreadyExists{std::string(kScriptPathTaken)}}};
  }
  // The id is copied out first because the script is moved from in the next statement, where a
  // reference to its rid could name an emptied object.
  const ResourceId rid = script.rid;
  analyses.insert_or_assign(rid, AnalysisKind{std::move(script)});
  return {};
}

Result<void, IoError> Analyses::save() const {
  // A missing metadata folder fails the write with NotFound: the folder is
  // not created here.
  return write_json_file(analyses_file_path(base_path), to_analysis_list(analyses));
}

Result<Analyses, IoSerde> load_analyses(std::filesystem::path project_folder) {
  AnalysisList list = ZARP_TRY(load_json_file<AnalysisList>(analyses_file_path(project_folder)));
  return Analyses{std::move(project_folder), to_analysis_map(std::move(list))};
}

Result<AnalysisList, IoSerde> load_analysis_list(const std::filesystem::path& project_folder) {
  return load_json_file<AnalysisList>(analyses_file_path(project_folder));
}

Result<void, IoError> save_analysis_list(const AnalysisList& list, const std::filesystem::path& project_folder) {
  return write_json_file(analyses_file_path(project_folder), list);
}

Result<Assets, IoSerde> Assets::load(std::filesystem::path container_folder) {
  AssetList list = ZARP_TRY(load_container_assets(container_folder));
  return Assets{std::move(container_folder), std::move(list)};
}

Result<void, IoError> save_assets(const Assets& assets) {
  return replace_container_assets(assets.assets, assets.base_path);
}

}  // namespace zarp::local
