/*
 * Each public call wraps its argument in one alternative of the command variant and passes it to
 * the private send, whose unwrap throws if the channel refuses it.
 */
#include "local/fs_daemon/src/client/watcher_client.h"

namespace zarp::fs_daemon {

void WatcherClient::send(WatcherCommand command) const { commands_.send(std::move(command)).unwrap(); }

Result<void, NotAbsolute> WatcherClient::watch(std::filesystem::path path) const {
  // The check is purely lexical: a missing absolute folder still passes.
  if (!path.is_absolute()) return Err{NotAbsolute{}};
  send(watcher_command::Watch{std::move(path)});
  return {};
}

Result<void, NotAbsolute> WatcherClient::unwatch(std::filesystem::path path) const {
  if (!path.is_absolute()) return Err{NotAbsolute{}};
  send(watcher_command::Unwatch{std::move(path)});
  return {};
}

void WatcherClient::unwatch_all() const { send(watcher_command::UnwatchAll{}); }

}  // namespace zarp::fs_daemon
