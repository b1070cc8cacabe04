// The schema of the search database: eight STRICT tables, their links as
// foreign keys, the indexes of the store's lookups, the triggers that derive
// `metadata_search` and keep tag sets free of repeats, and eleven FTS5
// indexes (one per indexed field, so each keeps its own BM25 statistics)
// kept in step with their tables by triggers.
//
// Forms of the stored values (the store's value writers produce them):
// * Record keys: `project`, `project_settings`, `container` and
//   `container_settings` have keys that SQLite generates (INTEGER PRIMARY
//   KEY); `project_properties`, `container_properties`, `asset` and `flag` are
//   keyed by the TEXT of their model object's ResourceId.
// * A link is a column holding the linked record's key, a foreign key of its
//   table. A record's links to its owners (`_project`, `_container`) delete it
//   with its owner; a link to a record that is deleted (`properties`,
//   `settings`, a flag's `resource`) becomes NULL. A flag's `resource`, a
//   container or an asset, is two columns, `resource_container` and
//   `resource_asset`, at most one of them set.
// * A ResourceId inside a field is a BLOB of its 16 bytes. A user id is the
//   columns `creator_email` (TEXT) and `creator_id` (BLOB), at most one set;
//   an asset's creator adds `creator` ('User' or 'Script'; a script's
//   analysis id is in `creator_id`).
// * SQLite has no date type: a date-time is an INTEGER, nanoseconds since
//   1970-01-01T00:00:00Z (UTC).
// * Tags are a JSON array of texts, repeats collapsed to their first
//   occurrence; metadata is a JSON object; a boolean is INTEGER 0 or 1.
// * `metadata_search` is set by the triggers when a record is created and
//   when an update changes `metadata` (never otherwise): for each metadata
//   entry, in the object's order, the key, ":", the value as text (a text
//   without quotes, a number in SQLite's decimal form, true or false, nothing
//   for null, arrays and quantities as their JSON text) and one blank.
//
// apply_schema runs on one connection, once; it fails with the error of the
// first statement that fails, and the database is then unusable.
#pragma once

#include <string_view>

#include "desktop/resource_db/src/client/commands.h"

namespace zarp::resource_db {

class Database;

// The names under which the search database is known.
inline constexpr std::string_view kNamespaceName = "zarp";
inline constexpr std::string_view kDatabaseName = "resource_db";

// One full-text index: its name, and the table and column it covers.
struct FullTextIndex {
  std::string_view name;
  std::string_view table;
  std::string_view column;
};

inline constexpr FullTextIndex kFullTextIndexes[] = {
    {"container_name", "container_properties", "name"},
    {"container_kind", "container_properties", "kind"},
    {"container_description", "container_properties", "description"},
    {"container_tags", "container_properties", "tags"},
    {"container_metadata", "container_properties", "metadata_search"},
    {"asset_name", "asset", "name"},
    {"asset_kind", "asset", "kind"},
    {"asset_description", "asset", "description"},
    {"asset_tags", "asset", "tags"},
    {"asset_metadata", "asset", "metadata_search"},
    {"asset_path", "asset", "path"},
};

// Creates the tables, indexes and triggers.
Result<void, DbError> apply_schema(Database& db);

}  // namespace zarp::resource_db
