// The daemon's commands to its watcher, and `WatcherClient`, the daemon's
// handle on the command channel.
//
// The daemon asks to watch the folder of a project that joined the project
// manifest, to stop watching one that left it, and to stop watching
// everything; the watcher's loop receives the commands and carries them out
// between batches. The client only queues: success means the command was
// sent, and commands from one client arrive in the order sent.
//
// Thread-safety: a client may be copied, and copies used from several
// threads. A send to a watcher whose loop has ended is a broken invariant
// (the watcher runs for the whole life of the daemon): it throws
// BrokenInvariant.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>

#include "platform/src/channel.h"
#include "platform/src/error_kind.h"
#include "platform/src/result.h"

namespace zarp::fs_daemon {

// The answer to FinalPath: nothing when the watcher knows no identifier for
// the path, else the path under which the item now lies or the error kind
// of resolving its identifier.
using FinalPathReply = std::optional<Result<std::filesystem::path, ErrorKind>>;

namespace watcher_command {
// Watch this folder and everything below it from now on.
struct Watch {
  std::filesystem::path path;
};
// Stop watching this folder.
struct Unwatch {
  std::filesystem::path path;
};
// Stop watching every watched folder.
struct UnwatchAll {};
// Where does the item known under `path` lie now? Not sent by the client.
struct FinalPath {
  platform::Sender<FinalPathReply> reply;
  std::filesystem::path path;
};
}  // namespace watcher_command
using WatcherCommand = std::variant<watcher_command::Watch, watcher_command::Unwatch,
                                    watcher_command::UnwatchAll, watcher_command::FinalPath>;

// The path given to watch or unwatch is not absolute.
struct NotAbsolute {
  bool operator==(const NotAbsolute&) const = default;
};

class WatcherClient {
 public:
  explicit WatcherClient(platform::Sender<WatcherCommand> commands) : commands_(std::move(commands)) {}

  // Queues Watch. Fails with NotAbsolute, sending nothing, for a relative
  // path.
  Result<void, NotAbsolute> watch(std::filesystem::path path) const;
  // Queues Unwatch; the same check.
  Result<void, NotAbsolute> unwatch(std::filesystem::path path) const;
  // Queues UnwatchAll.
  void unwatch_all() const;

 private:
  void send(WatcherCommand command) const;
  platform::Sender<WatcherCommand> commands_;
};

}  // namespace zarp::fs_daemon
