/*
 * Turns the current row of a Query into typed records, and builds, prints and parses the record
 * ids such rows carry. The deserializers first find their fields by column name with
 * locate_fields, then read the values through checks of the column's kind, so a row of an
 * unexpected shape ends as an SQLITE_MISMATCH error. The table comes from the calling code because
 * a row does not say whose record its id is. lookup_record_id and create_record step the statement
 * themselves, so they need a Query that is bound but not yet stepped.
 */
#include "desktop/resource_db/src/server/store/record_store.h"

#include <sqlite3.h>

#include <array>

namespace zarp::resource_db {

namespace {

// Indexed by the numeric value of Table, so the order must be that of the enumerators:
// Table::container is 3 and finds "container". A new enumerator needs its name at the same
// position.
constexpr std::array<std::string_view, 8> kTableNames = {
    "project", "project_properties", "project_settings", "container", "container_properties", "container_settings",
    "asset",   "flag"};

DbError mismatch(std::string message) { return DbError{SQLITE_MISMATCH, std::move(message)}; }

std::string_view kind_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "integer";
    case ColumnType::Float:
      return "floating point";
    case ColumnType::Text:
      return "string";
    case ColumnType::Blob:
      return "byte array";
    case ColumnType::Null:
      break;
  }
  return "null";
}

// The column of each named field in the current row, or the error of a field
// that is missing or named twice.
template <size_t N>
Result<std::array<int, N>, DbError> locate_fields(const Query& row, const std::array<std::string_view, N>& fields) {
  std::array<int, N> at;
  // Column numbers start at 0, so -1 can stand for a field not yet seen.
  at.fill(-1);
  // Every column is looked at, even once all fields are found, because a repeated name may come
  // later. With the fields id, path and the columns path, extra, id the result is {2, 0}.
  for (int c = 0; c < row.columns(); ++c)
    for (size_t f = 0; f < N; ++f)
      if (row.column_name(c) == fields[f]) {
        if (at[f] >= 0) return Err{mismatch("duplicate field `" + std::string(fields[f]) + "`")};
        at[f] = c;
      }
  // Checked only after the whole scan, so a duplicate is reported ahead of a missing field; of
  // several missing fields the first in the order of `fields` is named.
  for (size_t f = 0; f < N; ++f)
    if (at[f] < 0) return Err{mismatch("missing field `" + std::string(fields[f]) + "`")};
  return at;
}

// The key's kind has to fit the table: an integer is refused for Table::asset, a text for
// Table::container, and NULL for both.
Result<RecordId, DbError> read_record_id(const Query& row, int column, Table table) {
  const ColumnType type = row.column_type(column);
  if (has_generated_keys(table) && type == ColumnType::Integer) return RecordId{table, row.column_int(column)};
  if (!has_generated_keys(table) && type == ColumnType::Text)
    return RecordId{table, std::string(row.column_text(column))};
  return Err{mismatch("invalid type: " + std::string(kind_name(type)) + ", expected a record id of `" +
                      std::string(table_name(table)) + "`")};
}

Result<std::string, DbError> read_text(const Query& row, int column) {
  const ColumnType type = row.column_type(column);
  if (type != ColumnType::Text)
    return Err{mismatch("invalid type: " + std::string(kind_name(type)) + ", expected a string")};
  // Copied because SQLite keeps a column's text only until the statement is stepped, reset or
  // finalized.
  return std::string(row.column_text(column));
}

}  // namespace

std::string_view table_name(Table table) { return kTableNames[static_cast<size_t>(table)]; }

// Must agree with the key columns of the schema, since read_record_id accepts or refuses keys by
// it. A table not listed here counts as keyed by text.
bool has_generated_keys(Table table) {
  return table == Table::project || table == Table::project_settings || table == Table::container ||
         table == Table::container_settings;
}

RecordId record_id(Table table, const ResourceId& rid) {
  ZARP_ASSERT(!has_generated_keys(table));
  return RecordId{table, to_string(rid)};
}

std::string to_string(const RecordId& id) {
  std::string out(table_name(id.table));
  out += ':';
  if (const auto* n = std::get_if<std::int64_t>(&id.key)) return out + std::to_string(*n);
  return out + std::get<std::string>(id.key);
}

// Decides by the kind of key the id holds, not by its table, so an integer key gives an error text
// instead of a parse attempt.
Result<ResourceId, std::string> resource_id_from_record_key(const RecordId& id) {
  const auto* text = std::get_if<std::string>(&id.key);
  if (!text) return Err{"the key of " + to_string(id) + " is not the text of a ResourceId"};
  return parse_resource_id(*text);
}

Result<IdRecord, DbError> deserialize_id_record(const Query& row, Table table) {
  const auto at = ZARP_TRY(locate_fields<1>(row, {"id"}));
  return IdRecord{ZARP_TRY(read_record_id(row, at[0], table))};
}

Result<ProjectPathRecord, DbError> deserialize_project_path_record(const Query& row) {
  const auto at = ZARP_TRY(locate_fields<1>(row, {"path"}));
  return ProjectPathRecord{ZARP_TRY(read_text(row, at[0]))};
}

Result<ContainerPathRecord, DbError> deserialize_container_path_record(const Query& row) {
  const auto at = ZARP_TRY(locate_fields<3>(row, {"_project", "name", "path"}));
  ContainerPathRecord record;
  record._project = ZARP_TRY(read_record_id(row, at[0], Table::project));
  record.name = ZARP_TRY(read_text(row, at[1]));
  record.path = ZARP_TRY(read_text(row, at[2]));
  return record;
}

Result<AssetRecord, DbError> deserialize_asset_record(const Query& row) {
  const auto at = ZARP_TRY(locate_fields<2>(row, {"id", "path"}));
  AssetRecord record;
  record.id = ZARP_TRY(read_record_id(row, at[0], Table::asset));
  record.path = ZARP_TRY(read_text(row, at[1]));
  return record;
}

Result<SearchRow, DbError> deserialize_search_row(const Query& row, Table table) {
  const auto at = ZARP_TRY(locate_fields<2>(row, {"id", "score"}));
  SearchRow record;
  record.id = ZARP_TRY(read_record_id(row, at[0], table));
  const ColumnType type = row.column_type(at[1]);
  // An integer is let through and converted, so a score of 3 reads as 3.0. NULL has to be refused
  // here, as SQLite would convert it to 0.0 without an error.
  if (type != ColumnType::Float && type != ColumnType::Integer)
    return Err{mismatch("invalid type: " + std::string(kind_name(type)) + ", expected a number")};
  record.score = row.column_float(at[1]);
  return record;
}

DbError more_than_one_row() { return DbError{SQLITE_ERROR, "expected one row, found more"}; }

Result<std::optional<RecordId>, DbError> lookup_record_id(Query& query, Table table) {
  auto row = ZARP_TRY(read_optional_row(query, [&](const Query& r) { return deserialize_id_record(r, table); }));
  if (!row) return std::optional<RecordId>();
  return std::optional<RecordId>(std::move(row->id));
}

Result<RecordId, DbError> create_record(Query& query, Table table) {
  auto created = ZARP_TRY(lookup_record_id(query, table));
  // A database error, such as a broken constraint, has already been returned by the lookup, so
  // this is reached without a row only when the statement succeeded and answered nothing.
  if (!created) throw BrokenInvariant("assertion failed: the create of a `" + std::string(table_name(table)) +
                                      "` record answers the record");
  return std::move(*created);
}

}  // namespace zarp::resource_db
