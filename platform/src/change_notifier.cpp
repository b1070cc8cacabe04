#include "platform/src/change_notifier.h"

#include <optional>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/src/invariant.h"
#include "platform/src/path_names.h"
#include "platform/src/thread.h"
#include "platform/src/thread_annotations.h"

namespace zarp::platform {

Result<FileIdentifier, ErrorKind> read_file_identifier(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Err{error_kind_from_errno(errno)};
  return FileIdentifier{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace notify {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Repeated separators collapsed, a trailing one dropped: the form in which
// roots and watch paths are kept and compared.
std::string normal_form(const std::filesystem::path& p) {
  std::string out;
  for (char c : p.native()) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string join(const std::string& folder, const char* name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

const char* kind_text(const ErrorKindOf& k) {
  struct V {
    const char* operator()(const Generic&) { return "Generic"; }
    const char* operator()(const Io&) { return "Io"; }
    const char* operator()(const PathNotFound&) { return "PathNotFound"; }
    const char* operator()(const WatchNotFound&) { return "WatchNotFound"; }
    const char* operator()(const InvalidConfig&) { return "InvalidConfig"; }
    const char* operator()(const TooManyWatches&) { return "TooManyWatches"; }
  };
  return std::visit(V{}, k);
}

}  // namespace

std::string describe(const NotifyError& e) {
  std::string out = kind_text(e.kind);
  if (auto* g = std::get_if<Generic>(&e.kind)) out += "(\"" + g->message + "\")";
  if (auto* io = std::get_if<Io>(&e.kind)) out += "(" + std::string(name(io->kind)) + ")";
  out += " [";
  for (std::size_t i = 0; i < e.paths.size(); ++i) out += (i ? ", \"" : "\"") + e.paths[i].native() + "\"";
  return out + "]";
}

NotifyError error_from_errno(int errno_value, std::filesystem::path path) {
  NotifyError e;
  if (errno_value == ENOENT)
    e.kind = PathNotFound{};
  else if (errno_value == ENOSPC)
    e.kind = TooManyWatches{};
  else
    e.kind = Io{error_kind_from_errno(errno_value)};
  e.paths.push_back(std::move(path));
  return e;
}

// The parts of the debouncer's state, each with its own lock. Not in an
// unnamed namespace: the state that holds them is declared in the header.
namespace debouncer_parts {

// The roots and the inotify watches that follow them. Taken by watch and
// unwatch and by the reader, each time for one table change or one inotify
// call, never across a walk of the disk (a walk of a large tree would hold
// back the reading of events until the kernel's queue overflowed).
struct WatchTable {
  struct Root {
    std::string path;
    bool folder = false;
  };
  struct Watch {
    std::string path;
    bool tree = false;            // a folder below a folder root: everything in it counts
    std::set<std::string> files;  // names of file roots in this folder
  };

  int inotify_fd = -1;  // set before the threads start, then only read
  // For tests: the number of watches beyond which adding one fails as at
  // the kernel's limit (0: none of our own).
  std::atomic<std::size_t> watch_limit{0};

  mutable Mutex mutex;
  std::vector<Root> roots ZARP_GUARDED_BY(mutex);
  std::unordered_map<int, Watch> watches ZARP_GUARDED_BY(mutex);
  // Folders that the kernel's watch limit left unwatched and that an error
  // has named already: the walks after an overflow meet the same limit at
  // the same folders, and name only those not named before. A folder leaves
  // the set once it is watched.
  std::unordered_set<std::string> named_unwatched ZARP_GUARDED_BY(mutex);
  // Folders that could not be watched because nothing was at their path
  // any more, most recent last (a bounded number): the creation of a folder
  // made just before a folder above it was renamed may be read after the
  // rename was made, under the old path; the folder is watched where it
  // went once the rename is read.
  std::deque<std::string> missed_folders ZARP_GUARDED_BY(mutex);

  bool covered_by_folder_root(const std::string& path) const ZARP_REQUIRES(mutex) {
    for (const Root& r : roots)
      if (r.folder && text_at_or_below(path, r.path)) return true;
    return false;
  }

  bool is_folder_root(const std::string& path) const ZARP_REQUIRES(mutex) {
    for (const Root& r : roots)
      if (r.folder && r.path == path) return true;
    return false;
  }

  std::vector<std::string> folder_roots() const ZARP_EXCLUDES(mutex) {
    std::vector<std::string> out;
    MutexLock lock(mutex);
    for (const Root& r : roots)
      if (r.folder) out.push_back(r.path);
    return out;
  }

  // Adds (or refreshes) the watch of one folder; returns the wd or the
  // errno. When the folder's inode already had a watch as a folder root
  // under another path, that path goes to `moved_root`.
  Result<int, int> add_folder_watch(const std::string& path, bool follow, std::string* moved_root = nullptr)
      ZARP_REQUIRES(mutex) {
    int wd = ::inotify_add_watch(inotify_fd, path.c_str(), kMask | (follow ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
      const int code = errno;
      if (code == ENOENT) {
        constexpr std::size_t kMissedKept = 1024;
        if (missed_folders.size() == kMissedKept) missed_folders.pop_front();
        missed_folders.push_back(path);
      }
      return Err{code};
    }
    auto [it, added] = watches.try_emplace(wd);
    const std::size_t limit = watch_limit.load();
    if (added && limit != 0 && watches.size() > limit) {
      ::inotify_rm_watch(inotify_fd, wd);
      watches.erase(it);
      return Err{ENOSPC};
    }
    if (!added && moved_root && it->second.path != path && is_folder_root(it->second.path))
      *moved_root = it->second.path;
    it->second.path = path;
    if (!named_unwatched.empty()) named_unwatched.erase(path);
    return wd;
  }

  void drop_watch(int wd) ZARP_REQUIRES(mutex) {
    ::inotify_rm_watch(inotify_fd, wd);
    watches.erase(wd);
  }

  // Drops the tree watches at or below `folder` that no folder root still
  // covers (after a root went, or a folder left every root).
  void drop_tree_watches(const std::string& folder, bool even_if_covered) ZARP_REQUIRES(mutex) {
    std::vector<int> gone;
    for (auto& [wd, w] : watches) {
      if (!w.tree || !text_at_or_below(w.path, folder)) continue;
      if (!even_if_covered && covered_by_folder_root(w.path)) continue;
      w.tree = false;
      if (w.files.empty()) gone.push_back(wd);
    }
    for (int wd : gone) drop_watch(wd);
  }

  void rewrite_paths(const std::string& from, const std::string& to) ZARP_REQUIRES(mutex) {
    for (auto& [wd, w] : watches)
      if (auto moved = text_moved(w.path, from, to)) w.path = std::move(*moved);
  }

  // Forgets the folders missed below `old_path`; whether there were any.
  bool forget_missed_below(const std::string& old_path) ZARP_REQUIRES(mutex) {
    return std::erase_if(missed_folders, [&](const std::string& missed) {
             return missed.size() > old_path.size() && missed.starts_with(old_path) && missed[old_path.size()] == '/';
           }) > 0;
  }
};

// The walks of trees that arrived (a folder created or moved in, every
// folder root after an overflow), done in order on the walker thread so
// that the reader goes on reading the kernel's queue meanwhile; their
// outcomes go back to the reader, which notes them. Never locked together
// with the watch table.
struct WalkQueue {
  struct TreeWalk {
    std::string top;
    bool follow_top = false;
    bool report = false;  // the entries found are noted as created
    bool rescan = false;  // a folder root walked again after an overflow
  };
  struct Found {
    std::string path;
    ItemKind item = ItemKind::Any;
    std::chrono::steady_clock::time_point time;
  };
  struct WalkOutcome {
    std::vector<Found> found;
    std::optional<NotifyError> error;
    bool rescan = false;
  };

  // Tree walks under way on any thread, queued ones included: a folder
  // renamed meanwhile may have been passed over by a walk under its old
  // name.
  std::atomic<int> under_way{0};

  Mutex mutex;
  std::condition_variable changed;
  std::deque<TreeWalk> queue ZARP_GUARDED_BY(mutex);
  std::vector<WalkOutcome> outcomes ZARP_GUARDED_BY(mutex);
  bool held ZARP_GUARDED_BY(mutex) = false;  // for tests: every walk waits before each folder
  bool stopping ZARP_GUARDED_BY(mutex) = false;

  void push(TreeWalk walk) ZARP_EXCLUDES(mutex) {
    {
      MutexLock lock(mutex);
      queue.push_back(std::move(walk));
    }
    changed.notify_all();
  }

  // The next walk, once there is one; none once stopping.
  std::optional<TreeWalk> next() ZARP_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    while (!stopping && queue.empty()) lock.wait(changed);
    if (stopping) return std::nullopt;
    TreeWalk walk = std::move(queue.front());
    queue.pop_front();
    return walk;
  }

  void finished(WalkOutcome outcome) ZARP_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    outcomes.push_back(std::move(outcome));
  }

  std::vector<WalkOutcome> take_outcomes() ZARP_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    return std::exchange(outcomes, {});
  }

  // Waits while the walks are held; false once stopping.
  bool wait_while_held() ZARP_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    while (held && !stopping) lock.wait(changed);
    return !stopping;
  }

  void hold(bool hold_them) ZARP_EXCLUDES(mutex) {
    {
      MutexLock lock(mutex);
      held = hold_them;
    }
    changed.notify_all();
  }

  void stop() ZARP_EXCLUDES(mutex) {
    {
      MutexLock lock(mutex);
      stopping = true;
    }
    changed.notify_all();
  }
};

// The batch being gathered, and what the reader knows of the walks it
// queued. Reader thread only: no lock.
struct BatchBuilder {
  std::vector<Notification> pending;
  std::vector<NotifyError> pending_errors;
  std::chrono::steady_clock::time_point last_event;
  std::unordered_map<std::string, std::size_t> last_of_path;  // index into pending
  struct FromHalf {
    std::size_t index;
    std::string path;
    bool folder;
  };
  std::unordered_map<std::uint32_t, FromHalf> open_froms;  // by cookie, until the batch goes
  std::vector<std::uint32_t> undecided_folder_froms;     // folder moves not yet seen arriving
  // Old names of renames in the folder of a file root that are no root
  // themselves (an atomic save's temporary file), by cookie: reported only
  // when their new name is a root, as the pair.
  std::unordered_map<std::uint32_t, std::string> hidden_froms;
  // Walks queued whose outcome has not been noted yet. A batch waits for
  // them (up to its latest time), so that a tree's entries come with its
  // arrival, as a fresh listing would give them.
  std::size_t walks_outstanding = 0;
  std::size_t rescan_walks_outstanding = 0;  // of them, those after an overflow

  bool has_pending() const { return !pending.empty() || !pending_errors.empty(); }

  // Appends a notification, unless it repeats the last one of its path
  // (a second write to a file in one quiet period says nothing new).
  void note(NotificationKind kind, std::vector<std::filesystem::path> paths, Attributes attrs,
            std::chrono::steady_clock::time_point now) {
    last_event = now;
    if (paths.size() == 1 && !attrs.tracker) {
      const std::string& key = paths[0].native();
      auto it = last_of_path.find(key);
      if (it != last_of_path.end() && pending[it->second].kind == kind &&
          !pending[it->second].attributes.tracker &&
          (std::holds_alternative<Create>(kind) || std::holds_alternative<Modify>(kind)))
        return;
      last_of_path[key] = pending.size();
    }
    pending.push_back(Notification{std::move(kind), std::move(paths), attrs, now});
  }

  void flush(Sender<DebouncedBatch>& output) {
    if (!pending_errors.empty()) {
      (void)output.send(DebouncedBatch{std::move(pending_errors)});
      pending_errors.clear();
    }
    if (!pending.empty()) {
      (void)output.send(DebouncedBatch{std::move(pending)});
      pending.clear();
    }
    last_of_path.clear();
    open_froms.clear();
    hidden_froms.clear();
  }
};

}  // namespace debouncer_parts

using debouncer_parts::BatchBuilder;
using debouncer_parts::WalkQueue;
using debouncer_parts::WatchTable;

struct Debouncer::State {
  using TreeWalk = WalkQueue::TreeWalk;
  using Found = WalkQueue::Found;
  using WalkOutcome = WalkQueue::WalkOutcome;

  std::chrono::milliseconds timeout{};
  Sender<DebouncedBatch> output;
  int inotify_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> overflow_injected{false};
  NamedThread thread;
  NamedThread walker;  // walks the trees that arrive, off the reader thread

  WatchTable table;
  WalkQueue walks;
  BatchBuilder batch;  // the reader's alone

  explicit State(Sender<DebouncedBatch> out) : output(std::move(out)) {}

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void note(NotificationKind kind, std::vector<std::filesystem::path> paths, Attributes attrs,
            std::chrono::steady_clock::time_point now) {
    batch.note(std::move(kind), std::move(paths), attrs, now);
  }

  // Watches `top` and every folder below it; when `found` is given, also
  // keeps the entries found there (they may predate the watch). The lock is
  // taken for each watch alone, the listings are read without it. At the
  // kernel's watch limit the walk stops, and the error names every folder
  // whose tree is left unwatched; a `rescan` (the walk after an overflow)
  // names only those no error has named before, and fails only if there are
  // any. Folders that vanish meanwhile are skipped. `moved_root`: as
  // add_folder_watch, for `top`.
  Result<void, NotifyError> add_tree(const std::string& top, bool follow_top, std::vector<Found>* found,
                                     std::string* moved_root = nullptr, bool rescan = false)
      ZARP_EXCLUDES(table.mutex) {
    struct Walking {
      std::atomic<int>& count;
      explicit Walking(std::atomic<int>& c) : count(c) { ++count; }
      ~Walking() { --count; }
    } walking(walks.under_way);
    std::vector<std::string> stack{top};
    bool first = true;
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      if (!walks.wait_while_held()) return {};  // the debouncer is going away
      {
        MutexLock lock(table.mutex);
        auto wd = table.add_folder_watch(dir, first && follow_top, first ? moved_root : nullptr);
        if (!wd) {
          int code = wd.error();
          if (code == ENOSPC) {
            NotifyError e = error_from_errno(code, dir);
            for (auto it = stack.rbegin(); it != stack.rend(); ++it) e.paths.push_back(*it);
            // Every folder is noted as named; a rescan leaves out those named before.
            std::vector<std::filesystem::path> named;
            for (std::filesystem::path& p : e.paths)
              if (table.named_unwatched.insert(p.native()).second || !rescan) named.push_back(std::move(p));
            e.paths = std::move(named);
            if (e.paths.empty()) return {};
            return Err{std::move(e)};
          }
          if (first) return Err{error_from_errno(code, dir)};
          continue;  // gone again, or not readable: nothing to follow there
        }
        table.watches[*wd].tree = true;
      }
      first = false;
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string child = join(dir, e->d_name);
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st;
          if (::lstat(child.c_str(), &st) == 0) type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_DIR) stack.push_back(child);
        if (found)
          found->push_back(Found{std::move(child), type == DT_DIR ? ItemKind::Folder : ItemKind::File,
                                 std::chrono::steady_clock::now()});
      }
      ::closedir(d);
    }
    return {};
  }

  // The watch of one folder of a tree alone: the first step of add_tree.
  Result<void, NotifyError> add_top_watch(const std::string& top, std::string* moved_root)
      ZARP_EXCLUDES(table.mutex) {
    MutexLock lock(table.mutex);
    auto wd = table.add_folder_watch(top, false, moved_root);
    if (!wd) {
      if (wd.error() == ENOSPC) table.named_unwatched.insert(top);
      return Err{error_from_errno(wd.error(), top)};
    }
    table.watches[*wd].tree = true;
    return {};
  }

  // Reader thread only. The walk counts as under way from now on, so that a
  // folder renamed before the walker reaches it is walked again.
  void queue_walk(TreeWalk walk) {
    ++walks.under_way;
    ++batch.walks_outstanding;
    if (walk.rescan) ++batch.rescan_walks_outstanding;
    walks.push(std::move(walk));
  }

  // The walker thread: one queued walk after another, until stopped.
  void walk_queued() {
    while (std::optional<TreeWalk> walk = walks.next()) {
      WalkOutcome outcome;
      outcome.rescan = walk->rescan;
      auto added =
          add_tree(walk->top, walk->follow_top, walk->report ? &outcome.found : nullptr, nullptr, walk->rescan);
      if (!added && !std::holds_alternative<PathNotFound>(added.error().kind)) outcome.error = std::move(added).error();
      walks.finished(std::move(outcome));
      --walks.under_way;
      wake();
    }
  }

  // Reader thread only: notes what the finished walks found.
  void note_walk_outcomes(std::chrono::steady_clock::time_point now) {
    std::vector<WalkOutcome> outcomes = walks.take_outcomes();
    for (WalkOutcome& outcome : outcomes) {
      for (Found& entry : outcome.found) note(Create{entry.item}, {std::move(entry.path)}, {}, entry.time);
      if (outcome.error) batch.pending_errors.push_back(std::move(*outcome.error));
      --batch.walks_outstanding;
      if (outcome.rescan) --batch.rescan_walks_outstanding;
    }
    if (!outcomes.empty()) batch.last_event = now;
  }

  // --- reading the kernel's events (reader thread) ---

  void note_overflow(std::chrono::steady_clock::time_point now) ZARP_EXCLUDES(table.mutex) {
    Attributes attrs;
    attrs.rescan = true;
    note(OtherChange{}, {}, attrs, now);
    // Folders created while events were lost have no watch yet.
    for (const std::string& root : table.folder_roots()) queue_walk(TreeWalk{root, true, false, true});
  }

  void handle_root_gone(int wd, std::uint32_t mask, std::chrono::steady_clock::time_point now)
      ZARP_REQUIRES(table.mutex) {
    WatchTable::Watch& w = table.watches.at(wd);
    if ((mask & IN_MOVE_SELF) && !w.files.empty()) {
      // The folder of file roots moved away: the watch would follow it and
      // name its files by their old paths. The roots are gone from their
      // place (a removed folder reported its files itself).
      for (const std::string& name : w.files) note(Remove{ItemKind::File}, {join(w.path, name.c_str())}, {}, now);
      w.files.clear();
      if (!w.tree) {
        table.drop_watch(wd);
        return;
      }
    }
    if (!table.is_folder_root(w.path)) return;  // an inner folder: its parent reports it
    std::string path = w.path;
    if (mask & IN_DELETE_SELF)
      note(Remove{ItemKind::Folder}, {path}, {}, now);
    else
      note(Modify{ModifySort::Name, RenameHalf::From}, {path}, {}, now);
    table.drop_tree_watches(path, true);
  }

  // A folder that arrived in a tree, to be watched once the lock is released.
  struct Arrival {
    std::string path;
    bool report = false;                  // created: its entries are noted too
    std::optional<std::uint32_t> cookie;  // renamed in, its old half unseen: noted after the walk
  };

  // What the event says, and the folder that arrived with it, if any.
  std::optional<Arrival> read_event(const inotify_event& ev, std::chrono::steady_clock::time_point now)
      ZARP_EXCLUDES(table.mutex) {
    MutexLock lock(table.mutex);
    auto it = table.watches.find(ev.wd);
    if (it == table.watches.end()) return std::nullopt;
    if (ev.mask & IN_IGNORED) {
      table.watches.erase(it);
      return std::nullopt;
    }
    if (ev.len == 0 || ev.name[0] == '\0') {
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) handle_root_gone(ev.wd, ev.mask, now);
      return std::nullopt;
    }
    WatchTable::Watch& w = it->second;
    std::string path = join(w.path, ev.name);
    if (!w.tree && !w.files.count(ev.name)) {
      if (ev.mask & IN_MOVED_FROM) batch.hidden_froms[ev.cookie] = std::move(path);
      return std::nullopt;
    }
    const bool folder = ev.mask & IN_ISDIR;
    const bool in_tree = w.tree;
    const ItemKind item = folder ? ItemKind::Folder : ItemKind::File;

    if (ev.mask & IN_CREATE) {
      note(Create{item}, {path}, {}, now);
      if (folder && in_tree) return Arrival{path, true, std::nullopt};
    } else if (ev.mask & IN_DELETE) {
      note(Remove{item}, {path}, {}, now);
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      note(Modify{ModifySort::Data}, {path}, {}, now);
    } else if (ev.mask & IN_ATTRIB) {
      note(Modify{ModifySort::Metadata}, {path}, {}, now);
    } else if (ev.mask & IN_MOVED_FROM) {
      Attributes attrs;
      attrs.tracker = ev.cookie;
      batch.open_froms[ev.cookie] = BatchBuilder::FromHalf{batch.pending.size(), path, folder};
      if (folder) batch.undecided_folder_froms.push_back(ev.cookie);
      note(Modify{ModifySort::Name, RenameHalf::From}, {path}, attrs, now);
    } else if (ev.mask & IN_MOVED_TO) {
      return handle_moved_to(path, folder, in_tree, ev.cookie, now);
    }
    return std::nullopt;
  }

  void handle_event(const inotify_event& ev, std::chrono::steady_clock::time_point now) ZARP_EXCLUDES(table.mutex) {
    if (ev.mask & IN_Q_OVERFLOW) {
      note_overflow(now);
      return;
    }
    std::optional<Arrival> arrival = read_event(ev, now);
    if (!arrival) return;
    // The folder itself is watched at once (which also tells whether it is
    // a root moved in); what lies below it is walked on the walker thread.
    std::string moved_root;
    auto added = add_top_watch(arrival->path, arrival->cookie ? &moved_root : nullptr);
    if (added)
      queue_walk(TreeWalk{arrival->path, false, arrival->report, false});
    else if (!std::holds_alternative<PathNotFound>(added.error().kind))
      batch.pending_errors.push_back(std::move(added).error());
    if (!arrival->cookie) return;
    Attributes attrs;
    attrs.tracker = *arrival->cookie;
    // A watched root moved into another root: its watch was taken over by
    // the arrival's, so its own departure is never reported; the pair says
    // where it went.
    if (!moved_root.empty())
      note(Modify{ModifySort::Name, RenameHalf::Both, ItemKind::Folder}, {moved_root, arrival->path}, attrs, now);
    else
      note(Modify{ModifySort::Name, RenameHalf::To}, {arrival->path}, attrs, now);
  }

  // The folder to watch, if any.
  std::optional<Arrival> handle_moved_to(const std::string& path, bool folder, bool in_tree, std::uint32_t cookie,
                                         std::chrono::steady_clock::time_point now) ZARP_REQUIRES(table.mutex) {
    auto from = batch.open_froms.find(cookie);
    if (from == batch.open_froms.end()) {
      auto hidden = batch.hidden_froms.find(cookie);
      if (hidden != batch.hidden_froms.end()) {
        Attributes attrs;
        attrs.tracker = cookie;
        note(Modify{ModifySort::Name, RenameHalf::Both, folder ? ItemKind::Folder : ItemKind::File}, {hidden->second, path},
             attrs, now);
        batch.hidden_froms.erase(hidden);
        return std::nullopt;
      }
      if (folder && in_tree) return Arrival{path, false, cookie};
      Attributes attrs;
      attrs.tracker = cookie;
      note(Modify{ModifySort::Name, RenameHalf::To}, {path}, attrs, now);
      return std::nullopt;
    }
    Notification& half = batch.pending[from->second.index];
    half.kind = Modify{ModifySort::Name, RenameHalf::Both, from->second.folder ? ItemKind::Folder : ItemKind::File};
    half.paths.push_back(path);
    half.time = now;
    batch.last_event = now;
    bool folder_watches_kept = false;
    if (folder) {
      auto& undecided = batch.undecided_folder_froms;
      auto u = std::find(undecided.begin(), undecided.end(), cookie);
      if (u != undecided.end()) {
        // Moved within our trees: the watches follow the folder.
        undecided.erase(u);
        table.rewrite_paths(from->second.path, path);
        folder_watches_kept = true;
        if (!in_tree) table.drop_tree_watches(path, false);
      }
    }
    const std::string old_path = from->second.path;
    batch.open_froms.erase(from);
    if (!folder || !in_tree) return std::nullopt;
    // A walk under way may have passed the folder over under its old name,
    // and a folder below it may have been missed under that name already.
    const bool missed_below = table.forget_missed_below(old_path);
    if (!folder_watches_kept || walks.under_way.load() > 0 || missed_below) return Arrival{path, false, std::nullopt};
    return std::nullopt;
  }

  // After the queue is drained: a folder whose old half found no new half
  // has left every tree, so its watches go.
  void settle_folder_moves() ZARP_EXCLUDES(table.mutex) {
    if (batch.undecided_folder_froms.empty()) return;
    MutexLock lock(table.mutex);
    for (std::uint32_t cookie : batch.undecided_folder_froms) {
      auto from = batch.open_froms.find(cookie);
      if (from != batch.open_froms.end()) table.drop_tree_watches(from->second.path, true);
    }
    batch.undecided_folder_froms.clear();
  }

  // Reads everything queued; false on a read failure.
  bool drain(std::chrono::steady_clock::time_point now) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        batch.pending_errors.push_back(NotifyError{Io{error_kind_from_errno(errno)}, {}});
        return false;
      }
      for (char* p = buffer; p < buffer + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        handle_event(*ev, now);
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  // A batch is due 100 ms (the time-out) after its last notification, but
  // never later than ten time-outs after its first: a file system that never
  // falls quiet must still be heard. While walks of arrived trees are under
  // way it waits for them, up to that latest time; while the walks after an
  // overflow are, it waits for them however long they take, so that the
  // receiver reads the trees afresh only once every folder is watched.
  void run() {
    std::chrono::steady_clock::time_point batch_start{};
    bool batch_open = false;  // batch_start is the first notification of the pending batch
    auto due = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
      if (batch.rescan_walks_outstanding > 0) return std::nullopt;  // woken when they end
      if (batch.walks_outstanding > 0) return batch_start + timeout * 10;
      return std::min(batch.last_event + timeout, batch_start + timeout * 10);
    };
    for (;;) {
      int wait_ms = -1;
      if (batch.has_pending()) {
        if (!batch_open) batch_start = std::chrono::steady_clock::now(), batch_open = true;
        if (auto at = due()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now());
          wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
        }
      }
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int r = ::poll(fds, 2, wait_ms);
      if (r < 0 && errno != EINTR) return;
      if (stop.load()) return;
      auto now = std::chrono::steady_clock::now();
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        (void)!::read(wake_fd, &v, sizeof v);
        if (overflow_injected.exchange(false)) note_overflow(now);
        note_walk_outcomes(now);
      }
      if (fds[0].revents & POLLIN) {
        if (!drain(now)) {
          batch.flush(output);
          return;
        }
        settle_folder_moves();
      }
      if (batch.has_pending() && !batch_open) batch_start = now, batch_open = true;
      if (!batch.has_pending()) continue;
      if (auto at = due(); at && std::chrono::steady_clock::now() >= *at) {
        batch.flush(output);
        batch_open = false;
      }
    }
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // Stops both threads' loops; they end at their next step.
  void stop_threads() {
    stop = true;
    wake();
    walks.stop();
  }
};

void DebouncerTestHooks::inject_queue_overflow() {
  if (!state_) return;
  state_->overflow_injected = true;
  state_->wake();
}

void DebouncerTestHooks::limit_watches(std::size_t limit) {
  if (state_) state_->table.watch_limit = limit;
}

void DebouncerTestHooks::hold_walks(bool held) {
  if (state_) state_->walks.hold(held);
}

Debouncer::Debouncer(std::unique_ptr<State> state, DebouncerTestHooks* hooks)
    : state_(std::move(state)), hooks_(hooks) {
  if (hooks_) hooks_->state_ = state_.get();
}

Debouncer::~Debouncer() {
  if (hooks_) hooks_->state_ = nullptr;
  state_->stop_threads();
  if (state_->walker.joinable()) state_->walker.join();
  if (state_->thread.joinable()) state_->thread.join();
}

Result<std::unique_ptr<Debouncer>, NotifyError> Debouncer::create(std::chrono::milliseconds timeout,
                                                                  Sender<DebouncedBatch> output,
                                                                  DebouncerTestHooks* hooks) {
  if (timeout.count() <= 0) return Err{NotifyError{InvalidConfig{}, {}}};
  auto state = std::make_unique<State>(std::move(output));
  state->timeout = timeout;
  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return Err{NotifyError{Io{error_kind_from_errno(errno)}, {}}};
  state->table.inotify_fd = state->inotify_fd;
  state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake_fd < 0) return Err{NotifyError{Io{error_kind_from_errno(errno)}, {}}};
  State* raw = state.get();
  auto walker = spawn_thread("zarp notify tree walker", [raw] { raw->walk_queued(); });
  if (!walker) return Err{NotifyError{Io{error_kind_from_errno(walker.error().code)}, {}}};
  state->walker = std::move(walker).value();
  auto thread = spawn_thread("zarp notify debouncer", [raw] { raw->run(); });
  if (!thread) {
    raw->stop_threads();
    (void)raw->walker.join();
    return Err{NotifyError{Io{error_kind_from_errno(thread.error().code)}, {}}};
  }
  state->thread = std::move(thread).value();
  return std::unique_ptr<Debouncer>(new Debouncer(std::move(state), hooks));
}

Result<void, NotifyError> Debouncer::watch(const std::filesystem::path& path) {
  std::string p = normal_form(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Err{error_from_errno(errno, path)};
  WatchTable& table = state_->table;
  const bool folder = S_ISDIR(st.st_mode);
  Result<void, NotifyError> outcome;
  if (folder) {
    // The walk takes the lock folder by folder: events keep being read.
    outcome = state_->add_tree(p, true, nullptr);
    // At the watch limit the part already watched is still followed.
    if (!outcome && !std::holds_alternative<TooManyWatches>(outcome.error().kind)) return outcome;
  } else {
    auto slash = p.find_last_of('/');
    std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    std::string name = p.substr(slash + 1);
    MutexLock lock(table.mutex);
    auto wd = table.add_folder_watch(parent, true);
    if (!wd) return Err{error_from_errno(wd.error(), path)};
    table.watches[*wd].files.insert(name);
  }
  MutexLock lock(table.mutex);
  bool held = false;
  for (const WatchTable::Root& r : table.roots) held = held || r.path == p;
  if (!held) table.roots.push_back(WatchTable::Root{p, folder});
  return outcome;
}

Result<void, NotifyError> Debouncer::unwatch(const std::filesystem::path& path) {
  std::string p = normal_form(path);
  WatchTable& table = state_->table;
  MutexLock lock(table.mutex);
  auto it = std::find_if(table.roots.begin(), table.roots.end(), [&](const WatchTable::Root& r) { return r.path == p; });
  if (it == table.roots.end()) return Err{NotifyError{WatchNotFound{}, {path}}};
  WatchTable::Root root = *it;
  table.roots.erase(it);
  if (root.folder) {
    table.drop_tree_watches(p, false);
  } else {
    auto slash = p.find_last_of('/');
    std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    std::string name = p.substr(slash + 1);
    std::vector<int> gone;
    for (auto& [wd, w] : table.watches) {
      if (w.path != parent) continue;
      w.files.erase(name);
      if (w.files.empty() && !w.tree) gone.push_back(wd);
    }
    for (int wd : gone) table.drop_watch(wd);
  }
  return {};
}

std::size_t Debouncer::watch_count() const {
  MutexLock lock(state_->table.mutex);
  return state_->table.watches.size();
}

}  // namespace notify
}  // namespace zarp::platform
