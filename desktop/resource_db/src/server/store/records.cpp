/*
 * Keeps the search database's records of projects, containers, assets and flags by running fixed
 * SQL statements with bound values. An operation fetches its statement, binds parameters by name
 * and then runs it or reads ids back; a database error ends it and goes to the caller. Records
 * carry their owner in `_project` and `_container`, while a project's or container's `properties`
 * and `settings` links are separate columns, so creating such a record and linking it are two
 * steps. Tree removal, project removal and asset lists each stand or fall as a whole, through a
 * transaction or, for lists in a bulk write, an undo by hand.
 */
#include "desktop/resource_db/src/server/store/records.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "core/src/json/utf8.h"
#include "desktop/resource_db/src/server/store/schema.h"
#include "desktop/resource_db/src/server/store/values.h"

namespace zarp::resource_db {

namespace {

// ------------------------------------------------------------ statements

constexpr std::string_view kClearTable[] = {
    "DELETE FROM project",   "DELETE FROM project_properties",   "DELETE FROM project_settings",
    "DELETE FROM container", "DELETE FROM container_properties", "DELETE FROM container_settings",
    "DELETE FROM asset",     "DELETE FROM flag",
};
// Binds no id: the database supplies it, and RETURNING is how the caller learns it.
constexpr std::string_view kCreateProjectRecord = "INSERT INTO project (path) VALUES ($path) RETURNING id";
// Writes both links every time, so a caller that changes one has to pass the other again or lose
// it. RETURNING id gives merge_links its proof that the record exists.
constexpr std::string_view kLinkProjectRecords =
    "UPDATE project SET properties = $properties, settings = $settings WHERE id = $id RETURNING id";
// The links are left out here; link_container_records sets them once the linked records exist.
constexpr std::string_view kCreateContainer =
    "INSERT INTO container (_project, name, path) VALUES ($_project, $name, $path) RETURNING id";
constexpr std::string_view kLinkContainerRecords =
    "UPDATE container SET properties = $properties, settings = $settings WHERE id = $id RETURNING id";
constexpr std::string_view kProjectByPath = "SELECT id FROM project WHERE path = $path";
// A project's records, owned ones first; the project record itself last.
constexpr std::string_view kDeleteProjectRecords[] = {
    "DELETE FROM flag WHERE _project = $project",
    "DELETE FROM asset WHERE _project = $project",
    "DELETE FROM container_settings WHERE _project = $project",
    "DELETE FROM container_properties WHERE _project = $project",
    "DELETE FROM container WHERE _project = $project",
    "DELETE FROM project_settings WHERE _project = $project",
    "DELETE FROM project_properties WHERE _project = $project",
    "DELETE FROM project WHERE id = $project",
};
// Unlike the project record and the settings, the id is bound by the caller, because properties
// are stored under the resource's own id.
constexpr std::string_view kCreateProjectProperties =
    "INSERT INTO project_properties (id, _project, name, description, data_root, analysis_root) "
    "VALUES ($id, $_project, $name, $description, $data_root, $analysis_root) RETURNING id";
// Finds the record by its owner and not through the project's link, so a record whose link is not
// set is still found and updated, not created a second time.
constexpr std::string_view kProjectPropertiesOf = "SELECT id FROM project_properties WHERE _project = $project";
// Sets neither `id` nor `_project`: an update keeps the record's identity, and with it the links
// that name it.
constexpr std::string_view kUpdateProjectProperties =
    "UPDATE project_properties SET name = $name, description = $description, data_root = $data_root, "
    "analysis_root = $analysis_root WHERE id = $id";
constexpr std::string_view kDeleteProjectProperties = "DELETE FROM project_properties WHERE _project = $project";
// Names its parameters `$project` and `$link` just as kLinkProjectSettings does, so that
// link_into_project can run either text.
constexpr std::string_view kLinkProjectProperties = "UPDATE project SET properties = $link WHERE id = $project";
constexpr std::string_view kCreateProjectSettings =
    "INSERT INTO project_settings (_project, creator_email, creator_id, created) "
    "VALUES ($_project, $creator_email, $creator_id, $created) RETURNING id";
constexpr std::string_view kProjectSettingsOf = "SELECT id FROM project_settings WHERE _project = $project";
constexpr std::string_view kUpdateProjectSettings =
    "UPDATE project_settings SET creator_email = $creator_email, creator_id = $creator_id, created = $created "
    "WHERE id = $id";
constexpr std::string_view kDeleteProjectSettings = "DELETE FROM project_settings WHERE _project = $project";
constexpr std::string_view kLinkProjectSettings = "UPDATE project SET settings = $link WHERE id = $project";

constexpr std::string_view kContainerByPath = "SELECT id FROM container WHERE _project = $project AND path = $path";
// Changes the name only. The path, by which the container and those below it are found, stays; a
// move of paths is kMoveContainerTree's work.
constexpr std::string_view kRenameContainer =
    "UPDATE container SET name = $name WHERE _project = $project AND path = $container RETURNING id";
// The tree test: the path itself, or a path that goes on after "$prefix"
// (the root followed by "/", or "/" alone for the data folder). substr and
// length count characters, as the bound texts do.
#define ZARP_IN_TREE "(path = $root OR substr(path, 1, length($prefix)) = $prefix)"
// Swaps the old root at the front of each path for `$path`. Moving "/a/b" to "/x" binds
// `$container_len` = 4: "/a/b/c" becomes "/x" plus the text from character 5, "/c", so "/x/c". The
// root itself has nothing left after its 4 characters and becomes "/x". "/a/bc" stays, since it
// does not start with "/a/b/".
constexpr std::string_view kMoveContainerTree =
    "UPDATE container SET path = $path || substr(path, $container_len + 1) "
    "WHERE _project = $project AND " ZARP_IN_TREE " RETURNING id";
// Picks the ids of the tree's containers for the records that know their container but not its
// place in the tree. It brings in `$project`, `$root` and `$prefix`, the same three that the last
// delete below uses, so one loop can bind all of them alike.
#define ZARP_TREE_CONTAINERS "(SELECT id FROM container WHERE _project = $project AND " ZARP_IN_TREE ")"
// The order matters: the first four find their records through the container rows, so those rows
// go last. Were they deleted first, the subquery would come back empty and the flags, assets,
// settings and properties would stay behind.
constexpr std::string_view kDeleteTreeRecords[] = {
    "DELETE FROM flag WHERE _container IN " ZARP_TREE_CONTAINERS,
    "DELETE FROM asset WHERE _container IN " ZARP_TREE_CONTAINERS,
    "DELETE FROM container_settings WHERE _container IN " ZARP_TREE_CONTAINERS,
    "DELETE FROM container_properties WHERE _container IN " ZARP_TREE_CONTAINERS,
    "DELETE FROM container WHERE _project = $project AND " ZARP_IN_TREE,
};
#undef ZARP_TREE_CONTAINERS
#undef ZARP_IN_TREE
// The creates derive `metadata_search` themselves, as the triggers would,
// so that the record is created complete: the text that the writer made of
// the metadata ($metadata_search), or where it made none, SQLite's.
std::string created_metadata_search(const std::string& suffix) {
  // The suffix goes onto both parameters so that each row of a multi-row insert reads its own
  // values: "_3" gives coalesce($metadata_search_3, ...) with the fallback computed from
  // $metadata_3. coalesce takes the fallback only when the first is NULL.
  return "coalesce($metadata_search" + suffix + ", " + metadata_search_of("$metadata" + suffix) + ")";
}

// A std::string and not a constexpr view like its neighbours, because its last value is put
// together by a function at run time.
const std::string kCreateContainerProperties =
    "INSERT INTO container_properties (id, _project, _container, name, kind, description, tags, metadata, "
    "metadata_search) VALUES ($id, $_project, $_container, $name, $kind, $description, $tags, $metadata, " +
    created_metadata_search("") + ") RETURNING id";
constexpr std::string_view kCreateContainerSettings =
    "INSERT INTO container_settings (_project, _container, creator_email, creator_id, created) "
    "VALUES ($_project, $_container, $creator_email, $creator_id, $created) RETURNING id";
// The link is selected under the name `id` because container_link looks for a column of that name
// and reads it as a record id.
constexpr std::string_view kContainerPropertiesLink =
    "SELECT properties AS id FROM container WHERE _project = $project AND path = $path";
constexpr std::string_view kContainerSettingsLink =
    "SELECT settings AS id FROM container WHERE _project = $project AND path = $path";
constexpr std::string_view kDeleteContainerPropertiesRecord = "DELETE FROM container_properties WHERE id = $id";
constexpr std::string_view kDeleteContainerSettingsRecord = "DELETE FROM container_settings WHERE id = $id";

// The columns are the same as those of the multi-row insert, and bind_asset binds both. A new
// column therefore has to go in here, into kAssetColumns and into the binding, or the two ways of
// creating an asset drift apart.
const std::string kCreateAsset =
    "INSERT INTO asset (id, _project, _container, name, kind, description, tags, metadata, path, "
    "fs_resource_present, creator, creator_email, creator_id, created, metadata_search) "
    "VALUES ($id, $_project, $_container, $name, $kind, $description, $tags, $metadata, $path, "
    "$fs_resource_present, $creator, $creator_email, $creator_id, $created, " +
    created_metadata_search("") + ")";
// The columns of an asset record and, row by row, the parameters of a
// multi-row insert.
constexpr std::string_view kAssetColumns[] = {
    "id",       "_project", "_container",          "name",    "kind",          "description", "tags",
    "metadata", "path",     "fs_resource_present", "creator", "creator_email", "creator_id",  "created",
};
constexpr std::string_view kAssetByPath = "SELECT id FROM asset WHERE _container = $container AND path = $path";
constexpr std::string_view kDeleteContainerAssets = "DELETE FROM asset WHERE _container = $container";
// An aggregate without GROUP BY answers one row even for an empty table, with NULL in it;
// last_asset_rowid turns that into 0.
constexpr std::string_view kLastAssetRowid = "SELECT max(rowid) FROM asset";
// Strictly greater, so the row that was the last before the list survives. It looks at the whole
// table and not at one container.
constexpr std::string_view kDeleteAssetsAfter = "DELETE FROM asset WHERE rowid > $last";
// `$resource_container` and `$resource_asset` are both bound from the one optional record id that
// create_flag is given; `_container` is set apart from them and says where the flag belongs.
constexpr std::string_view kCreateFlag =
    "INSERT INTO flag (id, _project, _container, resource_container, resource_asset, path, severity, message) "
    "VALUES ($id, $_project, $_container, $resource_container, $resource_asset, $path, $severity, $message) "
    "RETURNING id";
// Goes by the owner, so it also takes the flags whose resource is an asset of the container.
constexpr std::string_view kDeleteContainerFlags = "DELETE FROM flag WHERE _container = $container";

// ------------------------------------------------------------ helpers

// Runs a merge of links ... RETURNING id into the record `id`.
Result<void, DbError> merge_links(Database& db, std::string_view text, const RecordId& id,
                                  const std::optional<RecordId>& properties, const std::optional<RecordId>& settings) {
  // `text` must name `$id`, `$properties` and `$settings` and return the id; the project and the
  // container statement both do.
  auto query = ZARP_TRY(db.query(text));
  ZARP_TRY(serialize_record_id_field(query, "id", id));
  ZARP_TRY(serialize_option_record_id_field(query, "properties", properties));
  ZARP_TRY(serialize_option_record_id_field(query, "settings", settings));
  // The id carries its table, so the same function reads back a project or a container without
  // being told which.
  const auto updated = ZARP_TRY(lookup_record_id(query, id.table));
  // An UPDATE that meets no record is no error to SQLite, it just returns no row. Callers hand in
  // an id that they hold, so a missing record is a broken assumption and is thrown, not returned
  // as a database error.
  if (!updated) throw BrokenInvariant("assertion failed: _update.is_some()");
  return {};
}

// "INSERT INTO asset (<columns>) VALUES ($id_0, ...), ..., (..., $created_<rows-1>)".
std::string build_asset_insert_text(size_t rows) {
  // For two rows the result reads INSERT INTO asset (id, ..., created, metadata_search) VALUES
  // ($id_0, ..., coalesce(...)), ($id_1, ..., coalesce(...)).
  std::string text = "INSERT INTO asset (";
  // The comma after the last column is wanted, since `metadata_search` follows the list. The
  // values below are built in the same way, with its expression at the end.
  for (std::string_view column : kAssetColumns) (text += column) += ", ";
  text += "metadata_search) VALUES ";
  for (size_t row = 0; row < rows; ++row) {
    text += row == 0 ? "(" : ", (";
    // Has to be the very suffix that insert_asset_rows sets before it binds the row, "_0" for the
    // first; otherwise the values would not reach their parameters.
    const std::string suffix = "_" + std::to_string(row);
    for (std::string_view column : kAssetColumns) ((text += '$') += column) += suffix + ", ";
    text += created_metadata_search(suffix) + ")";
  }
  return text;
}

// The statement text of one of kAssetInsertSizes, built once.
const std::string& asset_insert_text(size_t rows) {
  // Built at the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto texts = [] {
    std::array<std::string, std::size(kAssetInsertSizes)> built;
    for (size_t i = 0; i < built.size(); ++i) built[i] = build_asset_insert_text(kAssetInsertSizes[i]);
    return built;
  }();
  for (size_t i = 0; i < texts.size(); ++i)
    if (kAssetInsertSizes[i] == rows) return texts[i];
  // Reached only for a row count that is not among the fixed sizes. insert_asset_rows falls back
  // to 1 when no size fits, so 1 has to be one of them.
  throw BrokenInvariant("assertion failed: an asset insert of a fixed size");
}

// `text` has to use `$project` and a parameter called `field`, which the path is bound to. No
// match is an empty optional, not an error.
Result<std::optional<RecordId>, DbError> lookup(Database& db, std::string_view text, Table table,
                                                const RecordId& project, std::string_view field,
                                                const std::filesystem::path& path) {
  auto query = ZARP_TRY(db.query(text));
  ZARP_TRY(serialize_record_id_field(query, "project", project));
  ZARP_TRY(serialize_path_field(query, field, path));
  return lookup_record_id(query, table);
}

Result<std::optional<RecordId>, DbError> lookup_by_project(Database& db, std::string_view text, Table table,
                                                           const RecordId& project) {
  auto query = ZARP_TRY(db.query(text));
  ZARP_TRY(serialize_record_id_field(query, "project", project));
  return lookup_record_id(query, table);
}

// Drops the number of changed records: for its callers, a project without such records is as good
// as one whose records were just deleted.
Result<void, DbError> run_for_project(Database& db, std::string_view text, const RecordId& project) {
  auto query = ZARP_TRY(db.query(text));
  ZARP_TRY(serialize_record_id_field(query, "project", project));
  ZARP_TRY(query.run());
  return {};
}

Result<void, DbError> run_for_record(Database& db, std::string_view text, const RecordId& id) {
  auto query = ZARP_TRY(db.query(text));
  ZARP_TRY(serialize_record_id_field(query, "id", id));
  ZARP_TRY(query.run());
  return {};
}

Result<void, DbError> link_into_project(Database& db, std::string_view text, const RecordId& project,
                                        const RecordId& link) {
  auto query = ZARP_TRY(db.query(text));
  ZARP_TRY(serialize_record_id_field(query, "project", project));
  ZARP_TRY(serialize_record_id_field(query, "link", link));
  ZARP_TRY(query.run());
  return {};
}

// Binds the tree of `root`: "$root" and "$prefix".
Result<void, DbError> bind_tree(Query& query, const std::filesystem::path& root) {
  // A path that has no usable text fails here, before anything is bound.
  const std::string_view text = ZARP_TRY(path_text(root));
  query.bind_text("root", text);
  // The closing slash keeps siblings out: for "/a" the prefix is "/a/", which "/ab" does not start
  // with. The root "/" is taken as it is, since "//" would match none of the paths below it.
  query.bind_text("prefix", text.ends_with('/') ? std::string(text) : std::string(text) + "/");
  return {};
}

// Counts code points, not bytes, by skipping the UTF-8 continuation bytes (binary 10xxxxxx).
// SQLite's substr counts the same way: "/é" is 3 bytes but 2 characters, and cutting after 3 would
// swallow the slash that follows it.
std::int64_t characters(std::string_view text) {
  std::int64_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The record of the link that `link_text` selects from the container at
// `container` of the project at `project`, or none when any of them is
// missing.
Result<std::optional<RecordId>, DbError> container_link(Database& db, std::string_view link_text, Table table,
                                                        const std::filesystem::path& project,
                                                        const std::filesystem::path& container) {
  // The container's path is unique only within a project, so the project has to be resolved first.
  const auto project_id = ZARP_TRY(project_id_by_path(db, project));
  if (!project_id) return std::optional<RecordId>();
  auto query = ZARP_TRY(db.query(link_text));
  ZARP_TRY(serialize_record_id_field(query, "project", *project_id));
  ZARP_TRY(serialize_path_field(query, "path", container));
  // There are two levels of "none" here: the outer one means that no container has this path, the
  // inner one that the container is there but its link is NULL. The NULL has to be caught before
  // deserialize_id_record, which is asked for an actual id.
  auto row = ZARP_TRY(read_optional_row(query, [&](const Query& r) -> Result<std::optional<RecordId>, DbError> {
    // A link that is empty (its record was deleted) names nothing to delete.
    for (int c = 0; c < r.columns(); ++c)
      if (r.column_name(c) == "id" && r.column_type(c) == ColumnType::Null) return std::optional<RecordId>();
    return std::optional<RecordId>(ZARP_TRY(deserialize_id_record(r, table)).id);
  }));
  // Both kinds of "none" end up the same for the caller, who has nothing to delete in either case.
  if (!row) return std::optional<RecordId>();
  return std::move(*row);
}

// Deletes the records of the container at `container` that `text` deletes
// (it binds "$container"); how many.
Result<std::int64_t, DbError> delete_of_container(Database& db, std::string_view text,
                                                  const std::filesystem::path& project,
                                                  const std::filesystem::path& container) {
  // A project or container that is not held gives 0, just like a container without such records;
  // the caller cannot tell these apart.
  const auto project_id = ZARP_TRY(project_id_by_path(db, project));
  if (!project_id) return std::int64_t{0};
  const auto container_id = ZARP_TRY(container_id_by_path(db, *project_id, container));
  if (!container_id) return std::int64_t{0};
  auto query = ZARP_TRY(db.query(text));
  ZARP_TRY(serialize_record_id_field(query, "container", *container_id));
  return query.run();
}

// `container` is null for records that belong to the project directly, whose statements have no
// `$_container` parameter.
Result<void, DbError> bind_owners(Query& content, const RecordId& project, const RecordId* container) {
  ZARP_TRY(serialize_record_id_field(content, "_project", project));
  if (container) ZARP_TRY(serialize_record_id_field(content, "_container", *container));
  return {};
}

// Shared by the create and the update, which is why it leaves out the id and the owner: the create
// binds the resource's id, the update the id of the record it found.
Result<void, DbError> bind_project_properties(Query& content, const Project& properties) {
  ZARP_TRY(serialize_str_field(content, "name", properties.name));
  ZARP_TRY(serialize_option_string_field(content, "description", properties.description));
  ZARP_TRY(serialize_path_field(content, "data_root", properties.data_root));
  return serialize_root_path_field(content, properties.analysis_root);
}

// Serves the settings of projects and of containers alike, since both tables name these columns
// the same.
Result<void, DbError> bind_settings(Query& content, const std::optional<UserId>& creator, const Timestamp& created) {
  ZARP_TRY(serialize_user_id(content, creator));
  return serialize_datetime_field(content, created);
}

// These names are what is stored in the flag's `severity` column, so changing one would leave old
// and new records with different texts for the same severity.
std::string_view severity_name(Severity severity) {
  switch (severity) {
    case Severity::Info:
      return "Info";
    case Severity::Warning:
      return "Warning";
    case Severity::Error:
      // Leaves the switch for the return below it, which also gives a value outside the
      // enumeration the name "Error".
      break;
  }
  return "Error";
}

}  // namespace

// ------------------------------------------------------------ tables

Result<void, DbError> clear_table(Database& db, Table table) {
  // The table's number is the index, so kClearTable has to list its statements in the order of the
  // enumerators of Table, and a new table needs its entry at the matching place. The delete has no
  // WHERE: it empties the table across all projects.
  auto query = ZARP_TRY(db.query(kClearTable[static_cast<size_t>(table)]));
  ZARP_TRY(query.run());
  return {};
}

// ------------------------------------------------------------ projects

Result<RecordId, DbError> create_project_record(Database& db, const std::filesystem::path& path) {
  auto content = ZARP_TRY(db.query(kCreateProjectRecord));
  ZARP_TRY(serialize_path_field(content, "path", path));
  return create_record(content, Table::project);
}

// Throws BrokenInvariant when the project record does not exist; both links are replaced, an empty
// one included.
Result<void, DbError> link_project_records(Database& db, const RecordId& project,
                                           const std::optional<RecordId>& properties,
                                           const std::optional<RecordId>& settings) {
  return merge_links(db, kLinkProjectRecords, project, properties, settings);
}

Result<std::optional<RecordId>, DbError> project_id_by_path(Database& db, const std::filesystem::path& path) {
  auto query = ZARP_TRY(db.query(kProjectByPath));
  ZARP_TRY(serialize_path_field(query, "path", path));
  return lookup_record_id(query, Table::project);
}

// Removing a project that is not held succeeds and changes nothing. Otherwise all deletes share
// one transaction: a failing one returns before the commit, so the project is not left half
// removed.
Result<void, DbError> remove_project(Database& db, const std::filesystem::path& path) {
  const auto project = ZARP_TRY(project_id_by_path(db, path));
  if (!project) return {};
  auto transaction = ZARP_TRY(Transaction::begin(db));
  for (std::string_view text : kDeleteProjectRecords) ZARP_TRY(run_for_project(db, text, *project));
  return transaction.commit();
}

// Does not touch the project's `properties` link. Whoever creates the record has to link it too,
// as update_project_properties does.
Result<RecordId, DbError> create_project_properties(Database& db, const RecordId& project, const Project& properties) {
  auto content = ZARP_TRY(db.query(kCreateProjectProperties));
  ZARP_TRY(serialize_record_id_field(content, "id", record_id(Table::project_properties, properties.rid)));
  ZARP_TRY(bind_owners(content, project, nullptr));
  ZARP_TRY(bind_project_properties(content, properties));
  return create_record(content, Table::project_properties);
}

// Creates the record when the project has none, otherwise overwrites its fields. A record that is
// found keeps its id even if `properties.rid` differs, so the existing link stays right.
Result<void, DbError> update_project_properties(Database& db, const RecordId& project, const Project& properties) {
  const auto found = ZARP_TRY(lookup_by_project(db, kProjectPropertiesOf, Table::project_properties, project));
  if (!found) {
    const RecordId created = ZARP_TRY(create_project_properties(db, project, properties));
    // Only a new record needs the link; without this step the project would own properties that
    // its own record does not name.
    return link_into_project(db, kLinkProjectProperties, project, created);
  }
  auto content = ZARP_TRY(db.query(kUpdateProjectProperties));
  ZARP_TRY(serialize_record_id_field(content, "id", *found));
  ZARP_TRY(bind_project_properties(content, properties));
  ZARP_TRY(content.run());
  return {};
}

Result<void, DbError> delete_project_properties(Database& db, const RecordId& project) {
  return run_for_project(db, kDeleteProjectProperties, project);
}

// Takes no id, in contrast to the properties: the database picks it, and the returned id is the
// only way to link the record afterwards.
Result<RecordId, DbError> create_project_settings(Database& db, const RecordId& project,
                                                  const std::optional<UserId>& creator, const Timestamp& created) {
  auto content = ZARP_TRY(db.query(kCreateProjectSettings));
  ZARP_TRY(bind_owners(content, project, nullptr));
  ZARP_TRY(bind_settings(content, creator, created));
  return create_record(content, Table::project_settings);
}

// Works like update_project_properties: look up by owner, create and link when there is none,
// otherwise write into the record that was found.
Result<void, DbError> update_project_settings(Database& db, const RecordId& project,
                                              const project::Settings& settings) {
  const auto found = ZARP_TRY(lookup_by_project(db, kProjectSettingsOf, Table::project_settings, project));
  if (!found) {
    const RecordId created = ZARP_TRY(create_project_settings(db, project, settings.creator, settings.created));
    return link_into_project(db, kLinkProjectSettings, project, created);
  }
  auto content = ZARP_TRY(db.query(kUpdateProjectSettings));
  ZARP_TRY(serialize_record_id_field(content, "id", *found));
  ZARP_TRY(bind_settings(content, settings.creator, settings.created));
  ZARP_TRY(content.run());
  return {};
}

Result<void, DbError> delete_project_settings(Database& db, const RecordId& project) {
  return run_for_project(db, kDeleteProjectSettings, project);
}

// ------------------------------------------------------------ containers

Result<RecordId, DbError> create_container(Database& db, const RecordId& project, std::string_view name,
                                           const std::filesystem::path& path) {
  // The record starts without properties and settings. The returned id is needed to create those
  // as its own, and then to link them.
  auto content = ZARP_TRY(db.query(kCreateContainer));
  ZARP_TRY(bind_owners(content, project, nullptr));
  ZARP_TRY(serialize_str_field(content, "name", name));
  ZARP_TRY(serialize_path_field(content, "path", path));
  return create_record(content, Table::container);
}

Result<void, DbError> link_container_records(Database& db, const RecordId& container,
                                             const std::optional<RecordId>& properties,
                                             const std::optional<RecordId>& settings) {
  return merge_links(db, kLinkContainerRecords, container, properties, settings);
}

Result<std::optional<RecordId>, DbError> container_id_by_path(Database& db, const RecordId& project,
                                                              const std::filesystem::path& path) {
  return lookup(db, kContainerByPath, Table::container, project, "path", path);
}

// Returns the renamed container's id, or none when the project has no container at `path`; the
// caller learns from it whether anything changed.
Result<std::optional<RecordId>, DbError> rename_container(Database& db, const RecordId& project,
                                                          const std::filesystem::path& path, std::string_view name) {
  auto query = ZARP_TRY(db.query(kRenameContainer));
  ZARP_TRY(serialize_record_id_field(query, "project", project));
  ZARP_TRY(serialize_path_field(query, "container", path));
  // Bytes that are not valid UTF-8 are replaced, so an odd name is stored in altered form instead
  // of reaching the database as broken text.
  ZARP_TRY(serialize_str_field(query, "name", json::to_utf8_lossy(name)));
  return lookup_record_id(query, Table::container);
}

Result<std::vector<RecordId>, DbError> move_container_tree(Database& db, const RecordId& project,
                                                           const std::filesystem::path& from,
                                                           const std::filesystem::path& to) {
  auto query = ZARP_TRY(db.query(kMoveContainerTree));
  ZARP_TRY(serialize_record_id_field(query, "project", project));
  // The test for the tree uses the old root; `$path` below is the new one. Exchanging the two
  // would look for the tree where it is about to go.
  ZARP_TRY(bind_tree(query, from));
  ZARP_TRY(serialize_path_field(query, "path", to));
  // The length of the old root in characters, to agree with substr in the statement; a byte count
  // would be too large as soon as the path has a non-ASCII letter.
  query.bind_int("container_len", characters(ZARP_TRY(path_text(from))));
  // One id for each container moved, the root's among them, in no promised order, as SQLite fixes
  // none for RETURNING. Empty when nothing lies at or below `from`.
  std::vector<RecordId> moved;
  while (ZARP_TRY(query.step())) moved.push_back(ZARP_TRY(deserialize_id_record(query, Table::container)).id);
  return moved;
}

Result<void, DbError> remove_container_tree(Database& db, const RecordId& project, const std::filesystem::path& root) {
  // The result is not used: the call only makes a path without usable text fail before a
  // transaction is opened for it.
  ZARP_TRY(path_text(root));
  auto transaction = ZARP_TRY(Transaction::begin(db));
  // The texts differ but share their three parameters, so each round binds the same values. An
  // error in any of them returns before the commit.
  for (std::string_view text : kDeleteTreeRecords) {
    auto query = ZARP_TRY(db.query(text));
    ZARP_TRY(serialize_record_id_field(query, "project", project));
    ZARP_TRY(bind_tree(query, root));
    ZARP_TRY(query.run());
  }
  return transaction.commit();
}

// Stores the record under `rid` and names its owners, but leaves the container's link alone;
// link_container_records has to follow.
Result<RecordId, DbError> create_container_properties(Database& db, const RecordId& project,
                                                      const RecordId& container, const ResourceId& rid,
                                                      const ContainerProperties& properties) {
  auto content = ZARP_TRY(db.query(kCreateContainerProperties));
  ZARP_TRY(serialize_record_id_field(content, "id", record_id(Table::container_properties, rid)));
  ZARP_TRY(bind_owners(content, project, &container));
  ZARP_TRY(serialize_str_field(content, "name", properties.name));
  ZARP_TRY(serialize_option_string_field(content, "kind", properties.kind));
  ZARP_TRY(serialize_option_string_field(content, "description", properties.description));
  ZARP_TRY(serialize_tags_field(content, properties.tags));
  ZARP_TRY(serialize_metadata_field(content, properties.metadata));
  // Supplies `$metadata_search`, which only the creating statements have. Where no text was made
  // for the metadata, the statement's coalesce computes it.
  serialize_created_metadata_search(content, properties.metadata);
  return create_record(content, Table::container_properties);
}

Result<RecordId, DbError> create_container_settings(Database& db, const RecordId& project, const RecordId& container,
                                                    const container::Settings& settings) {
  auto content = ZARP_TRY(db.query(kCreateContainerSettings));
  ZARP_TRY(bind_owners(content, project, &container));
  ZARP_TRY(bind_settings(content, settings.creator, settings.created));
  return create_record(content, Table::container_settings);
}

// Follows the container's link to the record and deletes by id, not by owner. A missing project,
// container or link counts as done.
Result<void, DbError> delete_container_properties(Database& db, const std::filesystem::path& project,
                                                  const std::filesystem::path& container) {
  const auto link =
      ZARP_TRY(container_link(db, kContainerPropertiesLink, Table::container_properties, project, container));
  if (!link) return {};
  return run_for_record(db, kDeleteContainerPropertiesRecord, *link);
}

Result<void, DbError> delete_container_settings(Database& db, const std::filesystem::path& project,
                                                const std::filesystem::path& container) {
  const auto link = ZARP_TRY(container_link(db, kContainerSettingsLink, Table::container_settings, project, container));
  if (!link) return {};
  return run_for_record(db, kDeleteContainerSettingsRecord, *link);
}

// ------------------------------------------------------------ assets and flags

namespace {

// Binds one asset's content under the query's current parameter suffix.
Result<void, DbError> bind_asset(Query& content, const RecordId& project, const RecordId& container,
                                 const state::Asset& asset) {
  // The parameter names are given without a suffix here. For a multi-row insert the caller sets
  // the suffix on the query first, so the same code fills `$id` or `$id_7`.
  ZARP_TRY(serialize_record_id_field(content, "id", record_id(Table::asset, asset.inner.rid)));
  ZARP_TRY(bind_owners(content, project, &container));
  ZARP_TRY(serialize_asset_content(content, asset));
  serialize_created_metadata_search(content, asset.inner.properties.metadata);
  return {};
}

}  // namespace

// Binds what a merge may overwrite as well: not the id, not the owners, and not
// `$metadata_search`, which belongs to creating a record. bind_asset adds those three for an
// insert.
Result<void, DbError> serialize_asset_content(Query& content, const state::Asset& asset) {
  const AssetProperties& p = asset.inner.properties;
  ZARP_TRY(serialize_option_string_field(content, "name", p.name));
  ZARP_TRY(serialize_option_string_field(content, "kind", p.kind));
  ZARP_TRY(serialize_option_string_field(content, "description", p.description));
  ZARP_TRY(serialize_tags_field(content, p.tags));
  ZARP_TRY(serialize_metadata_field(content, p.metadata));
  ZARP_TRY(serialize_path_field(content, "path", asset.inner.path));
  // Only FileResource::Present is stored as true; whatever else the state says counts as not
  // present.
  ZARP_TRY(serialize_fs_resource_present_field(content, asset.fs_resource == FileResource::Present));
  ZARP_TRY(serialize_creator_field(content, p.creator));
  return serialize_datetime_field(content, p.created);
}

// The one-row way in, with no parameter suffix set. It needs no transaction, since a single
// statement either takes effect or does not.
Result<RecordId, DbError> create_asset(Database& db, const RecordId& project, const RecordId& container,
                                       const state::Asset& asset) {
  auto content = ZARP_TRY(db.query(kCreateAsset));
  ZARP_TRY(bind_asset(content, project, container, asset));
  // The key is the asset's own id: no RETURNING, whose buffer of rows would
  // cost every create a temporary table.
  if (ZARP_TRY(content.run()) != 1)
    throw BrokenInvariant("assertion failed: the create of a `asset` record answers the record");
  return record_id(Table::asset, asset.inner.rid);
}

namespace {

// The rows of `assets` in statements of the sizes of kAssetInsertSizes, with
// no transaction of their own; their ids. A failed statement leaves nothing
// of itself, but the statements before it stay.
Result<std::vector<RecordId>, DbError> insert_asset_rows(Database& db, const RecordId& project,
                                                         const RecordId& container,
                                                         std::span<const state::Asset> assets) {
  std::vector<RecordId> ids;
  // An empty list skips the loop and returns no ids without running a statement.
  ids.reserve(assets.size());
  // Cuts the list greedily into the fixed sizes. If these were 10 and 1, 23 assets would go in as
  // 10, 10, 1, 1, 1. The few sizes keep the number of different statement texts small, whatever
  // the length of the list.
  for (size_t first = 0; first < assets.size();) {
    const size_t left = assets.size() - first;
    size_t rows = 1;
    // Takes the first size that fits and not the best one, so kAssetInsertSizes has to run from
    // large to small; in the other order every asset would get a statement of its own.
    for (size_t size : kAssetInsertSizes)
      if (size <= left) {
        rows = size;
        break;
      }
    const std::span<const state::Asset> part = assets.subspan(first, rows);
    first += rows;
    auto content = ZARP_TRY(db.query(asset_insert_text(rows)));
    for (size_t row = 0; row < part.size(); ++row) {
      // Counts from 0 within each statement, not over the whole list, to match the names that
      // build_asset_insert_text gave.
      content.set_parameter_suffix("_" + std::to_string(row));
      ZARP_TRY(bind_asset(content, project, container, part[row]));
    }
    const std::int64_t inserted = ZARP_TRY(content.run());
    // A count that differs would mean that the ids returned below name records that are not there,
    // so it is thrown and not passed over.
    if (inserted != static_cast<std::int64_t>(part.size()))
      throw BrokenInvariant("assertion `left == right` failed\n  left: " + std::to_string(part.size()) +
                            "\n right: " + std::to_string(inserted));
    // Appended in the order of `assets`, so the id at a position belongs to the asset at the same
    // position.
    for (const state::Asset& asset : part) ids.push_back(record_id(Table::asset, asset.inner.rid));
  }
  return ids;
}

// The largest rowid of the asset table (0 when it is empty).
Result<std::int64_t, DbError> last_asset_rowid(Database& db) {
  auto query = ZARP_TRY(db.query(kLastAssetRowid));
  if (!ZARP_TRY(query.step()) || query.column_type(0) == ColumnType::Null) return std::int64_t{0};
  return query.column_int(0);
}

// Right only while the rows after `last` are all the caller's own: it asks neither for a container
// nor for a project.
Result<void, DbError> delete_assets_after(Database& db, std::int64_t last) {
  auto query = ZARP_TRY(db.query(kDeleteAssetsAfter));
  query.bind_int("last", last);
  ZARP_TRY(query.run());
  return {};
}

// The list inside the bulk write's transaction, undone by hand when it
// fails: a new row takes the rowid after the table's largest, so the rows
// after the largest before the list are the list's, and deleting them leaves
// the table as a rollback would, the next rowids included. No trigger of the
// table acts in a bulk write and nothing reads the records before it ends,
// so the delete changes nothing else. A savepoint would cost every list a
// copy of each page that it changes, and each asset lands on another page of
// the index of ids. Nothing when the table's rowids have run out (SQLite
// then picks them at random).
std::optional<Result<std::vector<RecordId>, DbError>> insert_assets_undone_by_hand(
    Database& db, const RecordId& project, const RecordId& container, std::span<const state::Asset> assets) {
  // Has to be read before the first insert, as it marks where the list's rows begin. With a
  // largest rowid of 500, three new assets take 501 to 503, and the undo deletes everything above
  // 500.
  auto last = last_asset_rowid(db);
  // An error in the optional means "tried and failed", while an empty optional means "not tried,
  // use a transaction". The caller acts on the difference.
  if (!last.ok()) return Err{std::move(last).error()};
  if (*last == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  std::optional<Result<std::vector<RecordId>, DbError>> inserted;
  // A BrokenInvariant leaves by throw and would pass by the undo below, so it gets its own. The
  // result of that delete is dropped, because the exception is what the caller has to see.
  try {
    inserted.emplace(insert_asset_rows(db, project, container, assets));
  } catch (const BrokenInvariant&) {
    (void)delete_assets_after(db, *last);
    throw;
  }
  // A failure that ended the transaction took the list with it.
  if (!inserted->ok() && db.in_transaction())
    if (auto undone = delete_assets_after(db, *last); !undone.ok()) return Err{std::move(undone).error()};
  // Holds the ids, or the insert's own error after its rows are gone. If the undo fails too, its
  // error has been returned above instead, since the table then still holds part of the list.
  return inserted;
}

}  // namespace

Result<std::vector<RecordId>, DbError> insert_assets(Database& db, const RecordId& project, const RecordId& container,
                                                     std::span<const state::Asset> assets) {
  // Both conditions count: the undo by hand relies on the quiet of a bulk write, and on an open
  // transaction around it. The inner test asks only whether the list was tried, so a failed insert
  // is returned as it is and not repeated below.
  if (db.bulk_write() && db.in_transaction())
    if (auto inserted = insert_assets_undone_by_hand(db, project, container, assets)) return std::move(*inserted);
  // Several statements for one list: together they stand or fall.
  auto transaction = ZARP_TRY(Transaction::begin(db));
  // An error returns here without a commit, so the statements of the list that did succeed are
  // taken back as well.
  auto ids = ZARP_TRY(insert_asset_rows(db, project, container, assets));
  ZARP_TRY(transaction.commit());
  return ids;
}

// Needs no project: the container's id already settles which project's asset is meant.
Result<std::optional<RecordId>, DbError> asset_id_by_path(Database& db, const RecordId& container,
                                                          const std::filesystem::path& path) {
  auto query = ZARP_TRY(db.query(kAssetByPath));
  ZARP_TRY(serialize_record_id_field(query, "container", container));
  ZARP_TRY(serialize_path_field(query, "path", path));
  return lookup_record_id(query, Table::asset);
}

Result<std::int64_t, DbError> delete_container_assets(Database& db, const std::filesystem::path& project,
                                                      const std::filesystem::path& container) {
  // Turns both paths into the container's id first and returns how many assets went, 0 also when
  // the project or container is not held.
  return delete_of_container(db, kDeleteContainerAssets, project, container);
}

// `path` and `resource` come from the caller, the id, severity and message from the flag itself.
// Without a `resource` the flag still belongs to its container, so delete_container_flags finds
// it.
Result<RecordId, DbError> create_flag(Database& db, const RecordId& project, const RecordId& container,
                                      const std::filesystem::path& path, const std::optional<RecordId>& resource,
                                      const Flag& flag) {
  auto content = ZARP_TRY(db.query(kCreateFlag));
  ZARP_TRY(serialize_record_id_field(content, "id", record_id(Table::flag, flag.id)));
  ZARP_TRY(bind_owners(content, project, &container));
  ZARP_TRY(serialize_resource_field(content, resource));
  ZARP_TRY(serialize_path_field(content, "path", path));
  ZARP_TRY(serialize_str_field(content, "severity", severity_name(flag.severity)));
  ZARP_TRY(serialize_str_field(content, "message", flag.message));
  return create_record(content, Table::flag);
}

Result<std::int64_t, DbError> delete_container_flags(Database& db, const std::filesystem::path& project,
                                                     const std::filesystem::path& container) {
  return delete_of_container(db, kDeleteContainerFlags, project, container);
}

}  // namespace zarp::resource_db
