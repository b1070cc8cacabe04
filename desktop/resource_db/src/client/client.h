// `resource_db::Client`: the desktop commands' way into the search database.
//
// A call sends one command with a fresh reply channel on the unbounded
// command channel (the send never waits) and blocks the calling thread until
// the server loop answers. Any number of threads may call one client at once;
// each call has its own reply channel, so answers never cross. The client
// holds no lock: the channel is its only shared state.
//
// A call never blocks for ever and never ends its caller when the server is
// gone: when the command cannot be delivered, or the server drops it
// unanswered, the call returns DbError "search database unavailable". The one
// call that is refused is a call from the thread that drives the search
// database's own tasks, which would wait for itself: it throws BrokenInvariant
// with kCannotBlockTaskThread after the command has been sent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/resource_db/src/client/commands.h"

namespace zarp::resource_db {

inline constexpr std::string_view kCannotBlockTaskThread =
    "Cannot block the current thread from within a runtime. This happens because a function attempted to block "
    "the current thread while the thread is being used to drive asynchronous tasks.";

class Client {
 public:
  explicit Client(platform::Sender<ServerCommand> commands) : commands_(std::move(commands)) {}

  // The containers and assets of the project in folder `project` that match
  // `query`, or the database's error.
  Result<SearchResult, DbError> search(std::string query, std::filesystem::path project) const;
  // The assets of the project in folder `project` that match `query`, or the
  // database's error.
  Result<AssetSearchResult, DbError> search_assets(std::string query, std::filesystem::path project) const;
  // A raw query, which the server refuses: the error "unsupported". The
  // desktop commands never send it.
  Result<RawResponse, DbError> raw_query(std::string query) const;
  // Runs `inspect` on the database's thread, in turn with the commands and
  // update batches, and returns once it has run: for tests in process that
  // look into the database. The desktop never calls it.
  Result<void, DbError> inspect(std::function<void(Database&)> inspect) const;

 private:
  platform::Sender<ServerCommand> commands_;
};

// Marks the calling thread, while the mark lives, as the thread that drives
// the search database's tasks: client calls from it are refused. The server
// loop holds one for its whole run. Marks nest.
class TaskThreadMark {
 public:
  TaskThreadMark();
  ~TaskThreadMark();
  TaskThreadMark(const TaskThreadMark&) = delete;
  TaskThreadMark& operator=(const TaskThreadMark&) = delete;
};

// Whether the calling thread holds a TaskThreadMark.
bool current_thread_drives_tasks();

}  // namespace zarp::resource_db
