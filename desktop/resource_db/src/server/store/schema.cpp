#include "desktop/resource_db/src/server/store/schema.h"

#include <cctype>
#include <string>
#include <vector>

#include "desktop/resource_db/src/server/store/database.h"
#include "desktop/resource_db/src/server/store/relevance.h"
#include "desktop/resource_db/src/server/store/tokenizer.h"
#include "platform/src/log.h"

namespace zarp::resource_db {

namespace {

// A column that must hold JSON of one kind.
#define ZARP_JSON_OF_TYPE(column, kind) \
  "CHECK (CASE WHEN json_valid(" column ") THEN json_type(" column ") = '" kind "' ELSE 0 END)"

constexpr std::string_view kTables = R"sql(
CREATE TABLE project (
    id          INTEGER PRIMARY KEY,
    path        TEXT NOT NULL,
    properties  TEXT REFERENCES project_properties(id) ON DELETE SET NULL,
    settings    INTEGER REFERENCES project_settings(id) ON DELETE SET NULL
) STRICT;
CREATE INDEX project_by_path ON project(path);
CREATE INDEX project_by_properties ON project(properties);
CREATE INDEX project_by_settings ON project(settings);

CREATE TABLE project_properties (
    id             TEXT PRIMARY KEY NOT NULL,
    _project       INTEGER NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    name           TEXT NOT NULL,
    description    TEXT,
    data_root      TEXT NOT NULL,
    analysis_root  TEXT
) STRICT;
CREATE INDEX project_properties_by_project ON project_properties(_project);

CREATE TABLE project_settings (
    id             INTEGER PRIMARY KEY,
    _project       INTEGER NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    creator_email  TEXT,
    creator_id     BLOB CHECK (creator_id IS NULL OR length(creator_id) = 16),
    created        INTEGER NOT NULL,
    CHECK (creator_email IS NULL OR creator_id IS NULL)
) STRICT;
CREATE INDEX project_settings_by_project ON project_settings(_project);

CREATE TABLE container (
    id          INTEGER PRIMARY KEY,
    _project    INTEGER NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    name        TEXT NOT NULL,
    path        TEXT NOT NULL,
    properties  TEXT REFERENCES container_properties(id) ON DELETE SET NULL,
    settings    INTEGER REFERENCES container_settings(id) ON DELETE SET NULL
) STRICT;
CREATE INDEX container_by_project_path ON container(_project, path);
CREATE INDEX container_by_properties ON container(properties);
CREATE INDEX container_by_settings ON container(settings);

CREATE TABLE container_properties (
    id               TEXT PRIMARY KEY NOT NULL,
    _project         INTEGER NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    _container       INTEGER NOT NULL REFERENCES container(id) ON DELETE CASCADE,
    name             TEXT NOT NULL,
    kind             TEXT,
    description      TEXT,
    tags             TEXT NOT NULL )sql" ZARP_JSON_OF_TYPE("tags", "array") R"sql(,
    metadata         TEXT NOT NULL )sql" ZARP_JSON_OF_TYPE("metadata", "object") R"sql(,
    metadata_search  TEXT NOT NULL
) STRICT;
CREATE INDEX container_properties_by_project ON container_properties(_project);
CREATE INDEX container_properties_by_container ON container_properties(_container);

CREATE TABLE container_settings (
    id             INTEGER PRIMARY KEY,
    _project       INTEGER NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    _container     INTEGER NOT NULL REFERENCES container(id) ON DELETE CASCADE,
    creator_email  TEXT,
    creator_id     BLOB CHECK (creator_id IS NULL OR length(creator_id) = 16),
    created        INTEGER NOT NULL,
    CHECK (creator_email IS NULL OR creator_id IS NULL)
) STRICT;
CREATE INDEX container_settings_by_project ON container_settings(_project);
CREATE INDEX container_settings_by_container ON container_settings(_container);

CREATE TABLE asset (
    id                   TEXT PRIMARY KEY NOT NULL,
    _project             INTEGER NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    _container           INTEGER NOT NULL REFERENCES container(id) ON DELETE CASCADE,
    name                 TEXT,
    kind                 TEXT,
    description          TEXT,
    tags                 TEXT NOT NULL )sql" ZARP_JSON_OF_TYPE("tags", "array") R"sql(,
    metadata             TEXT NOT NULL )sql" ZARP_JSON_OF_TYPE("metadata", "object") R"sql(,
    created              INTEGER NOT NULL,
    creator              TEXT NOT NULL CHECK (creator IN ('User', 'Script')),
    creator_email        TEXT,
    creator_id           BLOB CHECK (creator_id IS NULL OR length(creator_id) = 16),
    path                 TEXT NOT NULL,
    fs_resource_present  INTEGER NOT NULL CHECK (fs_resource_present IN (0, 1)),
    metadata_search      TEXT NOT NULL,
    CHECK (creator_email IS NULL OR creator_id IS NULL),
    CHECK (creator = 'User' OR (creator_id IS NOT NULL AND creator_email IS NULL))
) STRICT;

CREATE TABLE flag (
    id                  TEXT PRIMARY KEY NOT NULL,
    _project            INTEGER NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    _container          INTEGER NOT NULL REFERENCES container(id) ON DELETE CASCADE,
    resource_container  INTEGER REFERENCES container(id) ON DELETE SET NULL,
    resource_asset      TEXT REFERENCES asset(id) ON DELETE SET NULL,
    path                TEXT NOT NULL,
    severity            TEXT NOT NULL CHECK (severity IN ('Info', 'Warning', 'Error')),
    message             TEXT NOT NULL,
    CHECK (resource_container IS NULL OR resource_asset IS NULL)
) STRICT;
CREATE INDEX flag_by_project ON flag(_project);
CREATE INDEX flag_by_container ON flag(_container);
CREATE INDEX flag_by_resource_container ON flag(resource_container);
CREATE INDEX flag_by_resource_asset ON flag(resource_asset);
)sql";

#undef ZARP_JSON_OF_TYPE

// The asset table's own indexes, apart from its ids': a bulk write takes
// them away and makes them again at its end, since one sort of all its
// rows costs far less than an insert into each index per row, and a
// container's assets land all over the index of their container and path.
constexpr std::string_view kAssetIndexes[][2] = {
    {"asset_by_project", "asset(_project)"},
    {"asset_by_container_path", "asset(_container, path)"},
};

std::string create_asset_indexes() {
  std::string s;
  for (const auto& [name, over] : kAssetIndexes)
    s += "CREATE INDEX " + std::string(name) + " ON " + std::string(over) + ";\n";
  return s;
}

// The triggers of a table with tags and metadata: tags must be texts and are
// kept without repeats; `metadata_search` follows `metadata` on a create and
// on an update that changes it. Those of a create when `creates`, the others
// otherwise.
std::string properties_triggers(std::string_view table, std::string_view event_prefix, bool creates) {
  const std::string t(table);
  const std::string not_texts =
      "SELECT RAISE(ABORT, 'tags must be an array of texts') WHERE EXISTS (SELECT 1 FROM json_each(NEW.tags) "
      "WHERE type != 'text');\n";
  // Two equal texts at different places; a pairwise look over the few tags
  // of a record, since DISTINCT would cost every create a temporary index.
  const std::string repeats =
      "EXISTS (SELECT 1 FROM json_each(NEW.tags) AS a JOIN json_each(NEW.tags) AS b ON b.key > a.key AND "
      "b.value = a.value)";
  const std::string collapse = "UPDATE " + t +
                               " SET tags = (SELECT json_group_array(value) FROM (SELECT value, min(key) AS first "
                               "FROM json_each(NEW.tags) GROUP BY value ORDER BY first)) WHERE rowid = NEW.rowid;\n";
  const std::string derive =
      "UPDATE " + t + " SET metadata_search = " + metadata_search_of("NEW.metadata") + " WHERE rowid = NEW.rowid;\n";
  // A bulk write is the store's own, whose records are created in their
  // normal form: the checks of a create stand aside for it.
  const std::string active = "NOT " + std::string(kBulkWriteFunction) + "()";
  std::string s;
  if (creates) {
    s += "CREATE TRIGGER " + t + "_tags_are_texts BEFORE INSERT ON " + t + " WHEN " + active + " BEGIN\n" +
         not_texts + "END;\n";
    s += "CREATE TRIGGER " + t + "_tags_set_on_create AFTER INSERT ON " + t + " WHEN " + active + " AND " + repeats +
         " BEGIN\n" + collapse + "END;\n";
    // A create that already holds the derived text (the store's own creates
    // derive it in their statement) is left as it is, so that its full-text
    // index is written once.
    s += "CREATE TRIGGER " + std::string(event_prefix) + "_update_metadata_search_on_create AFTER INSERT ON " + t +
         " WHEN " + active + " AND NEW.metadata_search IS NOT " + metadata_search_of("NEW.metadata") + " BEGIN\n" +
         derive + "END;\n";
    return s;
  }
  s += "CREATE TRIGGER " + t + "_tags_stay_texts BEFORE UPDATE OF tags ON " + t + " BEGIN\n" + not_texts + "END;\n";
  s += "CREATE TRIGGER " + t + "_tags_set AFTER UPDATE OF tags ON " + t + " WHEN " + repeats + " BEGIN\n" + collapse +
       "END;\n";
  s += "CREATE TRIGGER " + std::string(event_prefix) + "_update_metadata_search AFTER UPDATE OF metadata ON " + t +
       " WHEN NEW.metadata IS NOT OLD.metadata BEGIN\n" + derive + "END;\n";
  return s;
}

// The names of the triggers of a create, as properties_triggers and
// full_text_index make them.
std::vector<std::string> create_trigger_names(std::string_view table, std::string_view event_prefix,
                                              const FullTextIndex& index) {
  const std::string t(table), p(event_prefix);
  return {t + "_tags_are_texts", t + "_tags_set_on_create", p + "_update_metadata_search_on_create",
          std::string(index.name) + "_on_create"};
}

// The record's source column of an indexed field: tags and metadata_search
// are read through their expressions.
std::string_view source_column(const IndexedField& field) {
  const std::string_view source = field.source;
  if (source == kIndexedTags) return "tags";
  return source.substr(source.find('.') + 1);
}

constexpr long kIndexHashSize = 64L << 20;

// `source` (an expression over the record `r`) over the record `record`.
std::string over_record(std::string_view source, std::string_view record) {
  std::string out;
  for (size_t at = 0; at < source.size();) {
    const size_t found = source.find("r.", at);
    const bool starts_name = found != std::string_view::npos &&
                             (found == 0 || !(std::isalnum(static_cast<unsigned char>(source[found - 1])) ||
                                              source[found - 1] == '_'));
    if (found == std::string_view::npos) {
      out.append(source.substr(at));
      break;
    }
    out.append(source.substr(at, found - at));
    out.append(starts_name ? std::string(record) + "." : std::string("r."));
    at = found + 2;
  }
  return out;
}

// What the index is given for the fields of the record `record` (its
// texts, or texts of the same words), joined by commas.
std::string field_sources(const FullTextIndex& index, std::string_view record) {
  std::string sources;
  for (const IndexedField& field : index.fields)
    sources += (sources.empty() ? "" : ", ") +
               over_record(field.source == kIndexedTags ? kAnalyzedTags : field.source, record);
  return sources;
}

// An FTS5 index over the view of its fields' texts (external content: the
// index keeps no copy of the texts), its vocabulary table, its key table,
// and the triggers that keep them in step with their table. The triggers
// tell the index what changed with the records' old and new values, so each
// must see every state of a record that the index was given: they are made
// after the table's other triggers, and SQLite fires the triggers made last
// first, so for every statement (and each statement of the other triggers)
// they index the record's new state before anything else changes it. An
// update that leaves every indexed column as it was indexes nothing. During
// a bulk write they stand aside, and bulk_write_end rebuilds all in one pass.
std::string full_text_index(const FullTextIndex& index, bool creates) {
  const std::string name(index.name), table(index.table), keys(index.keys);
  std::string columns, content, watched, changed;
  for (const IndexedField& field : index.fields) {
    const std::string column(source_column(field));
    const bool first = columns.empty();
    columns += (first ? "" : ", ") + std::string(field.column);
    content += (first ? "" : ", ") + std::string(field.source) + " AS " + std::string(field.column);
    watched += (first ? "" : ", ") + column;
    changed += (first ? "" : " OR ") + ("NEW." + column + " IS NOT OLD." + column);
  }
  const std::string active = "NOT " + std::string(kBulkWriteFunction) + "()";
  const std::string of_record = " FROM " + table + " AS r WHERE r.rowid = NEW.rowid";
  const std::string add = "INSERT INTO " + name + " (rowid, " + columns + ") VALUES (NEW.rowid, " +
                          field_sources(index, "NEW") + ");\n";
  const std::string remove = "INSERT INTO " + name + " (" + name + ", rowid, " + columns +
                             ") VALUES ('delete', OLD.rowid, " +
                             field_sources(index, "OLD") + ");\n";
  const std::string lengths = std::string(kFieldLengths) + "(" + field_sources(index, "r") + ")";
  // The key row is replaced whole, so that no conflict can arise whatever
  // the firing statement's policy; its lengths follow every reindex.
  const std::string key_row = "DELETE FROM " + keys + " WHERE record = NEW.rowid;\nINSERT INTO " + keys +
                              " (record, _project, id, lengths) SELECT r.rowid, r._project, r.id, " + lengths +
                              of_record + ";\n";
  const std::string relength = "UPDATE " + keys + " SET lengths = (SELECT " + lengths + of_record +
                               ") WHERE record = NEW.rowid;\n";
  if (creates)
    return "CREATE TRIGGER " + name + "_on_create AFTER INSERT ON " + table + " WHEN " + active + " BEGIN\n" + add +
           key_row + "END;\n";
  std::string s = "CREATE VIEW " + name + "_content AS SELECT r.rowid AS record, " + content + " FROM " + table +
                  " AS r;\n";
  // The key table keeps the field lengths, so the index keeps no size table
  // of its own.
  s += "CREATE VIRTUAL TABLE " + name + " USING fts5(" + columns + ", content = '" + name +
       "_content', content_rowid = 'record', tokenize = '" + std::string(kPropertiesAnalyzer) + " " + name +
       "', columnsize = 0);\n";
  // Up to 64 MiB of one transaction's new entries wait in memory before the
  // index writes them as a segment (FTS5's default is 1 MiB): the rebuild
  // at the end of a fill writes a few large segments and merges little, and
  // an update's transaction holds far less.
  s += "INSERT INTO " + name + " (" + name + ", rank) VALUES ('hashsize', " + std::to_string(kIndexHashSize) + ");\n";
  s += "CREATE VIRTUAL TABLE " + name + "_vocabulary USING fts5vocab(" + name + ", 'row');\n";
  s += "CREATE TABLE " + keys +
       " (record INTEGER PRIMARY KEY, _project INTEGER NOT NULL, id TEXT NOT NULL, lengths BLOB NOT NULL) STRICT;\n";
  s += "CREATE TRIGGER " + keys + "_on_update AFTER UPDATE OF _project, id ON " + table +
       " WHEN (NEW._project IS NOT OLD._project OR NEW.id IS NOT OLD.id) AND " + active + " BEGIN\n" + key_row +
       "END;\n";
  s += "CREATE TRIGGER " + name + "_on_delete AFTER DELETE ON " + table + " WHEN " + active + " BEGIN\n" + remove +
       "DELETE FROM " + keys + " WHERE record = OLD.rowid;\nEND;\n";
  s += "CREATE TRIGGER " + name + "_on_update AFTER UPDATE OF " + watched + " ON " + table + " WHEN (" + changed +
       ") AND " + active + " BEGIN\n" + remove + add + relength + "END;\n";
  return s;
}

// The tables with tags and metadata, with the prefix of their events and
// their index.
struct IndexedTable {
  std::string_view table, event_prefix;
  const FullTextIndex* index;
};
constexpr IndexedTable kIndexedTables[] = {{"container_properties", "container", &kContainerSearchIndex},
                                           {"asset", "asset", &kAssetSearchIndex}};

// The triggers of a create of both tables. The index's own is made last, so
// that it fires first (SQLite fires the triggers made last first).
std::string create_triggers() {
  std::string s;
  for (const IndexedTable& t : kIndexedTables)
    s += properties_triggers(t.table, t.event_prefix, true) + full_text_index(*t.index, true);
  return s;
}

// Rebuilds an index and its key table from its table.
std::string rebuild_index(const FullTextIndex& index) {
  const std::string name(index.name), keys(index.keys);
  std::string columns;
  for (const IndexedField& field : index.fields) columns += ", " + std::string(field.column);
  return "INSERT INTO " + name + " (" + name + ") VALUES ('delete-all');\nINSERT INTO " + name + " (rowid" + columns +
         ") SELECT r.rowid, " + field_sources(index, "r") + " FROM " + std::string(index.table) +
         " AS r;\nDELETE FROM " + keys + ";\nINSERT INTO " +
         keys + " (record, _project, id, lengths) SELECT r.rowid, r._project, r.id, " + std::string(kFieldLengths) +
         "(" + field_sources(index, "r") + ") FROM " + std::string(index.table) + " AS r;\n";
}

}  // namespace

std::string metadata_search_of(std::string_view source) {
  return "(SELECT coalesce(group_concat(m.key || ':' || CASE m.type WHEN 'true' THEN 'true' WHEN 'false' THEN "
         "'false' WHEN 'null' THEN '' ELSE m.value END || ' ', ''), '') FROM json_each(" +
         std::string(source) + ") AS m)";
}

Result<void, DbError> apply_schema(Database& db) {
  ZARP_TRY(db.execute(kTables));
  ZARP_TRY(db.execute(create_asset_indexes()));
  for (const IndexedTable& t : kIndexedTables)
    ZARP_TRY(db.execute(properties_triggers(t.table, t.event_prefix, false)));
  for (const FullTextIndex* index : kFullTextIndexes) {
    ZARP_TRY(db.execute(full_text_index(*index, false)));
    db.vocabularies().of(index->name).set_complete();
  }
  return db.execute(create_triggers());
}

BulkWrite::BulkWrite(Database& db) : db_(db.bulk_write() ? nullptr : &db) {
  if (!db_) return;
  db_->set_bulk_write(true);
  if (auto begun = Transaction::begin(*db_); begun.ok())
    transaction_.emplace(std::move(begun).value());
  else
    platform::log_warn("search database: a bulk write without its transaction: " + describe(begun.error()));
  // The triggers of a create cost each create some work even when they
  // stand aside; for a bulk write they are taken away with the asset
  // table's indexes, and made again at its end. Where that fails, they stay
  // and stand aside.
  std::string drop;
  for (const IndexedTable& t : kIndexedTables)
    for (const std::string& name : create_trigger_names(t.table, t.event_prefix, *t.index))
      drop += "DROP TRIGGER IF EXISTS " + name + ";\n";
  for (const auto& [name, over] : kAssetIndexes) drop += "DROP INDEX IF EXISTS " + std::string(name) + ";\n";
  if (auto dropped = db_->execute("SAVEPOINT zarp_bulk;\n" + drop + "RELEASE zarp_bulk;"); !dropped.ok()) {
    (void)db_->execute("ROLLBACK TO zarp_bulk; RELEASE zarp_bulk;");
    platform::log_warn("search database: the create triggers stay for a bulk write: " + describe(dropped.error()));
  } else {
    dropped_triggers_ = true;
  }
  // The table's checks stand aside with them: the store's writes make each
  // record from typed values, which meet them (its tags an array of texts,
  // its metadata an object, its ids of 16 bytes), and reading each record's
  // JSON twice more cost the fill about a tenth of its time.
  if (auto ignored = db_->execute("PRAGMA ignore_check_constraints = ON"); !ignored.ok())
    platform::log_warn("search database: the checks stay for a bulk write: " + describe(ignored.error()));
}

BulkWrite::~BulkWrite() {
  if (!db_) return;
  if (auto finished = finish(); !finished.ok())
    platform::log_error("search database: the full-text indexes were not rebuilt: " + describe(finished.error()));
}

Result<void, DbError> BulkWrite::finish() {
  Database* db = db_;
  if (!db) return {};
  db_ = nullptr;
  db->set_bulk_write(false);
  ZARP_TRY(db->execute("PRAGMA ignore_check_constraints = OFF"));
  std::optional<Transaction> transaction = std::move(transaction_);
  transaction_.reset();
  if (!transaction) transaction.emplace(ZARP_TRY(Transaction::begin(*db)));
  if (dropped_triggers_) ZARP_TRY(db->execute(create_triggers() + create_asset_indexes()));
  for (const FullTextIndex* index : kFullTextIndexes) ZARP_TRY(db->execute(rebuild_index(*index)));
  return transaction->commit();
}

}  // namespace zarp::resource_db
