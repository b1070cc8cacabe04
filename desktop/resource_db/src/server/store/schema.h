// The schema of the search database: eight STRICT tables, their links as
// foreign keys, the indexes of the store's lookups, the triggers that derive
// `metadata_search` and keep tag sets free of repeats, and two FTS5 indexes,
// one over the fields of container properties and one over those of assets
// (one column per field, so the ranking can read each field's own BM25
// statistics; external content: the texts stay in their tables alone, read
// through a view "<index>_content"), with a vocabulary table
// ("<index>_vocabulary", fts5vocab) and a key table beside each, kept in step
// with their tables by triggers, or rebuilt at the end of a bulk write.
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

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/resource_db/src/client/commands.h"
#include "desktop/resource_db/src/server/store/database.h"

namespace zarp::resource_db {

// The names under which the search database is known.
inline constexpr std::string_view kNamespaceName = "zarp";
inline constexpr std::string_view kDatabaseName = "resource_db";

// One field of a full-text index: the index's column, and the expression
// over the indexed record `r` whose text it holds.
struct IndexedField {
  std::string_view column;
  std::string_view source;
};

// One full-text index: its name, the table whose records it covers (its
// rowids are theirs), its key table and its fields, in column order.
//
// The key table holds, for each indexed record, what a search reads of it:
// `record` (the record's rowid), `_project`, `id` (its key) and `lengths`
// (field_lengths of its indexed texts, relevance.h). A search looks its hits
// up there in place of the record's own wide row and the index's size
// table, so the look-up reads a few small pages in place of the records'
// text.
struct FullTextIndex {
  std::string_view name;
  std::string_view table;
  std::string_view keys;
  std::span<const IndexedField> fields;
};

// Tags are indexed as their texts joined by blanks; metadata as
// `metadata_search`.
inline constexpr std::string_view kIndexedTags = "tag_words(r.tags)";
// What the index is given for tags: the same words at less cost. The JSON
// text of tags without a backslash gives the analyzer the words of the
// joined texts (quotes, commas and brackets are punctuation to it) without
// a JSON parse; an escape would give it other words.
inline constexpr std::string_view kAnalyzedTags =
    "(CASE WHEN instr(r.tags, '\\') = 0 THEN r.tags ELSE tag_words(r.tags) END)";
inline constexpr IndexedField kContainerFields[] = {
    {"name", "r.name"}, {"kind", "r.kind"}, {"description", "r.description"}, {"tags", kIndexedTags},
    {"metadata", "r.metadata_search"},
};
inline constexpr IndexedField kAssetFields[] = {
    {"name", "r.name"}, {"kind", "r.kind"}, {"description", "r.description"}, {"tags", kIndexedTags},
    {"metadata", "r.metadata_search"}, {"path", "r.path"},
};
inline constexpr FullTextIndex kContainerSearchIndex{"container_search", "container_properties",
                                                    "container_search_key", kContainerFields};
inline constexpr FullTextIndex kAssetSearchIndex{"asset_search", "asset", "asset_search_key", kAssetFields};
inline constexpr const FullTextIndex* kFullTextIndexes[] = {&kContainerSearchIndex, &kAssetSearchIndex};

// The expression of the `metadata_search` text of the metadata object
// `source` (an SQL expression), as the triggers derive it.
std::string metadata_search_of(std::string_view source);

// Creates the tables, indexes and triggers.
Result<void, DbError> apply_schema(Database& db);

// A bulk write of records (the fill): while it lasts, the index triggers
// stand aside, and at its end the full-text indexes and their key tables are
// rebuilt from their tables in one pass, which costs far less than indexing
// record by record. The triggers of a create (the index's, and those that
// check and complete a created record: tags that are texts, without
// repeats; its `metadata_search`) and the asset table's indexes other than
// its ids' are dropped while it lasts and made again at its end, and the
// tables' checks stand aside. Inside another bulk write it does nothing. REQUIRES: the
// records are written by the store's operations, which create them complete
// (records.h), and no search runs while it lasts (the indexes do not hold
// its records). Its writes are one transaction, in which the writers'
// own transactions nest as savepoints: each write of the fill keeps its
// all-or-nothing rule, and pages that many writes touch (the indexes'
// pages) go to the file once instead of at every writer's commit. If
// finish fails, the database is unusable.
class BulkWrite {
 public:
  explicit BulkWrite(Database& db);
  BulkWrite(const BulkWrite&) = delete;
  BulkWrite& operator=(const BulkWrite&) = delete;
  // Ends the bulk write as finish() would, logging its error.
  ~BulkWrite();
  // Ends the bulk write: makes the triggers again and rebuilds the indexes,
  // in one transaction; the database's error.
  Result<void, DbError> finish();

 private:
  Database* db_;
  std::optional<Transaction> transaction_;
  bool dropped_triggers_ = false;
};

}  // namespace zarp::resource_db
