/*
 * Checks that the path can be looked up, runs xdg-open on it and turns the outcome of each stage
 * into an error kind.
 */
#include "desktop/app/src/shell/xdg_opener.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/src/log.h"
#include "platform/src/process.h"

namespace zarp::desktop::shell {

Result<void, ErrorKind> XdgOpener::open(const std::filesystem::path& path) {
  struct stat st {};
  // Looked up first because a missing path would otherwise surface only as a failure status of
  // xdg-open, which becomes Other instead of NotFound.
  if (::stat(path.c_str(), &st) != 0) return Err{error_kind_from_errno(errno)};
  platform::SpawnRequest request;
  request.argv = {"xdg-open", path.native()};
  request.stdin_null = true;
  request.output_null = true;
  request.new_session = true;
  auto child = platform::spawn_process(request);
  if (!child.ok()) {
    platform::log_warn("cannot start xdg-open for " + path.string() + ": " + platform::describe(child.error()));
    return Err{error_kind_from_errno(child.error().code)};
  }
  const platform::WatchOutcome outcome =
      child->watch([] { return platform::WatchStep::StopLooking; }, std::chrono::milliseconds(100));
  // An error from the watch itself is handled first, since `end` then holds no exit code to read.
  if (!outcome.end.ok()) return Err{error_kind_from_errno(outcome.end.error().code)};
  if (outcome.end.value().exit_code == 0) return {};
  platform::log_warn("xdg-open could not open " + path.string());
  return Err{ErrorKind::Other};
}

}  // namespace zarp::desktop::shell
