// The search database's schema: its tables, triggers and full-text indexes,
// on a real SQLite file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "desktop/resource_db/src/server/store/tokenizer.h"
#include "desktop/resource_db/tests/store_fixture.h"

namespace zarp::resource_db {
namespace {

// ------------------------------------------------------------ schema

struct Column {
  std::string name;
  std::string value;  // an SQL literal
  // True when a NULL here must break the column's NOT NULL rule; false when the record must still
  // be accepted without the value.
  bool required;
};
// One table with a complete, acceptable record for it. Columns that may be absent and are not
// exercised can be left out, as asset does with creator_id.
struct TableCase {
  std::string table;
  std::vector<Column> columns;
};

// Writes the column list and the value list in step, so that the nth value belongs to the nth
// name. The column named by `nulled` gets NULL in place of its literal; an empty `nulled` matches
// no column and gives the whole record. For project with "path" nulled the result is INSERT INTO
// project (path, properties, settings) VALUES (NULL, NULL, NULL).
std::string insert_text(const TableCase& c, const std::string& nulled) {
  std::string names, values;
  for (const Column& col : c.columns) {
    names += (names.empty() ? "" : ", ") + col.name;
    values += (values.empty() ? "" : ", ") + (col.name == nulled ? std::string("NULL") : col.value);
  }
  return "INSERT INTO " + c.table + " (" + names + ") VALUES (" + values + ")";
}

TEST_F(StoreTest, EachTableTakesAWellFormedRecordAndRefusesOneWithoutARequiredField) {
  // 32 hex digits make a blob of 16 bytes, the length a user id must have;
  // TablesRefuseValuesOfTheWrongForm shows that 15 bytes are refused.
  const std::string id16 = "x'00112233445566778899aabbccddeeff'";
  // Foreign keys are enforced, so the 1s in _project, _container and resource_container must point
  // at records that the fixture has already made. Each literal must also pass the table's other
  // checks, or the attempt with nothing nulled fails.
  const std::vector<TableCase> cases = {
      {"project", {{"path", "'/q'", true}, {"properties", "NULL", false}, {"settings", "NULL", false}}},
      {"project_properties",
       {{"id", "'k'", true},
        {"_project", "1", true},
        {"name", "'n'", true},
        {"description", "'d'", false},
        {"data_root", "'data'", true},
        {"analysis_root", "'analysis'", false}}},
      {"project_settings",
       {{"_project", "1", true}, {"creator_email", "'a@b.c'", false}, {"created", "0", true}}},
      {"container", {{"_project", "1", true}, {"name", "'a'", true}, {"path", "'/a'", true}}},
      {"container_properties",
       {{"id", "'k'", true},
        {"_project", "1", true},
        {"_container", "1", true},
        {"name", "'n'", true},
        {"kind", "'k'", false},
        {"description", "'d'", false},
        {"tags", "'[\"t\"]'", true},
        {"metadata", "'{}'", true},
        {"metadata_search", "''", true}}},
      {"container_settings",
       {{"_project", "1", true}, {"_container", "1", true}, {"creator_id", id16, false}, {"created", "0", true}}},
      {"asset",
       {{"id", "'k'", true},
        {"_project", "1", true},
        {"_container", "1", true},
        {"name", "'n'", false},
        {"kind", "'k'", false},
        {"description", "'d'", false},
        {"tags", "'[]'", true},
        {"metadata", "'{}'", true},
        {"created", "0", true},
        {"creator", "'User'", true},
        {"creator_email", "'a@b.c'", false},
        {"path", "'f.txt'", true},
        {"fs_resource_present", "1", true},
        {"metadata_search", "''", true}}},
      {"flag",
       {{"id", "'k'", true},
        {"_project", "1", true},
        {"_container", "1", true},
        {"resource_container", "1", false},
        {"path", "'/'", true},
        {"severity", "'Warning'", true},
        {"message", "'m'", true}}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.table);
    // The list starts with an empty name, which nulls nothing and so tests the complete record;
    // then each column is nulled in turn. The asset case, with 14 columns, makes 15 attempts.
    for (const std::string& nulled : [&] {
           std::vector<std::string> names{""};
           for (const Column& col : c.columns) names.push_back(col.name);
           return names;
         }()) {
      SCOPED_TRACE("without " + nulled);
      // Each attempt starts from the same rows. Without the savepoint, the first asset accepted
      // under the key 'k' would make the later ones fail as duplicates.
      exec("SAVEPOINT attempt");
      // False for the empty name as well, since no column bears it, so the complete record is
      // expected to go in.
      const bool required =
          std::any_of(c.columns.begin(), c.columns.end(), [&](const Column& col) { return col.name == nulled && col.required; });
      auto inserted = db_->execute(insert_text(c, nulled));
      if (required) {
        ASSERT_FALSE(inserted.ok());
        // The extended result code tells a missing value apart from a failed check, a broken link
        // or a duplicate key, which would all count as plain constraint errors.
        EXPECT_EQ(inserted.error().code, SQLITE_CONSTRAINT_NOTNULL) << inserted.error().message;
      } else {
        EXPECT_TRUE(inserted.ok()) << inserted.error().message;
      }
      // ROLLBACK TO undoes the insert but leaves the savepoint open; RELEASE then closes it, so
      // that savepoints do not pile up from one attempt to the next.
      exec("ROLLBACK TO attempt; RELEASE attempt");
    }
  }
}

// The helper `one` gives a single value as JSON text, which is why the text answer is expected in
// quotes and the numbers without. For synchronous, 0 means OFF. A negative cache_size counts KiB
// instead of pages, so -16384 is 16 MiB whatever the page size.
TEST_F(StoreTest, TheConnectionKeepsItsJournalInMemoryChecksLinksAndMapsNoFile) {
  EXPECT_EQ(one("PRAGMA journal_mode"), R"("memory")");
  EXPECT_EQ(one("PRAGMA synchronous"), "0");
  EXPECT_EQ(one("PRAGMA foreign_keys"), "1");
  // Read through its page cache, never through a memory map.
  EXPECT_EQ(one("PRAGMA cache_size"), "-16384");
  EXPECT_EQ(one("PRAGMA mmap_size"), "0");
}

TEST_F(StoreTest, AQueryBindsEachParameterByItsNameAndSuffix) {
  {
    // SQLite numbers a new named parameter one past the highest number so far, so these five are
    // 1, 2, 3, 9 and 10. The gap before $b shows that values are bound by name and not by their
    // place in the SELECT.
    auto query = db_->query("SELECT $a, $a_1, $b_1, ?9, $b").value();
    query.bind_int("a", 1);
    query.bind_text("b", "two");
    // From here on the suffix is added to each name that is bound: "a" now reaches $a_1 and "b"
    // reaches $b_1. The values already bound to $a and $b stay, which the columns read below
    // confirm.
    query.set_parameter_suffix("_1");
    query.bind_int("a", 3);
    query.bind_float("b", 4.5);
    // With the suffix in force this looks for $c_1, which the statement lacks. The failed call
    // must leave the query usable, since it is stepped right after.
    EXPECT_THROW(query.bind_null("c"), BrokenInvariant);
    ASSERT_TRUE(query.step().value());
    EXPECT_EQ(query.column_int(0), 1);
    EXPECT_EQ(query.column_int(1), 3);
    EXPECT_EQ(query.column_float(2), 4.5);
    // Nothing was bound to ?9, and SQLite reads an unbound parameter as NULL.
    EXPECT_EQ(query.column_type(3), ColumnType::Null);
    EXPECT_EQ(query.column_text(4), "two");
  }
  // Caught by hand because the message is checked too: it must give the full parameter name that
  // was looked for. The line after the bind is reached only if nothing was thrown.
  try {
    db_->query("SELECT $a").value().bind_int("a_1", 0);
    ADD_FAILURE() << "bound a parameter the statement does not hold";
  } catch (const BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "assertion failed: the statement has a parameter $a_1");
  }
}

TEST_F(StoreTest, ASchemaStatementThatFailsStopsTheSchemaWithItsError) {
  // The fixture has already applied the schema to this database, so a second run stops where it
  // tries to create the project table again.
  auto again = apply_schema(*db_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), (DbError{SQLITE_ERROR, "table project already exists"}));
}

TEST_F(StoreTest, TablesRefuseValuesOfTheWrongForm) {
  // A valid record under the key 'a'. The duplicate-key case below collides with it, and the case
  // of a flag on both a container and an asset names it.
  exec("INSERT INTO asset (id, _project, _container, tags, metadata, created, creator, path, fs_resource_present, "
       "metadata_search) VALUES ('a', 1, 1, '[]', '{}', 0, 'User', 'f', 1, '')");
  const std::string asset_columns =
      "INSERT INTO asset (id, _project, _container, tags, metadata, created, creator, creator_id, path, "
      "fs_resource_present, metadata_search) VALUES ";
  // Each statement should be wrong in one respect only. The loop below checks that it fails but
  // not with which code, so a second mistake in a row, such as a misspelt column, would hide
  // whether the intended rule still holds.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a text date-time", "INSERT INTO project_settings (_project, created) VALUES (1, 'today')"},
      {"a link to no project", "INSERT INTO container (_project, name, path) VALUES (7, 'a', '/a')"},
      {"a user id of 15 bytes",
       "INSERT INTO project_settings (_project, creator_id, created) VALUES (1, x'00112233445566778899aabbccddee', 0)"},
      {"a user id by e-mail and by id",
       "INSERT INTO project_settings (_project, creator_email, creator_id, created) VALUES (1, 'a@b.c', "
       "x'00112233445566778899aabbccddeeff', 0)"},
      {"tags that are no array", asset_columns + "('b', 1, 1, '{}', '{}', 0, 'User', NULL, 'f', 1, '')"},
      {"tags that are not texts", asset_columns + "('b', 1, 1, '[1]', '{}', 0, 'User', NULL, 'f', 1, '')"},
      {"metadata that is no object", asset_columns + "('b', 1, 1, '[]', '[]', 0, 'User', NULL, 'f', 1, '')"},
      {"metadata that is no JSON", asset_columns + "('b', 1, 1, '[]', '{', 0, 'User', NULL, 'f', 1, '')"},
      {"a script creator without its id", asset_columns + "('b', 1, 1, '[]', '{}', 0, 'Script', NULL, 'f', 1, '')"},
      {"an unknown creator kind", asset_columns + "('b', 1, 1, '[]', '{}', 0, 'Robot', NULL, 'f', 1, '')"},
      {"a presence of 2", asset_columns + "('b', 1, 1, '[]', '{}', 0, 'User', NULL, 'f', 2, '')"},
      {"a second record under one key", asset_columns + "('a', 1, 1, '[]', '{}', 0, 'User', NULL, 'f', 1, '')"},
      {"an unknown severity",
       "INSERT INTO flag (id, _project, _container, path, severity, message) VALUES ('f', 1, 1, '/', 'Fatal', 'm')"},
      {"a flag on a container and an asset",
       "INSERT INTO flag (id, _project, _container, resource_container, resource_asset, path, severity, message) "
       "VALUES ('f', 1, 1, 1, 'a', '/', 'Info', 'm')"},
  };
  for (const auto& [what, sql] : refused) EXPECT_FALSE(db_->execute(sql).ok()) << what;
  // Only the valid record 'a' is left: no refused statement stored a row.
  EXPECT_EQ(one("SELECT count(*) FROM asset"), "1");
}

TEST_F(StoreTest, TagsKeepTheirFirstOccurrencesOnCreateAndUpdate) {
  // The duplicate is the first tag, so the expected b, a shows that first occurrences keep their
  // order and that the list is not sorted.
  exec("INSERT INTO container_properties (id, _project, _container, name, tags, metadata, metadata_search) "
       "VALUES ('c', 1, 1, 'n', '[\"b\",\"a\",\"b\"]', '{}', '')");
  EXPECT_EQ(one("SELECT tags FROM container_properties"), R"("[\"b\",\"a\"]")");
  // Indexed once, as collapsed, whichever of its triggers ran first.
  EXPECT_EQ(one("SELECT count(*) FROM container_search"), "1");
  // The index sees the tags as one text joined by spaces, not as the JSON array that the record
  // stores.
  EXPECT_EQ(one("SELECT tags FROM container_search"), R"("b a")");
  exec("UPDATE container_properties SET tags = '[\"x\",\"x\",\"y\",\"x\"]'");
  EXPECT_EQ(one("SELECT tags FROM container_properties"), R"("[\"x\",\"y\"]")");
  EXPECT_EQ(one("SELECT tags FROM container_search"), R"("x y")");
}

// ------------------------------------------------------------ triggers

TEST_F(StoreTest, MetadataSearchFollowsMetadataAndOnlyMetadata) {
  for (const std::string table : {"container_properties", "asset"}) {
    SCOPED_TRACE(table);
    const std::string insert =
        table == "asset"
            ? "INSERT INTO asset (id, _project, _container, name, tags, metadata, created, creator, path, "
              "fs_resource_present, metadata_search) VALUES ('r', 1, 1, 'n', '[]', '{\"a\":1,\"b\":\"x\"}', 0, "
              "'User', 'f', 1, 'given')"
            : "INSERT INTO container_properties (id, _project, _container, name, tags, metadata, metadata_search) "
              "VALUES ('r', 1, 1, 'n', '[]', '{\"a\":1,\"b\":\"x\"}', 'given')";
    const std::string search = "SELECT metadata_search FROM " + table;
    exec(insert);
    // Each member of the metadata becomes "key:value" followed by a space, so the text ends in
    // one. The value 'given' in the insert is overwritten.
    EXPECT_EQ(one(search), R"("a:1 b:x ")") << "a create derives it, whatever it was given";

    exec("UPDATE " + table + " SET name = 'm'");
    // 'kept' could never be derived from this metadata, so finding it afterwards proves that no
    // trigger rewrote the column.
    exec("UPDATE " + table + " SET metadata_search = 'kept', name = 'o'");
    EXPECT_EQ(one(search), R"("kept")") << "an update that leaves metadata leaves it";
    // The column is named in the UPDATE but its value stays the same; the rewrite must depend on a
    // real change of value, not on the column being mentioned.
    exec("UPDATE " + table + " SET metadata = '{\"a\":1,\"b\":\"x\"}'");
    EXPECT_EQ(one(search), R"("kept")") << "writing the same metadata changes nothing";

    exec("UPDATE " + table + " SET metadata = '{\"c\":2.5}'");
    EXPECT_EQ(one(search), R"("c:2.5 ")") << "a change rewrites it whole";
    exec("UPDATE " + table + " SET metadata = '{}'");
    EXPECT_EQ(one(search), R"("")");
    // The statements after the loop update and read asset without a WHERE, so the record 'r' must
    // be gone by then.
    exec("DELETE FROM " + table);
  }
  exec("INSERT INTO asset (id, _project, _container, tags, metadata, created, creator, path, fs_resource_present, "
       "metadata_search) VALUES ('s', 1, 1, '[]', '{\"a\":1}', 0, 'User', 'f', 1, '')");
  exec("UPDATE asset SET fs_resource_present = 0, metadata_search = 'kept'");
  EXPECT_EQ(one("SELECT metadata_search FROM asset"), R"("kept")");
}

// Every field's column holds that field's words, follows updates, and loses
// a record's words with the record, also when its project is deleted.
TEST_F(StoreTest, EachFullTextIndexFollowsItsColumns) {
  exec("INSERT INTO container_properties (id, _project, _container, name, kind, description, tags, metadata, "
       "metadata_search) VALUES ('c', 1, 1, 'cname', 'ckind', 'cdescription', '[\"ctag\",\"ctwo\"]', "
       "'{\"cmeta\":\"cvalue\"}', '')");
  exec("INSERT INTO asset (id, _project, _container, name, kind, description, tags, metadata, created, creator, "
       "path, fs_resource_present, metadata_search) VALUES ('a', 1, 1, 'aname', 'akind', 'adescription', "
       "'[\"atag\"]', '{\"ameta\":3}', 0, 'User', 'apath.csv', 1, '')");
  // Keyed by index and column. Each word occurs in one field only, so a hit under any other column
  // means that a field was indexed in the wrong place. The metadata words cover both a value
  // (cvalue) and a key (ameta), and "csv" is found because the analyzer splits the path at the
  // dot.
  const std::map<std::string, std::string> word = {
      {"container_search.name", "cname"},        {"container_search.kind", "ckind"},
      {"container_search.description", "cdescription"}, {"container_search.tags", "ctwo"},
      {"container_search.metadata", "cvalue"},   {"asset_search.name", "aname"},
      {"asset_search.kind", "akind"},            {"asset_search.description", "adescription"},
      {"asset_search.tags", "atag"},             {"asset_search.metadata", "ameta"},
      {"asset_search.path", "csv"}};
  // Builds an FTS5 column filter, for example asset_search MATCH 'name : aname', which looks in
  // that column alone. The count comes back as text, hence the comparisons with "1" and "0".
  const auto hits = [&](const std::string& index, const std::string& column, const std::string& w) {
    return one("SELECT count(*) FROM " + index + " WHERE " + index + " MATCH '" + column + " : " + w + "'");
  };
  size_t fields = 0;
  for (const FullTextIndex* index : kFullTextIndexes)
    for (const IndexedField& field : index->fields) {
      ++fields;
      const std::string name = std::string(index->name) + "." + std::string(field.column);
      for (const auto& [other, w] : word)
        EXPECT_EQ(hits(std::string(index->name), std::string(field.column), w), other == name ? "1" : "0")
            << name << " for " << w;
    }
  // Five container fields and six asset fields make the 11 words. A field added to an index
  // without a word here would pass the loop with no hits at all; this line makes it fail.
  ASSERT_EQ(word.size(), fields);
  exec("UPDATE asset SET name = 'renamed', path = 'b.txt'");
  // The change reaches the index in two steps: the metadata is first turned into metadata_search,
  // "other:true ", and that text is what gets indexed. So "true" is found and "cvalue" is not.
  exec("UPDATE container_properties SET metadata = '{\"other\":true}'");
  EXPECT_EQ(hits("asset_search", "name", "aname"), "0");
  EXPECT_EQ(hits("asset_search", "name", "renamed"), "1");
  EXPECT_EQ(hits("asset_search", "path", "txt"), "1");
  EXPECT_EQ(hits("asset_search", "description", "adescription"), "1");
  EXPECT_EQ(hits("container_search", "metadata", "cvalue"), "0");
  EXPECT_EQ(hits("container_search", "metadata", "true"), "1");

  exec("DELETE FROM project");
  for (const FullTextIndex* index : kFullTextIndexes)
    EXPECT_EQ(one("SELECT count(*) FROM " + std::string(index->name)), "0") << index->name;
  EXPECT_EQ(one("SELECT count(*) FROM container"), "0");
}

// A key row follows its record's key and its fields' word counts, and the
// ranking from those counts equals the ranking from the index's own texts.
TEST_F(StoreTest, EachKeyTableFollowsItsRecords) {
  // Word counts by field: the name has 2, the NULL kind 0, the description 5, the tags 2, and the
  // metadata 2 because its key "colour" counts as well as its value.
  exec("INSERT INTO container_properties (id, _project, _container, name, kind, description, tags, metadata, "
       "metadata_search) VALUES ('c', 1, 1, 'red fox', NULL, 'a quick red fox, running', '[\"red\",\"fox\"]', "
       "'{\"colour\":\"red\"}', '')");
  const std::string asset = "INSERT INTO asset (id, _project, _container, name, tags, metadata, created, creator, "
                            "path, fs_resource_present, metadata_search) VALUES ";
  // "Red-Fox 42" counts 3 words and "red/fox.csv" another 3, since the analyzer splits at
  // punctuation. The fields left NULL or empty count 0.
  exec(asset + "('a', 1, 1, 'Red-Fox 42', '[\"fox\"]', '{}', 0, 'User', 'red/fox.csv', 1, '')");
  exec(asset + "('b', 1, 1, 'fox', '[]', '{\"note\":\"red red red\"}', 0, 'User', 'b.txt', 1, '')");
  const auto rows = [&](const std::string& sql) { return json::encode_compact(db_->run_raw(sql).value().at(0)).value(); };
  const auto keys = [&](const std::string& table) {
    return rows("SELECT record, _project, id, hex(lengths) FROM " + table + " ORDER BY record");
  };
  // Counts of name, kind, description, tags, metadata (and path), as 32-bit words.
  const auto counts = [](std::vector<std::uint32_t> n) {
    // Copies the bytes of each number as they lie in memory, so the expected text follows the
    // machine's byte order just as the stored blob does. On a little-endian machine a count of 2
    // becomes 02000000.
    std::string hex;
    for (std::uint32_t v : n)
      for (size_t b = 0; b < sizeof v; ++b) {
        // Two hex digits and the terminating zero that snprintf writes.
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02X", reinterpret_cast<const unsigned char*>(&v)[b]);
        hex += byte;
      }
    return hex;
  };
  EXPECT_EQ(keys("container_search_key"),
            "[{\"record\":1,\"_project\":1,\"id\":\"c\",\"hex(lengths)\":\"" + counts({2, 0, 5, 2, 2}) + "\"}]");
  EXPECT_EQ(keys("asset_search_key"),
            "[{\"record\":1,\"_project\":1,\"id\":\"a\",\"hex(lengths)\":\"" + counts({3, 0, 0, 1, 0, 3}) +
                "\"},{\"record\":2,\"_project\":1,\"id\":\"b\",\"hex(lengths)\":\"" + counts({1, 0, 0, 0, 4, 2}) +
                "\"}]");

  // Runs the same ranked search with the lengths either taken from the key table or given as NULL.
  // The rows are ordered by id, so that the two results can be compared as JSON text.
  const auto scores = [&](const std::string& index, const std::string& lengths, const std::string& words) {
    return rows("SELECT k.id, field_relevance(" + index + ", " + lengths + ", 3, 3, 1, 2, 2, 3) AS score FROM " + index +
                " JOIN " + index + "_key AS k ON k.record = " + index + ".rowid WHERE " + index + " MATCH '" + words +
                "' ORDER BY k.id");
  };
  // These words go to MATCH unchanged, so AND is the FTS5 operator here.
  for (const std::string index : {"container_search", "asset_search"})
    for (const std::string words : {"red", "fox", "red AND fox"}) {
      const std::string stored = scores(index, "k.lengths", words);
      EXPECT_EQ(stored, scores(index, "NULL", words)) << index << " " << words;
      // Two empty results would also be equal; this makes sure that something was scored.
      EXPECT_NE(stored, "[]") << index << " " << words;
    }

  // Changes the key and a word count in one statement. The row keeps its record number 1, by which
  // it is joined to the index, while its id becomes z and the name's count goes from 3 to 4.
  exec("UPDATE asset SET name = 'one two three four', id = 'z' WHERE id = 'a'");
  EXPECT_EQ(one("SELECT id || ' ' || hex(lengths) FROM asset_search_key WHERE record = 1"),
            "\"z " + counts({4, 0, 0, 1, 0, 3}) + "\"");
  EXPECT_EQ(scores("asset_search", "k.lengths", "red"), scores("asset_search", "NULL", "red"));
  exec("DELETE FROM asset WHERE id = 'z'");
  EXPECT_EQ(one("SELECT group_concat(id) FROM asset_search_key"), "\"b\"");
  exec("DELETE FROM project");
  for (const FullTextIndex* index : kFullTextIndexes)
    EXPECT_EQ(one("SELECT count(*) FROM " + std::string(index->keys)), "0") << index->keys;
}

// The index keeps no copy of the texts: its triggers tell it each change
// with the record's old and new values. Through creates that the schema
// completes, updates of every kind, deletes and cascades, each index holds
// exactly the words that an index built afresh from its records holds; so
// does one built at the end of a bulk write.
TEST_F(StoreTest, EachIndexHoldsWhatItsRecordsHoldAfterEveryChange) {
  // Compares each live index with one built now from the same records, then has SQLite check and
  // rebuild the live one. The rebuild replaces the index contents, so the steps after a call
  // continue from a rebuilt index.
  const auto same_as_rebuilt = [&](const std::string& when) {
    for (const FullTextIndex* index : kFullTextIndexes) {
      const std::string name(index->name);
      std::string columns;
      for (const IndexedField& field : index->fields) columns += ", " + std::string(field.column);
      // The column list starts with ", ", which the INSERT needs after rowid and which substr(2)
      // drops for the CREATE. The fresh table stores no texts (content = '') and uses the same
      // analyzer, so any difference must come from the triggers.
      exec("DROP TABLE IF EXISTS fresh; DROP TABLE IF EXISTS fresh_words; DROP TABLE IF EXISTS live_words;"
           "CREATE VIRTUAL TABLE fresh USING fts5(" + columns.substr(2) + ", content = '', tokenize = '" +
           std::string(kPropertiesAnalyzer) + "');"
           "INSERT INTO fresh (rowid" + columns + ") SELECT record" + columns + " FROM " + name + "_content;"
           "CREATE VIRTUAL TABLE fresh_words USING fts5vocab(fresh, 'instance');"
           "CREATE VIRTUAL TABLE live_words USING fts5vocab(" + name + ", 'instance');");
      // One entry for each occurrence of a term, with its record, column and position: the first
      // word of the name in record 1 ends in "@1.name.0". A word that is missing, left over or
      // moved therefore shows up.
      const std::string words = "SELECT group_concat(term || '@' || doc || '.' || col || '.' || offset, ' ') FROM ";
      EXPECT_EQ(one(words + "live_words"), one(words + "fresh_words")) << name << " " << when;
      EXPECT_EQ(one("SELECT count(*) FROM " + std::string(index->keys)), one("SELECT count(*) FROM " + name + "_content"))
          << name << " " << when;
      // SQLite's own check of the index against its content, and its own
      // rebuild from it, which must give the same index.
      const std::string command = "INSERT INTO " + name + " (" + name + ", rank) VALUES ";
      // The rank value 1 makes FTS5 compare the index with its external content; without it, only
      // the index's own structure is checked for such a table.
      const auto checked = db_->execute(command + "('integrity-check', 1)");
      EXPECT_TRUE(checked.ok()) << name << " " << when << ": " << describe(checked.error());
      const std::string before = one(words + "live_words");
      const auto rebuilt = db_->execute("INSERT INTO " + name + " (" + name + ") VALUES ('rebuild')");
      EXPECT_TRUE(rebuilt.ok()) << name << " " << when << ": " << describe(rebuilt.error());
      EXPECT_EQ(one(words + "live_words"), before) << name << " " << when;
    }
  };
  const std::string asset = "INSERT INTO asset (id, _project, _container, name, description, tags, metadata, created, "
                            "creator, path, fs_resource_present, metadata_search) VALUES ";
  // The duplicate tag and the stale metadata_search are both corrected while the record is
  // created, so the index has to end up with the corrected texts. The escaped newline and quote
  // check that tags are decoded from JSON before they are indexed.
  exec(asset + "('a', 1, 1, 'Red Foxes 20171', 'running', '[\"x\",\"y\",\"x\",\"new\\nline q\\\"t\"]', '{\"k\":\"blue\"}', 0, 'User', "
               "'a.csv', 1, 'stale')");
  exec("INSERT INTO container_properties (id, _project, _container, name, tags, metadata, metadata_search) VALUES "
       "('c', 1, 1, 'Galaxies', '[\"t\",\"t\"]', '{\"n\":1}', '')");
  same_as_rebuilt("after the creates");
  exec("UPDATE asset SET metadata = '{\"k\":\"green\",\"m\":2}', tags = '[\"z\",\"z\",\"w\"]'");
  // A field that goes from a text to NULL: its old words must leave the index although there is no
  // new text to put in.
  exec("UPDATE asset SET name = NULL, path = 'b/c.txt'");
  exec("UPDATE asset SET fs_resource_present = 0");
  exec("UPDATE container_properties SET name = 'Stars', metadata = '{}'");
  same_as_rebuilt("after the updates");
  exec(asset + "('b', 1, 1, 'two', NULL, '[]', '{}', 0, 'User', 'b.csv', 1, '')");
  exec("DELETE FROM asset WHERE id = 'a'");
  same_as_rebuilt("after a delete");
  // What a bulk write takes away for its length (triggers, indexes,
  // checks) it makes again as it was, and its transaction ends with it.
  const std::string schema_text = "SELECT group_concat(type || ' ' || name || ' ' || coalesce(sql, ''), char(10)) "
                                  "FROM (SELECT * FROM sqlite_schema ORDER BY name)";
  // Read after the last comparison, so the helper tables it left behind are in this text and in
  // the later one alike. The coalesce keeps automatic indexes, whose sql is NULL, from dropping
  // out of the list.
  const std::string schema = one(schema_text);
  {
    BulkWrite bulk(*db_);
    EXPECT_TRUE(db_->in_transaction());
    exec(asset + "('d', 1, 1, 'during the bulk write', NULL, '[]', '{}', 0, 'User', 'd.csv', 1, '')");
    exec("UPDATE asset SET name = 'changed' WHERE id = 'b'");
    // Only 'b' has a key row, as 'a' was deleted earlier. With the triggers at work, 'd' would
    // have made it 2.
    EXPECT_EQ(one("SELECT count(*) FROM asset_search_key"), "1") << "the triggers stand aside";
    // Must come before the comparisons below, which expect the triggers, indexes and checks back
    // in place and the transaction closed.
    ASSERT_TRUE(bulk.finish().ok());
  }
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(one(schema_text), schema);
  EXPECT_FALSE(db_->execute(asset + "('e', 1, 1, 'tags not an array', NULL, '{}', '{}', 0, 'User', 'e.csv', 1, '')").ok())
      << "the checks are back";
  same_as_rebuilt("after a bulk write");
  // The records were all made in container 1, so they go with it, and the live and the fresh index
  // must both end up empty.
  exec("DELETE FROM container");
  same_as_rebuilt("after a cascade");
}

TEST(PropertiesAnalyzer, SplitsLowerCasesFoldsAndStems) {
  // Some literals are split in two, as in "\xC3\x89" "cole", because a hex escape takes in every
  // hex digit that follows and would swallow the c.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Hello  World", {"hello", "world"}},
      {"run42b", {"run", "42", "b"}},
      {"a-b_c.d/e\\f:g", {"a", "b", "c", "d", "e", "f", "g"}},
      {"\xC3\x89" "cole \xC3\xA9t\xC3\xA9", {"ecol", "ete"}},
      {"Galaxies RUNNING runs", {"galaxi", "run", "run"}},
      {"Stra\xC3\x9F" "e \xC3\x86on \xC5\x81\xC3\xB3" "d\xC5\xBA", {"strass", "aeon", "lodz"}},
      {"\xD0\x9C\xD0\xB8\xD1\x80", {"\xD0\xBC\xD0\xB8\xD1\x80"}},  // no ASCII form: folded, kept
      // Decomposed accents: the marks of Latin letters go, a mark never
      // splits a word or makes one.
      {"Re\xCC\x81sume\xCC\x81_menu.csv", {"resum", "menu", "csv"}},
      {"\xC3\x89\xCC\x81t\xCC\xA3\xCC\x81" "e\xCC\x81", {"ete"}},
      {"\xCC\x81 1\xCC\x81" "2 \xCC\x88", {"12"}},
      {"  ,; ", {}},
      {"", {}},
  };
  for (const auto& [text, terms] : cases) {
    EXPECT_EQ(analyze(text), terms) << text;
    // word_count must agree with analyze on every text, including those that give no words at all.
    EXPECT_EQ(word_count(text), terms.size()) << text;
  }
  // Capitals of every script fold to the small letters; accented Latin
  // letters fold on to ASCII, other scripts keep their accents.
  const std::vector<std::pair<std::string, std::string>> folds = {
      {"\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90", "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},  // МОСКВА
      {"\xD0\x81\xD0\x96", "\xD1\x91\xD0\xB6"},                                                        // ЁЖ
      {"\xD0\x95\xCC\x88\xD0\x96", "\xD1\x91\xD0\xB6"},                                                    // ЁЖ decomposed
      {"\xCE\xA3\xCE\xBF\xCF\x86\xCE\x99\xCC\x81\xCE\xB1\xCF\x82", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1\xCF\x83"},  // ΣοφΊας
      {"\xCE\x91\xCE\x9B\xCE\xA6\xCE\x91", "\xCE\xB1\xCE\xBB\xCF\x86\xCE\xB1"},                           // ΑΛΦΑ
      {"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1\xCF\x82", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1\xCF\x83"},  // Σοφίας: final sigma too
      {"\xD4\xB5\xD6\x80\xD6\x87\xD5\xA1\xD5\xB6", "\xD5\xA5\xD6\x80\xD6\x87\xD5\xA1\xD5\xB6"},          // Երևան
      {"\xC3\x80\xC3\x89\xC3\x8E\xC3\x95\xC3\x9C", "aeiou"},                                         // ÀÉÎÕÜ
      {"\xC5\x81\xC3\x93" "D\xC5\xB9", "lodz"},                                                            // ŁÓDŹ
  };
  for (const auto& [capitals, small] : folds) {
    EXPECT_EQ(analyze(capitals), std::vector<std::string>{small}) << capitals;
    // Analyzing the folded form must give the same term again, so a text and a search match
    // whichever of the two forms each was written in.
    EXPECT_EQ(analyze(capitals), analyze(small)) << capitals;
  }
  // Words the stemmer shortens most still count.
  for (const std::string word : {"s", "y", "is", "ies", "sses", "ing", "ed", "ly", "ational", "eed", "yed", "news"})
    EXPECT_EQ(analyze(word).size(), 1u) << word;
}

}  // namespace
}  // namespace zarp::resource_db
