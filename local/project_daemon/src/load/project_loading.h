// Building the daemon's picture of a project from disk: a ProjectState from
// a project folder, a NodeGraph from a data folder, a container state from a
// container folder. Loading never fails as a whole: a file that cannot be
// had becomes the error of its DataResource, a missing folder `Absent`, so
// the state records what the disk holds. Nothing here writes or watches.
//
// Which folders are containers: the data folder itself, and below it every
// folder (not a link to one) whose name does not begin with "." and is not
// ".zarp", and that the ignore files do not exclude. The ignore files are
// ".ignore" and ".zarpignore" (gitignore syntax) of the data folder, of every
// ancestor up to "/", and of every folder of the tree for what lies below it,
// and inside a git work tree its git rules (walker.h says which file
// decides); an excluded folder is left out with everything inside it. An ignore file that cannot be read or has a bad line counts as
// absent. Entries that cannot be listed are left out without a trace.
// Siblings keep the file system's listing order.
//
// Threads: load_graph and load_project_state run on the caller's thread and
// block it; load_graph walks and reads the tree on worker threads of its own
// (one per logical processor, the caller's included), started and joined
// within the call; sibling sub-trees load in parallel, each folder's files by
// one worker. The nodes of the finished graph are seen by no other thread.
// A broken invariant on a worker stops the walk and is rethrown on the
// caller's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/state/daemon_state.h"
#include "local/src/common/ignore.h"
#include "local/src/common/walker.h"
#include "platform/src/error_kind.h"

namespace zarp {

// The ignore rules that apply to the entries of a folder: those of its
// ancestors' ignore files and its own (walker.h).
using IgnoreChain = local::IgnoreStack;

// Appends the rules of the ignore files of `folder` (walker.h: ".zarpignore",
// ".ignore", and the git rules inside a git work tree); a file that cannot
// be read or has a bad line adds nothing.
void add_graph_ignore_files(const std::filesystem::path& folder, IgnoreChain& chain);

// The rules of the ignore files of every ancestor of `folder`, from "/"
// down to its parent.
IgnoreChain graph_ignore_rules_above(const std::filesystem::path& folder);

// Whether graph loading enters `entry`: a container folder by the rules
// above (see the top of this file).
bool is_graph_folder_entry(const local::FolderEntry& entry, const IgnoreChain& chain);

// While a holder lives (the daemon's start-up load), the loads here take a
// temporary file of the store in a ".zarp" folder for the leftover of a
// write cut short once it is older than kStartupLeftoverAge rather than an
// hour: before the start-up ends no write of this daemon is in flight (a
// kill -9 during a storm leaves its parallel record writes behind), and no
// write of another program lasts that long. Process-wide (the loading
// threads read it); holders may overlap.
class StartupLoad {
 public:
  StartupLoad();
  ~StartupLoad();
  StartupLoad(const StartupLoad&) = delete;
  StartupLoad& operator=(const StartupLoad&) = delete;
};
inline constexpr std::chrono::seconds kStartupLeftoverAge{60};

// How old a temporary file must be for a load to remove it now.
std::chrono::seconds leftover_temporary_age();

// The container state of one folder: its name (the last path component) and
// the four files of its ".zarp" folder, each as loaded or its IoSerde; each
// asset with existence_presence. Fails only with InvalidFilename for a path
// without a last name ("/", ".."). With `listed` (a listing of the folder),
// each asset as asset_states_by_listing tells.
Result<state::Container, ErrorKind> load_container_node(const std::filesystem::path& folder,
                                                        const ListedEntries* listed = nullptr);

// The container tree of a data folder, the folder itself as root, each node
// with the names of its folder's symbolic links (Node::link_names). Fails with
// NotFound when the path cannot be queried (missing, or any error),
// NotADirectory when it is no folder, InvalidFilename when it has no last
// name ("/").
Result<NodeGraph, ErrorKind> load_graph(const std::filesystem::path& data_folder);

// A container tree with, for each of its folders (by node identity), the
// names of the regular files directly inside it as its load listed them
// (links, folders and other entries left out), in listing order.
struct ListedGraph {
  using FileNames = std::unordered_map<const void*, std::vector<std::filesystem::path>>;
  NodeGraph graph;
  FileNames file_names;
};

// The node that holds a folder (by its path), or none.
using HeldFolders = std::function<const Node*(const std::filesystem::path& folder)>;

// load_graph, keeping the file names of every folder it lists. Fails as
// load_graph does. With `held`, a folder whose node is given and whose
// record files are as they were when that node's records were read takes
// those records instead of reading them again, as load_folder_alone does;
// `held` is asked from the loading threads at once.
Result<ListedGraph, ErrorKind> load_listed_graph(const std::filesystem::path& data_folder,
                                                 const HeldFolders& held = {});

// One container folder as a graph load reads it, without what its sub-folders
// hold: its container, the names of the sub-folders the load enters, those
// of its regular files and those of its symbolic links, in listing order.
// With the stamps of its record files taken before they were read (none
// when they could not be taken), and whether they were read.
struct LoadedFolder {
  state::Container container;
  std::vector<std::filesystem::path> sub_folders;
  std::vector<std::filesystem::path> files;
  std::vector<std::string> links;
  std::optional<RecordStamps> stamps;
  bool records_read = true;
};

// Reads `folder` alone as load_graph reads each folder of a tree, `above`
// being the ignore rules that apply to its entries from its ancestors' ignore
// files (its own are added). When `held` is given (the node that holds the
// folder) and the folder's record files are as they were when the node's
// records were read (Node::record_stamps), those records are taken from the
// node instead of read again, and only the presence of its asset entries is
// tested again, as a load tests it. Fails as load_graph does for its root,
// except that a link, even to a folder, is NotADirectory (graph loading
// enters no link below its root). Reads only; safe to call for several
// folders at once.
Result<LoadedFolder, ErrorKind> load_folder_alone(const std::filesystem::path& folder,
                                                 std::shared_ptr<const IgnoreChain> above, const Node* held = nullptr);

// The one form in which the daemon holds a registered project folder: its
// canonical form (links resolved) when it exists, else the path without "."
// components and without a trailing separator. Taken once, when the project
// is registered or loaded; events, updates and replies use it.
std::filesystem::path canonical_project_path(const std::filesystem::path& project_folder);

// The project folders that the manifest's entries register, in manifest
// order: relative entries are skipped (each with a log line), the others
// taken in their canonical form.
std::vector<std::filesystem::path> registered_project_folders(const std::vector<std::filesystem::path>& manifest);

// The state of the project registered at `project_folder` (expected in
// canonical form; the path is kept as given). Absent when the path is not an
// existing folder. Otherwise present with "project.json" and
// "project_settings.json" (read from the canonical folder), "analyses.json"
// with each analysis's presence in the analysis folder (every one Absent when
// the properties did not load or name no analysis folder), and, when the
// properties loaded, the graph of the data folder (Absent when it cannot be
// loaded, or when a stored root reaches outside the project folder).
ProjectState load_project_state(const std::filesystem::path& project_folder);

}  // namespace zarp
