// The record operations of the search database on the two-project fixture.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>

#include "desktop/resource_db/src/server/store/schema.h"
#include "desktop/resource_db/src/server/store/values.h"
#include "desktop/resource_db/tests/records_fixture.h"

namespace zarp::resource_db {
namespace {

// Checks lookups, renames, moves, removals, updates and creates by running a store operation and
// then reading the tables with plain SQL. The helpers that read give results as JSON text, which
// is why expected strings carry their own double quotes. Most case tables run in order on one
// database, so a row starts from what the rows before it left, and reordering them changes the
// expected values. The last three tests use the plain store fixture and look at asset creation:
// the derived search text, the number of prepared statements and the undoing of refused lists.
std::string ids_of(const std::vector<RecordId>& ids) {
  std::string out;
  for (const RecordId& id : ids) out += (out.empty() ? "" : " ") + to_string(id);
  return out;
}

// A path is found only by its exact text: a trailing slash or another letter case gives an empty
// result, not an error. "/" exists in both projects, so the project passed in decides which
// container comes back.
TEST_F(RecordsTest, LookupsMatchTheStoredPathTextsOfTheirOwnProject) {
  const RecordId p{Table::project, std::int64_t{1}}, q{Table::project, std::int64_t{2}};
  struct Case {
    std::string path;
    std::optional<RecordId> project, in_p, in_q;
  };
  const std::vector<Case> cases = {
      {"/p", p, std::nullopt, std::nullopt},
      {"/q", q, std::nullopt, std::nullopt},
      {"/", std::nullopt, containers_.at("root"), containers_.at("q")},
      {"/a", std::nullopt, containers_.at("a"), std::nullopt},
      {"/a/b", std::nullopt, containers_.at("a/b"), std::nullopt},
      {"/a/", std::nullopt, std::nullopt, std::nullopt},
      {"/A", std::nullopt, std::nullopt, std::nullopt},
      {"/P", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(project_id_by_path(*db_, c.path).value(), c.project) << c.path;
    EXPECT_EQ(container_id_by_path(*db_, p, c.path).value(), c.in_p) << c.path;
    EXPECT_EQ(container_id_by_path(*db_, q, c.path).value(), c.in_q) << c.path;
  }
  EXPECT_EQ(asset_id_by_path(*db_, containers_.at("a"), "spectrum.csv").value(), assets_.at("spectrum"));
  // The file lies in "/a"; asking its child "/a/b" finds nothing, since the lookup compares the
  // container itself and does not search its ancestors.
  EXPECT_EQ(asset_id_by_path(*db_, containers_.at("a/b"), "spectrum.csv").value(), std::nullopt);
  // A path that is not valid UTF-8 is an error, unlike a well-formed path that merely has no row.
  EXPECT_EQ(project_id_by_path(*db_, "/p\xFF").error().message, json::kPathNotUtf8);

  // Two assets of one container under one path: the lookup cannot choose.
  asset("again", "a", 40, "Again", std::nullopt, std::nullopt, {}, {}, "spectrum.csv");
  EXPECT_EQ(asset_id_by_path(*db_, containers_.at("a"), "spectrum.csv").error(), more_than_one_row());
}

TEST_F(RecordsTest, RenameAndMoveChangeTheTreeOfAPathAndNothingBeside) {
  const RecordId p = project_of("a");
  // A name with a bad byte is accepted, and the byte is stored as U+FFFD (EF BF BD); paths are
  // refused in that case. Only the name column of the container row changes: its path and the name
  // in its properties stay.
  EXPECT_EQ(rename_container(*db_, p, "/a", "alpha\xFF").value(), containers_.at("a"));
  EXPECT_EQ(rename_container(*db_, p, "/nowhere", "x").value(), std::nullopt);
  EXPECT_EQ(one("SELECT name || ' ' || path FROM container WHERE id = 2"), "\"alpha\xEF\xBF\xBD /a\"");
  EXPECT_EQ(one("SELECT name FROM container_properties WHERE _container = 2"), "\"Galaxies\"");

  struct Case {
    std::string from, to;
    std::string moved;                      // ids, in the database's order
    std::map<std::string, std::string> paths;  // container key -> path after
  };
  // Each move starts from the paths the last one left. "/ab" shares the letters of "/a" but is not
  // below it, so it must stay. The third row guards the prefix length: "/é" is two characters but
  // three bytes, and cutting three characters from "/é/b" would leave "b" and give "/ab" instead
  // of "/a/b". The new parent "/x" needs no row of its own.
  const std::vector<Case> cases = {
      {"/a", "/x/a", "container:2 container:3", {{"a", "/x/a"}, {"a/b", "/x/a/b"}, {"ab", "/ab"}, {"root", "/"}}},
      {"/x/a", "/\xC3\xA9", "container:2 container:3", {{"a", "/\xC3\xA9"}, {"a/b", "/\xC3\xA9/b"}, {"ab", "/ab"}}},
      {"/\xC3\xA9", "/a", "container:2 container:3", {{"a", "/a"}, {"a/b", "/a/b"}, {"ab", "/ab"}}},
      {"/a/b", "/b", "container:3", {{"a", "/a"}, {"a/b", "/b"}}},
      {"/none", "/else", "", {{"a", "/a"}, {"a/b", "/b"}, {"ab", "/ab"}}},
  };
  for (const Case& c : cases) {
    // The result lists the moved containers, the root of the tree included; a source path without
    // a container gives an empty list and still succeeds.
    EXPECT_EQ(ids_of(move_container_tree(*db_, p, c.from, c.to).value()), c.moved) << c.from;
    for (const auto& [key, path] : c.paths)
      EXPECT_EQ(one("SELECT path FROM container WHERE id = " + std::to_string(std::get<std::int64_t>(
                                                                    containers_.at(key).key))),
                "\"" + path + "\"")
          << c.from << " -> " << c.to << ": " << key;
  }
  EXPECT_EQ(one("SELECT path FROM container WHERE id = 5"), "\"/\"") << "the other project's root stays";
}

// The removals add up: "/" is removed from what "/a" left. After "/a" the remaining asset is
// "zeta" and the remaining flag is the one on "gone.txt", both of "/ab".
TEST_F(RecordsTest, RemovingATreeTakesItsRecordsAndLeavesTheRest) {
  struct Case {
    std::string root;
    int containers, properties, settings, assets, flags;  // of project "/p" afterwards
  };
  // The fixture's "/p": 4 containers, 4 properties, 4 settings, 3 assets, 4 flags.
  const std::vector<Case> cases = {
      {"/nowhere", 4, 4, 4, 3, 4},
      {"/a", 2, 2, 2, 1, 1},  // "/a" and "/a/b" go; "/ab" stays
      {"/", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A root that does not exist is a success that removes nothing.
    ASSERT_TRUE(remove_container_tree(*db_, project_of("a"), c.root).ok()) << c.root;
    EXPECT_EQ(count("container", "_project = 1"), c.containers) << c.root;
    EXPECT_EQ(count("container_properties", "_project = 1"), c.properties) << c.root;
    EXPECT_EQ(count("container_settings", "_project = 1"), c.settings) << c.root;
    EXPECT_EQ(count("asset", "_project = 1"), c.assets) << c.root;
    EXPECT_EQ(count("flag", "_project = 1"), c.flags) << c.root;
    // Nothing of the removed records stays in the full-text indexes.
    EXPECT_EQ(count("container_search"), c.properties + 1) << c.root;
    // The index counts cover both projects, so the share of "/q" is added: one container's
    // properties above, and here its three assets, "far" and the twins.
    EXPECT_EQ(count("asset_search"), c.assets + 3) << c.root;
  }
  EXPECT_EQ(count("container", "_project = 2"), 1);
  EXPECT_EQ(count("asset", "_project = 2"), 3);
  // Removing "/" empties the project but leaves the project's own row.
  EXPECT_EQ(count("project"), 2);
}

TEST_F(RecordsTest, RemovingAProjectTakesEverythingBelowItAndOnlyThat) {
  // The fixture gives projects no properties or settings. Without these records the zero counts
  // for those two tables below would hold even if the removal skipped them.
  Project props = Project::create("Survey");
  create_project_properties(*db_, project_of("a"), props).value();
  create_project_settings(*db_, project_of("a"), UserId::email("a@b.c"), Timestamp{}).value();
  create_project_properties(*db_, project_of("q"), Project::create("Other")).value();

  ASSERT_TRUE(remove_project(*db_, "/nowhere").ok());
  EXPECT_EQ(count("project"), 2);
  ASSERT_TRUE(remove_project(*db_, "/p").ok());
  EXPECT_EQ(one("SELECT group_concat(path) FROM project"), "\"/q\"");
  for (const char* table : {"project_properties", "project_settings", "container", "container_properties",
                            "container_settings", "asset", "flag"})
    EXPECT_EQ(count(table, "_project = 1"), 0) << table;
  // Project settings and flags are left out of this list because "/q" has neither here, so their
  // counts would be zero in any case.
  for (const char* table : {"project_properties", "container", "container_properties", "container_settings", "asset"})
    EXPECT_GT(count(table, "_project = 2"), 0) << table;
  EXPECT_EQ(count("asset_search"), 3);
}

// These deletes take a project path and a container path and act on that one container, not on the
// tree below it: "/a" loses one asset and two flags, while those of "/a/b" stay.
TEST_F(RecordsTest, ContainerDeletesTakeOnlyTheirOwnRecords) {
  struct Case {
    std::string project, container;
    std::int64_t assets, flags;  // counted deletes
  };
  const std::vector<Case> cases = {
      {"/p", "/a", 1, 2},
      {"/p", "/a", 0, 0},  // twice: nothing is left
      {"/p", "/nowhere", 0, 0},
      {"/nowhere", "/a", 0, 0},
      {"/q", "/", 3, 0},
  };
  for (const Case& c : cases) {
    // The value is the number of deleted rows; an unknown project or container gives 0, not an
    // error.
    EXPECT_EQ(delete_container_assets(*db_, c.project, c.container).value(), c.assets) << c.project << c.container;
    EXPECT_EQ(delete_container_flags(*db_, c.project, c.container).value(), c.flags) << c.project << c.container;
  }
  // Of six assets, one went from "/a" and three from "/q", which leaves "noir" and "zeta". The
  // flags fall from four to two.
  EXPECT_EQ(count("asset"), 2);
  EXPECT_EQ(count("flag"), 2);

  for (int round = 0; round < 2; ++round) {  // the second finds the links empty
    ASSERT_TRUE(delete_container_properties(*db_, "/p", "/a").ok());
    ASSERT_TRUE(delete_container_settings(*db_, "/p", "/a").ok());
  }
  for (const auto& [project, container] : {std::pair{"/nowhere", "/a"}, std::pair{"/p", "/nowhere"}}) {
    ASSERT_TRUE(delete_container_properties(*db_, project, container).ok());
    ASSERT_TRUE(delete_container_settings(*db_, project, container).ok());
  }
  EXPECT_EQ(count("container_properties"), 4);
  EXPECT_EQ(count("container_settings"), 4);
  EXPECT_EQ(count("container_properties", "_container = 2"), 0);
  // The container rows outlive their properties and settings: all five are still there.
  EXPECT_EQ(count("container"), 5);
}

TEST_F(RecordsTest, ProjectPropertiesAndSettingsAreCreatedUpdatedAndDeleted) {
  const RecordId p = project_of("a");
  Project props = Project::create("Survey");
  props.description = "first";
  project::Settings settings = project::Settings::create();
  settings.creator = UserId::email("a@b.c");

  // An update without a record creates it and links it.
  ASSERT_TRUE(update_project_properties(*db_, p, props).ok());
  ASSERT_TRUE(update_project_settings(*db_, p, settings).ok());
  // The record's key is the resource id of the properties passed in, and the project row now
  // points to it.
  EXPECT_EQ(one("SELECT properties FROM project WHERE id = 1"), "\"" + to_string(props.rid) + "\"");
  EXPECT_EQ(one("SELECT settings IS NOT NULL FROM project WHERE id = 1"), "1");

  // An update with one keeps its key and writes every field.
  Project changed = props;
  // The new id is there to be ignored: the check below still expects the first one, since an
  // update keeps the stored key and the project's link to it.
  changed.rid = ResourceId::new_v4();
  changed.name = "Renamed";
  // An emptied optional has to overwrite the old value with NULL; an update that skipped empty
  // fields would leave "first" in place.
  changed.description.reset();
  changed.analysis_root = "analysis";
  settings.creator.reset();
  ASSERT_TRUE(update_project_properties(*db_, p, changed).ok());
  ASSERT_TRUE(update_project_settings(*db_, p, settings).ok());
  // json_array packs the row into one text, and one() encodes that text as JSON again, hence the
  // escaped quotes inside the outer pair.
  EXPECT_EQ(one("SELECT json_array(id, name, description, data_root, analysis_root) FROM project_properties"),
            "\"[\\\"" + to_string(props.rid) + "\\\",\\\"Renamed\\\",null,\\\"data\\\",\\\"analysis\\\"]\"");
  // A creator can be stored as an email or as an id, so "none" shows that both columns are NULL
  // after the reset.
  EXPECT_EQ(one("SELECT coalesce(creator_email, creator_id, 'none') FROM project_settings"), "\"none\"");
  EXPECT_EQ(count("project_settings"), 1);

  Project bad = props;
  bad.data_root = "d\xFF";
  EXPECT_EQ(update_project_properties(*db_, p, bad).error().message, json::kPathNotUtf8);

  // The second round has no record left to delete and must succeed all the same.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(delete_project_properties(*db_, p).ok());
    ASSERT_TRUE(delete_project_settings(*db_, p).ok());
  }
  EXPECT_EQ(count("project_properties"), 0);
  EXPECT_EQ(count("project_settings"), 0);
}

TEST_F(RecordsTest, AssetAndFlagRecordsHoldTheirFieldsInTheirForms) {
  // Each metadata entry adds "key:value" and a space to the search text, so the text ends in a
  // space.
  EXPECT_EQ(one("SELECT json_array(name, kind, description, fs_resource_present, metadata_search) FROM asset "
                "WHERE id = '" + to_string(rids_.at("spectrum")) + "'"),
            "\"[\\\"Spectrum\\\",\\\"Table\\\",null,1,\\\"instrument:Spectrograph \\\"]\"");
  EXPECT_EQ(one("SELECT json_array(name, kind, description) FROM asset WHERE id = '" + to_string(rids_.at("zeta")) +
                "'"),
            "\"[null,null,null]\"");
  // A flag names its resource in one of two columns: the container's number or the asset's id. The
  // flag on "gone.txt" has neither and shows as "-".
  EXPECT_EQ(one("SELECT group_concat(coalesce(resource_container, resource_asset, '-') || ' ' || severity, ', ') "
                "FROM flag WHERE _project = 1"),
            "\"2 Warning, " + to_string(rids_.at("spectrum")) + " Warning, " + to_string(rids_.at("noir")) +
                " Warning, - Warning\"");

  state::Asset absent;
  absent.inner = Asset::create("x.csv");
  absent.fs_resource = FileResource::Absent;
  create_asset(*db_, project_of("a"), containers_.at("a"), absent).value();
  EXPECT_EQ(one("SELECT fs_resource_present FROM asset WHERE path = 'x.csv'"), "0");
  // The record just stored keeps its id, so this one needs another; otherwise a clash of keys
  // could be the reason for the refusal, not the path.
  absent.inner.rid = ResourceId::new_v4();
  absent.inner.path = "bad\xFF";
  EXPECT_EQ(create_asset(*db_, project_of("a"), containers_.at("a"), absent).error().message, json::kPathNotUtf8);
  EXPECT_EQ(count("asset", "path LIKE 'bad%'"), 0);
}

// The store's creates give `metadata_search` themselves: the text that the
// schema would derive from the stored metadata, whatever its values.
TEST_F(StoreTest, ACreatedRecordHoldsTheMetadataSearchTheSchemaDerives) {
  // The values cover the forms where two ways of writing text could differ: booleans, null,
  // escapes, the ends of the 64-bit ranges, a float without a fraction (3.0), nested values and a
  // text with a NUL inside. That text is given its length of 3, since a plain literal would end at
  // the NUL.
  const std::vector<Metadata> metadata = {
      {},
      {{"a", MetadataValue::text("x y")}, {"b", MetadataValue::from_signed(-5)}, {"c", MetadataValue::boolean(false)}},
      {{"q\"uote", MetadataValue::text("line\nbreak \"quoted\" caf\xC3\xA9")}, {"z", MetadataValue::null()}},
      {{"max", MetadataValue::from_signed(std::numeric_limits<std::int64_t>::max())},
       {"min", MetadataValue::from_signed(std::numeric_limits<std::int64_t>::min())},
       {"u", MetadataValue::from_unsigned(std::numeric_limits<std::uint64_t>::max())}},
      {{"f", MetadataValue::from_float(2.5)}, {"g", MetadataValue::from_float(3.0)}, {"t", MetadataValue::text("x")}},
      {{"k", MetadataValue::quantity(3, "kg")}, {"l", MetadataValue::list({MetadataValue::text("s")})}},
      {{"nul", MetadataValue::text(std::string("a\0b", 3))}},
  };
  const RecordId project{Table::project, std::int64_t{1}};
  const RecordId container{Table::container, std::int64_t{1}};
  std::vector<state::Asset> assets;
  for (size_t i = 0; i < metadata.size(); ++i) {
    state::Asset a;
    a.inner = Asset::create("m" + std::to_string(i) + ".csv");
    a.inner.rid = numbered_rid(500 + static_cast<int>(i));
    a.inner.properties.metadata = metadata[i];
    // The list keeps a copy with an id from 500 on; the same asset then gets an id from 600 on and
    // is created singly. Both ways of creating thus store each metadata value, two rows for each
    // path.
    assets.push_back(a);
    a.inner.rid = numbered_rid(600 + static_cast<int>(i));
    create_asset(*db_, project, container, a).value();
  }
  insert_assets(*db_, project, container, assets).value();
  EXPECT_EQ(one("SELECT count(*) FROM asset WHERE path LIKE 'm%'"), std::to_string(2 * metadata.size()));
  // IS NOT also compares NULL, so a row with a missing search text counts as a difference, where
  // <> would pass over it.
  EXPECT_EQ(one("SELECT count(*) FROM asset WHERE metadata_search IS NOT " + metadata_search_of("metadata")), "0");
  EXPECT_EQ(one("SELECT metadata_search FROM asset WHERE path = 'm1.csv' LIMIT 1"), R"("a:x y b:-5 c:false ")");
}

// Lists of every length share a few prepared statements: the connection
// keeps no statement per length, and every list is stored whole.
TEST_F(StoreTest, AssetListsOfEveryLengthShareAFewStatements) {
  const RecordId project{Table::project, std::int64_t{1}};
  const RecordId container{Table::container, std::int64_t{1}};
  int next = 1000;
  // The connection's prepared statements (FTS5 keeps some of its own) after
  // each length.
  std::vector<size_t> count(401, 0);
  for (size_t length = 1; length <= 400; ++length) {
    std::vector<state::Asset> assets(length);
    for (state::Asset& a : assets) {
      a.inner = Asset::create("f" + std::to_string(next) + ".csv");
      // Ids run on across all lengths, so no list repeats a stored key. The very first asset gets
      // 1000, which the refused list below uses again.
      a.inner.rid = numbered_rid(next++);
    }
    ASSERT_EQ(insert_assets(*db_, project, container, assets).value().size(), length);
    size_t statements = 0;
    // Passing nullptr yields the connection's first prepared statement, and each further call the
    // one after it, so this counts the statements not yet finalized.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_->handle(), nullptr); s; s = sqlite3_next_stmt(db_->handle(), s))
      ++statements;
    count[length] = statements;
  }
  // Past the first list, the statements of the other fixed sizes and the
  // few that FTS5 prepares as its index grows; none per length.
  EXPECT_LE(count[400], count[1] + 8);
  // The number has stopped growing: a hundred further lengths add no statement.
  EXPECT_EQ(count[400], count[300]);
  // The lists of 1 to 400 assets add up to 400 * 401 / 2 = 80200 rows.
  EXPECT_EQ(one("SELECT count(*) FROM asset"), std::to_string(400 * 401 / 2));

  // A refused record leaves nothing of its list, however many statements
  // the list took.
  std::vector<state::Asset> refused(300);
  for (state::Asset& a : refused) {
    a.inner = Asset::create("g" + std::to_string(next) + ".csv");
    a.inner.rid = numbered_rid(next++);
  }
  // The clash sits in the last asset, so the 299 before it are acceptable by themselves and have
  // to be undone.
  refused[299].inner.rid = numbered_rid(1000);  // already stored
  EXPECT_FALSE(insert_assets(*db_, project, container, refused).ok());
  EXPECT_EQ(one("SELECT count(*) FROM asset WHERE path LIKE 'g%'"), "0");
}

// A list that the database refuses part way leaves none of its rows and
// takes none of the table's rowids, whichever of its statements fails and
// whether a savepoint or, in a bulk write, the list itself undoes them: the
// assets created one by one after it are the rows and index entries that
// the same creates give where the list was never tried.
TEST_F(StoreTest, ARefusedAssetListLeavesTheOneByOneCreatesAsWithoutIt) {
  const RecordId project{Table::project, std::int64_t{1}};
  const RecordId container{Table::container, std::int64_t{1}};
  struct Case {
    std::string name;
    size_t refused;  // the list's asset that takes an id already stored
    int id;          // that id: 1 was stored before the list, others are the list's own
    bool bulk;
  };
  // The clash is placed at the start, the middle and the end of a list of 300. In the fourth case
  // id 1010 belongs to the list's own asset 10, so asset 270 clashes with a row that the same call
  // has just written.
  const std::vector<Case> cases = {
      {"bulk, first row", 0, 1, true},
      {"bulk, inside the first statement", 100, 1, true},
      {"bulk, in a later statement", 270, 1, true},
      {"bulk, a repeat of an earlier asset of the list", 270, 1010, true},
      {"bulk, the last row", 299, 1, true},
      {"savepoint, in a later statement", 270, 1, false},
  };
  // Turns the results of all statements in the SQL into one compact text, so two databases can be
  // compared as strings.
  auto text = [](Database& db, const std::string& sql) {
    return json::encode_compact(json::Value(db.run_raw(sql).value())).value();
  };
  // The asset rows and the index's keys after the creates, on a database of
  // its own, after the refused list when `tried`.
  auto filled = [&](const Case& c, bool tried) {
    // The case name and the suffix make a separate database for each run, so the two runs share no
    // rows or rowids.
    Database db = Database::open(dir_ / (c.name + (tried ? " tried" : " not tried"))).value();
    apply_schema(db).value();
    db.execute("INSERT INTO project (id, path) VALUES (1, '/p');"
               "INSERT INTO container (id, _project, name, path) VALUES (1, 1, 'data', '/');")
        .value();
    state::Asset stored;
    stored.inner = Asset::create("stored.csv");
    stored.inner.rid = numbered_rid(1);
    create_asset(db, project, container, stored).value();
    std::vector<state::Asset> list(300);
    for (size_t i = 0; i < list.size(); ++i) {
      list[i].inner = Asset::create("l" + std::to_string(i) + ".csv");
      // The word "listed" is what the full-text query at the end matches.
      list[i].inner.properties.description = "listed asset " + std::to_string(i);
      list[i].inner.rid = numbered_rid(1000 + static_cast<int>(i));
    }
    list[c.refused].inner.rid = numbered_rid(c.id);
    // The bulk write, where there is one, starts before the transaction and is finished after the
    // commit, so it encloses the list and the single creates alike.
    std::optional<BulkWrite> bulk;
    if (c.bulk) bulk.emplace(db);
    auto transaction = Transaction::begin(db).value();
    if (tried) {
      EXPECT_FALSE(insert_assets(db, project, container, list).ok());
      // Checked inside the still open transaction: only the asset stored beforehand is left, and
      // the highest rowid is its own, 1.
      EXPECT_EQ(text(db, "SELECT count(*) AS n, max(rowid) AS last FROM asset"), R"([[{"n":1,"last":1}]])");
    }
    // The result is dropped because one of these creates is refused as well, on the same clashing
    // id. That happens in both runs, so it does not disturb the comparison.
    for (const state::Asset& asset : list) (void)create_asset(db, project, container, asset);
    transaction.commit().value();
    if (bulk) bulk->finish().value();
    // Rowids and index keys are part of the text: a rowid used up by the refused list, or an index
    // entry left behind, makes the two runs differ even when the assets look the same.
    return text(db,
                "SELECT group_concat(rowid || ':' || id || ':' || path || ':' || description, ' ') FROM "
                "(SELECT * FROM asset ORDER BY rowid);"
                "SELECT group_concat(record || ':' || id, ' ') FROM (SELECT * FROM asset_search_key ORDER BY record);"
                "SELECT count(*) AS n FROM asset_search WHERE asset_search MATCH 'listed'");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string without = filled(c, false);
    EXPECT_EQ(filled(c, true), without);
    // Guards against two runs that agree because both stored nothing: 300 creates less the one
    // refused leave 299 assets in the index.
    EXPECT_NE(without.find(R"({"n":299})"), std::string::npos) << without;
  }
}

}  // namespace
}  // namespace zarp::resource_db
