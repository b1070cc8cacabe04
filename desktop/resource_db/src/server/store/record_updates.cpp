/*
 * Reads and changes existing project, container and asset records, one statement per call. Each
 * function fetches its prepared statement, binds the values through the serializers, and either
 * runs it to its end for the number of rows changed or steps it to read rows. A container's
 * properties and settings are records of their own: container_links gives their ids, the merges
 * change them by those ids, and the link functions point the container at other ones. No
 * transaction is opened here, so steps that must succeed or fail together need a Transaction
 * around the calls.
 */
#include "desktop/resource_db/src/server/store/record_updates.h"

#include "desktop/resource_db/src/server/store/records.h"
#include "desktop/resource_db/src/server/store/values.h"

namespace zarp::resource_db {

namespace {

// $project is the old path and $path the new one; the WHERE clause compares the value the row had
// before the update.
constexpr std::string_view kUpdateProjectPath = "UPDATE project SET path = $path WHERE path = $project";
// container_links reads these columns by position, so properties must stay first and settings
// second.
constexpr std::string_view kContainerLinks = "SELECT properties, settings FROM container WHERE id = $id";
constexpr std::string_view kLinkContainerProperties = "UPDATE container SET properties = $link WHERE id = $id";
constexpr std::string_view kLinkContainerSettings = "UPDATE container SET settings = $link WHERE id = $id";
// Every listed column is assigned on each run, so the calling code has to supply the complete
// properties, not just the changed ones.
constexpr std::string_view kMergeContainerProperties =
    "UPDATE container_properties SET name = $name, kind = $kind, description = $description, tags = $tags, "
    "metadata = $metadata WHERE id = $id";
constexpr std::string_view kMergeContainerSettings =
    "UPDATE container_settings SET creator_email = $creator_email, creator_id = $creator_id, created = $created "
    "WHERE id = $id";
constexpr std::string_view kContainerAssetRecords = "SELECT id, path FROM asset WHERE _container = $container";
constexpr std::string_view kDeleteAsset = "DELETE FROM asset WHERE id = $id";
// _container is not among the assigned columns, so a merge leaves the asset in its container.
constexpr std::string_view kMergeAsset =
    "UPDATE asset SET name = $name, kind = $kind, description = $description, tags = $tags, metadata = $metadata, "
    "path = $path, fs_resource_present = $fs_resource_present, creator = $creator, creator_email = $creator_email, "
    "creator_id = $creator_id, created = $created WHERE id = $id";
constexpr std::string_view kSetAssetFilePresent = "UPDATE asset SET fs_resource_present = $present WHERE id = $id";
// Without LIMIT 1, two assets with the same path would make lookup_record_id fail on the second
// row. No order is given, so which of them is returned is not fixed.
constexpr std::string_view kFirstAssetByPath =
    "SELECT id FROM asset WHERE _container = $container AND path = $path LIMIT 1";

// Shared by both link functions; `text` must hold the parameters $id and $link, as binding a name
// the statement lacks is a programming error. The result is 0 when no container has the id.
Result<std::int64_t, DbError> link(Database& db, std::string_view text, const RecordId& container,
                                   const std::optional<RecordId>& target) {
  auto query = ZARP_TRY(db.query(text));
  ZARP_TRY(serialize_record_id_field(query, "id", container));
  ZARP_TRY(serialize_option_record_id_field(query, "link", target));
  return query.run();
}

// The link in `column` of the current row, none when it is NULL.
std::optional<RecordId> link_column(const Query& row, int column, Table table) {
  // The kind of the stored value alone decides the kind of key; unlike read_record_id, nothing is
  // compared with has_generated_keys. A value that is neither integer nor text reads as no link,
  // not as an error.
  switch (row.column_type(column)) {
    case ColumnType::Integer:
      return RecordId{table, row.column_int(column)};
    case ColumnType::Text:
      return RecordId{table, std::string(row.column_text(column))};
    default:
      return std::nullopt;
  }
}

}  // namespace

// Succeeds with 0 when no project has the path `from`.
Result<std::int64_t, DbError> update_project_path(Database& db, const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
  auto query = ZARP_TRY(db.query(kUpdateProjectPath));
  ZARP_TRY(serialize_path_field(query, "project", from));
  ZARP_TRY(serialize_path_field(query, "path", to));
  return query.run();
}

Result<std::optional<ContainerLinks>, DbError> container_links(Database& db, const RecordId& container) {
  auto query = ZARP_TRY(db.query(kContainerLinks));
  ZARP_TRY(serialize_record_id_field(query, "id", container));
  // No row means the container does not exist, and the outer optional is empty. A container
  // without links still gives a ContainerLinks, with both links empty, so the two cases can be
  // told apart.
  if (!ZARP_TRY(query.step())) return std::optional<ContainerLinks>();
  return std::optional<ContainerLinks>(ContainerLinks{link_column(query, 0, Table::container_properties),
                                                      link_column(query, 1, Table::container_settings)});
}

Result<std::int64_t, DbError> link_container_properties(Database& db, const RecordId& container,
                                                        const std::optional<RecordId>& properties) {
  return link(db, kLinkContainerProperties, container, properties);
}

Result<std::int64_t, DbError> link_container_settings(Database& db, const RecordId& container,
                                                      const std::optional<RecordId>& settings) {
  return link(db, kLinkContainerSettings, container, settings);
}

// `id` is the key of the properties record itself, not of the container that links to it.
Result<std::int64_t, DbError> merge_container_properties(Database& db, const RecordId& id,
                                                         const ContainerProperties& properties) {
  auto content = ZARP_TRY(db.query(kMergeContainerProperties));
  ZARP_TRY(serialize_record_id_field(content, "id", id));
  ZARP_TRY(serialize_str_field(content, "name", properties.name));
  ZARP_TRY(serialize_option_string_field(content, "kind", properties.kind));
  ZARP_TRY(serialize_option_string_field(content, "description", properties.description));
  ZARP_TRY(serialize_tags_field(content, properties.tags));
  ZARP_TRY(serialize_metadata_field(content, properties.metadata));
  return content.run();
}

Result<std::int64_t, DbError> merge_container_settings(Database& db, const RecordId& id,
                                                       const container::Settings& settings) {
  auto content = ZARP_TRY(db.query(kMergeContainerSettings));
  ZARP_TRY(serialize_record_id_field(content, "id", id));
  // This call and the next take no parameter name, so $creator_email, $creator_id and $created in
  // the statement must match the names these serializers bind.
  ZARP_TRY(serialize_user_id(content, settings.creator));
  ZARP_TRY(serialize_datetime_field(content, settings.created));
  return content.run();
}

Result<std::vector<AssetRecord>, DbError> container_asset_records(Database& db, const RecordId& container) {
  auto query = ZARP_TRY(db.query(kContainerAssetRecords));
  ZARP_TRY(serialize_record_id_field(query, "container", container));
  // A container without assets gives an empty list. An error at a later row returns that error and
  // drops the records gathered before it. The statement sets no order, so the order of the list
  // must not be relied on.
  std::vector<AssetRecord> records;
  while (ZARP_TRY(query.step())) records.push_back(ZARP_TRY(deserialize_asset_record(query)));
  return records;
}

// An asset that is already gone gives 0, not an error, so repeating a delete does no harm.
Result<std::int64_t, DbError> delete_asset(Database& db, const RecordId& id) {
  auto query = ZARP_TRY(db.query(kDeleteAsset));
  ZARP_TRY(serialize_record_id_field(query, "id", id));
  return query.run();
}

Result<std::int64_t, DbError> merge_asset(Database& db, const RecordId& id, const state::Asset& asset) {
  auto content = ZARP_TRY(db.query(kMergeAsset));
  ZARP_TRY(serialize_record_id_field(content, "id", id));
  // Has to bind every parameter except $id: SQLite treats an unbound one as NULL, which would
  // overwrite the stored column.
  ZARP_TRY(serialize_asset_content(content, asset));
  return content.run();
}

// Changes this one column, so the asset's other values need not be at hand as they must be for
// merge_asset.
Result<std::int64_t, DbError> set_asset_file_present(Database& db, const RecordId& id, bool present) {
  auto query = ZARP_TRY(db.query(kSetAssetFilePresent));
  ZARP_TRY(serialize_record_id_field(query, "id", id));
  // SQLite has no boolean type of its own, so the flag is stored as the integer 1 or 0.
  query.bind_int("present", present ? 1 : 0);
  return query.run();
}

Result<std::optional<RecordId>, DbError> first_asset_id_by_path(Database& db, const RecordId& container,
                                                                const std::filesystem::path& path) {
  auto query = ZARP_TRY(db.query(kFirstAssetByPath));
  ZARP_TRY(serialize_record_id_field(query, "container", container));
  ZARP_TRY(serialize_path_field(query, "path", path));
  // Table::asset makes the reader expect a text key. No match gives an empty optional, not an
  // error.
  return lookup_record_id(query, Table::asset);
}

}  // namespace zarp::resource_db
