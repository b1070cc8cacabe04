// The conventions that every operation of the record store follows.
//
// An operation prepares its statement once (a constant text, see
// database.h), binds every value as a named parameter in the forms of
// values.h, and reads its result in one of these ways:
// * a lookup reads one optional row as an `IdRecord` (read_optional_row,
//   lookup_record_id): no row gives none, one row its id, a second row the
//   error "expected one row, found more";
// * a create is an INSERT ... RETURNING id read as an IdRecord
//   (create_record); an INSERT that answers no row is a programming error;
// * a merge (UPDATE of the named fields) and a delete, also a delete through
//   a link, are run to their end (Query::run); a merge into a record that
//   has gone, and a delete through an empty link, change nothing and succeed.
// Every statement's result is read, and its first error is the operation's,
// transactions included. Operations never retry, never log, and are atomic
// only inside a Transaction.
//
// Records are addressed by `RecordId`: a table and a key (generated INTEGER
// keys or the TEXT of a ResourceId, by table, as schema.h says). Rows are
// read by column name: a field missing from the row fails with "missing field
// `<name>`", a field twice with "duplicate field `<name>`", a value of another
// kind with "invalid type: <kind>, expected <what>" (all SQLITE_MISMATCH);
// other columns are skipped.
//
// Plain values and functions on the search database's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/src/ids/resource_id.h"
#include "desktop/resource_db/src/server/store/database.h"

namespace zarp::resource_db {

enum class Table : std::uint8_t {
  project,
  project_properties,
  project_settings,
  container,
  container_properties,
  container_settings,
  asset,
  flag,
};

std::string_view table_name(Table table);
// Whether SQLite chooses the keys of the table's records (else they are the
// text of a ResourceId).
bool has_generated_keys(Table table);

struct RecordId {
  Table table = Table::project;
  std::variant<std::int64_t, std::string> key;
  bool operator==(const RecordId&) const = default;
};

// The record of `table` keyed by the text of `rid`.
// REQUIRES: !has_generated_keys(table).
RecordId record_id(Table table, const ResourceId& rid);
// "<table>:<key>", for reports.
std::string to_string(const RecordId& id);
// The ResourceId whose text keys the record; the parse error otherwise.
Result<ResourceId, std::string> resource_id_from_record_key(const RecordId& id);

// ------------------------------------------------------------ row records

struct IdRecord {
  RecordId id;
};
// A project record: its `path`.
struct ProjectPathRecord {
  std::filesystem::path path;
};
// A container record: `_project`, `name` and `path`.
struct ContainerPathRecord {
  RecordId _project;
  std::string name;
  std::filesystem::path path;
};
// An asset's `id` and `path`.
struct AssetRecord {
  RecordId id;
  std::filesystem::path path;
};

// A row of a search: the matching record and its score.
struct SearchRow {
  RecordId id;
  double score = 0;
};

// Read the current row of `row`. `table` is the table whose records `id`
// names (a link selected as `id` names its target's table).
Result<IdRecord, DbError> deserialize_id_record(const Query& row, Table table);
Result<ProjectPathRecord, DbError> deserialize_project_path_record(const Query& row);
Result<ContainerPathRecord, DbError> deserialize_container_path_record(const Query& row);
Result<AssetRecord, DbError> deserialize_asset_record(const Query& row);
// `id` a record of `table`, `score` a number.
Result<SearchRow, DbError> deserialize_search_row(const Query& row, Table table);

// ------------------------------------------------------------ conventions

// The error of a lookup that found a second row.
DbError more_than_one_row();

// Steps `query` and reads its one optional row with `read`; a second row is
// the error "expected one row, found more" (SQLITE_ERROR). A statement that
// changes records has made its changes by its first row.
template <class Read>
auto read_optional_row(Query& query, Read&& read)
    -> Result<std::optional<typename std::invoke_result_t<Read&, const Query&>::value_type>, DbError> {
  using Row = typename std::invoke_result_t<Read&, const Query&>::value_type;
  if (!ZARP_TRY(query.step())) return std::optional<Row>();
  std::optional<Row> row(ZARP_TRY(read(static_cast<const Query&>(query))));
  if (ZARP_TRY(query.step())) return Err{more_than_one_row()};
  return row;
}

// A lookup: the `id` of the one optional row, a record of `table`.
Result<std::optional<RecordId>, DbError> lookup_record_id(Query& query, Table table);

// A create: runs `query` (an INSERT into `table` ... RETURNING id) and
// returns the new record's id. Throws BrokenInvariant when it answers no row.
Result<RecordId, DbError> create_record(Query& query, Table table);

}  // namespace zarp::resource_db
