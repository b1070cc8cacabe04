// The file-system change notifier: recursive inotify watches with a debouncer.
//
// A `Debouncer` watches roots (folders with their whole tree, or single
// files) and delivers what happened below them as batches on a channel: a
// batch is a list of notifications, or a list of notifier errors, sent once
// no new notification has arrived for the debounce time-out (100 ms for the
// watcher), or at the latest ten time-outs after its first notification, so
// that a file system that never falls quiet is still heard. It holds one
// inotify watch per folder below each folder root:
// folders that appear (created or moved in) are watched at once and their
// present entries reported as created, folders that go away (removed or
// moved out of every root) lose their watches, and a folder renamed inside
// the tree keeps its watches with their paths rewritten. The two halves of a
// rename (IN_MOVED_FROM, IN_MOVED_TO) are paired by their cookie into one
// notification with both paths; a half whose partner never comes stays a
// half. A kernel queue overflow sets the rescan flag on a notification of
// the batch: events were lost, and the receiver must read the tree afresh
// (the notifier itself re-adds the watches of folders that appeared
// meanwhile). A root that is removed or moved away loses its watches (it
// stays a root: watching it again, once it is back, restores them); a folder
// root moved into the tree of another root is reported as the pair (old
// path, new path). A file root is watched through its folder, whose other
// names are not reported, except as the old name of a rename onto the root
// (an atomic save): that comes as the pair. When that folder is moved away,
// its file roots are reported removed and its watch goes.
//
// Threads: the debouncer's own thread reads inotify and sends the batches;
// a second thread of its own walks the trees that arrive (folders created or
// moved in, and every folder root after an overflow), in order, so that the
// reading of the kernel's queue never waits for a walk; a batch waits for
// the walks under way (those of arrivals up to its latest time, those after
// an overflow until they end), so that a tree's entries come with it.
// `watch` and `unwatch` may be called from one other thread (the watcher
// actor), whose walk runs on that thread. All share the watch table (roots
// and watches) under its lock, which is held for one table change at a time
// and never across a walk of a tree; the walk queue between the reader and
// the walker has a lock of its own, never held with the table's; the batch
// being built is the reader's alone. Destroying the debouncer stops every
// watch and joins its threads: nothing is delivered after that.
//
// Failures are `NotifyError` values: a kind and the paths concerned. A
// watch that meets the kernel's watch limit names every folder whose tree it
// left unwatched, in an error batch for the folders that arrive in a tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/src/channel.h"
#include "platform/src/error_kind.h"
#include "platform/src/result.h"

namespace zarp::platform {

// The identity of a file on its volume, (st_dev, st_ino): it survives
// renames and moves within one file system.
struct FileIdentifier {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const FileIdentifier&) const = default;
};

// The identifier of the item at `path`, links followed. Fails with the kind
// of the stat(2) error (NotFound when nothing is there).
Result<FileIdentifier, ErrorKind> read_file_identifier(const std::filesystem::path& path);

namespace notify {

// What kind of item a creation or removal concerns; Any when the report does
// not say.
enum class ItemKind : std::uint8_t { Any, File, Folder, Other };
// What changed in a modification; Name is a rename.
enum class ModifySort : std::uint8_t { Any, Data, Metadata, Name, Other };
// Which half of a rename a notification reports: To is the new name, From
// the old one, Both a paired rename (paths: old, then new).
enum class RenameHalf : std::uint8_t { Any, To, From, Both, Other };

struct Create {
  ItemKind item = ItemKind::Any;
  bool operator==(const Create&) const = default;
};
struct Remove {
  ItemKind item = ItemKind::Any;
  bool operator==(const Remove&) const = default;
};
struct Modify {
  ModifySort sort = ModifySort::Any;
  RenameHalf half = RenameHalf::Any;  // meaningful only for ModifySort::Name
  // What a paired rename moved, as the kernel told it: the new name may be
  // gone again by the time the pair is read.
  ItemKind item = ItemKind::Any;
  bool operator==(const Modify&) const = default;
};
struct Access {
  bool operator==(const Access&) const = default;
};
struct AnyChange {
  bool operator==(const AnyChange&) const = default;
};
struct OtherChange {
  bool operator==(const OtherChange&) const = default;
};
using NotificationKind = std::variant<Create, Remove, Modify, Access, AnyChange, OtherChange>;

struct Attributes {
  // The inotify cookie of a rename half or pair.
  std::optional<std::size_t> tracker;
  // Events were lost; the receiver must rescan its roots.
  bool rescan = false;
  bool operator==(const Attributes&) const = default;
};

struct Notification {
  NotificationKind kind;
  // One path, except a paired rename (old, new). A rescan notification
  // carries none.
  std::vector<std::filesystem::path> paths;
  Attributes attributes;
  // When the notifier read the event.
  std::chrono::steady_clock::time_point time;
  bool operator==(const Notification&) const = default;
};

// Error kinds of the notifier.
struct Generic {
  std::string message;
  bool operator==(const Generic&) const = default;
};
struct Io {
  ErrorKind kind = ErrorKind::Other;
  bool operator==(const Io&) const = default;
};
struct PathNotFound {
  bool operator==(const PathNotFound&) const = default;
};
struct WatchNotFound {
  bool operator==(const WatchNotFound&) const = default;
};
struct InvalidConfig {
  bool operator==(const InvalidConfig&) const = default;
};
// The kernel's watch limit (fs.inotify.max_user_watches) is reached.
struct TooManyWatches {
  bool operator==(const TooManyWatches&) const = default;
};
using ErrorKindOf = std::variant<Generic, Io, PathNotFound, WatchNotFound, InvalidConfig, TooManyWatches>;

struct NotifyError {
  ErrorKindOf kind;
  std::vector<std::filesystem::path> paths;
  bool operator==(const NotifyError&) const = default;
};
// "PathNotFound [\"/a\"]", "Io(NotFound) [...]", "Generic(\"text\") [...]".
std::string describe(const NotifyError& e);

// The error of a failed inotify or file-system call with `errno_value`:
// ENOENT is PathNotFound, ENOSPC TooManyWatches, anything else Io.
NotifyError error_from_errno(int errno_value, std::filesystem::path path);

// One delivery: the notifications of a quiet period, or the errors met
// while following the tree (a watch that could not be added, a failed read).
using DebouncedBatch = std::variant<std::vector<Notification>, std::vector<NotifyError>>;

class DebouncerTestHooks;

class Debouncer {
 public:
  // Starts the debouncer's thread. Fails with InvalidConfig for a zero
  // time-out, with Io when inotify cannot be opened (EMFILE: too many
  // instances) or the thread cannot start. `hooks`, for tests, reach into
  // the debouncer while it lives (they must outlive it).
  static Result<std::unique_ptr<Debouncer>, NotifyError> create(std::chrono::milliseconds timeout,
                                                                  Sender<DebouncedBatch> output,
                                                                  DebouncerTestHooks* hooks = nullptr);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Watches `path` recursively: a folder with every folder below it, or a
  // single file, and keeps it as a root unless an equal root is held.
  // Fails with PathNotFound when nothing is at the path, TooManyWatches
  // when the kernel's limit is reached (watches added so far for the root
  // stay, so the part of the tree they cover is still reported, and the
  // root is kept; the error names the folders left unwatched), Io for
  // other failures.
  Result<void, NotifyError> watch(const std::filesystem::path& path);
  // Stops watching the root `path` and the folders below it (those that no
  // other root covers). Fails with WatchNotFound when `path` is no root.
  Result<void, NotifyError> unwatch(const std::filesystem::path& path);

  // Number of inotify watches held (for tests and the benchmark).
  std::size_t watch_count() const;

  struct State;

 private:
  Debouncer(std::unique_ptr<State> state, DebouncerTestHooks* hooks);
  std::unique_ptr<State> state_;
  DebouncerTestHooks* hooks_;
};

// What a test hands to Debouncer::create to cause what an ordinary user
// cannot make the kernel do. Each call reaches the debouncer created with
// the hooks while it lives, and does nothing before or after. May be called
// from any thread.
class DebouncerTestHooks {
 public:
  DebouncerTestHooks() = default;
  DebouncerTestHooks(const DebouncerTestHooks&) = delete;
  DebouncerTestHooks& operator=(const DebouncerTestHooks&) = delete;

  // Handles a kernel queue overflow as if inotify had reported one: the next
  // batch carries the rescan flag (the kernel's queue size cannot be lowered
  // by an ordinary user).
  void inject_queue_overflow();
  // Makes adding a watch beyond `limit` watches fail as at the kernel's
  // watch limit (0: no limit of our own; the kernel's limit is shared by
  // every process of the user).
  void limit_watches(std::size_t limit);
  // While held, every walk of a tree (a watch's, an arrival's) waits before
  // each folder until released: a walk that takes long.
  void hold_walks(bool held);

 private:
  friend class Debouncer;
  Debouncer::State* state_ = nullptr;
};

}  // namespace notify
}  // namespace zarp::platform
