/*
 * Binds the two search commands to the managed database client: each lambda looks the client up
 * when the call arrives, moves its text and folder into the query, and lets one shared helper turn
 * the result into a resolve or a reject.
 */
#include "desktop/app/src/commands/search_commands.h"

#include "desktop/app/src/commands/reply.h"
#include "desktop/resource_db/src/client/client.h"
#include "platform/src/invariant.h"

namespace zarp::desktop::commands {
namespace {

const resource_db::Client& search_client(shell::Application& app) {
  const auto* client = app.managed().try_get<resource_db::Client>();
  // The lookup yields a pointer, so this check has to come before the dereference below.
  ZARP_ASSERT(client != nullptr);
  return *client;
}

template <class T>
shell::CommandReply answer(Result<T, resource_db::DbError> found) {
  if (!found) return shell::reject_text(std::move(found.error().message));
  return resolve_with(found.value());
}

}  // namespace

void register_search_commands(HandlerTable& table) {
  table.set<cmd::SearchProject>([](shell::Application& app, std::string query, std::filesystem::path project) {
    return answer(search_client(app).search(std::move(query), std::move(project)));
  });
  table.set<cmd::SearchProjectAssets>(
      [](shell::Application& app, std::string query, std::filesystem::path project) {
        return answer(search_client(app).search_assets(std::move(query), std::move(project)));
      });
}

}  // namespace zarp::desktop::commands
