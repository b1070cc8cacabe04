/*
 * Starts the file-system watcher on its own thread and returns the caller's ends of its two
 * channels: commands go in through the client, and messages come out of the receiver. The roots
 * are handed over before the thread is started.
 */
#include "local/fs_daemon/src/watcher.h"

#include <memory>

#include "local/fs_daemon/src/server/daemon.h"
#include "platform/src/thread.h"

namespace zarp::fs_daemon {

WatcherConfig daemon_watcher_config(std::filesystem::path user_manifest, std::filesystem::path project_manifest,
                                    std::filesystem::path local_config) {
  return WatcherConfig{std::move(user_manifest), std::move(project_manifest), std::move(local_config),
                       {temp_name_pattern()}};
}

Result<WatcherHandles, platform::OsError> start_fs_watcher(WatcherConfig config,
                                                           std::vector<std::filesystem::path> roots) {
  auto [output_tx, output_rx] = platform::channel<WatcherMessage>();
  auto [command_tx, command_rx] = platform::channel<WatcherCommand>();
  // Shared ownership keeps the start record alive for the detached thread after this function
  // returns. The thread moves the contents out, so they serve one run.
  auto start = std::make_shared<WatcherStart>(
      WatcherStart{std::move(output_tx), std::move(command_rx), std::move(config), {}});
  add_watch_roots(*start, std::move(roots));
  // If the thread cannot be started, the error is returned and no handles are.
  ZARP_TRY(platform::spawn_detached_thread("zarp local database file system daemon",
                                           [start] { run_fs_daemon_thread(std::move(*start)); }));
  return WatcherHandles{WatcherClient(std::move(command_tx)), std::move(output_rx)};
}

}  // namespace zarp::fs_daemon
