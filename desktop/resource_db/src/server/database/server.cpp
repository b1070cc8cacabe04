#include "desktop/resource_db/src/server/database/server.h"

#include <sqlite3.h>

#include <memory>
#include <random>
#include <system_error>

#include "core/src/json/utf8.h"
#include "desktop/resource_db/src/server/database/data_file.h"
#include "desktop/resource_db/src/server/database/fill.h"
#include "desktop/resource_db/src/server/database/project_updates.h"
#include "desktop/resource_db/src/server/project_daemon_actor/subscriber.h"
#include "desktop/resource_db/src/server/store/records.h"
#include "desktop/resource_db/src/server/store/schema.h"
#include "desktop/resource_db/src/server/store/search.h"
#include "platform/src/log.h"
#include "platform/src/thread.h"

namespace zarp::resource_db {

namespace {

template <class T>
void send_reply(const ReplySender<T>& reply, Result<T, DbError> value) {
  // A caller that has gone away leaves nothing to answer.
  (void)reply.send(std::move(value));
}

void serve(Database& database, ServerCommand command) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, RawQuery>)
          send_reply(c.reply, Result<RawResponse, DbError>(Err{DbError{SQLITE_ERROR, std::string(kUnsupported)}}));
        else if constexpr (std::is_same_v<C, InspectDatabase>)
          c.inspect(database);
        else if constexpr (std::is_same_v<C, SearchAll>)
          search_resources(database, c.query, std::nullopt, c.reply);
        else if constexpr (std::is_same_v<C, SearchProject>)
          search_resources(database, c.query, c.project, c.reply);
        else
          search_asset_resources(database, c.query, c.project, c.reply);
      },
      command);
}

// Removes the database file when the thread is done with it, or at the
// process's normal exit if that comes first.
struct RemoveOnExit {
  std::filesystem::path file;
  explicit RemoveOnExit(std::filesystem::path f) : file(std::move(f)) { remove_at_normal_exit(file); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() { remove_now(file); }
};

// The record tables in the order in which they are cleared.
constexpr Table kClearOrder[] = {Table::project,   Table::project_properties,   Table::project_settings,
                                 Table::container, Table::container_properties, Table::container_settings,
                                 Table::asset,     Table::flag};

// Clears the record tables in order; at a deletion that fails, the tables
// already cleared stay so and the others keep their records.
void clear_record_tables(Database& db) {
  for (Table table : kClearOrder)
    if (auto cleared = clear_table(db, table); !cleared.ok()) {
      platform::log_error("search database: clearing `" + std::string(table_name(table)) +
                          "`: called `Result::unwrap()` on an `Err` value: " + describe(cleared.error()));
      return;
    }
}

void apply_manifest_update(DatabaseServer& server, const update::ProjectManifest& change) {
  using M = update::ProjectManifest;
  if (const auto* added = std::get_if<M::Added>(&change.value)) {
    auto states = server.daemon->project.get_many(added->value);
    if (!states.ok()) {
      platform::log_warn("could not get project states: " + daemon_client::describe(states.error()));
      return;
    }
    // A project that the database holds already (the fill can have read the
    // manifest after this change) is replaced, so that it is held once.
    for (const state::Project& project : *states) {
      if (auto removed = remove_project(server.database, project.path); !removed.ok())
        platform::log_warn("search database: the records of \"" + json::to_utf8_lossy(project.path.native()) +
                           "\" before their new insertion not removed: " + describe(removed.error()));
      insert_project(server, project);
    }
  } else if (const auto* removed = std::get_if<M::Removed>(&change.value)) {
    // A path that no project record has removes nothing; an error leaves
    // that project as it is and the next path follows.
    for (const std::filesystem::path& path : removed->value) (void)remove_project(server.database, path);
  } else if (std::holds_alternative<M::Corrupted>(change.value)) {
    clear_record_tables(server.database);
  } else {
    // Repaired: filled anew from empty, so that every project is held once.
    clear_record_tables(server.database);
    load_all_projects(server);
  }
}

// Which item an iteration took.
enum class Taken { Nothing, Handled, CommandsClosed, UpdatesClosed };

// Runs `handle` so that a broken invariant ends only the item it broke in.
template <class F>
void guarded(std::string_view what, F&& handle) {
  try {
    handle();
  } catch (const BrokenInvariant& e) {
    platform::log_error("search database: " + std::string(what) + " broke an invariant: " + e.report());
  }
}

Taken take_command(DatabaseServer& server) {
  auto command = server.commands.try_recv();
  if (!command.ok()) return command.error() == platform::RecvError::Closed ? Taken::CommandsClosed : Taken::Nothing;
  guarded("a command", [&] { serve(server.database, std::move(command).take_checked()); });
  return Taken::Handled;
}

Taken take_batch(DatabaseServer& server) {
  auto batch = server.updates.try_recv();
  if (!batch.ok()) return batch.error() == platform::RecvError::Closed ? Taken::UpdatesClosed : Taken::Nothing;
  apply_update_batch(server, std::move(batch).take_checked());
  return Taken::Handled;
}

}  // namespace

void apply_update_batch(DatabaseServer& server, UpdateBatch batch) {
  // One transaction for the batch, so that it pays for one commit; each
  // update's own transaction is a savepoint inside it, and stays whole or
  // nothing. A database that cannot begin one still gets every update, each
  // in its own.
  auto transaction = Transaction::begin(server.database);
  if (!transaction.ok())
    platform::log_error("search database: a batch's transaction not begun: " + describe(transaction.error()));
  for (Update& update : batch)
    guarded("an update", [&] {
      if (std::holds_alternative<UpdateKind::Project>(update.kind.value)) {
        apply_project_update(server, std::move(update));
        return;
      }
      // Of the application files only the project manifest concerns the
      // records; the users and the local configuration do not.
      const update::App& app = std::get<UpdateKind::App>(update.kind.value).value;
      if (const auto* manifest = std::get_if<update::App::ProjectManifest>(&app.value))
        apply_manifest_update(server, manifest->value);
    });
  if (transaction.ok())
    if (auto committed = transaction->commit(); !committed.ok())
      platform::log_error("search database: a batch of " + std::to_string(batch.size()) +
                          " updates not committed: " + describe(committed.error()));
}

void resource_db_server_loop(DatabaseServer& server) {
  TaskThreadMark mark;
  // Commands and batches that come meanwhile wait in their channels.
  guarded("the fill", [&] { load_all_projects(server); });
  std::mt19937 coin{std::random_device{}()};
  bool updates_open = true;
  for (;;) {
    if (!updates_open) {
      // Searches are still answered, from the records as they stand.
      auto command = server.commands.recv();
      if (!command.ok()) return;
      guarded("a command", [&] { serve(server.database, std::move(command).take_checked()); });
      continue;
    }
    // Each channel first with even odds, so neither starves the other.
    const bool updates_first = (coin() & 1) != 0;
    Taken taken = updates_first ? take_batch(server) : take_command(server);
    if (taken == Taken::Nothing) taken = updates_first ? take_command(server) : take_batch(server);
    switch (taken) {
      case Taken::CommandsClosed:
        return;
      case Taken::UpdatesClosed:
        platform::log_warn("search database: the daemon's updates have ended; searches go on");
        updates_open = false;
        break;
      case Taken::Nothing:
        (void)platform::select(server.commands, server.updates);
        break;
      case Taken::Handled:
        break;
    }
  }
}

Result<void, DbError> run_resource_db(platform::Receiver<ServerCommand> commands, ResourceDbOptions options) {
  auto [update_sender, updates] = platform::channel<UpdateBatch>();
  std::optional<Subscriber> subscriber;
  if (options.feed_updates) {
    options.feed_updates(std::move(update_sender));
  } else {
    auto started = Subscriber::start(options.updates_endpoint, std::move(update_sender));
    if (!started.ok()) return Err{DbError{SQLITE_CANTOPEN, started.error()}};
    subscriber.emplace(std::move(started).value());
  }
  auto daemon = std::make_unique<daemon_client::Client>(options.daemon);

  const auto folder = resource_db_folder(options.data_folder);
  if (!folder) return Err{DbError{SQLITE_CANTOPEN, "no data folder: neither XDG_DATA_HOME nor HOME is absolute"}};
  auto file = prepare_resource_db_file(*folder);
  if (!file.ok()) return Err{DbError{SQLITE_CANTOPEN, file.error()}};
  RemoveOnExit remove{*file};

  auto database = ZARP_TRY(Database::open(*file));
  ZARP_TRY(apply_schema(database));
  platform::log_info("search database " + std::string(kNamespaceName) + "/" + std::string(kDatabaseName) + " at " +
                     file->string());
  DatabaseServer server{std::move(daemon), std::move(database), std::move(commands), std::move(updates)};
  resource_db_server_loop(server);
  if (subscriber) subscriber->stop();
  return {};
}

Result<Client, std::string> start_resource_db(ResourceDbOptions options) {
  auto [sender, receiver] = platform::channel<ServerCommand>();
  // The thread body must be copyable; the receiver is handed over once.
  auto handed = std::make_shared<platform::Receiver<ServerCommand>>(std::move(receiver));
  auto shared_options = std::make_shared<ResourceDbOptions>(std::move(options));
  auto started = platform::spawn_detached_thread(std::string(kResourceDbThreadName), [handed, shared_options] {
    run_resource_db(std::move(*handed), std::move(*shared_options)).unwrap();
  });
  if (!started.ok()) return Err{"could not launch the search database thread: " + describe(started.error())};
  return Client(std::move(sender));
}

}  // namespace zarp::resource_db
