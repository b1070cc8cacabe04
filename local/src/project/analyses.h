// A project's analyses, the file "analyses.json" of its ".zarp" folder (a
// JSON array of AnalysisKind), and a container's asset list bound to its
// folder for the commands that change one asset and save the list back.
//
// `Analyses` and `Assets` are plain values owned by their callers, snapshots
// that nothing ties to their files. Saving rewrites the file atomically
// (json_file.h) and only where it may: Analyses::save needs the metadata
// folder, save_assets needs an existing "assets.json"; neither creates
// anything. Stateless; caller's thread; no lock.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "core/src/project/analysis.h"
#include "core/src/project/asset.h"
#include "core/src/project/io_serde.h"
#include "core/src/project/model_error.h"
#include "local/src/common/io_error.h"
#include "platform/src/result.h"

namespace zarp::local {

inline constexpr std::string_view kScriptPathTaken = "`Script` with same path is already present";

struct Analyses {
  std::filesystem::path base_path;  // the project folder
  AnalysisMap analyses;

  // No analyses, for the project folder `project_folder`.
  static Analyses create(std::filesystem::path project_folder);

  // Adds the script under its id, replacing whatever was stored under it.
  // Fails with AlreadyExists (kScriptPathTaken), the collection unchanged,
  // when another stored script has the same path (same_path: separators
  // and "." do not matter, letter case does).
  Result<void, ResourceError> insert(Script script);

  // Writes every analysis, in id order, to "analyses.json". Fails with
  // NotFound, writing nothing, when the metadata folder is missing, and
  // with the write's error otherwise (the file then keeps its content).
  Result<void, IoError> save() const;

  bool operator==(const Analyses&) const = default;
};

// The analyses of "analyses.json" in the project folder, by id (of two with
// one id the later stays). Fails with the file's IoSerde (Io NotFound when
// the file or the metadata folder is missing).
Result<Analyses, IoSerde> load_analyses(std::filesystem::path project_folder);

// The analyses of "analyses.json" in the project folder as the file lists
// them, in its order (for the writers that keep an existing list's order
// and append). Fails as load_analyses.
Result<AnalysisList, IoSerde> load_analysis_list(const std::filesystem::path& project_folder);
// Writes `list` as it stands to "analyses.json". Fails as Analyses::save.
Result<void, IoError> save_analysis_list(const AnalysisList& list, const std::filesystem::path& project_folder);

struct Assets {
  std::filesystem::path base_path;  // the container folder
  AssetList assets;

  // The assets of the folder's "assets.json"; fails with the file's IoSerde.
  static Result<Assets, IoSerde> load(std::filesystem::path container_folder);
  bool operator==(const Assets&) const = default;
};

// Rewrites the existing "assets.json" of the record's folder. Fails with
// NotFound, creating nothing, when the file is missing.
Result<void, IoError> save_assets(const Assets& assets);

}  // namespace zarp::local
