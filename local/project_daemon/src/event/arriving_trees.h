// Folder trees that arrive in a project's data tree (created there, moved or
// copied in): before the daemon loads such a tree as a sub-graph, every
// container in it gets new identifiers (a copied tree must not share ids
// with its original) and every plain folder becomes a new container whose
// assets are its files.
//
// The walk honours the project's ".zarpignore" files and skips hidden
// folders (so ".zarp" and temporary folders are never visited as folders of
// the tree) and links; the arriving folder itself is always visited. The
// walk is sequential and runs on the caller's thread; it changes files only,
// never the daemon's state. Failures of one folder are recorded in its
// outcome and the walk goes on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/project/io_serde.h"
#include "platform/src/error_kind.h"

namespace zarp::project_daemon {

// One side (the container's properties, or its asset list) of re-identifying
// one folder.
namespace folder_side {
struct Done {  // loaded, changed, written back
  bool operator==(const Done&) const = default;
};
struct LoadFailed {
  IoSerde error;
  bool operator==(const LoadFailed&) const = default;
};
struct SaveFailed {
  ErrorKind error;
  bool operator==(const SaveFailed&) const = default;
};
}  // namespace folder_side
using FolderSide = std::variant<folder_side::Done, folder_side::LoadFailed, folder_side::SaveFailed>;

namespace folder_outcome {
struct Sides {
  FolderSide properties;
  FolderSide assets;
  bool operator==(const Sides&) const = default;
};
// Saving the new container made for a plain folder failed.
struct InitFailed {
  ErrorKind error;
  bool operator==(const InitFailed&) const = default;
};
}  // namespace folder_outcome
using FolderOutcome = std::variant<folder_outcome::Sides, folder_outcome::InitFailed>;

// The folders that need attention, in walk order.
using ArrivingTreeReport = std::vector<std::pair<std::filesystem::path, FolderOutcome>>;

// Gives every container of the tree at `folder` (absolute) a new id and
// every listed asset a new id, rewriting "container.json" and
// "assets.json". Returns nothing when every visited folder was such a
// container and both its files were written back, else the folders whose
// two sides are not both Done.
std::optional<ArrivingTreeReport> reassign_tree_ids(const std::filesystem::path& folder);

// Turns every reported folder that has no ".zarp" folder at all into a new
// container holding its files as assets. Returns the entries that still need
// attention, in order (an empty list: the tree is ready to load).
ArrivingTreeReport initialise_plain_folders(ArrivingTreeReport report);

// A one-line text of a report for the log.
std::string report_text(const ArrivingTreeReport& report);

}  // namespace zarp::project_daemon
