// The daemon's entry to its file-system watcher.
//
// `start_fs_watcher` starts the thread "zarp local database file system
// daemon" (never joined; it runs for the life of the process) and gives the
// daemon its two ends: the `WatcherClient` that sends watch and unwatch
// commands, and the receiver of the watcher's messages. The first message is
// always the report of the initial watches (`Ok` with no events, or `Err`
// naming each path that could not be watched); after it come the debounced,
// classified, time-ordered event batches (`Ok`) and the errors of each batch
// (`Err`, after its `Ok`).
//
// The receiver belongs to one thread (the daemon's main thread); the client
// may be copied and used from any thread. Fails only when the thread cannot
// be started, with the error of the thread creation.
#pragma once

#include <filesystem>
#include <vector>

#include "local/fs_daemon/src/client/watcher_client.h"
#include "local/fs_daemon/src/server/watcher_state.h"

namespace zarp::fs_daemon {

// The configuration the daemon runs with: its three application files and
// the one ignore pattern, that of the store's temporary names.
WatcherConfig daemon_watcher_config(std::filesystem::path user_manifest, std::filesystem::path project_manifest,
                                    std::filesystem::path local_config);

struct WatcherHandles {
  WatcherClient client;
  platform::Receiver<WatcherMessage> messages;
};

// Starts the watcher over the three application files of `config` and the
// project folders `roots` (the projects of the manifest).
Result<WatcherHandles, platform::OsError> start_fs_watcher(WatcherConfig config,
                                                           std::vector<std::filesystem::path> roots);

}  // namespace zarp::fs_daemon
