// Project folders moved to the trash, and the path of a file from its
// identifier.
//
// A watched project folder moved into the trash keeps its identifier; the
// watcher sees its old path vanish (a removal of unknown kind, and paths
// below it that are no longer found). `process_trash_events` finds the
// watched roots whose item now lies in a trash "files" folder and replaces
// everything that vanished below each of them by one `Folder` `Removed`
// event for the root. Runs on the watcher thread; locks the root list for
// the whole call and the cache inside it only to read identifiers.
//
// `path_from_file_id` looks for the item of an identifier: first at the
// cached paths of that identifier that still hold it, then one level deep
// in every trash "files" folder. Fails with NotFound when neither has it.
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "local/fs_daemon/src/server/watcher_state.h"

namespace zarp::fs_daemon {

// The current path of the item `id`; `known` are paths that held it once.
Result<std::filesystem::path, ErrorKind> path_from_file_id(const FileIdentifier& id,
                                                           const std::vector<std::filesystem::path>& known);

// The final path of what the cache knew at `path`: nothing when the cache
// holds no identifier for exactly that path, else the resolution's result.
FinalPathReply final_path(const WatcherDaemon& watcher, const std::filesystem::path& path);
// The same, sent on `reply` (a failed send is a broken invariant).
void resolve_final_path(const WatcherDaemon& watcher, const std::filesystem::path& path,
                        const platform::Sender<FinalPathReply>& reply);

// Events and errors of a converted batch; returns them with one Folder
// Removed appended per trashed root and without what it stands for.
std::pair<std::vector<FsEvent>, std::vector<ProcessingError>> process_trash_events(
    const WatcherDaemon& watcher, std::vector<FsEvent> events, std::vector<ProcessingError> errors);

}  // namespace zarp::fs_daemon
