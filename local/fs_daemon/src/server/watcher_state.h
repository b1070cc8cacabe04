// The records the watcher's stages share: its configuration, the watched
// roots, the file-identifier cache, the file-system events made from the
// notifier's notifications, the processing errors, and the messages that
// leave the watcher for the daemon.
//
// `WatcherDaemon` owns the watcher's channels and shared lists once start-up
// is done (daemon.h). Only the watcher thread changes it; the classification
// stage reads its configuration and, under their mutex, its roots from the
// threads of the parallel stage. Lock order: the root list first, the cache
// inside it (the rescan alone takes the cache first and releases the root
// list before it walks).
//
// An `FsEvent`'s `sources` point into the batch of notifications of one turn
// of the main loop and must not outlive it. Nothing here fails; the cache
// operations read the disk and ignore what cannot be read.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/src/ids/resource_id.h"
#include "local/fs_daemon/src/client/watcher_client.h"
#include "local/fs_daemon/src/event.h"
#include "local/fs_daemon/src/server/actor.h"
#include "local/fs_daemon/src/server/path_watcher.h"
#include "platform/src/change_notifier.h"
#include "platform/src/channel.h"

namespace zarp::fs_daemon {

namespace notify = platform::notify;
using platform::FileIdentifier;

// A compiled glob pattern: case-sensitive, "*" and "?" also match "/", and
// "**/" matches any run of leading folders.
struct GlobPattern {
  std::string text;
  bool matches(std::string_view path) const;
};

// The prefix of the store's temporary names (atomic writes, duplication).
inline constexpr std::string_view kTempNamePrefix = ".~zarptmp.";
// "**/.~zarptmp.*": a temporary file or folder and everything inside it.
GlobPattern temp_name_pattern();
// Whether the path's last component begins with the temporary-name prefix.
bool has_temp_name(const std::filesystem::path& path);

struct WatcherConfig {
  std::filesystem::path user_manifest;     // absolute path of "users.json"
  std::filesystem::path project_manifest;  // "project_manifest.json"
  std::filesystem::path local_config;      // "local_config.json"
  std::vector<GlobPattern> ignore;         // single-path notifications matching one are dropped
};

// Path to identifier, for the items below the watched roots.
struct FileIdCache {
  std::map<std::filesystem::path, FileIdentifier> ids;
  // Records the path and, for a folder, its direct entries (depth one) or
  // its whole tree. Links to folders are not walked into (a link to an
  // ancestor would never end); an entry whose identifier cannot be read, or
  // a missing path, adds nothing.
  void learn(const std::filesystem::path& path, bool whole_tree);
  // Drops the record of the path and of everything below it.
  void forget(const std::filesystem::path& path);
  // The identifier recorded for exactly this path.
  std::optional<FileIdentifier> lookup(const std::filesystem::path& path) const;
  // The recorded paths whose identifier is `id`.
  std::vector<std::filesystem::path> paths_of(const FileIdentifier& id) const;
};

struct SharedCache {
  std::mutex mutex;
  FileIdCache cache;
};
struct SharedRoots {
  std::mutex mutex;
  std::vector<std::filesystem::path> roots;  // duplicates possible
};

// ---------------------------------------------------------------- FsEvent

namespace fs_change {
struct Created {
  std::filesystem::path path;
  bool operator==(const Created&) const = default;
};
struct Removed {
  std::filesystem::path path;
  bool operator==(const Removed&) const = default;
};
// Same parent folder.
struct Renamed {
  std::filesystem::path from, to;
  bool operator==(const Renamed&) const = default;
};
// Different parent folders.
struct Moved {
  std::filesystem::path from, to;
  bool operator==(const Moved&) const = default;
};
// In place; `kind` is meaningful for files only.
struct Modified {
  std::filesystem::path path;
  ModifiedKind kind = ModifiedKind::Other;
  bool operator==(const Modified&) const = default;
};
}  // namespace fs_change
using FsChange = std::variant<fs_change::Created, fs_change::Removed, fs_change::Renamed, fs_change::Moved,
                              fs_change::Modified>;

namespace fs_event_kind {
struct File {
  FsChange change;
  bool operator==(const File&) const = default;
};
struct Folder {
  FsChange change;
  bool operator==(const Folder&) const = default;
};
// A removal whose kind can no longer be told.
struct Any {
  std::filesystem::path path;
  bool operator==(const Any&) const = default;
};
}  // namespace fs_event_kind
using FsEventKind = std::variant<fs_event_kind::File, fs_event_kind::Folder, fs_event_kind::Any>;

struct FsEvent {
  FsEventKind kind;
  // The notifications it was merged from, earlier first; empty for an event
  // of a single notification or of a path-watcher report.
  std::vector<const notify::Notification*> sources;
  std::chrono::steady_clock::time_point time;
  ResourceId id;  // version 7
};

// A new event with a fresh id and no sources.
FsEvent new_fs_event(FsEventKind kind, std::chrono::steady_clock::time_point time);

// Renamed when both parents are equal (or neither path has one), else Moved.
FsChange renamed_or_moved(std::filesystem::path from, std::filesystem::path to);

// The paths an event names: the old path first for a rename or move.
std::vector<std::filesystem::path> fs_event_paths(const FsEvent& event);

// ---------------------------------------------------------------- errors

enum class ProcessingErrorKind { UnknownFileType, NotFound, Canonicalize, LoadProject, InvalidState };
std::string describe(ProcessingErrorKind kind);

// Inside a turn: references to the notifications concerned, and the paths
// of the event that could not be classified (an event of one notification,
// or of a path-watcher report, refers to none).
struct ProcessingError {
  std::vector<const notify::Notification*> events;
  ProcessingErrorKind kind;
  std::vector<std::filesystem::path> paths;
};

namespace watcher_error {
struct Watch {
  notify::NotifyError error;
  bool operator==(const Watch&) const = default;
};
struct Processing {
  std::vector<notify::Notification> events;  // copies
  ProcessingErrorKind kind;
  std::vector<std::filesystem::path> paths;  // of the event that could not be classified
  bool operator==(const Processing&) const = default;
};
}  // namespace watcher_error
using WatcherError = std::variant<watcher_error::Watch, watcher_error::Processing>;

namespace watcher_message {
struct Ok {
  EventBatch events;
};
struct Err {
  std::vector<WatcherError> errors;
};
}  // namespace watcher_message
using WatcherMessage = std::variant<watcher_message::Ok, watcher_message::Err>;

// ---------------------------------------------------------------- the watcher

struct WatcherDaemon {
  platform::Sender<WatcherMessage> output;
  platform::Sender<ActorRequest> actor;
  platform::Sender<PathWatcherMessage> path_watcher;
  platform::Receiver<WatcherCommand> commands;
  platform::Receiver<notify::DebouncedBatch> batches;
  platform::Receiver<PathReport> reports;
  WatcherConfig config;
  std::shared_ptr<SharedCache> cache;
  std::shared_ptr<SharedRoots> roots;
};

}  // namespace zarp::fs_daemon

namespace zarp::fs_daemon {
// Whether `path` is `folder` or lies below it, component by component.
bool path_lies_below(const std::filesystem::path& path, const std::filesystem::path& folder);
}  // namespace zarp::fs_daemon
