// The pieces that the reconciliation and the settle pass share: flattened
// trees, the disk pool and the reconciliation's own steps, for the units that
// compile them apart (each would near the compile-time limit as one). The
// records they write are write/folder_records.h's.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local/project_daemon/src/write/arriving_trees.h"
#include "local/project_daemon/src/write/folder_records.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/state/between_steps.h"
#include "local/project_daemon/src/state/daemon_state.h"
#include "local/project_daemon/src/state/data_trees.h"
#include "local/project_daemon/src/state/node_graph.h"
#include "platform/src/task_pool.h"

namespace zarp::project_daemon::reconcile_parts {

namespace fs = std::filesystem;

constexpr size_t kNone = static_cast<size_t>(-1);

// From this many folders on, the disk work of a reconciliation that touches
// no state (listing folders, preparing, writing and reading records) runs
// on a task pool: after an overflow a whole data tree is reconciled, and
// done one folder after another that work cost several times the tree's
// load.
constexpr size_t kPoolFrom = 16;

// Threads of that pool per processor: most of the work waits for flushes,
// which the file system commits together the more of them wait at once,
// while the other threads read.
constexpr unsigned kDiskThreadsPerProcessor = 4;

// The pool of that disk work, started on first use and kept: starting its
// threads for each reconciliation cost more than the disk work of many a
// small one. It is never destroyed, so that no thread still reconciling
// while the process ends finds it gone.
inline platform::TaskPool& disk_pool() {
  static platform::TaskPool& pool =
      *new platform::TaskPool(std::max(1u, std::thread::hardware_concurrency()) * kDiskThreadsPerProcessor);
  return pool;
}

// Hands `value` to the disk pool to be freed there, without waiting for it.
// What a settle pass read and indexed after a storm is hundreds of thousands
// of blocks, most of them made by the reading threads; freeing them one after
// another on the main loop held it up about as long as the reading did.
// REQUIRES: nothing in `value` refers to what the caller changes or frees
// afterwards (nodes are handles, freed safely from any thread).
template <class T>
void free_later(T value) {
  static platform::TaskGroup& freeing = *new platform::TaskGroup(disk_pool());  // never waited for
  freeing.run([held = std::make_shared<T>(std::move(value))]() mutable { held.reset(); });
}

// Calls each(i) for every i below n and sliced(j) for every j below m; on a
// task pool when there are many. The calls of `each` (the longest chains of
// flushes, each of which may hold many folders and files open) are started
// first, in order of i and at most one per processor at a time; those of
// `sliced` a few to a task. The first exception of a
// call is rethrown once every call has ended.
template <class Each, class Sliced>
void run_disk_work(size_t n, const Each& each, size_t m, const Sliced& sliced) {
  if (n + m < kPoolFrom) {
    for (size_t i = 0; i < n; ++i) each(i);
    for (size_t j = 0; j < m; ++j) sliced(j);
    return;
  }
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  platform::TaskPool& pool = disk_pool();
  platform::TaskGroup group(pool);
  // A few slices per thread, so that slow folders even out.
  size_t slice = std::max<size_t>(1, m / (static_cast<size_t>(pool.threads()) * 4));
  // The calling thread takes part: between two of its calls, the queries
  // waiting meanwhile are answered (the work only reads the state).
  for (size_t begin = 0; begin < m; begin += slice) {
    size_t end = std::min(m, begin + slice);
    group.run([&sliced, begin, end] {
      for (size_t j = begin; j < end; ++j) {
        (void)between_steps();
        sliced(j);
      }
    });
  }
  // The pool takes its newest tasks first.
  std::atomic<size_t> next{0};
  for (size_t t = 0; t < std::min<size_t>(n, processors); ++t)
    group.run([&each, &next, n] {
      for (size_t i = next++; i < n; i = next++) {
        (void)between_steps();
        each(i);
      }
    });
  group.wait();
}

// One folder of a tree, flattened in pre-order: its path relative to the
// reconciled folder ("" for that folder) and its container (see Contents).
struct FlatFolder {
  std::string rel;
  size_t parent = kNone;
  Node node;
  state::Container container;
  std::optional<ResourceId> rid;
};

// What a flattened folder holds of its node's container: a copy; the
// container itself, moved out of a node that is read no further; or only its
// name and id (`container` is left empty, the node is read where needed).
enum class Contents { Copy, Take, Ids };

// The sub-tree of `top` in pre-order, children in child order.
std::vector<FlatFolder> flatten(const NodeGraph& graph, const Node& top, Contents contents = Contents::Copy);

// One folder of a held tree, flattened with its name and id only: a settle
// pass indexes the whole held tree each time, and a FlatFolder's empty
// container is most of its size (tens of megabytes a pass for a large
// project, every page of which is touched).
struct HeldFolder {
  std::string rel;
  size_t parent = kNone;
  Node node;
  std::optional<ResourceId> rid;
};

// The sub-tree of `top` in pre-order, as flatten with Contents::Ids.
std::vector<HeldFolder> flatten_held(const NodeGraph& graph, const Node& top);

// The held sub-tree of `top`, flattened (flatten_held) and indexed, as the
// settle pass and every reconciliation compare it with the disk: by the
// paths of its folders below `top` (views of their texts, which stay where
// they are when the index is moved: it is never copied) and by the links
// between its places, so that no text is copied for a folder no path names.
struct HeldTreeIndex {
  std::vector<HeldFolder> folders;
  std::unordered_map<std::string_view, size_t> by_rel;
  std::vector<size_t> first_sub_folder, next_sibling;  // by folder; kNone for none

  HeldTreeIndex(const NodeGraph& graph, const Node& top);
  HeldTreeIndex(HeldTreeIndex&&) = default;
  HeldTreeIndex& operator=(HeldTreeIndex&&) = default;
  HeldTreeIndex(const HeldTreeIndex&) = delete;
  HeldTreeIndex& operator=(const HeldTreeIndex&) = delete;

  size_t size() const { return folders.size(); }
  const HeldFolder& operator[](size_t h) const { return folders[h]; }
  // The folder at `rel` below the top ("" for the top), or kNone.
  size_t at(std::string_view rel) const {
    auto found = by_rel.find(rel);
    return found == by_rel.end() ? kNone : found->second;
  }
};

// The smallest folder that covers `path` (inside `data_folder`) and that
// `graph` holds as it is on disk, with its node: the data folder at the latest.
std::pair<fs::path, Node> covering_held_folder(const NodeGraph& graph, const fs::path& data_folder,
                                               const fs::path& path);

// Loads the whole graph of a project whose data folder appeared, vanished or
// was replaced, into the state; its update.
std::vector<Update> replace_whole_graph(EventContext& context, const fs::path& project, const ResourceId& project_id,
                                        const fs::path& data_folder, const ResourceId& parent);

// The deepest folder holding both paths.
fs::path common_folder(const fs::path& a, const fs::path& b);

std::vector<fs::path> outermost(std::vector<fs::path> folders);

fs::path reconciled_folder(const DaemonState& state, const fs::path& path);

std::vector<Update> reconcile_each(EventContext& context, std::vector<fs::path> folders, const ResourceId& parent,
                                   bool quiet = false);

HeldFiles held_files_of(const DaemonState& state, const Node& node, const std::set<fs::path>& touched,
                        const fs::path& folder);

// The same for a container that the state let go since the watcher was last
// quiet (QuietPeriodLedger::departed_ids) and that arrives at `folder` with its
// id: the files it held as there when it went, and those that events named
// in `folder`. None for any other id.
std::optional<HeldFiles> departed_files_of(const DaemonState& state, const ResourceId& rid, const fs::path& folder);

// For a copy taken in this period that holds the container id `rid`
// (QuietPeriodLedger::copied_from): no files held, and its original's folder with
// the keys that the original lists (HeldFiles).
std::optional<HeldFiles> copy_files_of(const DaemonState& state, const ResourceId& rid);

// The asset list (and the other files) of the one container at `folder`
// made equal to the disk; nothing when the folder is not a held container.
std::vector<Update> reconcile_container(EventContext& context, const fs::path& folder, const ResourceId& parent);

// Whether a container held (or loaded) so lacks any of its three records.
bool lacks_records(const state::Container& container);

// The records a folder arriving in the data tree gets (prepare_arriving_tree);
// the folders whose new container could not be written, and the arrived
// folder when its name could not be, are owed.
void prepare_arrival(DaemonState& state, const fs::path& data_folder, const fs::path& folder, const KeepsIds& keep,
                     std::vector<WrittenId>* written);

// A touched folder that the settle pass read again and found as the state
// holds it in its sub-folders and tree: its name, records and asset list are
// followed. `disk` is what was read (its links and records are taken).
struct SettledFolder {
  fs::path folder;
  Node node;
  std::string_view rel;  // below the data folder (held by the settled tree)
  LoadedFolder* disk;
};

// Follows the settled folders of one data tree, then tests its link-backed
// entries; the updates of what changed. `graph_changed`: the state's graph
// may have changed since the folders' places were taken (a reconciliation
// of the same pass moved or removed folders); a folder whose node is no
// longer at its place is then not followed but owes a reconciliation of
// that place, done with the pass's owed work (the nearest folder there that
// still exists, which covers where a reconciliation inside it took it).
std::vector<Update> follow_settled_folders(EventContext& context, const ResourceId& parent, const fs::path& project,
                                           const ResourceId& project_id, const fs::path& data_folder,
                                           std::vector<SettledFolder>& folders, bool graph_changed);

// Tests the link-backed entries of a data tree that no touched folder lies
// in (`data_folder` in normal form); the updates of what changed.
std::vector<Update> follow_linked_entries_of(EventContext& context, const ResourceId& parent,
                                             const ProjectState& project, const fs::path& data_folder);

}  // namespace zarp::project_daemon::reconcile_parts
