// Folder trees that arrive in a project's data tree (created there, moved or
// copied in): before the daemon loads such a tree as a sub-graph, every
// container in it gets new identifiers (a copied tree must not share ids
// with its original) and every plain folder becomes a new container whose
// assets are its files.
//
// The walk follows the rules of graph loading: it honours ".ignore" and
// ".zarpignore" files (of the walked folders and of every ancestor) and
// skips hidden folders (so ".zarp" and temporary folders are never visited
// as folders of the tree) and links. The walk is sequential and runs on the
// caller's thread, one folder listing open at a time, whatever the size of
// the tree; it changes files only, never the daemon's state. Failures of one
// folder are recorded in its outcome and the walk goes on. Each folder's
// records are read and written through the folder held open
// (platform/src/held_folder.h): a folder renamed or moved meanwhile, or
// below a folder that was, gets them whole where it went, never a part of
// them at each place.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/ids/resource_id.h"
#include "core/src/project/asset.h"
#include "core/src/project/io_serde.h"
#include "platform/src/change_notifier.h"
#include "platform/src/error_kind.h"
#include "local/project_daemon/src/state/quiet_period.h"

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

// A container id that a preparation wrote, and the folder it wrote it into
// (which keeps its identifier when renamed or moved; a copy has another),
// with that folder's path then.
struct WrittenId {
  ResourceId rid;
  platform::FileIdentifier folder;
  std::filesystem::path at = {};
};

// The folders that need attention, in walk order.
using ArrivingTreeReport = std::vector<std::pair<std::filesystem::path, FolderOutcome>>;

// Whether `folder` is a container folder of the data tree at `data_folder`
// by the rules of graph loading: `folder` is the data folder, or lies below
// it and every folder from the data folder's child down to `folder` is a
// folder (not a link), not hidden, not ".zarp", and excluded by no ".ignore"
// or ".zarpignore" of its ancestors. Reads only ignore files and folder
// types.
bool is_data_tree_folder(const std::filesystem::path& data_folder, const std::filesystem::path& folder);

// Whether a folder of an arriving tree holds a container that only moved
// there from elsewhere in the same data tree: its records keep their ids.
using KeepsIds = std::function<bool(const std::filesystem::path& folder)>;

// Gives every container of the tree at `folder` (absolute) a new id and
// every listed asset a new id, rewriting "assets.json" and then
// "container.json" (a folder whose list could not be written keeps its
// container id, which tells it as a copy still), except in the folders that
// `keep` names, and removes the
// store's temporary files beside the records it renews (copies of writes
// that were in flight in the original). `folder` itself
// is always visited; below it the walk follows the graph-loading rules
// (hidden folders, links and ignored folders are skipped with everything
// inside them). Returns nothing when every visited folder was such a
// container and both its files were written back (or kept), else the
// folders whose two sides are not both Done, in walk order. When `written`
// is given, every container id written is appended to it with its folder.
std::optional<ArrivingTreeReport> reassign_tree_ids(const std::filesystem::path& folder, const KeepsIds& keep = {},
                                                    std::vector<WrittenId>* written = nullptr);

// Turns every reported folder that has no ".zarp" folder at all into a new
// container holding its files as assets. Returns the entries that still need
// attention, in order (an empty list: the tree is ready to load). When
// `written` is given, the id of every new container saved is appended to it
// with its folder.
ArrivingTreeReport initialise_plain_folders(FolderReadings& readings, ArrivingTreeReport report,
                                            std::vector<WrittenId>* written = nullptr);

// One new asset per regular file directly inside `folder` (hidden and
// ignored files included; folders, links and unreadable entries skipped),
// in listing order, each noted in `readings`.
AssetList collect_folder_assets(FolderReadings& readings, const std::filesystem::path& folder);

// The preparation of a folder that arrived in the data tree at
// `data_folder`: nothing when `folder` is no container folder by
// is_data_tree_folder (the graph will not hold it); otherwise
// reassign_tree_ids (with `keep`), then initialise_plain_folders on what it
// reports. Returns the folders that still need attention (empty: ready to
// load). When `written` is given, every container id the preparation wrote
// is appended to it (ids of this daemon's making, which no original holds).
ArrivingTreeReport prepare_arriving_tree(FolderReadings& readings, const std::filesystem::path& data_folder,
                                         const std::filesystem::path& folder, const KeepsIds& keep = {},
                                         std::vector<WrittenId>* written = nullptr);

// A one-line text of a report for the log.
std::string report_text(const ArrivingTreeReport& report);

}  // namespace zarp::project_daemon
