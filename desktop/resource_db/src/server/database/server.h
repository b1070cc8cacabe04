// The search database's thread: its start, its server state and its loop.
//
// start_resource_db makes the command channel, starts the detached thread
// "zarp desktop resource database" and returns the client at once. The
// thread makes the update channel, starts the subscriber thread that feeds
// it with the daemon's update batches (subscriber.h), makes the loop's own
// daemon client, opens a fresh database file (data_file.h), applies the
// schema and runs the server loop. The loop first fills the database from
// the daemon (fill.h), then takes one command or one update batch at a time,
// choosing between the two channels at random with even odds when both hold
// something, and handles it to its end. Everything the database does runs
// on this one thread, so its one SQLite connection is never shared.
//
// Update batches: a project update goes to apply_project_update; of the
// application files' updates only the project manifest's count: `Added`
// inserts the projects that the daemon then reports for those paths (in
// place of records already held for a path: the fill may have seen the
// change already),
// `Removed` removes the projects at the paths, `Corrupted` clears the eight
// record tables, and `Repaired` clears them too and fills the database
// anew, so every project is held once.
//
// The loop serves commands for as long as the command channel is open: when
// the update channel closes, it goes on with commands alone. After the loop
// the subscriber is stopped, the database closed and its file removed.
//
// Failures: a database that cannot be opened or whose schema fails, or a
// subscriber that cannot be started, ends the thread with the report
// "called `Result::unwrap()` on an `Err` value: ..." (logged by the thread's
// top); from then on, and after the loop has returned, client calls return
// "search database unavailable". A daemon that does not answer, a message
// that cannot be read and a write that the database refuses are logged, and
// the loop goes on. Only a thread that cannot be started fails
// start_resource_db itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/resource_db/src/client/client.h"
#include "desktop/resource_db/src/server/store/database.h"
#include "local/project_daemon/src/client/daemon_client.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::resource_db {

inline constexpr std::string_view kResourceDbThreadName = "zarp desktop resource database";

using UpdateSender = platform::Sender<UpdateBatch>;

struct ResourceDbOptions {
  // The folder of the database file; unset: the desktop's data folder.
  std::optional<std::filesystem::path> data_folder;
  // Where the subscriber receives the daemon's updates.
  std::string updates_endpoint = std::string(project_daemon::kUpdateEndpoint);
  // Where and how long the loop's own daemon client asks.
  daemon_client::ClientOptions daemon;
  // Given the update channel's sending end once the channel exists: what
  // feeds the loop in place of the subscriber (tests). Unset: the subscriber.
  std::function<void(UpdateSender)> feed_updates;
};

// The server state, owned by the thread for as long as the loop runs.
struct DatabaseServer {
  std::unique_ptr<daemon_client::Client> daemon;
  Database database;
  platform::Receiver<ServerCommand> commands;
  platform::Receiver<UpdateBatch> updates;
};

// Starts the search database's thread. Fails only when the thread cannot be
// started, with the system's error text.
Result<Client, std::string> start_resource_db(ResourceDbOptions options = {});

// The thread's whole work: subscribe, open, apply the schema, serve until
// the command channel closes, close and remove the file. The database's
// error when opening it or applying the schema failed, or the subscriber's
// when it could not be started (SQLITE_CANTOPEN).
Result<void, DbError> run_resource_db(platform::Receiver<ServerCommand> commands, ResourceDbOptions options);

// Fills the database, then serves commands and update batches until the
// command channel closes. Marks the calling thread as the one that drives
// the database's tasks.
void resource_db_server_loop(DatabaseServer& server);

// Applies one batch: its updates in order, each to its end, in one
// transaction of the batch (each update a savepoint of it, whole or not at
// all). A batch whose commit fails is lost whole (logged).
void apply_update_batch(DatabaseServer& server, UpdateBatch batch);

}  // namespace zarp::resource_db
