/*
 * Pairs stored asset and analysis records with a presence marker read from the disk. Paths are
 * first joined to their folder by one confined helper, which then applies the test passed to it:
 * plain existence for assets, a regular file for analyses. The listing variant answers single
 * names from entries already read and hands other paths to that same helper. Each list builder
 * takes its records by value and moves them, in order, into the result.
 */
#include "local/project_daemon/src/load/presence.h"

#include <sys/stat.h>

#include "local/src/common/confined_path.h"
#include "platform/src/fs.h"

namespace zarp {

namespace {

// A stored path that reaches outside its folder (absolute, "..") names no
// file of that folder: Absent, without a look at the disk.
FileResource presence_inside(const std::filesystem::path& folder, const std::filesystem::path& relative,
                             FileResource (*test)(const std::filesystem::path&)) {
  auto joined = local::join_asset_path(folder, relative);
  return joined.ok() ? test(joined.value()) : FileResource::Absent;
}

std::vector<state::Asset> presence_of_assets(const std::filesystem::path& folder, std::vector<zarp::Asset> assets,
                                             FileResource (*test)(const std::filesystem::path&)) {
  std::vector<state::Asset> out;
  out.reserve(assets.size());
  for (auto& asset : assets) {
    // Tested before the move below, which may empty the path.
    FileResource marker = presence_inside(folder, asset.path, test);
    out.push_back(state::Asset{std::move(asset), marker});
  }
  return out;
}

}  // namespace

FileResource file_presence(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links, so a dangling link fails here and is Absent, as is a file behind a folder
  // that may not be searched.
  if (::stat(path.c_str(), &info) != 0) return FileResource::Absent;
  return S_ISREG(info.st_mode) ? FileResource::Present : FileResource::Absent;
}

FileResource existence_presence(const std::filesystem::path& path) {
  return platform::entry_exists(path) ? FileResource::Present : FileResource::Absent;
}

FileResource asset_presence(const std::filesystem::path& container_folder, const std::filesystem::path& relative) {
  return presence_inside(container_folder, relative, &existence_presence);
}

std::vector<state::Asset> asset_states_by_existence(const std::filesystem::path& container_folder,
                                                    std::vector<zarp::Asset> assets) {
  return presence_of_assets(container_folder, std::move(assets), &existence_presence);
}

std::vector<state::Asset> asset_states_by_listing(const std::filesystem::path& container_folder,
                                                  std::vector<zarp::Asset> assets, const ListedEntries& listed) {
  std::vector<state::Asset> out;
  out.reserve(assets.size());
  for (auto& asset : assets) {
    const std::string& name = asset.path.native();
    // The listing is keyed by single entry names, so "sub/a.csv" would miss it and wrongly come
    // out Absent; such paths take the full test instead.
    const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                       name.find('\0') == std::string::npos;
    FileResource marker = FileResource::Absent;
    if (!plain) {
      marker = asset_presence(container_folder, asset.path);
    } else if (auto entry = listed.find(name); entry != listed.end()) {
      // With a.csv listed as false and b as true, a.csv is Present at once, while b is Present
      // only if its target exists. The bare join cannot leave the folder, since the name is one
      // component. `name` refers into the asset, so it is used before the move.
      marker = entry->second ? existence_presence(container_folder / name) : FileResource::Present;
    }
    out.push_back(state::Asset{std::move(asset), marker});
  }
  return out;
}

const std::filesystem::path& analysis_file(const AnalysisKind& analysis) {
  if (const Script* script = analysis.if_script()) return script->path;
  // Relies on an analysis that is no script being a template: the pointer is not checked.
  return analysis.if_template()->template_parameters.path;
}

std::vector<state::Analysis> analysis_states(const std::filesystem::path& analysis_folder,
                                             std::vector<AnalysisKind> analyses) {
  return analysis_states_if_folder(analysis_folder, std::move(analyses));
}

std::vector<state::Analysis> analysis_states_if_folder(const std::optional<std::filesystem::path>& analysis_folder,
                                                       std::vector<AnalysisKind> analyses) {
  std::vector<state::Analysis> out;
  out.reserve(analyses.size());
  for (auto& analysis : analyses) {
    // analysis_file returns a reference into the record, so the marker is settled before the
    // record is moved.
    FileResource marker =
        analysis_folder ? presence_inside(*analysis_folder, analysis_file(analysis), &file_presence) : FileResource::Absent;
    out.push_back(state::Analysis{std::move(analysis), marker});
  }
  return out;
}

}  // namespace zarp
