// The folder tree loader: the one place that reads a project's whole data
// tree from disk, every container folder with its files, honouring the
// project's ignore file ".zarpignore".
//
// The given folder is the root and is always loaded. Below it, a walk
// enters the folders that keep_sub_folder (walker.h) keeps: real folders
// (links are never followed), not ".zarp", not hidden, not excluded by the
// ignore rules of the enclosing project folder; nothing inside an excluded
// folder is looked at. Each folder is listed once and each of its files read
// once; the folders are loaded in parallel on a task pool that exists only
// for the call. The result does not depend on scheduling: folders come
// parents first, then each sub-tree in the order of the folder listing (the
// operating system's order; no sorting), the same for the same folders.
//
// Per-file failures are values kept in the graph; only an unusable root or a
// broken ignore file ends a load early. Nothing is written and nothing is
// kept between calls; calls on different threads are independent.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include "core/src/project/flag.h"
#include "local/src/common/ignore.h"
#include "local/src/project/container.h"
#include "local/src/project/resource_tree.h"

namespace zarp::local {

// One loaded folder of a data tree.
struct LoadedFolder {
  // The canonical path of the root, or a sub-folder's path below it.
  std::filesystem::path path;
  std::optional<std::size_t> parent;  // index in FolderGraph::folders; none for the root
  std::vector<std::size_t> children;  // indices, in listing order
  LoadedContainerFiles files;         // "container.json", "assets.json", "container_settings.json"
  Result<FlagMap, IoSerde> flags;     // "flags.json"; Io NotFound when there is none
  bool operator==(const LoadedFolder&) const = default;
};

// The folders of a data tree: the root first, every folder before the
// folders below it, each sub-tree whole and in listing order (a pre-order
// walk).
struct FolderGraph {
  std::vector<LoadedFolder> folders;
  bool operator==(const FolderGraph&) const = default;
};

struct TreeLoadError {
  // The root's metadata cannot be read (NotFound, whatever the cause) or
  // the root is not a folder (NotADirectory).
  struct Root {
    ErrorKind kind;
    bool operator==(const Root&) const = default;
  };
  // The project's ignore file exists but cannot be read or holds malformed
  // patterns: its path and every error found.
  struct Ignore {
    std::filesystem::path path;
    std::vector<IgnoreFileError> errors;
    bool operator==(const Ignore&) const = default;
  };
  // At least one folder's container did not load: the whole graph, every
  // folder with its results.
  struct Load {
    FolderGraph graph;
    bool operator==(const Load&) const = default;
  };
  // Every folder loaded, but the containers make no tree (two folders whose
  // containers carry one id can leave several roots).
  struct Tree {
    InvalidGraph error;
    bool operator==(const Tree&) const = default;
  };
  std::variant<Root, Ignore, Load, Tree> value;
  bool operator==(const TreeLoadError&) const = default;
};

struct FolderLoadOptions {
  unsigned threads = 0;  // threads of the call's pool; 0: one per logical processor
};

// The nearest folder, `path` itself or an ancestor, that holds the project
// file (".zarp/project.json"), or nullopt when none does.
std::optional<std::filesystem::path> project_root_path(const std::filesystem::path& path);

// Loads the folder `root` and every folder below it that a walk enters.
// Fails with Root or Ignore only; every folder's own failures are in the
// graph.
Result<FolderGraph, TreeLoadError> load_folder_graph(const std::filesystem::path& root,
                                                     const FolderLoadOptions& options = {});

// Whether every folder of the graph holds a loadable container (all three
// container files read).
bool all_folders_loaded(const FolderGraph& graph);

// The container tree of `root`: load_folder_graph, then every container
// keyed by its id with its children's ids in listing order (a later folder
// with an id seen before replaces the earlier one). Fails with Root or
// Ignore as load_folder_graph, Load when a folder's container did not load,
// Tree when the containers make no tree.
Result<ResourceTree<Container>, TreeLoadError> load_folder_tree(const std::filesystem::path& root,
                                                                const FolderLoadOptions& options = {});

}  // namespace zarp::local
