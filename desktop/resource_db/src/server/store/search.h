// The weighted full-text searches of the search database: containers (by
// their properties) and assets of one project or of all projects.
//
// A record is a hit when at least one of its indexed fields matches the
// search text by the analyzer's match rule (tokenizer.h). Its score is the
// weighted sum of its matching fields' BM25 relevance, each from the field's
// own statistics (field_relevance, relevance.h; higher is better),
// times the reciprocal of the weights' sum:
//   containers: name 3, kind 3, description 1, tags 2, metadata 2;
//               normalisation 0.090909 (containers are never found by path)
//   assets:     the same, and path 3; normalisation 0.071429
// Every hit is returned, highest score first; hits of equal score keep the
// order in which the database returns them (the order of their records), a
// score that is not a number comes last.
//
// The search text reaches SQLite only as a bound parameter holding an
// expression that word_groups wrote from the index's vocabulary, every term
// quoted: quotes, backslashes, FTS5's operators and column filters in it are
// searched as text. A text without words finds nothing.
//
// With a project path, only the records of the project stored under that
// path are searched; a path that no project has finds nothing, and no search
// statement runs.
//
// Failures are the database's error. A hit whose record key is not the text
// of a ResourceId breaks the store's keying and throws BrokenInvariant
// ("called `Result::unwrap()` on an `Err` value: ...").
//
// Functions on the search database's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "desktop/resource_db/src/client/commands.h"

namespace zarp::resource_db {

class Database;

inline constexpr double kContainerNormalisation = 0.090909;
inline constexpr double kAssetNormalisation = 0.071429;

// The containers and assets that match `text`.
Result<SearchResult, DbError> find_resources(Database& db, std::string_view text,
                                             const std::optional<std::filesystem::path>& project);
// The assets that match `text`.
Result<AssetSearchResult, DbError> find_asset_resources(Database& db, std::string_view text,
                                                        const std::optional<std::filesystem::path>& project);

// Answer a search command on its reply channel: the result or the error. A
// caller that has gone leaves nothing to answer.
void search_resources(Database& db, std::string_view text, const std::optional<std::filesystem::path>& project,
                      const ReplySender<SearchResult>& reply);
void search_asset_resources(Database& db, std::string_view text,
                            const std::optional<std::filesystem::path>& project,
                            const ReplySender<AssetSearchResult>& reply);

}  // namespace zarp::resource_db
