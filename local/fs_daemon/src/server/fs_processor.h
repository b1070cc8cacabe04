// The file-system event processor: one FsEvent in, the classified events of
// the daemon out (one or two; none for a vanished path that exists again),
// or a failure.
//
// A failure carries the text of the inconsistency found (a rename whose two
// sides classify differently, a project found at both ends of a move, ...)
// or no text; no event is made for that FsEvent. Paths whose combination
// depends on the state of the disk at the moment of classification never
// end the calling thread: they give a failure text.
//
// Called concurrently from the threads of the parallel stage, each call with
// its own FsEvent; it reads the configuration, the watched roots (under
// their mutex, briefly), the project manifest and the projects' files, and
// writes nothing. A memo serves the events of one batch on one thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "local/fs_daemon/src/event.h"
#include "local/fs_daemon/src/server/project_paths.h"
#include "local/fs_daemon/src/server/watcher_state.h"

namespace zarp::fs_daemon {

struct ClassifierFailure {
  std::optional<std::string> message;
  bool operator==(const ClassifierFailure&) const = default;
};

// `memo`, when given, keeps what the look-ups of enclosing projects found
// for the other events of the same batch on this thread (project_paths.h).
Result<std::vector<Event>, ClassifierFailure> process_fs_event(const WatcherDaemon& watcher, const FsEvent& event,
                                                               ProjectLookupMemo* memo = nullptr);

// The same, given only what the processor reads.
Result<std::vector<Event>, ClassifierFailure> process_fs_event(const WatcherConfig& config, SharedRoots& roots,
                                                               const FsEvent& event,
                                                               ProjectLookupMemo* memo = nullptr);

}  // namespace zarp::fs_daemon
