// The single entry through which the daemon reacts to the file system:
// `process_event` hands one classified watcher event to the handler of its
// kind and returns the updates that describe what changed. Plain files and
// plain folders are handled here; a folder that appears in a project's data
// tree becomes (with sync_records on) a container tree of its own and is
// inserted into the project's graph, and one that vanishes from a data tree
// leaves it. A path the watcher could not classify that vanished (`Any`) has
// the projects at or below it read again.
//
// Main thread only, one event at a time: each handler sees the state the
// previous event left. Never fails: every outcome is a (possibly empty)
// list. A broken invariant met while handling one event (or any other
// exception) is logged and that event yields no update, so one bad event
// never ends the daemon; what the handler changed before it stays.
#pragma once

#include <vector>

#include "local/fs_daemon/src/event.h"
#include "local/fs_daemon/src/server/watcher_state.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::project_daemon {

std::vector<Update> process_event(EventContext& context, fs_daemon::Event event);

// process_event for every event of the batch, in order, the update lists
// concatenated in the same order, then the updates of the reconciliations
// the batch needs (plan_batch_reconciliation). An event whose paths all lie
// in a folder that a later event of the batch moves in from a temporary
// name is passed over: the move takes in that folder's tree as it stands.
std::vector<Update> process_event_batch(EventContext& context, fs_daemon::EventBatch batch);

// One message of the watcher: a batch of events goes to
// process_event_batch, which afterwards reconciles the folders whose changes
// the batch reports incompletely (reconcile.h); an error batch (changes
// whose paths were gone, folders that could not be watched) and an empty
// batch (the kernel dropped notifications) go to reconcile_lost_changes.
std::vector<Update> process_watcher_message(EventContext& context, fs_daemon::WatcherMessage message);

}  // namespace zarp::project_daemon
