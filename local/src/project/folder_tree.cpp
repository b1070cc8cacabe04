#include "local/src/project/folder_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>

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
  std::size_t name_at = 0;  // where its own name begins in `path`
};

// An open descriptor, closed when it goes.
struct OpenFolder {
  int fd = -1;
  OpenFolder() = default;
  OpenFolder(int dir, const char* name, int flags = 0)
      : fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags)) {}
  ~OpenFolder() {
    if (fd >= 0) ::close(fd);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
};

// What every folder task of one load shares.
struct TreeLoad {
  platform::TaskGroup& group;
  const IgnoreMatcher* rules = nullptr;
  // The root's device when its file system counts a folder's sub-folders in
  // its link count (2 and one per sub-folder), as ext2/3/4, XFS and tmpfs
  // do; none elsewhere. A folder of that device whose count leaves room for
  // no folder but its metadata folder is not listed.
  std::optional<dev_t> counting_device;
  // Folders kept open for their children to be opened from; past a bound,
  // children are opened by path, so a wide tree cannot run out of
  // descriptors.
  std::atomic<int> kept_open{0};
  static constexpr int kKeptOpenBound = 256;
  std::atomic<std::size_t> folders{1};  // made so far, the root included
};

// A listed folder kept open while its children are loaded from it.
struct SharedFolder {
  OpenFolder dir;
  TreeLoad& load;
  explicit SharedFolder(TreeLoad& l) : load(l) { load.kept_open.fetch_add(1); }
  ~SharedFolder() { load.kept_open.fetch_sub(1); }
};

bool counts_sub_folders(const fs::path& root) {
  struct statfs info {};
  if (::statfs(root.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x01021994:  // tmpfs
      return true;
    default:
      return false;
  }
}

// A file whose first short read is its end.
class ShortReadEnds final : public json::ByteSource {
 public:
  explicit ShortReadEnds(platform::ReadableFile& file) : file_(file) {}
  Result<size_t, platform::OsError> read(uint8_t* buf, size_t n) override {
    if (ended_) return size_t{0};
    auto got = file_.read(buf, n);
    if (got.ok() && got.value() < n) ended_ = true;
    return got;
  }

 private:
  platform::ReadableFile& file_;
  bool ended_ = false;
};

// One of the files of a metadata folder, read from the folder's descriptor
// when its listing shows a regular file. Anything else (missing, a link, a
// folder, a FIFO, an unlisted folder) is opened by path as every other
// reader opens it, so its error is the same.
// On a local file system (`local`) a read returns fewer bytes than asked
// only at the end of a regular file (or just before an error), so the read
// that would return 0 is left out.
template <class T>
Result<T, IoSerde> read_metadata_file(int app_dir, bool listed_regular, bool local, std::string_view name,
                                      const fs::path& path) {
  if (listed_regular) {
    auto file = platform::ReadableFile::open_listed_at(app_dir, name.data());
    if (file.ok() && !local) return read_json_file<T>(*file);
    if (file.ok()) {
      ShortReadEnds source(*file);
      return read_json_source<T>(source);
    }
  }
  return load_json_file<T>(path);
}

// The metadata folder's files as its listing shows them.
struct MetadataListing {
  bool container = false, assets = false, settings = false;  // listed as regular files
  bool flags = false;                                         // listed, whatever its type
};

void load_pending_folder(TreeLoad& load, PendingFolder& folder, std::shared_ptr<SharedFolder> parent) {
  // A folder is reached from its parent's descriptor where that is kept,
  // else by its path; its metadata folder and the files in that from the
  // folder's own descriptor, or from the parent's for a folder that holds
  // no other folder and so is not listed.
  const int base = parent ? parent->dir.fd : AT_FDCWD;
  const std::string_view name = std::string_view(folder.path.native()).substr(parent ? folder.name_at : 0);
  const std::string at(name);
  nlink_t links = 0;  // 2 and one per sub-folder, where counted
  if (load.counting_device) {
    struct stat info {};
    if (::fstatat(base, at.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
        info.st_dev == *load.counting_device)
      links = info.st_nlink;
  }
  bool leaf = links == 2 || links == 3;  // holds no folder but its metadata folder, if that
  OpenFolder app;
  if (leaf) {
    // A count of 3 leaves room for one folder: the metadata folder if it is
    // a folder (a link to one is not counted, and is opened by path below).
    const std::string app_at = at + "/" + std::string(kAppDir);
    app.fd = ::openat(base, app_at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (links == 3) leaf = app.fd >= 0;
  }
  std::shared_ptr<SharedFolder> self;
  if (!leaf) {
    auto opened = std::make_shared<SharedFolder>(load);
    opened->dir.fd = ::openat(base, at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened->dir.fd >= 0) {
      (void)visit_open_folder(opened->dir.fd, false, [&](std::string_view entry, EntryType type) {
        // Most entries (".zarp" in every folder, the data files) are passed
        // over by name and type, before a path is made. A temporary folder
        // left by a command cut short goes once it is old.
        if (!may_enter_sub_folder(entry, type)) {
          if (type == EntryType::Folder) (void)remove_if_stale_temporary_folder_at(opened->dir.fd, entry.data());
          return;
        }
        fs::path sub = folder.path / entry;
        if (load.rules != nullptr && is_ignored(*load.rules, sub, true)) return;
        const std::size_t sub_name_at = sub.native().size() - entry.size();
        folder.children.push_back(
            std::make_unique<PendingFolder>(PendingFolder{std::move(sub), {}, {}, {}, sub_name_at}));
      });
      if (app.fd < 0)
        app.fd = ::openat(opened->dir.fd, kAppDir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (!folder.children.empty() && load.kept_open.load() <= TreeLoad::kKeptOpenBound) self = std::move(opened);
    }
  }
  parent.reset();
  load.folders.fetch_add(folder.children.size(), std::memory_order_relaxed);
  for (const auto& child : folder.children)
    load.group.run([&load, child = child.get(), self] { load_pending_folder(load, *child, self); });
  // Opened from a descriptor of the counted device without following a
  // link, the metadata folder is on that device's local file system; a
  // linked one is opened by path and read without that trust.
  const bool local = links != 0 && app.fd >= 0;
  if (app.fd < 0) app.fd = ::open(app_dir_path(folder.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The root is canonical and listed folders are no links, so every path
  // here is canonical already: the container files are read as they are.
  // One listing of the metadata folder: a write cut by a crash left its
  // temporary file there (gone once it is old), and a folder without a
  // flags file, the most common case, costs no failed open.
  MetadataListing listed;
  if (app.fd >= 0)
    (void)visit_open_folder(app.fd, false, [&](std::string_view entry, EntryType type) {
      const bool regular = type == EntryType::File;
      if (entry == kContainerFile)
        listed.container = regular;
      else if (entry == kAssetsFile)
        listed.assets = regular;
      else if (entry == kContainerSettingsFile)
        listed.settings = regular;
      else if (entry == kFlagsFile)
        listed.flags = true;
      else if (regular)
        (void)remove_if_stale_temporary_at(app.fd, entry.data());
    });
  folder.files = LoadedContainerFiles{
      read_metadata_file<StoredProperties>(app.fd, listed.container, local, kContainerFile,
                                           container_file_path(folder.path)),
      read_metadata_file<AssetList>(app.fd, listed.assets, local, kAssetsFile, assets_file_path(folder.path)),
      read_metadata_file<container::Settings>(app.fd, listed.settings, local, kContainerSettingsFile,
                                              container_settings_file_path(folder.path))};
  folder.flags = listed.flags ? load_flags_file(flags_file_path(folder.path)) : Err{IoSerde::io(ErrorKind::NotFound)};
}

// The loaded folders in pre-order, children in listing order. An explicit
// stack: a deep tree does not deepen the call stack.
FolderGraph flatten_pending(PendingFolder& root, std::size_t count) {
  FolderGraph graph;
  graph.folders.reserve(count);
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

  PendingFolder top{std::move(canonical).value(), {}, {}, {}, 0};
  std::optional<dev_t> counting_device;
  if (struct stat info {}; counts_sub_folders(top.path) && ::stat(top.path.c_str(), &info) == 0)
    counting_device = info.st_dev;
  std::size_t count = 0;
  {
    platform::TaskPool pool(options.threads);
    platform::TaskGroup group(pool);
    TreeLoad load{group, matcher, counting_device};
    group.run([&] { load_pending_folder(load, top, nullptr); });
    group.wait();
    count = load.folders.load();
  }
  return flatten_pending(top, count);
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
  edges.reserve(graph.folders.size());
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
  nodes.reserve(graph.folders.size());
  for (LoadedFolder& f : graph.folders) {
    const ResourceId id = f.files.properties->rid;
    nodes.insert_or_assign(id, container_from_files(std::move(f.path), std::move(f.files)).value());
  }
  auto tree = build_resource_tree(std::move(nodes), std::move(edges));
  if (!tree.ok()) return Err{TreeLoadError{TreeLoadError::Tree{tree.error()}}};
  return std::move(tree).value();
}

}  // namespace zarp::local
