// Start-up loading: from the watcher's first report to the daemon's state.
//
// The watcher's first report says which of the three application files it
// could not watch. A file reported missing or unreadable is not read: its
// resource holds the report's error. Every other application file is loaded
// from its path, and then every project of the manifest, in manifest order
// (a path listed twice is loaded twice; a relative path is skipped).
//
// Runs on the caller's thread; reads the disk and never fails: every
// failure ends up inside the state it returns.
#pragma once

#include "local/fs_daemon/src/server/watcher_state.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/state/daemon_state.h"

namespace zarp::project_daemon {

// What the first report says of each application file: nullopt when the
// file is to be read, else the error its resource takes.
struct FirstReportTriage {
  std::optional<IoSerde> user_manifest;
  std::optional<IoSerde> project_manifest;
  std::optional<IoSerde> local_config;
};

// Watch errors naming exactly one application file mark it (a later error
// for the same file wins): an I/O error with its kind, a missing path with
// NotFound. Other watch errors (project roots, several paths) are dropped;
// errors the daemon cannot act on are logged and the file is read anyway.
FirstReportTriage triage_first_report(const EventConfig& files, const fs_daemon::WatcherMessage& first_report);

// The application files (those the triage left unmarked are read) and the
// projects of the manifest, each held by its canonical path.
DaemonState load_daemon_state(const EventConfig& files, const FirstReportTriage& triage);

}  // namespace zarp::project_daemon
