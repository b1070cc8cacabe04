#include "desktop/resource_db/src/server/database/server.h"

#include <sqlite3.h>

#include <memory>
#include <system_error>

#include "desktop/resource_db/src/server/database/data_file.h"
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
          send_reply(c.reply, database.run_raw(c.query));
        else if constexpr (std::is_same_v<C, SearchAll>)
          search_resources(database, c.query, std::nullopt, c.reply);
        else if constexpr (std::is_same_v<C, SearchProject>)
          search_resources(database, c.query, c.project, c.reply);
        else
          search_asset_resources(database, c.query, c.project, c.reply);
      },
      command);
}

// Removes the database file when the thread is done with it.
struct RemoveOnExit {
  std::filesystem::path file;
  ~RemoveOnExit() {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
};

}  // namespace

void resource_db_server_loop(DatabaseServer& server) {
  TaskThreadMark mark;
  for (;;) {
    if (platform::select(server.commands, server.updates) == 0) {
      auto command = server.commands.recv();
      if (!command.ok()) return;
      serve(server.database, std::move(command).take_checked());
    } else {
      auto batch = server.updates.recv();
      if (!batch.ok()) return;
      // Applying the daemon's updates to the records comes with the
      // subscriber that feeds them.
    }
  }
}

Result<void, DbError> run_resource_db(platform::Receiver<ServerCommand> commands, ResourceDbOptions options) {
  auto [update_sender, updates] = platform::channel<UpdateBatch>();
  std::optional<UpdateSender> kept;
  if (options.feed_updates)
    options.feed_updates(std::move(update_sender));
  else
    kept.emplace(std::move(update_sender));

  const auto folder = resource_db_folder(options.data_folder);
  if (!folder) return Err{DbError{SQLITE_CANTOPEN, "no data folder: neither XDG_DATA_HOME nor HOME is absolute"}};
  auto file = prepare_resource_db_file(*folder);
  if (!file.ok()) return Err{DbError{SQLITE_CANTOPEN, file.error()}};
  RemoveOnExit remove{*file};

  auto database = ZARP_TRY(Database::open(*file));
  ZARP_TRY(apply_schema(database));
  platform::log_info("search database " + std::string(kNamespaceName) + "/" + std::string(kDatabaseName) + " at " +
                     file->string());
  DatabaseServer server{std::move(database), std::move(commands), std::move(updates)};
  resource_db_server_loop(server);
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
