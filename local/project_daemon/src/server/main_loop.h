// The daemon's main loop: the one thread that owns the daemon's state.
//
// It waits on two channels at once, the queries forwarded by the query
// actor and the messages of the watcher, and serves whichever is ready
// (neither has priority). A query is answered from the state; a watcher
// message changes the state and its updates are published before the loop
// turns again, so a reply always reflects every message taken before it.
// Long work on a message (a deep tree taken in, the events of a batch, the
// folders of a reconciliation) gives the loop a turn between its steps
// (state/between_steps.h): up to 64 waiting queries are answered then, so
// that a storm's batches do not keep a client waiting for seconds. A reply
// reads only the state the published updates describe: while the work has
// changed nothing yet, as if it had been answered just before the message
// was taken; once it has, only between two events of a batch or two folders
// of a reconciliation, after the updates made so far are published (a
// message's updates may so go out in several parts, in the order made).
// Once the watcher has sent nothing for a quarter of a second after a
// message, the loop runs the settle pass over the folders the messages
// touched (settle_touched_folders) and does the work they left owed (records
// that could not be written, a folder that kept changing while it was
// read), and publishes what they changed like a message's updates.
//
// `daemon_main_loop` returns only when the daemon has to end: a stop signal
// came (it is taken between two messages, so no file write is cut; the
// batch in hand ends early, since from the signal on walks list nothing and
// no new file is begun, and what it found is not published), the watcher's
// channel closed, or updates could not be published. The `Daemon` record
// belongs to the calling thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/json/value.h"
#include "local/fs_daemon/src/client/watcher_client.h"
#include "local/fs_daemon/src/server/watcher_state.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/service/query_actor.h"
#include "local/project_daemon/src/state/update.h"
#include "local/project_daemon/src/state/query_request.h"
#include "platform/src/channel.h"

namespace zarp::project_daemon {

// The reply is nullopt when it cannot be built; the service then answers
// with an empty frame.
using QueryReply = std::optional<QueryAnswer>;

// One request taken by the query actor. The loop sends exactly one reply.
struct QueryCommand {
  Query query;
  platform::Sender<QueryReply> reply;
};

// Publishes one batch's updates; returns the text of every send that
// failed (empty on success).
using PublishUpdates = std::function<std::vector<std::string>(const std::vector<Update>&)>;

struct Daemon {
  DaemonState state;
  EventConfig files;
  // Absent only in tests that run the loop without a watcher.
  std::optional<fs_daemon::WatcherClient> watcher;
  platform::Receiver<QueryCommand> queries;
  platform::Receiver<fs_daemon::WatcherMessage> watcher_messages;
  PublishUpdates publish;
  // The numbers of the stop signals taken (stop_signals.h); absent in tests
  // that end the loop otherwise.
  std::optional<platform::Receiver<int>> stop_signals;
};

struct MainLoopEnd {
  std::optional<int> signal;  // the stop signal that ended the loop
  std::string report;         // why the loop ended
};

MainLoopEnd daemon_main_loop(Daemon& daemon);

}  // namespace zarp::project_daemon
