// The tail of every turn of the watcher's loop: the file-system events are
// classified in parallel, their events gathered in input order (and, for a
// notification batch, sorted by time), and the outcome sent to the daemon as
// at most two messages: `Ok` with the events, then `Err` with the errors,
// each only when not empty.
//
// The calling thread (the watcher thread) waits until every event is
// classified; a classifier failure becomes a processing error of that event
// alone. A failed send to the daemon is a broken invariant. Errors keep
// references to their notifications inside the turn and copy them only when
// they leave (`into_watcher_errors`).
#pragma once

#include <utility>
#include <vector>

#include "local/fs_daemon/src/server/watcher_state.h"

namespace zarp::fs_daemon {

// One event list per event whose classification succeeded, one error per
// event whose classification failed; both in input order.
std::pair<std::vector<EventBatch>, std::vector<ProcessingError>> process_fs_events(std::vector<FsEvent> events,
                                                                                   const WatcherDaemon& watcher);

// Copies the notifications each error refers to.
std::vector<WatcherError> into_watcher_errors(std::vector<ProcessingError> errors);

// The end of a notification batch: classify, sort by time (stable), send
// Ok, then Err with `earlier_errors` before the classification's errors.
void finish_notification_batch(const WatcherDaemon& watcher, std::vector<FsEvent> events,
                               std::vector<ProcessingError> earlier_errors);
// The end of a path-watcher report: as above, but the events keep report
// order.
void finish_path_report(const WatcherDaemon& watcher, std::vector<FsEvent> events);

}  // namespace zarp::fs_daemon
