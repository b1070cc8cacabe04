/*
 * Turns each client method into a command for the server loop and a blocking wait for its answer.
 * The public methods differ just in the command they build; call does the sending, waiting and
 * error mapping for them. A per-thread count of marks tells call when waiting would stall the
 * server loop itself. The JSON field tables for the two search answers stand at the end.
 */
#include "desktop/resource_db/src/client/client.h"

#include <sqlite3.h>

#include "core/src/project/identifiers.h"

namespace zarp::resource_db {

DbError DbError::unavailable() { return DbError{SQLITE_ABORT, std::string(kSearchDatabaseUnavailable)}; }

std::string describe(const DbError& e) { return e.message + " (code " + std::to_string(e.code) + ")"; }

namespace {

// A count rather than a flag, so that ending an inner mark leaves the outer one in force. Being
// per thread, it needs no lock.
thread_local int task_thread_marks = 0;

// Sends the command that `make` builds around a fresh reply sender and waits
// for its reply.
template <class Reply, class Make>
Result<Reply, DbError> call(const platform::Sender<ServerCommand>& commands, Make&& make) {
  // The command takes over the sending end, so a command dropped unanswered closes the channel and
  // recv fails instead of waiting for ever.
  auto [reply, answer] = platform::reply_channel<Result<Reply, DbError>>();
  if (!commands.send(make(std::move(reply))).ok()) return Err{DbError::unavailable()};
  // This must come before recv, where a marked thread would wait for itself. The command is
  // already queued by now, so it may still run although the caller gets an exception.
  if (current_thread_drives_tasks()) throw BrokenInvariant(std::string(kCannotBlockTaskThread));
  auto received = answer.recv();
  if (!received.ok()) return Err{DbError::unavailable()};
  return std::move(received).take_checked();
}

}  // namespace

TaskThreadMark::TaskThreadMark() { ++task_thread_marks; }
TaskThreadMark::~TaskThreadMark() { --task_thread_marks; }
bool current_thread_drives_tasks() { return task_thread_marks > 0; }

Result<SearchResult, DbError> Client::search(std::string query, std::filesystem::path project) const {
  // Capturing by reference works because call invokes the builder once, before it returns; the
  // arguments are moved out into the command.
  return call<SearchResult>(commands_, [&](ReplySender<SearchResult> reply) {
    return ServerCommand{SearchProject{std::move(query), std::move(project), std::move(reply)}};
  });
}

Result<AssetSearchResult, DbError> Client::search_assets(std::string query, std::filesystem::path project) const {
  return call<AssetSearchResult>(commands_, [&](ReplySender<AssetSearchResult> reply) {
    return ServerCommand{SearchAssets{std::move(query), std::move(project), std::move(reply)}};
  });
}

Result<RawResponse, DbError> Client::raw_query(std::string query) const {
  return call<RawResponse>(
      commands_, [&](ReplySender<RawResponse> reply) { return ServerCommand{RawQuery{std::move(query), std::move(reply)}}; });
}

Result<void, DbError> Client::inspect(std::function<void(Database&)> inspect) const {
  auto ran = call<bool>(commands_, [&](ReplySender<bool> reply) {
    // std::function needs a copyable callable, so both the captured function and the reply sender
    // have to be copyable. The reply goes out after inspect returns, which makes the caller wait
    // for the whole inspection; its value carries no meaning.
    return ServerCommand{InspectDatabase{[inspect = std::move(inspect), reply = std::move(reply)](Database& db) {
      inspect(db);
      (void)reply.send(true);
    }}};
  });
  if (!ran.ok()) return Err{std::move(ran).error()};
  return {};
}

}  // namespace zarp::resource_db

namespace zarp::json {

template <>
struct RecordInfo<resource_db::SearchResult> {
  using R = resource_db::SearchResult;
  static constexpr std::string_view name = "SearchResult";
  static constexpr auto fields =
      std::tuple{Field{"containers", &R::containers}, Field{"assets", &R::assets},
                 Field{"container_scores", &R::container_scores}, Field{"asset_scores", &R::asset_scores}};
};
ZARP_JSON_DEFINE_RECORD(resource_db::SearchResult)

template <>
struct RecordInfo<resource_db::AssetSearchResult> {
  using R = resource_db::AssetSearchResult;
  static constexpr std::string_view name = "AssetSearchResult";
  static constexpr auto fields = std::tuple{Field{"assets", &R::assets}, Field{"scores", &R::scores}};
};
ZARP_JSON_DEFINE_RECORD(resource_db::AssetSearchResult)

}  // namespace zarp::json
