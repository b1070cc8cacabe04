// Project duplication: a new project folder with the records and the
// structure of an existing one, but none of its data.
//
// The copy holds the source's project record under a new id with " - Copy"
// appended to the name and new settings; every analysis under a new id
// (scripts and spreadsheet templates alike) and a copy of the analysis
// folder; and one new container for every container folder of the data tree
// (hidden and ignored folders left out), with the source's properties,
// creator, permissions and associations (pointing at the copied analyses;
// associations with an analysis the source does not have are dropped), no
// assets and no data files. The ignore file, the runner and desktop settings
// and the flags files are not copied.
//
// The copy is assembled in a hidden folder ".<name>.<UTC time>.tmp" beside
// the destination and renamed into place only when complete (never over a
// folder that appeared meanwhile). On failure the temporary folder is
// removed with what was written into it (nothing else is touched), and the
// error says which step failed. Caller's thread; no lock; the source is only read.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/src/project/io_serde.h"
#include "local/src/project/copy_dir.h"
#include "platform/src/result.h"

namespace zarp::local {

struct DuplicateProjectError {
  struct SourceDoesNotExist {
    bool operator==(const SourceDoesNotExist&) const = default;
  };
  struct InvalidSourceProperties {
    IoSerde error;
    bool operator==(const InvalidSourceProperties&) const = default;
  };
  struct InvalidSourceSettings {
    IoSerde error;
    bool operator==(const InvalidSourceSettings&) const = default;
  };
  struct DestinationAlreadyExists {
    bool operator==(const DestinationAlreadyExists&) const = default;
  };
  struct CreateDestinationFolder {
    IoErrorKind error;
    bool operator==(const CreateDestinationFolder&) const = default;
  };
  struct SaveProject {
    IoErrorKind error;
    bool operator==(const SaveProject&) const = default;
  };
  struct LoadAnalyses {
    IoSerde error;
    bool operator==(const LoadAnalyses&) const = default;
  };
  struct SaveAnalyses {
    IoErrorKind error;
    bool operator==(const SaveAnalyses&) const = default;
  };
  struct DuplicateAnalyses {
    std::vector<PathError> errors;
    bool operator==(const DuplicateAnalyses&) const = default;
  };
  // Folders of the data tree that could not be loaded. Also carries a data
  // folder that is missing or no folder, an ignore file that cannot be read
  // (its path; InvalidData for a malformed pattern), and a folder whose
  // container files fail to load (the first failed file's kind; InvalidData
  // for a file that is not a valid record).
  struct LoadGraph {
    std::vector<PathError> errors;
    bool operator==(const LoadGraph&) const = default;
  };
  // The folder (its metadata folder could not be made) or the first file of
  // a container of the copy that could not be written.
  struct SaveGraph {
    PathError error;
    bool operator==(const SaveGraph&) const = default;
  };
  struct RenameDestination {
    IoErrorKind error;
    bool operator==(const RenameDestination&) const = default;
  };
  std::variant<SourceDoesNotExist, InvalidSourceProperties, InvalidSourceSettings, DestinationAlreadyExists,
               CreateDestinationFolder, SaveProject, LoadAnalyses, SaveAnalyses, DuplicateAnalyses, LoadGraph,
               SaveGraph, RenameDestination>
      value;
  bool operator==(const DuplicateProjectError&) const = default;
};

// The temporary folder of a copy to `destination` made at `now`: in the
// destination's parent, "." + the final name (ill-formed UTF-8 replaced by
// U+FFFD) + "." + "%Y%m%d%H%M%S" and three digits of milliseconds (cut, not
// rounded) + ".tmp".
std::filesystem::path duplication_temp_folder(const std::filesystem::path& destination,
                                              std::chrono::system_clock::time_point now);

// Copies the project folder `source` to the new folder `destination`. Fails
// with the first step that failed (see DuplicateProjectError); a destination
// without a final name is CreateDestinationFolder InvalidFilename.
Result<void, DuplicateProjectError> duplicate_project_folder(const std::filesystem::path& source,
                                                             std::filesystem::path destination);

// As duplicate_project_folder, into `destination`, an empty folder that the
// caller made to claim the name: the finished copy takes its place by one
// rename, which fails (RenameDestination, DirectoryNotEmpty or NotADirectory)
// when anything else stands there by then; the folder is then left as it is.
Result<void, DuplicateProjectError> duplicate_project_folder_into(const std::filesystem::path& source,
                                                                  std::filesystem::path destination);

}  // namespace zarp::local
