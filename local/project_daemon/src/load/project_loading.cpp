#include "local/project_daemon/src/load/project_loading.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/load/record_stamps.h"
#include "local/project_daemon/src/load/resource_loaders.h"
#include "local/project_daemon/src/state/between_steps.h"
#include "local/src/common/ignore.h"
#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "local/src/common/walker.h"
#include "platform/src/fs.h"
#include "platform/src/log.h"
#include "platform/src/path_names.h"
#include "platform/src/task_pool.h"

namespace zarp {

namespace {

// Whether a listing holds anything that changes the ignore rules below it.
bool loading_holds_ignore_files(const std::vector<local::FolderEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const local::FolderEntry& entry) {
    const std::string name = entry.path.filename().native();
    return name == ".git" || name == ".gitignore" || name == ".ignore" || name == local::kIgnoreFile;
  });
}

// One container folder of the tree. A slot and its children are written
// only by the worker that loads it, and read only after every worker ended.
struct LoadingSlot {
  std::filesystem::path path;
  std::shared_ptr<const IgnoreChain> rules;  // the ignore rules that apply to this folder's entries
  std::optional<state::Container> container;  // none when the folder has no name
  std::vector<std::unique_ptr<LoadingSlot>> children;  // listing order
  std::vector<std::filesystem::path> files;  // the names of its regular files, when they are kept
  std::vector<std::string> links;            // the names of its symbolic links
  std::optional<RecordStamps> stamps;        // its record files, before they were read
};

// Lists one folder: its sub-folders as new slots, its files and links, and
// every entry by name into `listed`.
void loading_list(LoadingSlot& slot, bool keep_files, ListedEntries& listed) {
  auto entries = local::list_folder(slot.path);
  listed.reserve(entries.size());
  for (const auto& entry : entries)
    listed.emplace(entry.path.filename().native(), entry.type == local::EntryType::Symlink);
  auto rules = slot.rules;
  if (loading_holds_ignore_files(entries)) {
    IgnoreChain own = *rules;
    local::add_listed_ignore_files(slot.path, entries, own);
    rules = std::make_shared<const IgnoreChain>(std::move(own));
  }
  for (auto& entry : entries) {
    if (keep_files && entry.type == local::EntryType::File) slot.files.push_back(entry.path.filename());
    if (entry.type == local::EntryType::Symlink) slot.links.push_back(entry.path.filename().native());
    if (local::keep_walk_folder(entry, *rules))
      slot.children.push_back(std::make_unique<LoadingSlot>(LoadingSlot{std::move(entry.path), rules, {}, {}, {}, {}, {}}));
  }
}

// The container of `folder` with the records `held` holds, its asset
// entries' presence tested again against the folder's listing; none when
// the folder has no name.
std::optional<state::Container> container_with_held_records(const std::filesystem::path& folder, const Node& held,
                                                            const ListedEntries& listed) {
  auto last = platform::last_name(folder);
  if (!last) return std::nullopt;
  state::Container container;
  std::optional<std::vector<zarp::Asset>> assets;
  {
    auto locked = held.lock();
    container.properties = locked->properties;
    container.settings = locked->settings;
    container.flags = locked->flags;
    if (locked->assets.ok()) {
      assets.emplace();
      assets->reserve(locked->assets.value().size());
      for (const state::Asset& asset : locked->assets.value()) assets->push_back(asset.inner);
    } else {
      container.assets = Err{locked->assets.error()};
    }
  }
  container.name = OsString{std::move(*last)};
  // Outside the node's lock: links are asked of the disk.
  if (assets) container.assets = asset_states_by_listing(folder, std::move(*assets), listed);
  return container;
}

// Loads one folder: its container (its record files stamped first), and its
// sub-folders as new slots. When `held` (the node that holds the folder) is
// given and the folder's record files are as they were when the node's
// records were read, those records are taken from the node instead; whether
// they were. The stamps taken to tell are those of the read when it follows.
// The folder is listed before its records are read, so that the listing
// tells which entries the asset entries name.
bool loading_visit(LoadingSlot& slot, bool keep_files, const Node* held = nullptr) {
  const std::optional<RecordStamps> held_stamps = held != nullptr ? held->record_stamps() : std::nullopt;
  ListedEntries listed;
  if (held_stamps) {
    if (record_files_unchanged(slot.path, *held_stamps, slot.stamps)) {
      loading_list(slot, keep_files, listed);
      slot.container = container_with_held_records(slot.path, *held, listed);
      return true;
    }
  } else {
    slot.stamps = stamp_record_files(slot.path);
  }
  loading_list(slot, keep_files, listed);
  auto container = load_container_node(slot.path, &listed);
  if (container.ok()) slot.container = std::move(container).value();
  return false;
}

// The threads that load trees beside the caller, one per processor, started
// on first use and kept: starting a thread for each worker of every load
// cost more than the loads of the small trees that a storm moves about by
// the hundred, and freeing their stacks stalls every processor that the
// process runs on. It is never destroyed, so that no load still under way
// while the process ends finds it gone.
platform::TaskPool& loading_pool() {
  static platform::TaskPool& pool = *new platform::TaskPool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

// Loads the tree below `root` on a few threads sharing one stack of folders
// still to load; a worker pushes the sub-folders it finds. The call ends
// when no folder is pending; a broken invariant on a worker stops the others
// and is rethrown here. The root is loaded first on the calling thread, so a
// folder without sub-folders (most folders that arrive one at a time) starts
// no thread.
void loading_load_tree(LoadingSlot& root, bool keep_files, const HeldFolders* held) {
  auto held_at = [held](const LoadingSlot& slot) { return held != nullptr ? (*held)(slot.path) : nullptr; };
  loading_visit(root, keep_files, held_at(root));
  if (root.children.empty()) return;

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<LoadingSlot*> stack;
  // Reversed, so that one worker alone takes the folders in listing order.
  for (auto it = root.children.rbegin(); it != root.children.rend(); ++it) stack.push_back(it->get());
  size_t pending = stack.size();  // pushed but not finished
  bool stop = false;
  std::exception_ptr failure;

  auto work = [&] {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [&] { return stop || pending == 0 || !stack.empty(); });
      if (stop || pending == 0) return;
      LoadingSlot* slot = stack.back();
      stack.pop_back();
      lock.unlock();
      try {
        // On the calling thread, queries waiting meanwhile are answered; a
        // stop needs nothing here, since a stopping process lists nothing.
        (void)project_daemon::between_steps();
        loading_visit(*slot, keep_files, held_at(*slot));
      } catch (...) {
        lock.lock();
        if (!failure) failure = std::current_exception();
        stop = true;
        wake.notify_all();
        return;
      }
      lock.lock();
      // Reversed, so that one worker alone takes the folders in listing order.
      for (auto it = slot->children.rbegin(); it != slot->children.rend(); ++it) stack.push_back(it->get());
      pending += slot->children.size();
      --pending;
      if (pending == 0 || !slot->children.empty()) wake.notify_all();
    }
  };

  platform::TaskPool& pool = loading_pool();
  platform::TaskGroup workers(pool);
  for (unsigned t = 1; t < pool.threads(); ++t) workers.run(work);
  work();
  // A worker that had not started yet finds nothing pending and returns.
  workers.wait();
  if (failure) std::rethrow_exception(failure);
}

// The graph of a loaded tree: nodes in pre-order, children in listing order;
// and the kept file names of its folders, by node.
NodeGraph loading_assemble(LoadingSlot& root, ListedGraph::FileNames* file_names) {
  NodeGraph graph(std::move(*root.container));
  graph.children.clear();
  struct Visit {
    LoadingSlot* slot;
    Node node;
  };
  std::vector<Visit> stack{{&root, graph.root}};
  while (!stack.empty()) {
    Visit visit = std::move(stack.back());
    stack.pop_back();
    if (file_names != nullptr) file_names->emplace(visit.node.identity(), std::move(visit.slot->files));
    visit.node.set_link_names(std::move(visit.slot->links));
    visit.node.set_record_stamps(std::move(visit.slot->stamps));
    std::vector<Node> children;
    children.reserve(visit.slot->children.size());
    for (auto& child : visit.slot->children) {
      if (!child->container) throw BrokenInvariant("container folder without a name: " + child->path.string());
      children.emplace_back(std::move(*child->container));
      graph.parents.emplace_back(children.back(), visit.node);
    }
    for (size_t i = children.size(); i-- > 0;) stack.push_back(Visit{visit.slot->children[i].get(), children[i]});
    graph.children.emplace_back(visit.node, std::move(children));
    if (!(visit.node == graph.root)) graph.nodes.push_back(visit.node);
  }
  return graph;
}

}  // namespace

void add_graph_ignore_files(const std::filesystem::path& folder, IgnoreChain& chain) {
  local::add_folder_ignore_files(folder, chain);
}

IgnoreChain graph_ignore_rules_above(const std::filesystem::path& folder) { return local::ignore_stack_above(folder); }

bool is_graph_folder_entry(const local::FolderEntry& entry, const IgnoreChain& chain) {
  return local::keep_walk_folder(entry, chain);
}

namespace {
std::atomic<int> start_up_loads{0};
}  // namespace

StartupLoad::StartupLoad() { ++start_up_loads; }
StartupLoad::~StartupLoad() { --start_up_loads; }

std::chrono::seconds leftover_temporary_age() {
  return start_up_loads > 0 ? kStartupLeftoverAge : local::kStaleTemporaryAge;
}

Result<state::Container, ErrorKind> load_container_node(const std::filesystem::path& folder,
                                                        const ListedEntries* listed) {
  auto last = platform::last_name(folder);
  if (!last) return Err{ErrorKind::InvalidFilename};
  // A write cut by a crash left its temporary file: gone once it is old.
  (void)local::remove_stale_temporaries(local::app_dir_path(folder), leftover_temporary_age());
  state::Container container;
  container.name = OsString{std::move(*last)};
  auto files = load_container_resources(folder);
  container.properties = std::move(files.properties);
  container.settings = std::move(files.settings);
  if (files.assets.ok())
    container.assets = listed ? asset_states_by_listing(folder, std::move(files.assets).value(), *listed)
                              : asset_states_by_existence(folder, std::move(files.assets).value());
  else
    container.assets = Err{std::move(files.assets).error()};
  container.flags = load_container_flags(folder);
  return container;
}

namespace {

Result<NodeGraph, ErrorKind> load_graph_keeping(const std::filesystem::path& data_folder,
                                                ListedGraph::FileNames* file_names, const HeldFolders* held) {
  struct stat info {};
  if (::stat(data_folder.c_str(), &info) != 0) return Err{ErrorKind::NotFound};
  if (!S_ISDIR(info.st_mode)) return Err{ErrorKind::NotADirectory};

  LoadingSlot root{data_folder, std::make_shared<const IgnoreChain>(local::ignore_stack_above(data_folder)), {}, {}, {}, {}, {}};
  loading_load_tree(root, file_names != nullptr, held);
  // A folder that has a name always loads; only the root can lack one.
  if (!root.container) return Err{ErrorKind::InvalidFilename};
  return loading_assemble(root, file_names);
}

}  // namespace

Result<NodeGraph, ErrorKind> load_graph(const std::filesystem::path& data_folder) {
  return load_graph_keeping(data_folder, nullptr, nullptr);
}

Result<LoadedFolder, ErrorKind> load_folder_alone(const std::filesystem::path& folder,
                                                 std::shared_ptr<const IgnoreChain> above, const Node* held) {
  struct stat info {};
  // Not through a link: graph loading enters none.
  if (::lstat(folder.c_str(), &info) != 0) return Err{ErrorKind::NotFound};
  if (!S_ISDIR(info.st_mode)) return Err{ErrorKind::NotADirectory};
  LoadingSlot slot{folder, std::move(above), {}, {}, {}, {}, {}};
  const bool unchanged = loading_visit(slot, true, held);
  if (!slot.container) return Err{ErrorKind::InvalidFilename};
  LoadedFolder out{std::move(*slot.container), {},      std::move(slot.files), std::move(slot.links),
                   std::move(slot.stamps),     !unchanged};
  out.sub_folders.reserve(slot.children.size());
  for (const auto& child : slot.children) out.sub_folders.push_back(child->path.filename());
  return out;
}

Result<ListedGraph, ErrorKind> load_listed_graph(const std::filesystem::path& data_folder, const HeldFolders& held) {
  ListedGraph::FileNames file_names;
  auto graph = load_graph_keeping(data_folder, &file_names, held ? &held : nullptr);
  if (!graph.ok()) return Err{graph.error()};
  return ListedGraph{std::move(graph).value(), std::move(file_names)};
}

std::filesystem::path canonical_project_path(const std::filesystem::path& project_folder) {
  if (auto canonical = platform::canonical_path(project_folder); canonical.ok()) return std::move(canonical).value();
  std::filesystem::path normal = project_folder.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

std::vector<std::filesystem::path> registered_project_folders(const std::vector<std::filesystem::path>& manifest) {
  std::vector<std::filesystem::path> folders;
  for (const std::filesystem::path& entry : manifest) {
    if (!entry.is_absolute()) {
      platform::log_warn("project manifest entry skipped: the path is not absolute: " + entry.string());
      continue;
    }
    folders.push_back(canonical_project_path(entry));
  }
  return folders;
}

ProjectState load_project_state(const std::filesystem::path& project_folder) {
  ProjectState state{project_folder, FolderResource<ProjectResources>::absent()};
  if (!platform::is_folder(project_folder)) return state;

  ProjectResources resources;
  (void)local::remove_stale_temporaries(local::app_dir_path(project_folder), leftover_temporary_age());
  auto files = load_project_properties_and_settings(project_folder);
  resources.properties = std::move(files.properties);
  resources.settings = std::move(files.settings);

  std::optional<std::filesystem::path> analysis_folder;
  if (resources.properties.ok()) {
    auto folder = resources.properties.value().analysis_folder(project_folder);
    if (folder.ok()) analysis_folder = std::move(folder).value();
  }
  auto analyses = load_project_analyses(project_folder);
  if (analyses.ok())
    resources.analyses =
        analysis_states_if_folder(analysis_folder, analysis_list(std::move(analyses).value().analyses));
  else
    resources.analyses = Err{std::move(analyses).error()};

  if (resources.properties.ok()) {
    auto data_folder = resources.properties.value().data_folder(project_folder);
    if (data_folder.ok()) {
      auto graph = load_graph(data_folder.value());
      if (graph.ok()) resources.graph.present = std::move(graph).value();
    }
  }
  if (!reduce(state, ProjectAction{ProjectAction::Set{std::move(resources)}}).ok())
    throw BrokenInvariant("setting the resources of a project failed");
  return state;
}

}  // namespace zarp
