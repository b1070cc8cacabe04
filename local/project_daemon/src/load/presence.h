// Whether the file that an asset or an analysis names is on disk: the
// presence markers (`FileResource`) that the state keeps beside every asset
// and analysis record. The marker is decided from the disk at the moment of
// the call; later file events change it through state actions.
//
// Two tests: file_presence wants a regular file (links followed), for
// analyses; existence_presence accepts anything whose metadata can be read,
// and is the one test of asset entries (asset_presence) wherever one is
// made or read again (a fresh load, a record reloaded, a file made or
// renamed, a link's target tested again), so that an entry naming a link to
// a folder is the same in a running daemon and after a restart. Every
// failure of the file system counts as Absent, and so does a stored path that
// reaches outside its folder (absolute, or with ".."); nothing here fails. One
// query per record, no cache; records are moved into the result in order.
// Stateless; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/src/project/analysis.h"
#include "core/src/project/asset.h"
#include "local/project_daemon/src/state/records.h"

namespace zarp {

// Present when `path` names an existing regular file; Absent otherwise.
FileResource file_presence(const std::filesystem::path& path);

// Present when the metadata of whatever `path` names can be read.
FileResource existence_presence(const std::filesystem::path& path);

// Whether the file that an asset entry of `container_folder` names by
// `relative` is there: existence_presence of the two joined, Absent for a
// path that reaches outside the folder. The one test of asset entries.
FileResource asset_presence(const std::filesystem::path& container_folder, const std::filesystem::path& relative);

// Each asset with asset_presence of `container_folder` and its path (so an
// asset naming a folder is Present).
std::vector<state::Asset> asset_states_by_existence(const std::filesystem::path& container_folder,
                                                    std::vector<zarp::Asset> assets);

// The direct entries of a folder by name, as one listing found them (links
// not followed): whether each is a symbolic link.
using ListedEntries = std::unordered_map<std::string, bool>;

// As asset_states_by_existence, with a listing of `container_folder` in
// hand: an entry that names one of its entries directly is Present without
// another look at the disk, unless that entry is a link (whose target
// decides, as asset_presence tests it), and Absent when the listing has no
// entry of its name; any other path is tested as asset_presence does. A
// tree walk lists every folder anyway, and an entry's own test walks its
// whole path again: thousands of lookups for every moved tree of a storm.
std::vector<state::Asset> asset_states_by_listing(const std::filesystem::path& container_folder,
                                                  std::vector<zarp::Asset> assets, const ListedEntries& listed);

// The file an analysis names, relative to the analysis folder: a script's
// path, a template's workbook.
const std::filesystem::path& analysis_file(const AnalysisKind& analysis);

// Each analysis with file_presence of `analysis_folder` / its file.
std::vector<state::Analysis> analysis_states(const std::filesystem::path& analysis_folder,
                                             std::vector<AnalysisKind> analyses);

// As analysis_states with a folder; without one every analysis is Absent and
// the disk is not looked at.
std::vector<state::Analysis> analysis_states_if_folder(const std::optional<std::filesystem::path>& analysis_folder,
                                                       std::vector<AnalysisKind> analyses);

}  // namespace zarp
