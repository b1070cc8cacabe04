// The search database's thread: its start, its server state and its loop.
//
// start_resource_db makes the command channel, starts the detached thread
// "zarp desktop resource database" and returns the client at once. The
// thread makes the update channel, opens a fresh database file (data_file.h),
// applies the schema and then runs the server loop, which takes one command
// or one update batch at a time, whichever channel has something (neither
// has priority), handles it to its end, and returns when either channel
// closes. Everything the database does runs on this one thread, so its one
// SQLite connection is never shared. After the loop the database is closed
// and its file removed.
//
// Failures: a database that cannot be opened or whose schema fails ends the
// thread with the report "called `Result::unwrap()` on an `Err` value: ..."
// (logged by the thread's top); from then on, and after the loop has
// returned, client calls return "search database unavailable". Only a thread
// that cannot be started fails start_resource_db itself.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/resource_db/src/client/client.h"
#include "desktop/resource_db/src/server/store/database.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::resource_db {

inline constexpr std::string_view kResourceDbThreadName = "zarp desktop resource database";

using UpdateSender = platform::Sender<UpdateBatch>;

struct ResourceDbOptions {
  // The folder of the database file; unset: the desktop's data folder.
  std::optional<std::filesystem::path> data_folder;
  // Given the update channel's sending end once the channel exists: what
  // feeds the loop with the daemon's update batches. Unset: the thread keeps
  // the sender, and the loop serves until the command channel closes.
  std::function<void(UpdateSender)> feed_updates;
};

// The server state, owned by the thread for as long as the loop runs.
struct DatabaseServer {
  Database database;
  platform::Receiver<ServerCommand> commands;
  platform::Receiver<UpdateBatch> updates;
};

// Starts the search database's thread. Fails only when the thread cannot be
// started, with the system's error text.
Result<Client, std::string> start_resource_db(ResourceDbOptions options = {});

// The thread's whole work: open, apply the schema, serve until a channel
// closes, close and remove the file. The database's error when opening it or
// applying the schema failed.
Result<void, DbError> run_resource_db(platform::Receiver<ServerCommand> commands, ResourceDbOptions options);

// Serves commands and update batches until either channel closes. Marks the
// calling thread as the one that drives the database's tasks.
void resource_db_server_loop(DatabaseServer& server);

}  // namespace zarp::resource_db
