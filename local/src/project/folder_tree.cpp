#include "local/src/project/folder_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "local/src/common/walker.h"
#include "platform/src/fs.h"
#include "platform/src/task_pool.h"

namespace zarp::local {

namespace fs = std::filesystem;

namespace {

// A folder while the pool loads it. Its task lists it, creates the child
// records and starts their tasks before it reads its own files; after that
// only the child tasks write, each to its own record.
struct PendingFolder {
  fs::path path;
  std::optional<LoadedContainerFiles> files;
  std::optional<Result<FlagMap, IoSerde>> flags;
  std::vector<std::unique_ptr<PendingFolder>> children;
};

// An open descriptor, closed when it goes.
struct OpenFolder {
  int fd = -1;
  OpenFolder(int dir, const char* name) : fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenFolder() {
    if (fd >= 0) ::close(fd);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
};

// One of the files of a metadata folder, read from the folder's descriptor
// when its listing shows a regular file. Anything else (missing, a link, a
// folder, a FIFO, an unlisted folder) is opened by path as every other
// reader opens it, so its error is the same.
template <class T>
Result<T, IoSerde> read_metadata_file(int app_dir, bool listed_regular, std::string_view name, const fs::path& path) {
  if (listed_regular) {
    auto file = platform::ReadableFile::open_listed_at(app_dir, name.data());
    if (file.ok()) return read_json_file<T>(*file);
  }
  return load_json_file<T>(path);
}

// The metadata folder's files as its listing shows them.
struct MetadataListing {
  bool container = false, assets = false, settings = false;  // listed as regular files
  bool flags = false;                                         // listed, whatever its type
};

void load_pending_folder(platform::TaskGroup& group, PendingFolder& folder, const IgnoreMatcher* rules) {
  // The folder is opened once: its listing, its metadata folder and the
  // files in that are reached from its descriptor, and only the folders a
  // walk enters get a path of their own.
  const OpenFolder dir(AT_FDCWD, folder.path.c_str());
  if (dir.fd >= 0)
    (void)visit_open_folder(dir.fd, false, [&](std::string_view name, EntryType type) {
      // Most entries (".zarp" in every folder, the data files) are passed
      // over by name and type, before a path is made.
      if (!may_enter_sub_folder(name, type)) return;
      fs::path sub = folder.path / name;
      if (rules != nullptr && is_ignored(*rules, sub, true)) return;
      folder.children.push_back(std::make_unique<PendingFolder>(PendingFolder{std::move(sub), {}, {}, {}}));
    });
  for (const auto& child : folder.children)
    group.run([&group, child = child.get(), rules] { load_pending_folder(group, *child, rules); });
  // The root is canonical and listed folders are no links, so every path
  // here is canonical already: the container files are read as they are.
  // One listing of the metadata folder: a write cut by a crash left its
  // temporary file there (gone once it is old), and a folder without a
  // flags file, the most common case, costs no failed open.
  const OpenFolder app = dir.fd >= 0 ? OpenFolder(dir.fd, kAppDir.data())
                                     : OpenFolder(AT_FDCWD, app_dir_path(folder.path).c_str());
  MetadataListing listed;
  if (app.fd >= 0)
    (void)visit_open_folder(app.fd, false, [&](std::string_view name, EntryType type) {
      const bool regular = type == EntryType::File;
      if (name == kContainerFile)
        listed.container = regular;
      else if (name == kAssetsFile)
        listed.assets = regular;
      else if (name == kContainerSettingsFile)
        listed.settings = regular;
      else if (name == kFlagsFile)
        listed.flags = true;
      else if (regular)
        (void)remove_if_stale_temporary_at(app.fd, name.data());
    });
  folder.files = LoadedContainerFiles{
      read_metadata_file<StoredProperties>(app.fd, listed.container, kContainerFile, container_file_path(folder.path)),
      read_metadata_file<AssetList>(app.fd, listed.assets, kAssetsFile, assets_file_path(folder.path)),
      read_metadata_file<container::Settings>(app.fd, listed.settings, kContainerSettingsFile,
                                              container_settings_file_path(folder.path))};
  folder.flags = listed.flags ? load_flags_file(flags_file_path(folder.path)) : Err{IoSerde::io(ErrorKind::NotFound)};
}

// The loaded folders in pre-order, children in listing order. An explicit
// stack: a deep tree does not deepen the call stack.
FolderGraph flatten_pending(PendingFolder& root) {
  FolderGraph graph;
  std::vector<std::pair<PendingFolder*, std::optional<std::size_t>>> stack{{&root, std::nullopt}};
  while (!stack.empty()) {
    auto [folder, parent] = stack.back();
    stack.pop_back();
    const std::size_t index = graph.folders.size();
    graph.folders.push_back(LoadedFolder{std::move(folder->path), parent, {}, std::move(*folder->files),
                                         std::move(*folder->flags)});
    if (parent) graph.folders[*parent].children.push_back(index);
    for (auto it = folder->children.rbegin(); it != folder->children.rend(); ++it) stack.emplace_back(it->get(), index);
  }
  return graph;
}

bool folder_loaded(const LoadedFolder& f) { return f.files.properties.ok() && f.files.assets.ok() && f.files.settings.ok(); }

}  // namespace

std::optional<fs::path> project_root_path(const fs::path& path) {
  for (fs::path folder = path;; folder = folder.parent_path()) {
    std::error_code ec;
    (void)fs::status(project_file_path(folder), ec);
    if (!ec) return folder;
    if (!folder.has_relative_path() || folder.parent_path() == folder) return std::nullopt;
  }
}

Result<FolderGraph, TreeLoadError> load_folder_graph(const fs::path& root, const FolderLoadOptions& options) {
  std::error_code ec;
  const fs::file_status status = fs::status(root, ec);
  if (ec) return Err{TreeLoadError{TreeLoadError::Root{ErrorKind::NotFound}}};
  if (!fs::is_directory(status)) return Err{TreeLoadError{TreeLoadError::Root{ErrorKind::NotADirectory}}};
  auto canonical = platform::canonical_path(root);
  if (!canonical.ok()) return Err{TreeLoadError{TreeLoadError::Root{ErrorKind::NotFound}}};

  // Looked up from the canonical root, so that the matcher's root and the
  // paths it is given share one prefix.
  std::optional<IgnoreMatcher> rules;
  if (std::optional<fs::path> project = project_root_path(*canonical)) {
    auto loaded = load_project_ignore(*project);
    if (!loaded.ok()) return Err{TreeLoadError{TreeLoadError::Ignore{*project / ignore_file_name(), loaded.error()}}};
    rules = std::move(loaded).value();
  }
  const IgnoreMatcher* matcher = rules && !rules->rules.empty() ? &*rules : nullptr;

  PendingFolder top{std::move(canonical).value(), {}, {}, {}};
  {
    platform::TaskPool pool(options.threads);
    platform::TaskGroup group(pool);
    group.run([&] { load_pending_folder(group, top, matcher); });
    group.wait();
  }
  return flatten_pending(top);
}

bool all_folders_loaded(const FolderGraph& graph) {
  for (const LoadedFolder& f : graph.folders)
    if (!folder_loaded(f)) return false;
  return true;
}

Result<ResourceTree<Container>, TreeLoadError> load_folder_tree(const fs::path& root, const FolderLoadOptions& options) {
  FolderGraph graph = ZARP_TRY(load_folder_graph(root, options));
  if (!all_folders_loaded(graph)) return Err{TreeLoadError{TreeLoadError::Load{std::move(graph)}}};

  std::unordered_map<ResourceId, ChildIds> edges;
  for (const LoadedFolder& f : graph.folders) {
    ChildIds children;
    std::unordered_set<ResourceId> seen;
    for (std::size_t child : f.children) {
      const ResourceId& id = graph.folders[child].files.properties->rid;
      if (seen.insert(id).second) children.push_back(id);
    }
    edges.insert_or_assign(f.files.properties->rid, std::move(children));
  }
  std::unordered_map<ResourceId, Container> nodes;
  for (LoadedFolder& f : graph.folders) {
    const ResourceId id = f.files.properties->rid;
    nodes.insert_or_assign(id, container_from_files(std::move(f.path), std::move(f.files)).value());
  }
  auto tree = build_resource_tree(std::move(nodes), std::move(edges));
  if (!tree.ok()) return Err{TreeLoadError{TreeLoadError::Tree{tree.error()}}};
  return std::move(tree).value();
}

}  // namespace zarp::local
