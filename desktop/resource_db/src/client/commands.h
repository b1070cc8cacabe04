// The commands that reach the search database's server loop, their replies,
// and the one error value of every reply.
//
// A `ServerCommand` carries its request and the sending end of a reply
// channel of capacity one; the server sends exactly one reply on it or drops
// it unanswered (it stopped while the command was queued or being served).
// `DbError` is the database's error, passed to the caller unchanged: SQLite's
// extended result code and message, or one of the errors the store itself
// makes in SQLite's terms (a value or row of the wrong form carries
// SQLITE_MISMATCH; two rows where one was asked for, SQLITE_ERROR), or
// "search database unavailable" when the server has ended.
//
// Plain values; a command is moved into the channel and belongs to the server
// from then on.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/ids/resource_id.h"
#include "core/src/json/record.h"
#include "core/src/json/value.h"
#include "platform/src/channel.h"
#include "platform/src/result.h"

namespace zarp::resource_db {

class Database;

struct DbError {
  int code = 0;
  std::string message;

  // The error of a call whose server has ended (code SQLITE_ABORT).
  static DbError unavailable();
  bool operator==(const DbError&) const = default;
};

inline constexpr std::string_view kSearchDatabaseUnavailable = "search database unavailable";
// The message of the answer to a RawQuery (code SQLITE_ERROR).
inline constexpr std::string_view kUnsupported = "unsupported";

// "<message> (code <code>)": the report of an unwrap.
std::string describe(const DbError& e);

// The answer to a search over containers and assets, best first; each score
// at the index of its record.
struct SearchResult {
  std::vector<ResourceId> containers;
  std::vector<ResourceId> assets;
  std::vector<double> container_scores;
  std::vector<double> asset_scores;
  bool operator==(const SearchResult&) const = default;
};

// The answer to an asset search, highest score first.
struct AssetSearchResult {
  std::vector<ResourceId> assets;
  std::vector<double> scores;
  bool operator==(const AssetSearchResult&) const = default;
};

// The database's response to a raw query: per statement, the array of its
// rows, each an object of its columns (integers and reals as numbers, texts
// as strings, blobs as arrays of byte values, NULL as null).
using RawResponse = std::vector<json::Value>;

template <class T>
using ReplySender = platform::Sender<Result<T, DbError>>;

// A query in the text of another database engine's language: the server
// answers it with the error "unsupported" (nothing in the desktop sends one).
struct RawQuery {
  std::string query;
  ReplySender<RawResponse> reply;
};
struct SearchAll {
  std::string query;
  ReplySender<SearchResult> reply;
};
struct SearchProject {
  std::string query;
  std::filesystem::path project;
  ReplySender<SearchResult> reply;
};
struct SearchAssets {
  std::string query;
  std::optional<std::filesystem::path> project;  // none: over all projects
  ReplySender<AssetSearchResult> reply;
};

// A function run on the database's thread in turn with the other commands
// and the update batches: how tests in process look into the database. It
// answers on a channel of its own, if at all; nothing in the desktop sends
// one.
struct InspectDatabase {
  std::function<void(Database&)> inspect;
};

using ServerCommand = std::variant<RawQuery, SearchAll, SearchProject, SearchAssets, InspectDatabase>;

}  // namespace zarp::resource_db

namespace zarp::json {
// The two search answers as the front end receives them: the keys in field
// order, every list present (empty when nothing matched), a score that is
// not a finite number written as null.
ZARP_JSON_CODEC(resource_db::SearchResult);
ZARP_JSON_CODEC(resource_db::AssetSearchResult);
}  // namespace zarp::json
