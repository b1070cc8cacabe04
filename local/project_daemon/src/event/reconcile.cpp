#include "local/project_daemon/src/event/reconcile.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/src/json/utf8.h"
#include "local/project_daemon/src/event/arriving_trees.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/project_daemon/src/state/between_steps.h"
#include "local/project_daemon/src/state/equality.h"
#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "local/src/common/names.h"
#include "local/src/common/path_components.h"
#include "local/src/common/walker.h"
#include "local/src/project/container.h"
#include "platform/src/fs.h"
#include "platform/src/held_folder.h"
#include "platform/src/log.h"
#include "platform/src/task_pool.h"

namespace zarp::project_daemon {

namespace {

namespace fs = std::filesystem;

constexpr size_t kNone = static_cast<size_t>(-1);

// The graph a project holds with the folder of its data tree, when it holds
// both.
struct HeldDataTree {
  const NodeGraph& graph;
  fs::path data_folder;
};

std::optional<HeldDataTree> held_data_tree(const ProjectState& project) {
  if (!project.fs_resource.present || !project.fs_resource.present->properties.ok() ||
      !project.fs_resource.present->graph.present)
    return std::nullopt;
  auto data = project.fs_resource.present->properties.value().data_folder(project.path);
  if (!data.ok()) return std::nullopt;
  return HeldDataTree{*project.fs_resource.present->graph.present, std::move(data).value()};
}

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
platform::TaskPool& disk_pool() {
  static platform::TaskPool& pool =
      *new platform::TaskPool(std::max(1u, std::thread::hardware_concurrency()) * kDiskThreadsPerProcessor);
  return pool;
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

// The key of a path in the indexes of a batch or a sub-tree: its normal
// form without a trailing separator.
std::string path_key(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal.native();
}

std::string rel_join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// What a flattened folder holds of its node's container: a copy; the
// container itself, moved out of a node that is read no further; or only its
// name and id (`container` is left empty, the node is read where needed).
enum class Contents { Copy, Take, Ids };

// The sub-tree of `top` in pre-order, children in child order.
std::vector<FlatFolder> flatten(const NodeGraph& graph, const Node& top, Contents contents = Contents::Copy) {
  std::unordered_map<const void*, const std::vector<Node>*> children;
  children.reserve(graph.children.size());
  for (const auto& [node, list] : graph.children) children.emplace(node.identity(), &list);
  std::vector<FlatFolder> out;
  // A whole graph is flattened by each settle pass: grown step by step, its
  // folders were copied several times over.
  if (top == graph.root) out.reserve(graph.nodes.size() + 1);
  std::vector<std::pair<Node, size_t>> stack{{top, kNone}};
  while (!stack.empty()) {
    auto [node, parent] = std::move(stack.back());
    stack.pop_back();
    FlatFolder folder{{}, parent, node, {}, std::nullopt};
    std::string name;
    if (contents == Contents::Ids) {
      auto held = node.lock();
      if (held->properties.ok()) folder.rid = held->properties.value().rid;
      if (parent != kNone) name = held->name.bytes;
    } else {
      folder.container = contents == Contents::Take ? std::move(*node.lock()) : node.snapshot();
      if (folder.container.properties.ok()) folder.rid = folder.container.properties.value().rid;
      name = folder.container.name.bytes;
    }
    if (parent != kNone) folder.rel = rel_join(out[parent].rel, name);
    size_t index = out.size();
    out.push_back(std::move(folder));
    auto it = children.find(node.identity());
    if (it == children.end()) continue;
    for (auto child = it->second->rbegin(); child != it->second->rend(); ++child) stack.emplace_back(*child, index);
  }
  return out;
}

fs::path below(const fs::path& base, const std::string& rel) { return rel.empty() ? base : base / rel; }

// The graph path below a graph path.
fs::path graph_below(const fs::path& graph_path, const std::string& rel) {
  return rel.empty() ? graph_path : graph_path / rel;
}

void note_owed(DaemonState& state, const fs::path& folder, OwedRecords::Kind kind) {
  for (const auto& owed : state.owed_records)
    if (owed.folder == folder && owed.kind == kind) return;
  state.owed_records.push_back(OwedRecords{folder, kind});
}

bool save_folder_name(const fs::path& folder) {
  // Through the folder held open, as save_container_name.
  platform::HeldFolder held(folder);
  auto properties = local::load_container_properties(held.path());
  if (!properties.ok()) return true;  // no container record to name
  std::string name = json::to_utf8_lossy(folder.filename().native());
  if (properties.value().properties.name == name) return true;
  StoredProperties renamed = std::move(properties).value();
  renamed.properties.name = std::move(name);
  auto saved = local::save_container_properties(renamed, held.path());
  if (!saved.ok())
    log_dropped_event("reconciliation", "the container's name is not saved: " + local::describe(saved.error()), folder);
  return saved.ok();
}

// Whether the report says that a write failed (not merely that a folder
// holds a broken container, which no retry mends).
bool write_failed(const FolderOutcome& outcome) {
  if (std::holds_alternative<folder_outcome::InitFailed>(outcome)) return true;
  const auto& sides = std::get<folder_outcome::Sides>(outcome);
  return std::holds_alternative<folder_side::SaveFailed>(sides.properties) ||
         std::holds_alternative<folder_side::SaveFailed>(sides.assets);
}

// The records a folder arriving in the data tree gets; the folders whose
// new container could not be written, and the arrived folder when its name
// could not be, are owed.
void prepare_arrival(DaemonState& state, const fs::path& data_folder, const fs::path& folder, const KeepsIds& keep,
                     std::vector<WrittenId>* written) {
  auto report = prepare_arriving_tree(data_folder, folder, keep, written);
  if (!report.empty()) platform::log_warn("arrived tree not fully prepared: " + report_text(report));
  owe_unprepared_folders(state, report);
  if (!save_folder_name(folder)) note_owed(state, folder, OwedRecords::Kind::Name);
}

// Whether the folder holds a container's records (a ".zarp" folder that a
// failed write left empty holds none).
bool has_container_records(const fs::path& folder) {
  return platform::entry_exists(local::container_file_path(folder)) ||
         platform::entry_exists(local::assets_file_path(folder));
}

// Gives a folder of a data tree that holds no container records those of a
// new container, its files as assets, as its arrival would have: the one
// way of writing them for an owed folder, a folder found without any once
// the watcher is quiet, and one found so at start-up. Whether they were
// written.
bool write_new_container_records(const fs::path& folder) {
  // Through the folder itself, as an arrival writes them: a folder moved
  // meanwhile gets them whole where it is, and a folder gone is not made
  // again under its old name.
  platform::HeldFolder held(folder);
  local::Container container = local::Container::create(folder);
  container.base_path = held.path();
  container.assets = collect_folder_assets(held.path());
  return container.save_existing().ok();
}

// What giving a container folder the records it lacks came to.
enum class LackingRecords { None, Written, NotWritten };

// Whether a container held (or loaded) so lacks any of its three records.
bool lacks_records(const state::Container& container) {
  return held_as_missing_file(container.properties) || held_as_missing_file(container.settings) ||
         held_as_missing_file(container.assets);
}

// Gives a container folder of a data tree (not the data folder) the records
// it lacks on disk: none at all, those of a new container
// (write_new_container_records); some, each missing one as a new
// container's ("container.json" with a new id and the folder's name,
// "container_settings.json", "assets.json" with its files as assets), the
// others kept. Through the folder held open, as an arrival writes them.
LackingRecords write_lacking_records(const fs::path& folder) {
  platform::HeldFolder held(folder);
  const fs::path& at = held.path();
  const bool properties = platform::entry_exists(local::container_file_path(at));
  const bool settings = platform::entry_exists(local::container_settings_file_path(at));
  const bool assets = platform::entry_exists(local::assets_file_path(at));
  if (properties && settings && assets) return LackingRecords::None;
  if (!properties && !assets)
    return write_new_container_records(folder) ? LackingRecords::Written : LackingRecords::NotWritten;
  const local::Container made = local::Container::create(folder);
  bool written = true;
  if (!properties)
    written = local::save_container_properties(StoredProperties{made.rid, made.properties, made.analyses}, at).ok();
  if (!settings) written = local::write_json_file(local::container_settings_file_path(at), made.settings).ok() && written;
  if (!assets) written = local::save_container_assets(collect_folder_assets(at), at).ok() && written;
  return written ? LackingRecords::Written : LackingRecords::NotWritten;
}

// Writes owed records again; true when nothing is owed any more. A
// reconciliation owed inside the reconciled folder is the one running.
bool retry_owed(const OwedRecords& owed) {
  if (owed.kind == OwedRecords::Kind::Reconciliation) return true;
  if (owed.kind == OwedRecords::Kind::Name) return save_folder_name(owed.folder);
  if (has_container_records(owed.folder)) return true;  // written meanwhile
  return write_new_container_records(owed.folder);
}

// Whether a regular file directly inside a container folder is an asset of
// it, by its name: the store's temporary files are not.
bool names_an_asset(const fs::path& name) { return !name.native().starts_with(local::kTmpPrefix); }

// The regular files directly inside a container folder that are assets of
// it: links, folders and the store's temporary files are not.
std::vector<fs::path> asset_file_names(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : local::list_folder(folder)) {
    if (entry.type != local::EntryType::File) continue;
    fs::path name = entry.path.filename();
    if (!names_an_asset(name)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

// The keys (local::same_path_key) of the entries of a held container's asset
// list whose file the state holds as there.
HeldFiles held_files_of(const std::vector<state::Asset>& held) {
  HeldFiles files;
  for (const auto& asset : held)
    if (asset.fs_resource == FileResource::Present) files.keys.insert(local::same_path_key(asset.inner.path));
  return files;
}

// Whether a relative path's text is one or more names between single
// separators, none of them "." or "..".
bool plain_names(std::string_view rest) {
  while (true) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The same for the held container of the folder `folder` as it is now, with
// those it held as there before it was read again since the watcher was
// last quiet (DaemonState::files_seen) and the names of its files that
// events named meanwhile (DaemonState::touched_paths): such a file that is
// gone went in the covered period, even when the state read the folder
// again after it went. When the watcher lost changes meanwhile, any missing
// file may have gone.
HeldFiles held_files_of(const DaemonState& state, const Node& node, const std::set<fs::path>& touched,
                        const fs::path& folder) {
  HeldFiles files;
  {
    auto locked = node.lock();
    if (locked->assets.ok()) files = held_files_of(locked->assets.value());
    if (locked->properties.ok())
      if (auto seen = state.files_seen.find(locked->properties.value().rid); seen != state.files_seen.end())
        files.keys.insert(seen->second.begin(), seen->second.end());
  }
  files.any = state.changes_lost;
  // Touched paths are kept in normal form: whether one lies below the folder,
  // and directly inside it, is told by its text (a settle pass asks this of
  // every touched folder); other forms are compared as paths.
  const std::string& text = folder.native();
  const bool plain_folder = !text.empty() && text.back() != '/';
  for (auto it = touched.upper_bound(folder); it != touched.end(); ++it) {
    const std::string& path = it->native();
    if (plain_folder && path.size() > text.size() + 1 && path[text.size()] == '/' &&
        path.compare(0, text.size(), text) == 0) {
      std::string_view rest(path);
      rest.remove_prefix(text.size() + 1);
      if (plain_names(rest)) {
        if (rest.find('/') == std::string_view::npos) files.keys.insert(local::same_path_key(it->filename()));
        continue;
      }
    }
    if (!graph_path_below(folder, *it)) break;
    if (it->parent_path() == folder) files.keys.insert(local::same_path_key(it->filename()));
  }
  return files;
}

// The asset list of a container folder after its files changed. Only what
// the disk shows came, went or moved is changed: the entry of a file that
// went (`held`: the state held it as there, or an event named it) and that
// is gone now is dropped (as its removal drops it; a link whose target went
// is still there, and keeps its entry), and so is the entry of a file that a folder replaced,
// and a second entry for one file; regular files that no entry names are
// appended (as their creation appends them). An entry whose file was
// already missing stays, with its metadata, until its own file comes or an
// edit of the list drops it. `files` are the names of the folder's regular
// files. Returns none when nothing changes.
std::optional<AssetList> followed_asset_list(const fs::path& folder, const std::vector<state::Asset>& on_disk,
                                             const std::vector<fs::path>& files, const HeldFiles& held) {
  AssetList list;
  bool changed = false;
  // Every container is checked after an overflow, so names are looked up
  // rather than compared pairwise.
  std::unordered_set<std::string> file_keys;
  for (const auto& name : files)
    if (names_an_asset(name)) file_keys.insert(local::same_path_key(name));
  std::unordered_set<std::string> keys;
  for (const auto& asset : on_disk) {
    std::string key = local::same_path_key(asset.inner.path);
    // Only an entry that names no regular file is looked up on the disk.
    const bool gone = asset.fs_resource == FileResource::Absent
                          ? held.contains(key) && !platform::entry_itself_exists(folder / asset.inner.path)
                          : !file_keys.contains(key) && platform::is_real_folder(folder / asset.inner.path);
    if (gone || !keys.insert(std::move(key)).second) {
      changed = true;
      continue;
    }
    list.push_back(asset.inner);
  }
  for (const auto& name : files) {
    if (!names_an_asset(name) || !keys.insert(local::same_path_key(name)).second) continue;
    list.push_back(zarp::Asset::create(name));
    changed = true;
  }
  if (!changed) return std::nullopt;
  return list;
}

// Whether a regular file of the folder is named by no entry of `assets`.
bool has_unlisted_files(const fs::path& folder, const std::vector<state::Asset>& assets) {
  std::unordered_set<std::string> listed;
  for (const state::Asset& a : assets) listed.insert(local::same_path_key(a.inner.path));
  for (const auto& name : asset_file_names(folder))
    if (!listed.contains(local::same_path_key(name))) return true;
  return false;
}

// The asset list with the regular files of its folder that no entry names
// appended; none when every file is named.
std::optional<AssetList> appended_asset_list(const fs::path& folder, AssetList list) {
  std::unordered_set<std::string> listed;
  for (const zarp::Asset& a : list) listed.insert(local::same_path_key(a.path));
  bool added = false;
  for (auto& name : asset_file_names(folder)) {
    if (!listed.insert(local::same_path_key(name)).second) continue;
    list.push_back(zarp::Asset::create(std::move(name)));
    added = true;
  }
  if (!added) return std::nullopt;
  return list;
}

// Makes the "assets.json" of a container folder follow its files, through
// the folder held open, so the list written is the one of the folder whose
// files were read: with `held` (the files the state held the container
// with), as followed_asset_list says; without, the regular files that no
// entry names are only appended. Whether the list changed.
bool follow_listed_files(const fs::path& folder, const HeldFiles* held) {
  platform::HeldFolder open(folder);
  auto assets = local::load_container_assets(open.path());
  if (!assets.ok()) return false;
  std::optional<AssetList> list =
      held ? followed_asset_list(open.path(), asset_states_by_existence(open.path(), std::move(assets).value()),
                                 asset_file_names(open.path()), *held)
           : appended_asset_list(open.path(), std::move(assets).value());
  if (!list) return false;
  auto saved = local::replace_container_assets(*list, open.path());
  if (!saved.ok())
    log_dropped_event("reconciliation", "\"assets.json\" not saved: " + local::describe(saved.error()), folder);
  return saved.ok();
}

// How a held sub-tree and the same folder's tree on disk correspond: the
// comparison step of a reconciliation, which reads and changes nothing.
// Both are flattened in pre-order, the held one with names and ids only.
struct SubtreeComparison {
  std::vector<size_t> placed;         // by folder on disk: the held folder it is; kNone: it arrived
  std::vector<bool> inside_arrival;   // by folder on disk: it lies inside a folder that arrived
  std::vector<size_t> claimed_by;     // by held folder: the folder on disk that is it; kNone: gone
  std::vector<bool> keeps_below;      // by held folder: a folder on disk that is held lies below it
  std::unordered_map<ResourceId, size_t> held_by_rid;
  std::unordered_map<ResourceId, size_t> fresh_by_rid;
};

// A folder on disk is the held folder with its container id (unless that
// one is still where it was: this one is a copy), else the held folder at
// its place when neither has an id that says otherwise.
SubtreeComparison compare_subtrees(const std::vector<FlatFolder>& held, const std::vector<FlatFolder>& fresh) {
  std::unordered_map<std::string, size_t> held_by_rel;
  std::unordered_map<ResourceId, size_t> held_by_rid;
  std::unordered_map<ResourceId, size_t> fresh_by_rid;
  std::unordered_map<std::string, size_t> fresh_by_rel;
  for (size_t h = 0; h < held.size(); ++h) {
    held_by_rel.emplace(held[h].rel, h);
    if (held[h].rid) held_by_rid.emplace(*held[h].rid, h);
  }
  for (size_t f = 0; f < fresh.size(); ++f) {
    fresh_by_rel.emplace(fresh[f].rel, f);
    if (fresh[f].rid) fresh_by_rid.emplace(*fresh[f].rid, f);
  }

  // Which held folder each folder on disk is; kNone: it arrived.
  std::vector<size_t> placed(fresh.size(), kNone);
  std::vector<bool> inside_arrival(fresh.size(), false);
  std::vector<size_t> claimed_by(held.size(), kNone);
  auto claim = [&](size_t f, size_t h) {
    placed[f] = h;
    claimed_by[h] = f;
  };
  claim(0, 0);
  for (size_t f = 1; f < fresh.size(); ++f) {
    size_t up = fresh[f].parent;
    if (placed[up] == kNone) {
      inside_arrival[f] = true;
      continue;
    }
    const FlatFolder& on_disk = fresh[f];
    auto same_place = held_by_rel.find(on_disk.rel);
    size_t here = same_place == held_by_rel.end() || claimed_by[same_place->second] != kNone ? kNone
                                                                                             : same_place->second;
    if (on_disk.rid) {
      auto known = held_by_rid.find(*on_disk.rid);
      if (known != held_by_rid.end() && claimed_by[known->second] == kNone) {
        const FlatFolder& was = held[known->second];
        // The container is still where it was (another folder carries a
        // copy of its id): this one is a copy.
        auto still = fresh_by_rel.find(was.rel);
        bool copy = was.rel != on_disk.rel && still != fresh_by_rel.end() && fresh[still->second].rid == on_disk.rid;
        if (!copy) claim(f, known->second);
        continue;
      }
      // An id the held tree does not know: the folder that had no records
      // got some, or a new tree arrived over a folder of that name.
      if (here != kNone && !held[here].rid) claim(f, here);
      continue;
    }
    // No records on disk: the same folder, unless the held container left
    // for another place.
    if (here != kNone && !(held[here].rid && fresh_by_rid.count(*held[here].rid))) claim(f, here);
  }

  // Held folders with a kept folder below them.
  std::vector<bool> keeps_below(held.size(), false);
  for (size_t h = held.size(); h-- > 1;)
    if ((claimed_by[h] != kNone || keeps_below[h]) && held[h].parent != kNone) keeps_below[held[h].parent] = true;
  return SubtreeComparison{std::move(placed),      std::move(inside_arrival), std::move(claimed_by),
                           std::move(keeps_below), std::move(held_by_rid),    std::move(fresh_by_rid)};
}

// The nodes of `graph` whose folders held links when last listed, in the
// order of its nodes.
std::vector<Node> linked_nodes_of(const NodeGraph& graph) {
  std::vector<std::pair<size_t, Node>> placed;
  for (Node& node : Node::with_links()) {
    auto at = std::find(graph.nodes.begin(), graph.nodes.end(), node);
    if (at != graph.nodes.end()) placed.emplace_back(static_cast<size_t>(at - graph.nodes.begin()), std::move(node));
  }
  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Node> out;
  out.reserve(placed.size());
  for (auto& [index, node] : placed) out.push_back(std::move(node));
  return out;
}

struct Reconciliation {
  EventContext& context;
  const ResourceId& parent;
  fs::path project;
  ResourceId project_id;
  fs::path data_folder;
  fs::path folder;      // the reconciled folder
  fs::path graph_path;  // its graph path
  std::vector<Update> updates;
  // Whether a kept container folder (not the data folder) that holds no
  // records gets a new container's, as the start-up gives them, owed or not:
  // only once the watcher is quiet (the settle pass, owed work), so that a
  // tree being removed gets none written into it.
  bool gives_lacking_records = false;

  const NodeGraph& graph() const {
    return *find_project(context.state, project)->fs_resource.present->graph.present;
  }

  void publish(update::Project change) {
    updates.push_back(make_update::project_with_id(project_id, project, std::move(change), parent));
  }
  void publish_subgraph(update::Subgraph change) { publish(update::Project{update::Project::Subgraph{std::move(change)}}); }

  void remove(const fs::path& path) {
    if (auto node = graph::find(graph(), path); node.ok() && node.value())
      note_departed_ids(context.state, graph(), *node.value());
    apply_prepared(context.state, graph_action(project, GraphAction{GraphAction::Remove{path}}));
    publish_subgraph(update::Subgraph{update::Subgraph::Removed{path}});
  }

  // A folder to hang into the graph: its tree as loaded with the update
  // that publishes it, and what became owed while its records were written.
  struct Arrival {
    fs::path at;
    fs::path parent_path;
    bool prepare = false;
    std::vector<OwedRecords> owed;
    std::vector<WrittenId> written;  // the container ids its preparation wrote
    Result<NodeGraph, ErrorKind> loaded = Err{ErrorKind::NotFound};
    Graph serialized;
  };

  // Writes the records of `arrival.at` when it is to be prepared (keeping
  // the ids of the containers that `keep` names), then loads it. A
  // container loaded anew keeps its ids, but the plain folders that arrived
  // inside it still get records; the containers that `held` names follow
  // their files as kept ones do. Touches the disk only (what becomes owed
  // is kept in the arrival), so arrivals are made ready side by side: each
  // waits for its own flushes.
  void make_ready(Arrival& arrival, const KeepsIds& keep, const HeldContainer& held) const {
    DaemonState noted;
    if (arrival.prepare && context.config.sync_records)
      prepare_arrival(noted, data_folder, arrival.at, keep, &arrival.written);
    arrival.loaded = context.config.sync_records ? load_arrived_tree(noted, arrival.at, held) : load_graph(arrival.at);
    if (arrival.loaded.ok()) arrival.serialized = graph::to_serializable(arrival.loaded.value());
    arrival.owed = std::move(noted.owed_records);
  }

  // Hangs a ready arrival under the node at its parent path.
  void hang(Arrival& arrival) {
    const fs::path& at = arrival.at;
    const fs::path& parent_path = arrival.parent_path;
    for (const auto& owed : arrival.owed) note_owed(context.state, owed.folder, owed.kind);
    // The reports of its folders that come late need not prepare them again.
    note_arrival_ids(context.state, arrival.written);
    auto& subgraph = arrival.loaded;
    if (!subgraph.ok()) {
      // It changed while it was read: its records may be written only in
      // part, and the state lacks it; both are done again once it is quiet.
      log_dropped_event("reconciliation", "the folder could not be loaded (owed)", at);
      note_owed(context.state, at, OwedRecords::Kind::Reconciliation);
      return;
    }
    auto inserted = reduce(context.state,
                           graph_action(project, GraphAction{GraphAction::Insert{parent_path, std::move(subgraph).value()}}));
    if (!inserted.ok()) {
      log_dropped_event("reconciliation", "the graph refused the folder: " + describe(inserted.error()), at);
      return;
    }
    publish_subgraph(update::Subgraph{update::Subgraph::Inserted{parent_path, std::move(arrival.serialized)}});
  }

  template <class T, class Equal, class Action, class Wrap>
  void follow_resource(const fs::path& path, const DataResource<T>& held, DataResource<T> now, Equal equal,
                       Action action, Wrap wrap) {
    auto change = resource_transition(held, now, equal);
    if (!change) return;
    apply_prepared(context.state, container_action(project, path, action(std::move(now))));
    publish(update::Project{update::Project::Container{path, wrap(std::move(*change))}});
  }

  // How the held and the loaded form of each of a container's files are
  // compared.
  static constexpr auto same_value = [](const auto& a, const auto& b) { return a == b; };
  static constexpr auto same_assets = [](const auto& a, const auto& b) { return asset_list_eq(a, b); };
  static constexpr auto same_flags = [](const auto& a, const auto& b) { return flag_entries_eq(a, b); };

  // Whether making `node` hold `now` changes nothing: follow_container
  // would do nothing. Reads only.
  static bool follows_unchanged(const Node& node, const state::Container& now) {
    auto locked = node.lock();
    const state::Container& held = *locked;
    auto none = [](const auto& held_file, const auto& now_file, auto equal) {
      return !resource_transition(held_file, now_file, equal);
    };
    return held.name == now.name && none(held.properties, now.properties, same_value) &&
           none(held.settings, now.settings, same_value) && none(held.assets, now.assets, same_assets) &&
           none(held.flags, now.flags, same_flags);
  }

  // Makes the node at `path` hold `now`, publishing each file that changed.
  void follow_container(const fs::path& path, const state::Container& held, state::Container now) {
    note_files_seen(context.state, held);
    if (!(held.name == now.name))
      apply_prepared(context.state, container_action(project, path, ContainerAction{ContainerAction::SetName{now.name}}));
    follow_resource(
        path, held.properties, std::move(now.properties), same_value,
        [](auto v) { return ContainerAction{ContainerAction::SetProperties{std::move(v)}}; },
        [](auto u) { return update::Container{update::Container::Properties{std::move(u)}}; });
    follow_resource(
        path, held.settings, std::move(now.settings), same_value,
        [](auto v) { return ContainerAction{ContainerAction::SetSettings{std::move(v)}}; },
        [](auto u) { return update::Container{update::Container::Settings{std::move(u)}}; });
    follow_resource(
        path, held.assets, std::move(now.assets), same_assets,
        [](auto v) { return ContainerAction{ContainerAction::SetAssets{std::move(v)}}; },
        [](auto u) { return update::Container{update::Container::Assets{std::move(u)}}; });
    follow_resource(
        path, held.flags, std::move(now.flags), same_flags,
        [](auto v) { return ContainerAction{ContainerAction::SetFlags{std::move(v)}}; },
        [](auto u) { return update::Container{update::Container::Flags{std::move(u)}}; });
  }

  // Makes the presence of every entry of the held containers that a link
  // of its folder backs (its first name is the link's) what the one test of
  // a fresh load gives now: a link's target can go or come anywhere (in
  // this data tree or outside it) with no event in the link's folder. Links
  // whose targets lie outside every watched project are only seen so when
  // a change somewhere brings a settle pass. One test per such
  // entry, side by side; the nodes without links cost a look at their
  // names only. Publishes FileCreated or FileRemoved for each that changed.
  void follow_linked_entries() {
    const NodeGraph& held = graph();
    struct Linked {
      fs::path graph_path;
      fs::path folder;
      ResourceId rid;
      fs::path path;
      FileResource held;
      FileResource now;
    };
    std::vector<Linked> entries;
    // Only the nodes with links are placed in the tree (a walk up to the
    // root each), not the whole graph flattened; in the graph's order.
    for (const Node& node : linked_nodes_of(held)) {
      std::vector<std::string> links = node.link_names();
      if (links.empty()) continue;
      auto at = graph::path(held, node);  // locks the nodes on the way: not under the lock below
      if (!at) continue;
      const std::string rel = *at == "/" ? std::string() : at->substr(1);
      std::unordered_set<std::string> keys;
      for (const auto& name : links) keys.insert(local::same_path_key(name));
      auto locked = node.lock();
      if (!locked->assets.ok()) continue;
      // An entry's state is changed by its id: only the first entry of an id.
      std::unordered_set<ResourceId> ids;
      for (const state::Asset& asset : locked->assets.value()) {
        if (!ids.insert(asset.inner.rid).second || asset.inner.path.begin() == asset.inner.path.end() ||
            !keys.contains(local::same_path_key(*asset.inner.path.begin())))
          continue;
        entries.push_back(Linked{graph_below("/", rel), below(data_folder, rel), asset.inner.rid, asset.inner.path,
                                 asset.fs_resource, asset.fs_resource});
      }
    }
    run_disk_work(0, [](size_t) {}, entries.size(),
                  [&](size_t i) { entries[i].now = asset_presence(entries[i].folder, entries[i].path); });
    for (Linked& entry : entries) {
      if (entry.now == entry.held) continue;
      const bool there = entry.now == FileResource::Present;
      apply_prepared(context.state,
                     container_action(project, entry.graph_path,
                                      ContainerAction{ContainerAction::Asset{
                                          entry.rid, there ? AssetAction{AssetAction::SetPresent{}}
                                                           : AssetAction{AssetAction::SetAbsent{}}}}));
      publish(update::Project{update::Project::Asset{
          entry.graph_path, entry.rid,
          there ? update::Asset{update::Asset::FileCreated{}} : update::Asset{update::Asset::FileRemoved{}}}});
    }
  }

  // A kept container's folder, its container as just read, whether it is
  // named after its folder (any but the data folder: a rename or move that
  // the handlers missed leaves its old name stored), the names of its
  // regular files when the read listed them (else they are listed when
  // needed), and the files the state held it with.
  struct KeptFolder {
    fs::path at;
    state::Container fresh;
    bool named = false;
    std::optional<std::vector<fs::path>> files;
    HeldFiles held;
  };

  // What a kept container's records owe to its folder, worked out from the
  // disk: "container.json" with the folder's name, "assets.json" following
  // its files. A text that could not be made is the error it is logged by.
  struct KeptWrites {
    bool reload = false;
    std::optional<Result<std::string, local::IoError>> properties;
    std::optional<Result<std::string, local::IoError>> assets;
  };

  // Reads only; safe to run for several folders at once.
  static KeptWrites kept_writes(const KeptFolder& kept) {
    KeptWrites out;
    const state::Container& fresh = kept.fresh;
    if (kept.named && fresh.properties.ok() &&
        fresh.properties.value().properties.name != json::to_utf8_lossy(kept.at.filename().native())) {
      out.reload = true;
      // As save_folder_name: the record as it is now, with the new name.
      auto stored = local::load_container_properties(kept.at);
      std::string name = json::to_utf8_lossy(kept.at.filename().native());
      if (stored.ok() && stored.value().properties.name != name) {
        StoredProperties renamed = std::move(stored).value();
        renamed.properties.name = std::move(name);
        auto created = local::create_app_dir(kept.at);
        if (!created.ok()) out.properties = Err{created.error()};
        else out.properties = local::to_pretty_json(renamed);
      }
    }
    if (fresh.assets.ok()) {
      std::vector<fs::path> listed;
      if (!kept.files) listed = asset_file_names(kept.at);
      if (auto list = followed_asset_list(kept.at, fresh.assets.value(), kept.files ? *kept.files : listed, kept.held)) {
        out.reload = true;
        // Only an existing "assets.json" is replaced.
        if (!platform::entry_exists(local::assets_file_path(kept.at)))
          out.assets = Err{local::IoError::from_os(platform::OsError{ENOENT})};
        else
          out.assets = local::to_pretty_json(*list);
      }
    }
    return out;
  }

  // What writing a kept container's records came to: for its name and for
  // its asset list, the error of making the text or of writing it.
  struct KeptSettled {
    bool reload = false;
    std::optional<local::IoError> name_text, assets_text, name_written, assets_written;
  };

  // The part of settling the kept containers that changes the state, before
  // their disk work: a folder that arrived and moved before its records
  // could be written (its owed entry followed it here) gets them now, and so
  // does one found without any when the run gives lacking records (its
  // ".zarp" folder removed, a write lost); what fails stays owed.
  std::vector<KeptSettled> begin_kept(const std::vector<KeptFolder>& kept) {
    std::vector<KeptSettled> settled(kept.size());
    if (!context.config.sync_records) return settled;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (gives_lacking_records && kept[i].named) {
        if (lacks_records(kept[i].fresh)) settled[i].reload = give_lacking_records(kept[i].at);
        continue;
      }
      if (held_as_missing_file(kept[i].fresh.properties) && !has_container_records(kept[i].at))
        settled[i].reload = retry_owed_container(kept[i].at);
    }
    return settled;
  }

  // Writes what a kept container's records owe to its folder (its name
  // after a rename or move, its asset list after files came and went), each
  // record flushed on its own, and reads the container back when they
  // changed. Touches the disk only; safe to run for several folders at once
  // (many flushes waiting side by side share the file system's commits,
  // where a flush of the whole file system would also wait for every other
  // program's unwritten data).
  static void settle_kept(KeptFolder& kept, KeptSettled& settled) {
    KeptWrites writes = kept_writes(kept);
    settled.reload = settled.reload || writes.reload;
    auto write = [](std::optional<Result<std::string, local::IoError>>& text, const fs::path& path,
                    std::optional<local::IoError>& not_made, std::optional<local::IoError>& not_written) {
      if (!text) return;
      if (!text->ok()) {
        not_made = text->error();
        return;
      }
      auto written = local::write_file_atomically(path, text->value());
      if (!written.ok()) not_written = written.error();
    };
    write(writes.properties, local::container_file_path(kept.at), settled.name_text, settled.name_written);
    write(writes.assets, local::assets_file_path(kept.at), settled.assets_text, settled.assets_written);
    if (!settled.reload) return;
    auto reloaded = load_container_node(kept.at);
    if (reloaded.ok()) kept.fresh = std::move(reloaded).value();
  }

  // Logs what could not be written (a name that is not saved stays owed)
  // and returns each container as the disk now holds it.
  std::vector<state::Container> finish_kept(std::vector<KeptFolder>& kept, const std::vector<KeptSettled>& settled) {
    auto failed = [&](size_t i, bool name, const local::IoError& error) {
      if (name) {
        log_dropped_event("reconciliation", "the container's name is not saved: " + local::describe(error), kept[i].at);
        note_owed(context.state, kept[i].at, OwedRecords::Kind::Name);
      } else {
        log_dropped_event("reconciliation", "\"assets.json\" not saved: " + local::describe(error), kept[i].at);
      }
    };
    for (size_t i = 0; i < kept.size(); ++i) {
      if (settled[i].name_text) failed(i, true, *settled[i].name_text);
      if (settled[i].assets_text) failed(i, false, *settled[i].assets_text);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
      if (settled[i].name_written) failed(i, true, *settled[i].name_written);
      if (settled[i].assets_written) failed(i, false, *settled[i].assets_written);
    }
    std::vector<state::Container> out;
    out.reserve(kept.size());
    for (auto& k : kept) out.push_back(std::move(k.fresh));
    return out;
  }

  // Writes what each kept container's records owe to its folder; returns
  // each container as the disk now holds it.
  std::vector<state::Container> write_kept_records(std::vector<KeptFolder> kept) {
    std::vector<KeptSettled> settled = begin_kept(kept);
    if (context.config.sync_records)
      run_disk_work(0, [](size_t) {}, kept.size(), [&](size_t i) { settle_kept(kept[i], settled[i]); });
    return finish_kept(kept, settled);
  }

  // Writes the records that `at` lacks, whether they were owed or not;
  // whether any were written (what fails is owed).
  bool give_lacking_records(const fs::path& at) {
    std::erase_if(context.state.owed_records, [&](const OwedRecords& o) {
      return o.kind == OwedRecords::Kind::Container && local::same_path(o.folder, at);
    });
    const LackingRecords outcome = write_lacking_records(at);
    if (outcome != LackingRecords::NotWritten) return outcome == LackingRecords::Written;
    log_dropped_event("reconciliation", "the container's records are not all saved (owed)", at);
    note_owed(context.state, at, OwedRecords::Kind::Container);
    return true;  // some may be
  }

  // Writes the new container records owed to `at`; whether they were.
  bool retry_owed_container(const fs::path& at) {
    auto& owed = context.state.owed_records;
    auto entry = std::find_if(owed.begin(), owed.end(), [&](const OwedRecords& o) {
      return o.kind == OwedRecords::Kind::Container && local::same_path(o.folder, at);
    });
    if (entry == owed.end() || !retry_owed(*entry)) return false;
    owed.erase(entry);
    return true;
  }

  // Retries the records owed to folders inside the reconciled one; the
  // reconciliations owed inside it are this one. Entries whose folder is not
  // there wait for the moves this run finds (they follow their folder).
  void retry_owed_records() {
    auto& owed = context.state.owed_records;
    for (size_t i = 0; i < owed.size();) {
      OwedRecords entry = owed[i];
      bool inside = graph_path_below(folder, entry.folder).has_value();
      if (!inside || !platform::is_folder(entry.folder) || entry.kind == OwedRecords::Kind::Reconciliation) {
        if (inside && entry.kind == OwedRecords::Kind::Reconciliation)
          owed.erase(owed.begin() + static_cast<std::ptrdiff_t>(i));
        else
          ++i;
        continue;
      }
      if (retry_owed(entry)) owed.erase(owed.begin() + static_cast<std::ptrdiff_t>(i));
      else ++i;
    }
  }

  // Once the sub-tree is as the disk holds it: records owed inside it to a
  // folder that is gone can never be written (a reconciliation owed meanwhile
  // is done once the watcher is quiet).
  void drop_owed_records_gone() {
    std::erase_if(context.state.owed_records, [&](const OwedRecords& entry) {
      return entry.kind != OwedRecords::Kind::Reconciliation && graph_path_below(folder, entry.folder).has_value() &&
             !platform::is_folder(entry.folder);
    });
  }

  // The folder of a graph path of the project.
  fs::path folder_at(const fs::path& path) const {
    return path == "/" ? data_folder : data_folder / path.relative_path();
  }

  // The one container at the reconciled folder, without its sub-folders.
  void run_container(const Node& node) {
    auto fresh = load_container_node(folder);
    if (!fresh.ok()) return;
    state::Container held = node.snapshot();
    std::vector<KeptFolder> kept;
    kept.push_back(KeptFolder{folder, std::move(fresh).value(), graph_path != "/", std::nullopt,
                              held_files_of(context.state, node, context.state.touched_paths, folder)});
    follow_container(graph_path, held, std::move(write_kept_records(std::move(kept)).front()));
  }

  void run(const Node& top) {
    if (context.config.sync_records) retry_owed_records();
    // Its folders' files as listed by the load: what their asset lists
    // follow.
    auto fresh_graph = load_listed_graph(folder);
    // A folder below it renamed or removed while it was read: read it again
    // as it is now, as an arriving tree is walked again.
    for (int attempt = 0; attempt < 3 && !fresh_graph.ok() && platform::is_folder(folder); ++attempt)
      fresh_graph = load_listed_graph(folder);
    if (!fresh_graph.ok()) {
      // Still changing: it is reconciled again once the disk holds still (or
      // by the next change below it), so that nothing it covered is lost.
      log_dropped_event("reconciliation", "the folder could not be loaded (owed)", folder);
      note_owed(context.state, folder, OwedRecords::Kind::Reconciliation);
      return;
    }
    std::vector<FlatFolder> held = flatten(graph(), top, Contents::Ids);
    const NodeGraph& fresh_tree = fresh_graph.value().graph;
    std::vector<FlatFolder> fresh = flatten(fresh_tree, fresh_tree.root, Contents::Take);

    // The comparison, then what it calls for: the held folders that are
    // gone leave, moved ones follow, arrivals hang in, kept ones follow
    // their records, each written to disk and published.
    SubtreeComparison compared = compare_subtrees(held, fresh);
    const std::vector<size_t>& placed = compared.placed;
    std::vector<bool>& inside_arrival = compared.inside_arrival;
    const std::vector<size_t>& claimed_by = compared.claimed_by;
    const std::vector<bool>& keeps_below = compared.keeps_below;
    const auto& held_by_rid = compared.held_by_rid;
    const auto& fresh_by_rid = compared.fresh_by_rid;

    // Held folders that nothing on disk is any more; those with a kept
    // folder below them go only once it has moved out.
    std::vector<bool> removed(held.size(), false);
    for (size_t h = 1; h < held.size(); ++h) {
      if (claimed_by[h] != kNone || keeps_below[h]) continue;
      removed[h] = true;
      if (removed[held[h].parent]) continue;  // goes with its parent
      remove(graph_below(graph_path, held[h].rel));
    }

    // Moves and renames, parents first. A container that cannot move where
    // it now is (its place still taken, or its node gone with a removed
    // parent) is loaded anew there with its whole sub-tree.
    std::vector<bool> reinsert(fresh.size(), false);
    std::vector<size_t> end(fresh.size());
    for (size_t f = 0; f < fresh.size(); ++f) end[f] = f + 1;
    for (size_t f = fresh.size(); f-- > 1;) end[fresh[f].parent] = std::max(end[fresh[f].parent], end[f]);
    auto load_anew = [&](size_t f) {
      reinsert[f] = true;
      for (size_t g = f + 1; g < end[f]; ++g) inside_arrival[g] = true;
    };
    auto stays = [&](const Node& node) {
      for (size_t h = 0; h < held.size(); ++h)
        if (held[h].node == node) return claimed_by[h] != kNone || keeps_below[h];
      return false;
    };
    for (size_t f = 1; f < fresh.size(); ++f) {
      size_t h = placed[f];
      if (inside_arrival[f] || h == kNone || held[h].rel == fresh[f].rel) continue;
      auto current = graph::path(graph(), held[h].node);
      if (!current) {
        load_anew(f);
        continue;
      }
      fs::path from = *current;
      fs::path target = graph_below(graph_path, fresh[f].rel);
      if (from == target) continue;  // moved with its parent
      auto occupant = graph::find(graph(), target);
      if (occupant.ok() && occupant.value()) {
        if (stays(*occupant.value())) {
          remove(from);
          load_anew(f);
          continue;
        }
        remove(target);
      }
      OsString name{target.filename().native()};
      move_owed_records(context.state, folder_at(from), folder_at(target));
      if (local::same_path(from.parent_path(), target.parent_path())) {
        apply_prepared(context.state, container_action(project, from, ContainerAction{ContainerAction::SetName{name}}));
        publish_subgraph(update::Subgraph{update::Renamed{from, std::move(name)}});
        continue;
      }
      // A move keeps the node's name; the new name is set once it is there.
      if (!reduce(context.state, graph_action(project, GraphAction{GraphAction::Move{from, target}})).ok()) {
        remove(from);
        load_anew(f);
        continue;
      }
      apply_prepared(context.state, container_action(project, target, ContainerAction{ContainerAction::SetName{name}}));
      publish_subgraph(update::Subgraph{update::Moved{from, target}});
    }
    // What is left of held folders that are gone, and the held nodes of
    // containers that were loaded anew.
    for (size_t h = 1; h < held.size(); ++h) {
      bool gone = keeps_below[h] && claimed_by[h] == kNone;
      bool replaced = claimed_by[h] != kNone && (inside_arrival[claimed_by[h]] || reinsert[claimed_by[h]]);
      if (!gone && !replaced) continue;
      auto current = graph::path(graph(), held[h].node);
      if (current) remove(*current);
    }

    // Arrived trees (records written first when they are new) and the kept
    // containers' records, all side by side; then the arrivals hung in in
    // order, and the kept containers followed.
    std::vector<Arrival> arrivals;
    std::vector<fs::path> targets;
    for (size_t f = 1; f < fresh.size(); ++f) {
      if (placed[f] != kNone && !reinsert[f]) continue;
      if (placed[fresh[f].parent] == kNone || inside_arrival[fresh[f].parent] || reinsert[fresh[f].parent]) continue;
      targets.push_back(graph_below(graph_path, fresh[f].rel));
      arrivals.push_back(Arrival{below(folder, fresh[f].rel), targets.back().parent_path(), !reinsert[f], {}, {},
                                 Err{ErrorKind::NotFound}, {}});
    }
    // A held container found inside an arrival (moved into a new folder) or
    // loaded anew only moved: its files are followed as where it stays. It
    // is known by the id it had when the sub-tree was read. One that left
    // its place for a new folder keeps its ids, as its move alone would
    // (a copy, whose original is still held where it was, gets new ones).
    std::unordered_map<std::string, HeldFiles> held_folders;
    std::unordered_set<std::string> moved_in;
    for (size_t f = 1; f < fresh.size(); ++f) {
      if (!(inside_arrival[f] || reinsert[f]) || !fresh[f].rid) continue;
      auto known = held_by_rid.find(*fresh[f].rid);
      if (known == held_by_rid.end()) continue;
      std::string key = path_key(below(folder, fresh[f].rel));
      if (inside_arrival[f] && claimed_by[known->second] == kNone && fresh_by_rid.at(*fresh[f].rid) == f)
        moved_in.insert(key);
      held_folders.emplace(key, held_files_of(context.state, held[known->second].node, context.state.touched_paths, fs::path(key)));
    }
    const KeepsIds departed = keeps_departed_ids(context.state, project);
    const KeepsIds keeps_ids = [&](const fs::path& at) { return moved_in.contains(path_key(at)) || departed(at); };
    const HeldContainer was_held = [&](const fs::path& at) -> const HeldFiles* {
      auto found = held_folders.find(path_key(at));
      return found == held_folders.end() ? nullptr : &found->second;
    };
    std::vector<size_t> kept;
    std::vector<KeptFolder> kept_folders;
    kept.reserve(fresh.size());
    kept_folders.reserve(fresh.size());
    for (size_t f = 0; f < fresh.size(); ++f) {
      if (inside_arrival[f] || placed[f] == kNone || reinsert[f]) continue;
      kept.push_back(f);
      held[placed[f]].node.set_link_names(fresh[f].node.link_names());
      auto files = fresh_graph.value().file_names.find(fresh[f].node.identity());
      kept_folders.push_back(KeptFolder{below(folder, fresh[f].rel), std::move(fresh[f].container),
                                        graph_below(graph_path, fresh[f].rel) != "/", std::nullopt, {}});
      if (files != fresh_graph.value().file_names.end()) kept_folders.back().files = std::move(files->second);
    }
    // No kept folder lies inside an arrival, and an arrival's records lie
    // in its own folders: the two never touch the same file.
    // Which kept containers stay as they are held is worked out there too.
    std::vector<KeptSettled> settled = begin_kept(kept_folders);
    std::vector<char> unchanged(kept.size(), 0);  // written side by side: no vector<bool>
    run_disk_work(arrivals.size(), [&](size_t i) { make_ready(arrivals[i], keeps_ids, was_held); }, kept.size(), [&](size_t k) {
      kept_folders[k].held = held_files_of(context.state, held[placed[kept[k]]].node, context.state.touched_paths, kept_folders[k].at);
      if (context.config.sync_records) settle_kept(kept_folders[k], settled[k]);
      unchanged[k] = follows_unchanged(held[placed[kept[k]]].node, kept_folders[k].fresh);
    });
    for (size_t i = 0; i < arrivals.size(); ++i) {
      auto occupant = graph::find(graph(), targets[i]);
      if (occupant.ok() && occupant.value()) remove(targets[i]);
      hang(arrivals[i]);
    }
    std::vector<state::Container> now = finish_kept(kept_folders, settled);
    for (size_t k = 0; k < kept.size(); ++k)
      if (!unchanged[k])
        follow_container(graph_below(graph_path, fresh[kept[k]].rel), held[placed[kept[k]]].node.snapshot(),
                         std::move(now[k]));
    if (context.config.sync_records) drop_owed_records_gone();
  }
};

// The whole graph of a project whose data folder appeared, vanished or was
// replaced.
std::vector<Update> replace_whole_graph(EventContext& context, const fs::path& project, const ResourceId& project_id,
                                        const fs::path& data_folder, const ResourceId& parent) {
  auto graph = load_graph(data_folder);
  update::Graph change{update::Graph::Removed{}};
  GraphResource resource = GraphResource::absent();
  if (graph.ok()) {
    change = update::Graph{update::Graph::Created{graph::to_serializable(graph.value())}};
    resource.present = std::move(graph).value();
  }
  apply_prepared(context.state, graph_action(project, GraphAction{GraphAction::Set{std::move(resource)}}));
  return {make_update::project_with_id(project_id, project, update::Project{update::Project::Graph{std::move(change)}},
                                       parent)};
}

std::optional<ResourceId> stored_rid(const fs::path& folder) {
  auto properties = local::load_container_properties(folder);
  if (!properties.ok()) return std::nullopt;
  return properties.value().rid;
}

// A present project with loaded properties whose data tree holds a path, and
// its data folder (normal, without a trailing separator).
struct DataTreeOf {
  const ProjectState* project = nullptr;
  fs::path data_folder;
};

std::optional<DataTreeOf> data_tree_of(const DaemonState& state, const fs::path& path) {
  const ProjectState* project = find_project_for_path(state, path);
  if (project == nullptr || !project->fs_resource.present || !project->fs_resource.present->properties.ok())
    return std::nullopt;
  auto data = project->fs_resource.present->properties.value().data_folder(project->path);
  if (!data.ok()) return std::nullopt;
  fs::path data_folder = data.value().lexically_normal();
  if (!data_folder.has_filename()) data_folder = data_folder.parent_path();
  if (!graph_path_below(data_folder, path)) return std::nullopt;
  return DataTreeOf{project, std::move(data_folder)};
}

// The smallest folder that covers `path` (inside `data_folder`) and that
// `graph` holds as it is on disk (a node there, with the id the folder's
// "container.json" holds), with its node: the data folder at the latest.
std::pair<fs::path, Node> covering_held_folder(const NodeGraph& graph, const fs::path& data_folder,
                                               const fs::path& path) {
  fs::path folder = path.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  while (true) {
    auto graph_path = graph_path_below(data_folder, folder);
    if (!graph_path) {
      folder = data_folder;
      continue;
    }
    if (*graph_path == "/") return {folder, graph.root};
    if (platform::is_folder(folder) && is_data_tree_folder(data_folder, folder)) {
      auto found = graph::find(graph, *graph_path);
      if (found.ok() && found.value()) {
        auto held = found.value()->snapshot();
        auto disk = stored_rid(folder);
        bool same = !held.properties.ok() || !disk || held.properties.value().rid == *disk;
        if (same) return {folder, *found.value()};
      }
    }
    folder = folder.parent_path();
  }
}

}  // namespace

Result<NodeGraph, ErrorKind> load_arrived_tree(DaemonState& state, const fs::path& folder, const HeldContainer& held) {
  auto tree = load_graph(folder);
  // A folder made inside the tree after its records were written is loaded
  // without any (its own creation was folded into the tree's, or handled
  // before its parent was a container): it gets them now, as an arrival
  // would have, and the tree is read again. Folders keep arriving only for
  // so long: what the last read still finds lacking is owed (its creation
  // may never be reported on its own), and done once the watcher is quiet.
  constexpr int kPasses = 3;
  for (int pass = 0; tree.ok(); ++pass) {
    const bool last = pass == kPasses;
    bool changed = false;
    for (const auto& loaded : flatten(tree.value(), tree.value().root)) {
      // Queries waiting meanwhile are answered; once stopping, no folder
      // is listed or written any more, so the rest costs little.
      (void)between_steps();
      fs::path inside = below(folder, loaded.rel);
      if (loaded.container.assets.ok()) {
        const HeldFiles* files = held ? held(inside) : nullptr;
        const auto& assets = loaded.container.assets.value();
        if (files ? !followed_asset_list(inside, assets, asset_file_names(inside), *files)
                  : !has_unlisted_files(inside, assets))
          continue;
        if (last) note_owed(state, inside, OwedRecords::Kind::Reconciliation);
        else if (follow_listed_files(inside, files)) changed = true;
        continue;
      }
      if (!held_as_missing_file(loaded.container.properties)) continue;
      if (has_container_records(inside)) {
        changed = true;  // written meanwhile by someone else
        continue;
      }
      if (!platform::is_folder(inside)) continue;  // gone: its own event follows
      if (!last && retry_owed(OwedRecords{inside, OwedRecords::Kind::Container})) changed = true;
      else note_owed(state, inside, OwedRecords::Kind::Container);
    }
    if (!changed || last) break;
    tree = load_graph(folder);
  }
  return tree;
}

bool names_every_asset_file(const fs::path& folder, const std::vector<state::Asset>& assets) {
  return !has_unlisted_files(folder, assets);
}

namespace {

// reconcile_folder, where the kept containers found without records get a
// new container's when `gives_lacking_records` (Reconciliation).
std::vector<Update> reconcile_covering_folder(EventContext& context, const fs::path& path, const ResourceId& parent,
                                              bool gives_lacking_records) {
  auto tree = data_tree_of(context.state, path);
  if (!tree) return {};
  const ProjectResources& resources = *tree->project->fs_resource.present;
  const fs::path& data_folder = tree->data_folder;
  ResourceId project_id = resources.properties.value().rid;
  fs::path project_path = tree->project->path;

  bool data_exists = platform::is_folder(data_folder);
  if (!resources.graph.present) {
    if (!data_exists) return {};
    return replace_whole_graph(context, project_path, project_id, data_folder, parent);
  }
  if (!data_exists) return replace_whole_graph(context, project_path, project_id, data_folder, parent);

  const NodeGraph& graph = *resources.graph.present;
  auto [folder, node] = covering_held_folder(graph, data_folder, path);
  if (folder == data_folder) {
    auto held = graph.root.snapshot();
    auto disk = stored_rid(data_folder);
    if (held.properties.ok() && disk && held.properties.value().rid != *disk)
      return replace_whole_graph(context, project_path, project_id, data_folder, parent);
  }

  Reconciliation run{context, parent, project_path, project_id, data_folder, folder,
                     *graph_path_below(data_folder, folder), {}, gives_lacking_records};
  run.run(node);
  return std::move(run.updates);
}

}  // namespace

std::vector<Update> reconcile_folder(EventContext& context, const fs::path& path, const ResourceId& parent) {
  return reconcile_covering_folder(context, path, parent, false);
}

namespace {

// The asset list (and the other files) of the one container at `folder`
// made equal to the disk; nothing when the folder is not a held container.
std::vector<Update> reconcile_container(EventContext& context, const fs::path& folder, const ResourceId& parent) {
  const ProjectState* project = find_project_for_path(context.state, folder);
  if (project == nullptr || !project->fs_resource.present || !project->fs_resource.present->properties.ok() ||
      !project->fs_resource.present->graph.present || !platform::is_folder(folder))
    return {};
  auto data = project->fs_resource.present->properties.value().data_folder(project->path);
  if (!data.ok()) return {};
  auto graph_path = graph_path_below(data.value(), folder);
  if (!graph_path) return {};
  auto node = graph::find(*project->fs_resource.present->graph.present, *graph_path);
  if (!node.ok() || !node.value()) return {};
  Reconciliation run{context, parent, project->path, project->fs_resource.present->properties.value().rid,
                     data.value(), folder, *graph_path, {}};
  run.run_container(*node.value());
  return std::move(run.updates);
}

// Whether `inner` is `outer` or lies below it.
bool covers(const fs::path& outer, const fs::path& inner) { return graph_path_below(outer, inner).has_value(); }

// The folders of the list that no other folder of it covers, each once.
std::vector<fs::path> outermost(std::vector<fs::path> folders) {
  std::vector<fs::path> kept;
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.native().size() < b.native().size(); });
  for (auto& folder : folders)
    if (std::none_of(kept.begin(), kept.end(), [&](const fs::path& k) { return covers(k, folder); }))
      kept.push_back(std::move(folder));
  return kept;
}

fs::path common_folder(const fs::path& a, const fs::path& b) {
  fs::path out;
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end() && *ia == *ib; ++ia, ++ib) out /= *ia;
  return out;
}

// The paths of a folder that the event says arrived, was renamed or moved
// (the old path first, when there is one), and whether the folder was no
// container when it moved.
struct FolderChange {
  std::vector<fs::path> paths;
  bool plain_move = false;
};

std::optional<FolderChange> folder_change(const fs_daemon::Event& event) {
  if (event.paths.empty()) return std::nullopt;
  namespace k = fs_daemon::event_kind;
  namespace r = fs_daemon::resource;
  std::optional<bool> plain = std::visit(
      [](const auto& kind) -> std::optional<bool> {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, k::Graph>) {
          if (std::holds_alternative<r::Moved>(kind.event) || std::holds_alternative<r::Created>(kind.event)) return false;
        } else if constexpr (std::is_same_v<T, k::Container>) {
          if (std::holds_alternative<r::Renamed>(kind.event)) return false;
        } else if constexpr (std::is_same_v<T, k::Folder>) {
          if (std::holds_alternative<r::Renamed>(kind.event) || std::holds_alternative<r::Moved>(kind.event)) return true;
          if (std::holds_alternative<r::Created>(kind.event)) return false;
        }
        return std::nullopt;
      },
      event.kind);
  if (!plain) return std::nullopt;
  return FolderChange{event.paths, *plain && event.paths.size() == 2};
}

void log_watcher_errors(const DaemonState& state, const fs_daemon::watcher_message::Err& batch,
                        std::vector<fs::path>& lost) {
  for (const auto& error : batch.errors) {
    if (const auto* watch = std::get_if<fs_daemon::watcher_error::Watch>(&error)) {
      platform::log_warn("watcher error: " + platform::notify::describe(watch->error));
      continue;
    }
    const auto& processing = std::get<fs_daemon::watcher_error::Processing>(error);
    const bool not_found = processing.kind == fs_daemon::ProcessingErrorKind::NotFound;
    std::string line = "watcher error: " + fs_daemon::describe(processing.kind);
    auto note = [&](const fs::path& path) {
      line += " " + path.string();
      // What could not be classified inside a data tree is read again from
      // the disk there, as a lost change is.
      if (not_found || in_a_data_folder(state, path)) lost.push_back(path);
    };
    for (const auto& notification : processing.events)
      for (const auto& path : notification.paths) note(path);
    for (const auto& path : processing.paths) note(path);
    platform::log_warn(line);
  }
}

// The folder that reconcile_folder reconciles for `path` as the state is
// now; the path itself when no held graph covers it.
fs::path reconciled_folder(const DaemonState& state, const fs::path& path) {
  auto tree = data_tree_of(state, path);
  if (!tree || !tree->project->fs_resource.present->graph.present || !platform::is_folder(tree->data_folder))
    return path;
  return covering_held_folder(*tree->project->fs_resource.present->graph.present, tree->data_folder, path).first;
}

// Reconciles each folder from the folder that covers it; once the watcher is
// quiet (`quiet`), kept container folders found without records get them.
std::vector<Update> reconcile_each(EventContext& context, std::vector<fs::path> folders, const ResourceId& parent,
                                   bool quiet = false) {
  // The paths of one report often lie in many folders below one that moved
  // or went (the records written into a tree renamed meanwhile): each is
  // reconciled from the folder that covers it, and that folder only once,
  // not once for every path below it.
  for (auto& folder : folders) folder = reconciled_folder(context.state, folder);
  std::vector<Update> updates;
  const UpdatesInHand held(updates);
  for (const auto& folder : outermost(std::move(folders))) {
    try {
      for (Update& u : reconcile_covering_folder(context, folder, parent, quiet)) updates.push_back(std::move(u));
    } catch (const std::exception& e) {
      // What was changed before stays; the owed reconciliation of the
      // folder takes up the rest.
      platform::log_error(std::string("reconciliation stopped: ") + e.what() + ": " + folder.string());
      note_owed(context.state, folder, OwedRecords::Kind::Reconciliation);
    }
    (void)between_described_steps();
  }
  return updates;
}

// The text of the folder holding a path in normal form without a trailing
// separator, as its parent_path() would hold it.
std::string_view parent_text(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

// Lets maps keyed by texts be searched with a view of one.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// The path of `folder` relative to the data folder holding it ("" for the
// data folder), as its graph path holds it without the root. REQUIRES:
// `data_folder` holds `folder`.
std::string rel_below(const fs::path& data_folder, const fs::path& folder) {
  // Both in normal form (as the data folder of a tree and touched paths are
  // kept): the text after the data folder's.
  const std::string& data = data_folder.native();
  const std::string& text = folder.native();
  if (text == data) return {};
  const size_t skip = data == "/" ? 1 : data.size() + 1;
  if (text.size() > skip && text.compare(0, data.size(), data) == 0 && text[skip - 1] == '/' &&
      text.find("//", skip - 1) == std::string::npos)
    return text.substr(skip);
  return graph_path_below(data_folder, folder)->relative_path().native();
}

// The ignore rules that apply to the entries of folders of one data tree
// from their ancestors' ignore files, and whether graph loading enters a
// folder, each worked out once in a settle pass. Folders are taken by their
// text, in normal form without a trailing separator (as touched paths are
// kept), so that a folder whose parent was asked about costs a look-up.
class AncestorRules {
 public:
  explicit AncestorRules(fs::path data_folder) : data_folder_(std::move(data_folder)) {}

  // REQUIRES: `folder` is the data folder or lies below it.
  std::shared_ptr<const IgnoreChain> of(std::string_view folder) {
    if (folder == data_folder_.native()) {
      if (!above_data_) above_data_ = std::make_shared<const IgnoreChain>(graph_ignore_rules_above(data_folder_));
      return above_data_;
    }
    return inside(parent_text(folder));
  }

  // Whether graph loading enters the real folder `folder` (and every folder
  // above it up to the data folder). REQUIRES as `of`.
  bool entered(std::string_view folder) {
    if (folder == data_folder_.native()) return true;
    if (auto found = entered_.find(folder); found != entered_.end()) return found->second;
    bool in = entered(parent_text(folder)) &&
              is_graph_folder_entry(local::FolderEntry{fs::path(folder), local::EntryType::Folder}, *of(folder));
    entered_.emplace(std::string(folder), in);
    return in;
  }

 private:
  // The rules that apply to the entries of `folder`: its ancestors' and its
  // own; shared by all its sub-folders.
  std::shared_ptr<const IgnoreChain> inside(std::string_view folder) {
    if (auto found = inside_.find(folder); found != inside_.end()) return found->second;
    IgnoreChain chain = *of(folder);
    add_graph_ignore_files(fs::path(folder), chain);
    auto rules = std::make_shared<const IgnoreChain>(std::move(chain));
    inside_.emplace(std::string(folder), rules);
    return rules;
  }

  fs::path data_folder_;
  std::shared_ptr<const IgnoreChain> above_data_;
  TextMap<std::shared_ptr<const IgnoreChain>> inside_;
  TextMap<bool> entered_;
};

// One touched folder that the state holds, and what the disk holds there.
struct SettleCheck {
  fs::path folder;
  size_t held = kNone;  // its folder in SettledTree::held
  std::shared_ptr<const IgnoreChain> rules;
  Result<LoadedFolder, ErrorKind> disk = Err{ErrorKind::NotFound};
  bool reconciled = false;  // it differs in its sub-folders or its tree
};

// The touched folders of one data tree, against the tree the state holds.
struct SettledTree {
  fs::path project;
  ResourceId project_id;
  fs::path data_folder;
  AncestorRules rules;
  std::vector<FlatFolder> held;  // names and ids only
  std::unordered_map<std::string, size_t> held_by_rel;
  std::vector<std::vector<std::string>> held_sub_folders;  // sorted names, by folder
  std::vector<SettleCheck> checks;

  SettledTree(const ProjectState& state, fs::path data, const NodeGraph& graph)
      : project(state.path),
        project_id(state.fs_resource.present->properties.value().rid),
        data_folder(data),
        rules(std::move(data)),
        held(flatten(graph, graph.root, Contents::Ids)),
        held_sub_folders(held.size()) {
    for (size_t h = 0; h < held.size(); ++h) {
      held_by_rel.emplace(held[h].rel, h);
      if (h == 0) continue;
      const std::string& rel = held[h].rel;
      size_t slash = rel.rfind('/');
      held_sub_folders[held[h].parent].push_back(slash == std::string::npos ? rel : rel.substr(slash + 1));
    }
    for (auto& names : held_sub_folders) std::sort(names.begin(), names.end());
  }

  // Checks as well every held folder below the data folder that holds no
  // container id and is not checked yet: one whose records are lacking
  // where no event names it (made while the daemon was down or loading, and
  // moved with a tree around it; a write lost with its owed entry) gets them
  // as the start-up would give them. There are none but such folders and
  // broken containers, which are read again at each pass.
  void check_folders_without_ids() {
    std::vector<char> checked(held.size(), 0);
    for (const SettleCheck& check : checks) checked[check.held] = 1;
    for (size_t h = 1; h < held.size(); ++h) {
      if (held[h].rid || checked[h]) continue;
      fs::path folder = below(data_folder, held[h].rel);
      if (!rules.entered(folder.native())) continue;
      auto folder_rules = rules.of(folder.native());
      checks.push_back(SettleCheck{std::move(folder), h, std::move(folder_rules), Err{ErrorKind::NotFound}, false});
    }
  }

  // Whether the disk holds, below the checked folder, other sub-folders
  // than the state, or another container tree at it (another id).
  bool differs(const SettleCheck& check) const {
    const LoadedFolder& disk = check.disk.value();
    const FlatFolder& was = held[check.held];
    if (was.rid && disk.container.properties.ok() && disk.container.properties.value().rid != *was.rid) return true;
    std::vector<std::string> names;
    names.reserve(disk.sub_folders.size());
    for (const auto& name : disk.sub_folders) names.push_back(name.native());
    std::sort(names.begin(), names.end());
    return names != held_sub_folders[check.held];
  }
};

// What a plain modification at one path concerns: a folder, or a file (an
// asset's or any other).
enum ModifiedItem { kFolderModified, kFileModified };

bool modified_as(const fs_daemon::Event& event, ModifiedItem item) {
  namespace k = fs_daemon::event_kind;
  const fs_daemon::ResourceEvent* change = nullptr;
  if (item == kFolderModified) {
    if (const auto* folder = std::get_if<k::Folder>(&event.kind)) change = &folder->event;
  } else if (const auto* asset = std::get_if<k::AssetFile>(&event.kind)) {
    change = &asset->event;
  } else if (const auto* file = std::get_if<k::File>(&event.kind)) {
    change = &file->event;
  }
  return change != nullptr && std::holds_alternative<fs_daemon::resource::Modified>(*change);
}

// Whether the graph of a present project holds a container below its data
// folder at `folder`.
bool held_as_container(const DaemonState& state, const fs::path& folder) {
  auto tree = data_tree_of(state, folder);
  if (!tree || !tree->project->fs_resource.present->graph.present) return false;
  auto graph_path = graph_path_below(tree->data_folder, folder);
  if (!graph_path || *graph_path == "/") return false;
  auto node = graph::find(*tree->project->fs_resource.present->graph.present, *graph_path);
  return node.ok() && node.value();
}

}  // namespace

BatchReconciliation plan_batch_reconciliation(const DaemonState& state, const fs_daemon::EventBatch& batch) {
  BatchReconciliation plan;
  std::vector<FolderChange> changes;
  for (const auto& event : batch)
    if (auto change = folder_change(event)) changes.push_back(std::move(*change));
  // Every path of a folder change, and every old path of a rename, by key;
  // a batch of tens of thousands of events is planned in one pass over its
  // paths and their ancestors.
  std::unordered_map<std::string, std::vector<size_t>> by_path;
  std::unordered_map<std::string, size_t> renamed_from;
  for (size_t i = 0; i < changes.size(); ++i) {
    for (const auto& path : changes[i].paths) by_path[path_key(path)].push_back(i);
    if (changes[i].paths.size() == 2) renamed_from.emplace(path_key(changes[i].paths[0]), i);
  }
  std::vector<bool> below(changes.size(), false);
  if (!changes.empty())
    for (const auto& event : batch)
      for (const auto& path : event.paths)
        for (fs::path up = path.lexically_normal().parent_path(); up.has_relative_path(); up = up.parent_path()) {
          auto found = by_path.find(up.native());
          if (found != by_path.end())
            for (size_t i : found->second) below[i] = true;
        }
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& paths = changes[i].paths;
    const fs::path& to = paths.back();
    // A folder that was no container when it moved: the state holds
    // nothing for it, so its new place is read from the disk.
    if (changes[i].plain_move) {
      plan.folders.push_back(to);
      continue;
    }
    // A rename chain: this folder's new name renamed again, or its old name
    // the new name of another.
    bool chained = false;
    if (paths.size() == 2) {
      auto next = renamed_from.find(path_key(to));
      chained = next != renamed_from.end() && next->second != i;
      auto same = by_path.find(path_key(paths[0]));
      if (same != by_path.end())
        for (size_t j : same->second)
          if (j != i && changes[j].paths.size() == 2 && local::same_path(changes[j].paths[1], paths[0])) chained = true;
    }
    if (chained)
      plan.folders.push_back(common_folder(paths[0].parent_path(), to.parent_path()));
    else if (below[i])
      plan.folders.push_back(to);
  }
  // A folder reported as modified may hold anything now (removed and made
  // again, another folder renamed into its place): it is read again, as the
  // container folder when the path lies in its ".zarp" folder. A file (or
  // a link) reported as modified where the graph holds a container replaced
  // that container's folder in one quiet period: the folder that held it is
  // read again.
  for (const auto& event : batch) {
    if (event.paths.size() != 1) continue;
    const fs::path& path = event.paths[0];
    if (modified_as(event, kFolderModified)) {
      fs::path container = path;
      while (count_app_dir_components(container) > 0) container = container.parent_path();
      plan.folders.push_back(std::move(container));
    } else if (modified_as(event, kFileModified) && held_as_container(state, path) && !platform::is_real_folder(path)) {
      plan.folders.push_back(path.parent_path());
    }
  }
  // An ignore file (or a git repository's rules) that came, went or changed
  // may hide folders of the tree below it or bring them back: that tree is
  // read again (each data tree below it, for one above a data folder).
  for (const auto& event : batch)
    for (const auto& path : event.paths) {
      std::optional<fs::path> ruled = local::ignore_rules_folder(path);
      if (!ruled) continue;
      fs::path folder = std::move(*ruled);
      if (in_a_data_folder(state, folder)) {
        plan.folders.push_back(std::move(folder));
        continue;
      }
      for (const ProjectState& project : state.projects) {
        if (!project.fs_resource.present || !project.fs_resource.present->properties.ok()) continue;
        auto data = project.fs_resource.present->properties.value().data_folder(project.path);
        if (data.ok() && covers(folder, data.value())) plan.folders.push_back(std::move(data).value());
      }
    }
  if (!state.owed_records.empty())
    for (const auto& event : batch) plan.paths.insert(plan.paths.end(), event.paths.begin(), event.paths.end());
  std::unordered_map<std::string, bool> seen;
  for (const auto& event : batch)
    if (std::holds_alternative<fs_daemon::event_kind::AssetFile>(event.kind))
      for (const auto& path : event.paths)
        if (seen.emplace(path_key(path.parent_path()), true).second) plan.containers.push_back(path.parent_path());
  return plan;
}

std::vector<Update> reconcile_after_batch(EventContext& context, const BatchReconciliation& plan) {
  std::vector<fs::path> folders = plan.folders;
  for (const auto& owed : context.state.owed_records)
    if (std::any_of(plan.paths.begin(), plan.paths.end(), [&](const fs::path& p) { return covers(owed.folder, p); }))
      folders.push_back(owed.folder);
  // A container folder gone by the time its files' events were handled:
  // those changes were lost with it, so the folder that covers it now is
  // read again (where the folder went, if it was only renamed or moved).
  for (const auto& container : plan.containers)
    if (!platform::is_folder(container)) folders.push_back(container);
  if (folders.empty() && plan.containers.empty()) return {};
  ResourceId parent = ResourceId::new_v7();
  folders = outermost(std::move(folders));
  std::vector<Update> updates = reconcile_each(context, folders, parent);
  // Where a gone container went is known only once its move is reported
  // (in a later batch): the owed entry follows it there.
  for (const auto& container : plan.containers)
    if (!platform::is_folder(container) && in_a_data_folder(context.state, container))
      owe_reconciliation(context.state, container);
  for (const auto& container : plan.containers) {
    if (std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return covers(f, container); })) continue;
    try {
      for (Update& u : reconcile_container(context, container, parent)) updates.push_back(std::move(u));
    } catch (const std::exception& e) {
      platform::log_error(std::string("reconciliation stopped: ") + e.what() + ": " + container.string());
    }
  }
  return updates;
}

std::vector<Update> reconcile_lost_changes(EventContext& context, const fs_daemon::WatcherMessage& message) {
  std::vector<fs::path> folders;
  if (const auto* errors = std::get_if<fs_daemon::watcher_message::Err>(&message)) {
    log_watcher_errors(context.state, *errors, folders);
    for (auto& path : folders) path = path.parent_path();  // the path itself is gone
  } else {
    // The kernel dropped notifications: every data tree may have changed.
    for (const ProjectState& project : context.state.projects) {
      if (!project.fs_resource.present || !project.fs_resource.present->properties.ok()) continue;
      auto folder = project.fs_resource.present->properties.value().data_folder(project.path);
      if (folder.ok()) folders.push_back(std::move(folder).value());
    }
    if (!folders.empty()) platform::log_info("reconciling every data tree after notifications were lost");
  }
  return reconcile_each(context, std::move(folders), ResourceId::new_v7());
}

void owe_reconciliation(DaemonState& state, const fs::path& path) {
  note_owed(state, path, OwedRecords::Kind::Reconciliation);
}

void owe_unprepared_folders(DaemonState& state, const ArrivingTreeReport& report) {
  for (const auto& [failed, outcome] : report)
    if (std::holds_alternative<folder_outcome::InitFailed>(outcome)) note_owed(state, failed, OwedRecords::Kind::Container);
    else if (write_failed(outcome)) log_dropped_event("reconciliation", "the records keep their old ids", failed);
}

bool in_a_data_folder(const DaemonState& state, const fs::path& path) {
  const ProjectState* project = find_project_for_path(state, path);
  if (project == nullptr || !project->fs_resource.present || !project->fs_resource.present->properties.ok())
    return false;
  auto data = project->fs_resource.present->properties.value().data_folder(project->path);
  return data.ok() && graph_path_below(data.value(), path).has_value();
}

std::vector<Update> reconcile_owed(EventContext& context) {
  context.state.arrival_ids.clear();
  context.state.departed_ids.clear();
  context.state.files_seen.clear();
  auto& owed = context.state.owed_records;
  // What no present project's data tree holds any more can never be done.
  std::erase_if(owed, [&](const OwedRecords& entry) {
    const ProjectState* project = find_project_for_path(context.state, entry.folder);
    if (project == nullptr) return true;
    auto tree = held_data_tree(*project);
    return !tree || !graph_path_below(tree->data_folder, entry.folder);
  });
  std::vector<fs::path> folders;
  for (const auto& entry : owed) folders.push_back(entry.folder);
  // Each run takes the entries it covers; one that fails again is owed again.
  std::erase_if(owed, [](const OwedRecords& entry) { return entry.kind == OwedRecords::Kind::Reconciliation; });
  if (folders.empty()) return {};
  return reconcile_each(context, std::move(folders), ResourceId::new_v7(), true);
}

namespace {

// When the records of a container folder were made, nanoseconds: the birth
// of its ".zarp" folder, which a rename or move keeps and a copy does not;
// where the file system keeps no birth times, the last change of its
// "container.json" (a copy's records were made when it was copied, even when
// the copy kept their times of modification, but saving the folder's name
// changes them too). The largest value when neither can be read.
int64_t records_made_at(const fs::path& folder) {
  if (auto born = platform::birth_time(local::app_dir_path(folder))) return *born;
  struct stat info {};
  if (::stat(local::container_file_path(folder).c_str(), &info) != 0) return INT64_MAX;
  return static_cast<int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
}

// Of folders that hold one container id, the positions of all but the
// original: the one whose records were made first.
std::vector<size_t> copies_among(const std::vector<fs::path>& folders) {
  if (folders.size() < 2) return {};
  std::vector<int64_t> made(folders.size());
  for (size_t i = 0; i < folders.size(); ++i) made[i] = records_made_at(folders[i]);
  const size_t original = static_cast<size_t>(std::min_element(made.begin(), made.end()) - made.begin());
  std::vector<size_t> copies;
  for (size_t i = 0; i < folders.size(); ++i)
    if (i != original) copies.push_back(i);
  return copies;
}

// The folders of a flattened tree that hold a copy of another's container id.
std::unordered_set<size_t> copied_folders(const std::vector<FlatFolder>& tree, const fs::path& data_folder) {
  std::unordered_map<ResourceId, std::vector<size_t>> by_rid;
  for (size_t f = 0; f < tree.size(); ++f)
    if (tree[f].rid) by_rid[*tree[f].rid].push_back(f);
  std::unordered_set<size_t> copies;
  for (auto& [rid, folders] : by_rid) {
    std::vector<fs::path> paths;
    for (size_t f : folders) paths.push_back(below(data_folder, tree[f].rel));
    for (size_t i : copies_among(paths)) copies.insert(folders[i]);
  }
  return copies;
}

// Writes, for one data tree as just loaded, what the daemon would have
// written had it seen each change: new ids for copies, the records of
// folders without any, the files that no entry names, the folder's name.
// Whether anything was written. The records and names that could not be
// written (a folder moved or removed meanwhile, no space) are appended to
// `owed`.
bool write_tree_records_owed(const NodeGraph& graph, const fs::path& data_folder, std::vector<OwedRecords>& owed) {
  std::vector<FlatFolder> tree = flatten(graph, graph.root, Contents::Copy);
  std::atomic<bool> written{false};
  std::unordered_set<size_t> copies = copied_folders(tree, data_folder);
  for (size_t f : copies) {
    if (tree[f].parent != kNone && copies.contains(tree[f].parent)) continue;  // with the copy above it
    std::unordered_set<std::string> copied;
    for (size_t g : copies) copied.insert(path_key(below(data_folder, tree[g].rel)));
    KeepsIds keep = [&](const fs::path& at) { return !copied.contains(path_key(at)); };
    auto report = reassign_tree_ids(below(data_folder, tree[f].rel), keep);
    if (report) platform::log_warn("copied tree not fully given new ids: " + report_text(*report));
    written = true;
  }
  // By folder: the owed kind it is left with, if any (written side by side).
  constexpr char kNothingOwed = 0, kContainerOwed = 1, kNameOwed = 2;
  std::vector<char> left(tree.size(), kNothingOwed);
  run_disk_work(0, [](size_t) {}, tree.size(), [&](size_t f) {
    const fs::path folder = below(data_folder, tree[f].rel);
    const state::Container& held = tree[f].container;
    // A data folder gets no records of its own when it appears either.
    if (f != 0 && lacks_records(held)) {
      const LackingRecords outcome = write_lacking_records(folder);
      if (outcome == LackingRecords::Written) written = true;
      if (outcome == LackingRecords::NotWritten) left[f] = kContainerOwed;
    }
    if (held_as_missing_file(held.properties) && held_as_missing_file(held.assets)) return;
    if (held.assets.ok() && has_unlisted_files(folder, held.assets.value()) && follow_listed_files(folder, nullptr))
      written = true;
    if (f != 0 && held.properties.ok() &&
        held.properties.value().properties.name != json::to_utf8_lossy(folder.filename().native())) {
      if (save_folder_name(folder)) written = true;
      else left[f] = kNameOwed;
    }
  });
  for (size_t f = 0; f < tree.size(); ++f)
    if (left[f] != kNothingOwed)
      owed.push_back(OwedRecords{below(data_folder, tree[f].rel),
                                 left[f] == kContainerOwed ? OwedRecords::Kind::Container : OwedRecords::Kind::Name});
  return written;
}

}  // namespace

std::vector<Update> renew_copied_ids(EventContext& context) {
  if (context.state.ids_kept_from_elsewhere.empty()) return {};
  const std::unordered_set<ResourceId> ids = std::move(context.state.ids_kept_from_elsewhere);
  context.state.ids_kept_from_elsewhere.clear();
  // Without record syncing nothing is written, and a fresh load holds the
  // shared id twice as well.
  if (!context.config.sync_records) return {};
  std::vector<fs::path> copies;
  for (const ProjectState& project : context.state.projects) {
    auto tree = held_data_tree(project);
    if (!tree) continue;
    std::unordered_map<ResourceId, std::vector<fs::path>> holders;
    for (const Node& node : tree->graph.nodes) {
      std::optional<ResourceId> rid;
      if (auto held = node.lock(); held->properties.ok() && ids.contains(held->properties.value().rid))
        rid = held->properties.value().rid;
      if (!rid) continue;
      if (auto at = graph::path(tree->graph, node))  // locks the nodes on the way: not under the lock above
        holders[*rid].push_back(*at == "/" ? tree->data_folder : tree->data_folder / at->substr(1));
    }
    for (auto& [rid, folders] : holders)
      for (size_t i : copies_among(folders)) copies.push_back(folders[i]);
  }
  if (copies.empty()) return {};
  std::unordered_set<std::string> copied;
  for (const fs::path& folder : copies) copied.insert(path_key(folder));
  const KeepsIds keep = [&](const fs::path& at) { return !copied.contains(path_key(at)); };
  std::vector<Update> updates;
  const ResourceId parent = ResourceId::new_v7();
  for (const fs::path& folder : outermost(std::move(copies))) {
    if (auto report = reassign_tree_ids(folder, keep))
      platform::log_warn("copied tree not fully given new ids: " + report_text(*report));
    for (Update& u : reconcile_folder(context, folder, parent)) updates.push_back(std::move(u));
  }
  return updates;
}

void write_records_owed_at_start(EventContext& context) {
  if (!context.config.sync_records) return;
  for (const ProjectState& project : context.state.projects) {
    auto tree = held_data_tree(project);
    if (!tree) continue;
    fs::path data_folder = fs::path(path_key(tree->data_folder));
    // What cannot be written now is owed: a folder made or moved while the
    // daemon loaded gets its records where the watcher then reports it.
    std::vector<OwedRecords> owed;
    const bool written = write_tree_records_owed(tree->graph, data_folder, owed);
    for (const OwedRecords& entry : owed) {
      log_dropped_event("start-up", "the folder's records are not written (owed)", entry.folder);
      note_owed(context.state, entry.folder, entry.kind);
    }
    if (!written) continue;
    GraphResource resource = GraphResource::absent();
    if (auto graph = load_graph(data_folder); graph.ok()) resource.present = std::move(graph).value();
    apply_prepared(context.state, graph_action(project.path, GraphAction{GraphAction::Set{std::move(resource)}}));
  }
}

std::vector<Update> reconcile_move(EventContext& context, const fs::path& from, const fs::path& to,
                                   const ResourceId& parent) {
  return reconcile_folder(context, common_folder(from.parent_path(), to.parent_path()), parent);
}

namespace {

// How a settle pass asks the disk about one touched path: not at all (no
// data tree holds it, or graph loading does not enter it); by reading the
// folder the state holds there (`held`: its place in SettledTree::held),
// which also tells whether it is still a real folder; through the listing of
// its parent (`parent`: the parent's place among the paths), when that is
// such a read, since a new real folder there makes the parent differ in its
// sub-folders; or by asking whether it is a real folder.
struct TouchedPath {
  enum Ask : char { Nothing, Check, ByParent, RealFolder };
  Ask ask = Nothing;
  size_t held = kNone;
  size_t parent = kNone;
};

// REQUIRES: `paths` in the order of the touched set (a folder before the
// paths below it), `tree_of_path` their data trees as settle_touched_folders
// met them.
template <class MetTree>
std::vector<TouchedPath> ask_of_touched_paths(const std::vector<const fs::path*>& paths,
                                              const std::vector<MetTree*>& tree_of_path,
                                              std::vector<SettledTree>& trees) {
  std::vector<TouchedPath> out(paths.size());
  std::unordered_map<std::string_view, size_t> checked;  // the paths read as held folders, by text
  for (size_t p = 0; p < paths.size(); ++p) {
    const MetTree* met_tree = tree_of_path[p];
    if (met_tree == nullptr) continue;
    if (met_tree->settled == kNone) {
      out[p].ask = TouchedPath::RealFolder;
      continue;
    }
    const fs::path& folder = *paths[p];
    SettledTree& settled = trees[met_tree->settled];
    auto found = settled.held_by_rel.find(rel_below(met_tree->tree.data_folder, folder));
    if (found != settled.held_by_rel.end()) {
      if (!settled.rules.entered(folder.native())) continue;
      out[p] = TouchedPath{TouchedPath::Check, found->second, kNone};
      checked.emplace(folder.native(), p);
      continue;
    }
    auto parent = checked.find(parent_text(folder.native()));
    if (parent != checked.end() && folder != met_tree->tree.data_folder)
      out[p] = TouchedPath{TouchedPath::ByParent, kNone, parent->second};
    else
      out[p].ask = TouchedPath::RealFolder;
  }
  return out;
}

// Notes the paths of one event or notification (a pair: a rename or move,
// whose touched paths below its old path go to its new one first).
void note_touched(DaemonState& state, const std::vector<fs::path>& paths) {
  auto& touched = state.touched_paths;
  if (paths.size() == 2) {
    fs::path from = fs::path(path_key(paths[0]));
    fs::path to = fs::path(path_key(paths[1]));
    std::vector<fs::path> moved;
    for (auto it = touched.lower_bound(from); it != touched.end() && covers(from, *it);) {
      moved.push_back(fs::path(path_key(to / it->lexically_relative(from))));
      it = touched.erase(it);
    }
    for (auto& folder : moved) touched.insert(std::move(folder));
  }
  for (const auto& path : paths) {
    fs::path folder = fs::path(path_key(path));
    // A change in a ".zarp" folder touches its container folder only.
    bool records = count_app_dir_components(folder) > 0;
    while (count_app_dir_components(folder) > 0) folder = folder.parent_path();
    if (!in_a_data_folder(state, folder)) {
      // Elsewhere in a project nothing is read again, but a link of a data
      // tree may point there (settle_touched_folders tests those).
      if (find_project_for_path(state, folder) != nullptr) touched.insert(folder);
      continue;
    }
    touched.insert(folder);
    if (!records && folder.has_relative_path()) touched.insert(folder.parent_path());
  }
}

}  // namespace

void note_touched_paths(DaemonState& state, const fs_daemon::EventBatch& batch) {
  for (const auto& event : batch) note_touched(state, event.paths);
}

void follow_owed_records(DaemonState& state, const std::vector<fs::path>& paths) {
  if (paths.size() != 2 || state.owed_records.empty()) return;
  move_owed_records(state, fs::path(path_key(paths[0])), fs::path(path_key(paths[1])));
}

void note_touched_paths(DaemonState& state, const fs_daemon::WatcherMessage& message) {
  const auto* errors = std::get_if<fs_daemon::watcher_message::Err>(&message);
  state.changes_lost = true;
  if (errors == nullptr) return;
  for (const auto& error : errors->errors) {
    const auto* processing = std::get_if<fs_daemon::watcher_error::Processing>(&error);
    if (processing == nullptr) continue;
    for (const auto& notification : processing->events) {
      note_touched(state, notification.paths);
      follow_owed_records(state, notification.paths);
    }
    for (const auto& path : processing->paths) note_touched(state, {path});
  }
}

std::vector<Update> settle_touched_folders(EventContext& context) {
  // The touched paths stay while the pass runs, so that its reconciliations
  // know which files went; they are emptied when it ends, however it ends.
  struct Emptied {
    DaemonState& state;
    ~Emptied() {
      state.touched_paths.clear();
      state.changes_lost = false;
    }
  } emptied{context.state};
  // Nothing changes the set while the pass runs (no handler runs).
  const std::set<fs::path>& touched = context.state.touched_paths;
  if (touched.empty()) return {};
  // Which folders the state holds, read side by side; those that differ in
  // their sub-folders are reconciled whole, the others only followed.
  std::vector<fs::path> reconcile;
  std::vector<SettledTree> trees;
  std::map<fs::path, size_t> tree_at;
  // The data trees met, each once with its place in `trees` (none when
  // its graph is absent or its data folder gone: the whole graph appeared
  // or went).
  struct MetTree {
    DataTreeOf tree;
    size_t settled = kNone;
  };
  std::deque<MetTree> met;  // stays where it is while it grows
  std::unordered_map<const ProjectState*, MetTree*> met_of_project;
  std::unordered_map<std::string, bool> data_exists;
  // The data tree of each path (none: null), worked out once for a folder
  // and the paths below it (the set lists a folder before them), unless a
  // path is itself a registered project folder (nested in another's data
  // tree).
  TextMap<MetTree*> tree_of;
  std::unordered_set<std::string> project_folders;
  for (const ProjectState& p : context.state.projects) project_folders.insert(path_key(p.path));
  auto find_tree = [&](const fs::path& path) -> MetTree* {
    auto up = tree_of.find(parent_text(path.native()));
    if (up != tree_of.end() && up->second && !project_folders.contains(path.native()))
      return tree_of[path.native()] = up->second;
    std::optional<DataTreeOf> tree = data_tree_of(context.state, path);
    MetTree* found = nullptr;
    if (tree) {
      MetTree*& known = met_of_project[tree->project];
      if (known == nullptr) known = &met.emplace_back(MetTree{std::move(*tree), kNone});
      found = known;
    }
    return tree_of[path.native()] = found;
  };
  // Gone, or no folder (a file, a link): its own folder is touched as well.
  std::vector<const fs::path*> paths;
  paths.reserve(touched.size());
  for (const fs::path& path : touched) paths.push_back(&path);
  // The data tree of every path first, so that the held trees to settle are
  // flattened before the disk is asked.
  std::vector<MetTree*> tree_of_path(paths.size());
  for (size_t p = 0; p < paths.size(); ++p) tree_of_path[p] = find_tree(*paths[p]);
  std::vector<MetTree*> to_flatten;
  for (MetTree& met_tree : met) {
    const DataTreeOf& tree = met_tree.tree;
    auto exists = data_exists.find(tree.data_folder.native());
    if (exists == data_exists.end())
      exists = data_exists.emplace(tree.data_folder.native(), platform::is_folder(tree.data_folder)).first;
    if (!tree.project->fs_resource.present->graph.present || !exists->second) continue;
    auto [at, made] = tree_at.emplace(tree.data_folder, tree_at.size());
    met_tree.settled = at->second;
    if (made) to_flatten.push_back(&met_tree);
  }
  std::vector<std::optional<SettledTree>> flattened(to_flatten.size());
  run_disk_work(
      to_flatten.size(),
      [&](size_t i) {
        const DataTreeOf& tree = to_flatten[i]->tree;
        flattened[i].emplace(*tree.project, tree.data_folder, *tree.project->fs_resource.present->graph.present);
      },
      0, [](size_t) {});
  trees.reserve(flattened.size());
  for (auto& tree : flattened) trees.push_back(std::move(*tree));
  std::vector<TouchedPath> asked = ask_of_touched_paths(paths, tree_of_path, trees);
  std::vector<size_t> checks_of_tree(trees.size(), 0);
  for (size_t p = 0; p < paths.size(); ++p)
    if (asked[p].ask == TouchedPath::Check) ++checks_of_tree[tree_of_path[p]->settled];
  // Room for the folders without ids too (check_folders_without_ids), so
  // that the checks pointed at below stay where they are.
  for (size_t t = 0; t < trees.size(); ++t) {
    size_t without_ids = 0;
    if (context.config.sync_records)
      for (size_t h = 1; h < trees[t].held.size(); ++h) without_ids += trees[t].held[h].rid ? 0 : 1;
    trees[t].checks.reserve(checks_of_tree[t] + without_ids);
  }
  std::vector<SettleCheck*> check_of_path(paths.size(), nullptr);
  std::vector<const Node*> check_nodes;
  std::vector<size_t> to_ask_real;
  for (size_t p = 0; p < paths.size(); ++p) {
    if (asked[p].ask == TouchedPath::RealFolder) to_ask_real.push_back(p);
    if (asked[p].ask != TouchedPath::Check) continue;
    const fs::path& folder = *paths[p];
    SettledTree& settled = trees[tree_of_path[p]->settled];
    settled.checks.push_back(
        SettleCheck{folder, asked[p].held, settled.rules.of(folder.native()), Err{ErrorKind::NotFound}, false});
    check_of_path[p] = &settled.checks.back();
    check_nodes.push_back(&settled.held[asked[p].held].node);
  }
  std::vector<SettleCheck*> checks;
  checks.reserve(check_nodes.size());
  for (SettleCheck* check : check_of_path)
    if (check != nullptr) checks.push_back(check);
  if (context.config.sync_records)
    for (auto& tree : trees) {
      const size_t first = tree.checks.size();
      tree.check_folders_without_ids();
      for (size_t c = first; c < tree.checks.size(); ++c) {
        checks.push_back(&tree.checks[c]);
        check_nodes.push_back(&tree.held[tree.checks[c].held].node);
      }
    }
  // The held folders are read (records whose files are as the state read
  // them are not read again), and the other paths asked whether they are
  // real folders, side by side.
  std::vector<char> real(paths.size(), 0);  // written side by side: no vector<bool>
  run_disk_work(
      0, [](size_t) {}, checks.size() + to_ask_real.size(), [&](size_t i) {
        if (i < checks.size()) checks[i]->disk = load_folder_alone(checks[i]->folder, checks[i]->rules, check_nodes[i]);
        else real[to_ask_real[i - checks.size()]] = platform::is_real_folder(*paths[to_ask_real[i - checks.size()]]);
      });
  for (size_t p = 0; p < paths.size(); ++p) {
    // A path whose parent could not be read is asked on its own.
    if (asked[p].ask == TouchedPath::ByParent && !check_of_path[asked[p].parent]->disk.ok())
      real[p] = platform::is_real_folder(*paths[p]);
    if (!real[p]) continue;
    const fs::path& folder = *paths[p];
    const MetTree* met_tree = tree_of_path[p];
    if (met_tree->settled == kNone) {
      reconcile.push_back(folder);  // the whole graph appeared or went
      continue;
    }
    // No folder the state holds: reconciled where it is graph content.
    if (trees[met_tree->settled].rules.entered(folder.native())) reconcile.push_back(folder);
  }
  for (auto& tree : trees)
    for (auto& check : tree.checks)
      if (check.disk.ok() && tree.differs(check)) {
        check.reconciled = true;
        reconcile.push_back(check.folder);
      }

  ResourceId parent = ResourceId::new_v7();
  std::vector<fs::path> covered;
  for (const auto& folder : reconcile) covered.push_back(reconciled_folder(context.state, folder));
  covered = outermost(std::move(covered));
  std::vector<Update> updates = reconcile_each(context, std::move(reconcile), parent, true);
  std::set<fs::path> links_followed;  // the projects whose linked entries were tested
  for (auto& tree : trees) {
    const ProjectState* project = find_project(context.state, tree.project);
    if (project == nullptr || !project->fs_resource.present || !project->fs_resource.present->graph.present) continue;
    links_followed.insert(tree.project);
    Reconciliation run{context, parent, tree.project, tree.project_id, tree.data_folder, tree.data_folder, "/", {}, true};
    std::vector<const SettleCheck*> followed;
    std::vector<Reconciliation::KeptFolder> kept;
    followed.reserve(tree.checks.size());
    kept.reserve(tree.checks.size());
    for (auto& check : tree.checks) {
      if (check.reconciled || !check.disk.ok()) continue;
      if (std::any_of(covered.begin(), covered.end(), [&](const fs::path& c) { return covers(c, check.folder); }))
        continue;
      const std::string& rel = tree.held[check.held].rel;
      LoadedFolder& disk = check.disk.value();
      tree.held[check.held].node.set_link_names(std::move(disk.links));
      followed.push_back(&check);
      kept.push_back(Reconciliation::KeptFolder{check.folder, std::move(disk.container), !rel.empty(),
                                                std::move(disk.files), {}});
    }
    auto settled = run.begin_kept(kept);
    std::vector<char> unchanged(kept.size(), 0);  // written side by side: no vector<bool>
    run_disk_work(0, [](size_t) {}, kept.size(), [&](size_t k) {
      const Node& node = tree.held[followed[k]->held].node;
      kept[k].held = held_files_of(context.state, node, touched, kept[k].at);
      if (context.config.sync_records) Reconciliation::settle_kept(kept[k], settled[k]);
      unchanged[k] = Reconciliation::follows_unchanged(node, kept[k].fresh);
    });
    std::vector<state::Container> now = run.finish_kept(kept, settled);
    for (size_t k = 0; k < kept.size(); ++k) {
      const Node& node = tree.held[followed[k]->held].node;
      if (!unchanged[k])
        run.follow_container(graph_below("/", tree.held[followed[k]->held].rel), node.snapshot(), std::move(now[k]));
      else if (!settled[k].reload && followed[k]->disk.value().records_read)
        node.set_record_stamps(followed[k]->disk.value().stamps);  // it holds what was read after them
    }
    run.follow_linked_entries();
    for (Update& u : run.updates) updates.push_back(std::move(u));
  }
  // A link's target may lie in any data tree or elsewhere in a project: the
  // entries that links back are tested in the untouched data trees too.
  for (size_t p = 0; p < context.state.projects.size(); ++p) {
    const ProjectState& project = context.state.projects[p];
    auto held = held_data_tree(project);
    if (!held || links_followed.contains(project.path)) continue;
    fs::path data_folder = fs::path(path_key(held->data_folder));
    Reconciliation run{context, parent, project.path, project.fs_resource.present->properties.value().rid,
                       data_folder, data_folder, "/", {}};
    run.follow_linked_entries();
    for (Update& u : run.updates) updates.push_back(std::move(u));
  }
  return updates;
}

}  // namespace zarp::project_daemon
