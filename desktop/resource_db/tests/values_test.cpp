// The search database's value forms and the store's conventions, on a real
// SQLite file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "core/src/project/asset.h"
#include "desktop/resource_db/src/server/store/record_store.h"
#include "desktop/resource_db/src/server/store/values.h"
#include "desktop/resource_db/tests/store_fixture.h"

namespace zarp::resource_db {
namespace {

const ResourceId& kRid = kStoreTestRid;

// ------------------------------------------------------------ value forms

constexpr std::string_view kInsertAsset =
    "INSERT INTO asset (id, _project, _container, name, kind, description, tags, metadata, created, creator, "
    "creator_email, creator_id, path, fs_resource_present, metadata_search) VALUES ($id, $_project, $_container, "
    "$name, $kind, $description, $tags, $metadata, $created, $creator, $creator_email, $creator_id, $path, "
    "$fs_resource_present, $metadata_search) RETURNING id";

// What a case may vary about an asset. The id, project, container and presence flag are fixed in
// `create_asset`.
struct AssetContent {
  AssetProperties properties;
  std::filesystem::path path = "f.csv";
};

// An asset's content written field by field; the first field that fails
// stops it and nothing is stored.
Result<RecordId, DbError> create_asset(Database& db, const AssetContent& content) {
  // Each ZARP_TRY returns the first error to the caller. The insert runs only in `create_record`
  // at the end, so a value that cannot be bound leaves the table untouched.
  auto q = ZARP_TRY(db.query(kInsertAsset));
  // The parent rows come from the fixture. They have integer keys, unlike the asset, whose key is
  // the text of its resource id.
  const RecordId project{Table::project, std::int64_t{1}}, container{Table::container, std::int64_t{1}};
  ZARP_TRY(serialize_str_field(q, "id", to_string(kRid)));
  ZARP_TRY(serialize_record_id_field(q, "_project", project));
  ZARP_TRY(serialize_record_id_field(q, "_container", container));
  ZARP_TRY(serialize_option_string_field(q, "name", content.properties.name));
  ZARP_TRY(serialize_option_string_field(q, "kind", content.properties.kind));
  ZARP_TRY(serialize_option_string_field(q, "description", content.properties.description));
  ZARP_TRY(serialize_tags_field(q, content.properties.tags));
  ZARP_TRY(serialize_metadata_field(q, content.properties.metadata));
  ZARP_TRY(serialize_path_field(q, "path", content.path));
  ZARP_TRY(serialize_fs_resource_present_field(q, true));
  ZARP_TRY(serialize_creator_field(q, content.properties.creator));
  ZARP_TRY(serialize_datetime_field(q, content.properties.created));
  ZARP_TRY(serialize_str_field(q, "metadata_search", ""));
  // The key handed back is the one from the statement's RETURNING clause, so the caller can
  // compare it with the id that was bound.
  return create_record(q, Table::asset);
}

// Each case stores a default asset with one change, reads a column expression back through SQL and
// deletes the row. The cases that change nothing pin the defaults: absent texts, no tags and a
// user creator without a user.
TEST_F(StoreTest, ModelValuesTakeTheirStoredForms) {
  // No two neighbouring bytes are equal, so a reordered layout would show: the stored bytes must
  // begin FF00EE11, as in the text, and not 11EE00FF.
  const ResourceId user = parse_resource_id("ff00ee11-dd22-cc33-bb44-aa5599668877").value();
  struct Case {
    std::string what;
    std::function<void(AssetContent&)> change;
    std::string column;  // an SQL expression over the asset's columns
    std::string stored;  // its value, as JSON text
  };
  // `json_array` yields text, so its result appears as a JSON string with escaped quotes. Raw
  // bytes have no JSON form and are read through `hex`, and `typeof` tells a NULL column from
  // other values. Tags b, a, b keep their first occurrences in order, giving b, a. The date-time
  // is 1706933106 whole seconds times 10^9 plus 123456789; half a second before the epoch is
  // -500000000.
  const std::vector<Case> cases = {
      {"absent texts are NULL", [](AssetContent&) {}, "json_array(typeof(name), typeof(kind), typeof(description))",
       R"("[\"null\",\"null\",\"null\"]")"},
      {"a text", [](AssetContent& c) { c.properties.kind = "Table"; }, "kind", R"("Table")"},
      {"tags b, a, b", [](AssetContent& c) { c.properties.tags = {"b", "a", "b"}; }, "tags", R"("[\"b\",\"a\"]")"},
      {"empty tags", [](AssetContent&) {}, "tags", R"("[]")"},
      {"a path unchanged", [](AssetContent& c) { c.path = "a//B/./c.txt"; }, "path", R"("a//B/./c.txt")"},
      {"a user creator without a user", [](AssetContent&) {}, "json_array(creator, creator_email, creator_id)",
       R"("[\"User\",null,null]")"},
      {"a user by e-mail", [](AssetContent& c) { c.properties.creator = Creator::user(UserId::email("a@b.c")); },
       "json_array(creator, creator_email, typeof(creator_id))", R"("[\"User\",\"a@b.c\",\"null\"]")"},
      {"a user by id: its 16 bytes in text order",
       [&](AssetContent& c) { c.properties.creator = Creator::user(UserId::id(user)); },
       "json_array(creator, hex(creator_id))", R"("[\"User\",\"FF00EE11DD22CC33BB44AA5599668877\"]")"},
      {"an analysis", [&](AssetContent& c) { c.properties.creator = Creator::script(user); },
       "json_array(creator, hex(creator_id))", R"("[\"Script\",\"FF00EE11DD22CC33BB44AA5599668877\"]")"},
      {"a date-time in nanoseconds since the epoch",
       [](AssetContent& c) { c.properties.created = parse_timestamp("2024-02-03T04:05:06.123456789Z").value(); },
       "created", "1706933106123456789"},
      {"a date-time before the epoch",
       [](AssetContent& c) { c.properties.created = parse_timestamp("1969-12-31T23:59:59.5Z").value(); }, "created",
       "-500000000"},
      {"metadata as an object, searchable",
       [](AssetContent& c) {
         // The entries are given as n, q, f, b, z, l but stored in key order, with z left out
         // because it is null. The quantity 3 is stored as 3.0. The search text repeats the same
         // order, each entry as key, colon, value and a trailing space.
         c.properties.metadata = {{"n", MetadataValue::from_signed(-5)},
                                  {"q", MetadataValue::quantity(3, "kg")},
                                  {"f", MetadataValue::from_float(2.5)},
                                  {"b", MetadataValue::boolean(true)},
                                  {"z", MetadataValue::null()},
                                  {"l", MetadataValue::list({MetadataValue::boolean(false), MetadataValue::text("s")})}};
       },
       "json_array(metadata, metadata_search)",
       R"("[\"{\\\"b\\\":true,\\\"f\\\":2.5,\\\"l\\\":[false,\\\"s\\\"],\\\"n\\\":-5,\\\"q\\\":{\\\"magnitude\\\":3.0,\\\"unit\\\":\\\"kg\\\"}}\",\"b:true f:2.5 l:[false,\\\"s\\\"] n:-5 q:{\\\"magnitude\\\":3.0,\\\"unit\\\":\\\"kg\\\"} \"]")"},
      // A null entry holds no value: no key of the object, no JSON null.
      {"a null metadata entry holds no value",
       [](AssetContent& c) { c.properties.metadata = {{"z", MetadataValue::null()}, {"a", MetadataValue::text("x")}}; },
       "json_array(metadata, metadata_search, json_type(metadata, '$.z'))", R"("[\"{\\\"a\\\":\\\"x\\\"}\",\"a:x \",null]")"},
      // Beyond SQLite's integers: exact in the stored text, the nearest float
      // to SQLite's JSON functions and so to the search.
      {"an integer above the largest signed 64-bit integer",
       [](AssetContent& c) {
         // 2^64 - 1 is about twice the largest signed 64-bit value. The stored text keeps all 20
         // digits, but the search text shows the float rounded to 15 significant digits.
         c.properties.metadata = {{"big", MetadataValue::from_unsigned(std::numeric_limits<uint64_t>::max())}};
       },
       "json_array(metadata, metadata_search)",
       R"("[\"{\\\"big\\\":18446744073709551615}\",\"big:1.84467440737096e+19 \"]")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AssetContent content;
    content.properties.created = parse_timestamp("2020-01-01T00:00:00Z").value();
    // Runs after the fixed date is set, so that the date-time cases can replace it.
    c.change(content);
    ASSERT_EQ(create_asset(*db_, content).value(), record_id(Table::asset, kRid));
    // The query has no WHERE clause: it relies on this case's asset being the only row.
    EXPECT_EQ(one("SELECT " + c.column + " FROM asset"), c.stored);
    // Every case inserts under the same id and reads without a filter, so the row has to go before
    // the next case.
    exec("DELETE FROM asset");
  }
}

TEST_F(StoreTest, WritesThatCannotBeStoredStopTheContentWithTheirText) {
  // The byte 0xFF cannot occur in UTF-8. The year 3000 lies beyond what signed 64-bit nanoseconds
  // since 1970 can hold, a range that ends in April 2262.
  const std::vector<std::tuple<std::string, std::function<void(AssetContent&)>, std::string>> cases = {
      {"a path that is not UTF-8", [](AssetContent& c) { c.path = "a\xff.csv"; }, std::string(json::kPathNotUtf8)},
      {"a date-time past 2262",
       [](AssetContent& c) { c.properties.created = parse_timestamp("3000-01-01T00:00:00Z").value(); },
       std::string(kDatetimeOutOfRange)},
  };
  for (const auto& [what, change, message] : cases) {
    AssetContent content;
    // No date is set here for the path case. The path is bound before the date, so its error is
    // the one returned.
    change(content);
    auto created = create_asset(*db_, content);
    ASSERT_FALSE(created.ok()) << what;
    EXPECT_EQ(created.error().message, message);
    // The statement was prepared and partly bound but never run, so no row may exist.
    EXPECT_EQ(one("SELECT count(*) FROM asset"), "0") << what;
  }
}

TEST(DatetimeForm, ReadsBackTheSameInstant) {
  // The last two instants are the ends of the signed 64-bit range: 9223372036854775807 and
  // -9223372036854775808 nanoseconds. The 1900 instant has a negative count and a fraction of one
  // nanosecond, which would expose a conversion that rounds towards zero.
  for (const char* text : {"2024-02-03T04:05:06.123456789Z", "1970-01-01T00:00:00Z", "1900-06-30T12:00:00.000000001Z",
                           "2262-04-11T23:47:16.854775807Z", "1677-09-21T00:12:43.145224192Z"}) {
    const Timestamp t = parse_timestamp(text).value();
    EXPECT_EQ(datetime_from_nanoseconds(datetime_nanoseconds(t).value()), t) << text;
  }
  // One nanosecond past either end must give an error rather than wrap round to the other end of
  // the range.
  EXPECT_FALSE(datetime_nanoseconds(parse_timestamp("2262-04-11T23:47:16.854775808Z").value()).ok());
  EXPECT_FALSE(datetime_nanoseconds(parse_timestamp("1677-09-21T00:12:43.145224191Z").value()).ok());
}

TEST(SamePath, ComparesComponents) {
  // Repeated and trailing slashes and an inner "." do not count. A leading "." does, ".." is not
  // resolved, letter case matters and a backslash is no separator. "/data/ab" against "/data/a"
  // shows that whole components are compared, not a common prefix of the text.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"/data/a", "/data//a/", true}, {"/data/./a", "/data/a", true}, {"/", "//", true},
      {"a/b", "a/b", true},           {"/Data/a", "/data/a", false},  {"/data/a", "data/a", false},
      {"./a", "a", false},            {"a/../b", "b", false},         {"\\a", "/a", false},
      {"/data/ab", "/data/a", false},
  };
  for (const auto& [a, b, same] : cases) {
    EXPECT_EQ(same_path(a, b), same) << a << " vs " << b;
    // The comparison must not depend on the order of its arguments, so each pair is also tried
    // reversed.
    EXPECT_EQ(same_path(b, a), same) << b << " vs " << a;
  }
}

TEST(BufferedCreator, ReadsTheModelsForms) {
  const ResourceId rid = parse_resource_id("ff00ee11-dd22-cc33-bb44-aa5599668877").value();
  EXPECT_EQ(deserialize_buffered_creator(json::parse_buffered(R"({"User":null})").value()).value(),
            Creator::user(std::nullopt));
  EXPECT_EQ(deserialize_buffered_creator(json::parse_buffered(R"({"Script":"ff00ee11-dd22-cc33-bb44-aa5599668877"})").value())
                .value(),
            Creator::script(rid));
  // The user id has a reader of its own, for the value that stands under `User` when it is not
  // null.
  EXPECT_EQ(deserialize_buffered_user_id(json::parse_buffered(R"({"Email":"a@b.c"})").value()).value(),
            UserId::email("a@b.c"));
  // Both texts are valid JSON, and `value()` on the parse would expose a syntax error, so the
  // refusal comes from the creator reader: a bare name lacks its value, and `Robot` is no known
  // kind.
  EXPECT_FALSE(deserialize_buffered_creator(json::parse_buffered(R"("User")").value()).ok());
  EXPECT_FALSE(deserialize_buffered_creator(json::parse_buffered(R"({"Robot":1})").value()).ok());
}

// ------------------------------------------------------------ conventions

TEST_F(StoreTest, LookupsFindNoneOneOrFailOnTwo) {
  constexpr std::string_view kByPath = "SELECT id FROM project WHERE path = $path";
  // Prepares and binds anew on each call and returns the Result unopened, so that the two-row
  // error can be examined.
  const auto find = [&](const std::string& path) {
    auto q = db_->query(kByPath).value();
    serialize_path_field(q, "path", path).value();
    return lookup_record_id(q, Table::project);
  };
  // No match is a success without a value, not an error.
  EXPECT_EQ(find("/none").value(), std::nullopt);
  EXPECT_EQ(find("/p").value(), (RecordId{Table::project, std::int64_t{1}}));
  // The table accepts a second project with the same path, so uniqueness is left to the lookup,
  // which must refuse to choose between the two rows.
  exec("INSERT INTO project (path) VALUES ('/p')");
  auto two = find("/p");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error(), more_than_one_row());
  EXPECT_EQ(find("/none").value(), std::nullopt) << "the statement is ready again after an error";
}

TEST_F(StoreTest, CreatesMergesAndDeletesThroughLinks) {
  constexpr std::string_view kCreate =
      "INSERT INTO container_properties (id, _project, _container, name, kind, description, tags, metadata, "
      "metadata_search) VALUES ($id, $_project, $_container, $name, NULL, NULL, '[]', '{}', '') RETURNING id";
  // The link is held by the container: its `properties` column names the record. Creating the
  // record does not set it, so the test sets it in a step of its own.
  constexpr std::string_view kLink = "UPDATE container SET properties = $properties WHERE id = $container";
  constexpr std::string_view kMerge = "UPDATE container_properties SET name = $name WHERE id = $id";
  // With an empty link the subquery gives NULL, and `id = NULL` is true for no row, so nothing is
  // deleted and the statement still succeeds.
  constexpr std::string_view kDeleteThroughLink =
      "DELETE FROM container_properties WHERE id = (SELECT properties FROM container WHERE id = $container)";
  const RecordId project{Table::project, std::int64_t{1}}, container{Table::container, std::int64_t{1}};
  const RecordId properties = record_id(Table::container_properties, kRid);

  // Returns the Result unopened because the second call is expected to fail, and its error is
  // compared.
  const auto create = [&] {
    auto q = db_->query(kCreate).value();
    serialize_str_field(q, "id", to_string(kRid)).value();
    serialize_record_id_field(q, "_project", project).value();
    serialize_record_id_field(q, "_container", container).value();
    serialize_str_field(q, "name", "n").value();
    return create_record(q, Table::container_properties);
  };
  // Returns the number of rows changed, which is how a caller tells a merge that found its record
  // from one that did not.
  const auto merge_name = [&](const char* name) {
    auto q = db_->query(kMerge).value();
    serialize_record_id_field(q, "id", properties).value();
    serialize_str_field(q, "name", name).value();
    return q.run();
  };
  const auto delete_through_link = [&] {
    auto q = db_->query(kDeleteThroughLink).value();
    serialize_record_id_field(q, "container", container).value();
    return q.run();
  };

  EXPECT_EQ(delete_through_link().value(), 0) << "an empty link deletes nothing";
  EXPECT_EQ(create().value(), properties);
  {
    auto q = db_->query(kLink).value();
    serialize_option_record_id_field(q, "properties", properties).value();
    serialize_record_id_field(q, "container", container).value();
    EXPECT_EQ(q.run().value(), 1);
  }
  EXPECT_EQ(merge_name("m").value(), 1);
  EXPECT_EQ(one("SELECT name FROM container_properties"), R"("m")");

  // The same id is inserted again while the first record still exists. The error must carry
  // SQLite's extended code, which names the primary key, and not just the general constraint code.
  auto again = create();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(),
            (DbError{SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed: container_properties.id"}))
      << "the database's error, unchanged";

  // This time the link is set, so the subquery finds the record and one row goes.
  EXPECT_EQ(delete_through_link().value(), 1);
  // The DELETE names only `container_properties`, so the link must be cleared by the database
  // itself. The container row remains.
  EXPECT_EQ(one("SELECT typeof(properties) FROM container"), R"("null")") << "the link empties with its target";
  EXPECT_EQ(merge_name("gone").value(), 0) << "a merge into a record that has gone creates nothing";
  EXPECT_EQ(one("SELECT count(*) FROM container_properties"), "0");
}

TEST_F(StoreTest, ATransactionThatFailsLeavesNothing) {
  {
    // The inner block ends without a commit, and leaving it is what undoes the work. Without the
    // block, `t` would still be open at the count below.
    auto t = Transaction::begin(*db_).value();
    exec("INSERT INTO project (path) VALUES ('/t')");
    // Project 9 does not exist, so the insert is refused. The project inserted just before it had
    // succeeded and must still vanish.
    EXPECT_FALSE(db_->execute("INSERT INTO container (_project, name, path) VALUES (9, 'x', '/x')").ok());
  }
  // Only the fixture's project is left.
  EXPECT_EQ(one("SELECT count(*) FROM project"), "1");
  // A new transaction can begin at once, which shows that the failed one was closed. The same
  // insert, now committed, brings the count to 2.
  auto t = Transaction::begin(*db_).value();
  exec("INSERT INTO project (path) VALUES ('/t')");
  t.commit().value();
  EXPECT_EQ(one("SELECT count(*) FROM project"), "2");
}

TEST_F(StoreTest, RowRecordsReadTheirFieldsByName) {
  // Steps to the first row before reading, since the record readers take their fields from the
  // statement's current row.
  const auto read_id = [&](std::string_view sql) -> Result<IdRecord, DbError> {
    auto q = db_->query(sql).value();
    EXPECT_TRUE(q.step().value());
    return deserialize_id_record(q, Table::project);
  };
  // The id is found by name although it is the second column, and the columns that the record does
  // not know are ignored. A name that occurs twice is refused, even though either value alone
  // would do.
  EXPECT_EQ(read_id("SELECT 'x' AS path, 1 AS id, 2 AS settings").value().id, (RecordId{Table::project, std::int64_t{1}}));
  EXPECT_EQ(read_id("SELECT 'x' AS path").error().message, "missing field `id`");
  EXPECT_EQ(read_id("SELECT 1 AS id, 2 AS id").error().message, "duplicate field `id`");
  // Projects have integer keys, so a text key is of the wrong type here.
  EXPECT_EQ(read_id("SELECT 'k' AS id").error().message, "invalid type: string, expected a record id of `project`");

  // The text key `k` is valid for an asset, so the error comes from the integer in `path`; it is
  // not converted to text.
  auto assets = db_->query("SELECT 'k' AS id, 5 AS path").value();
  ASSERT_TRUE(assets.step().value());
  EXPECT_EQ(deserialize_asset_record(assets).error().message, "invalid type: integer, expected a string");

  // `SELECT *` brings more columns than the record has, which works because fields are matched by
  // name.
  auto containers = db_->query("SELECT * FROM container").value();
  ASSERT_TRUE(containers.step().value());
  const ContainerPathRecord c = deserialize_container_path_record(containers).value();
  EXPECT_EQ(c._project, (RecordId{Table::project, std::int64_t{1}}));
  EXPECT_EQ(c.name, "data");
  EXPECT_EQ(c.path, "/");

  auto projects = db_->query("SELECT * FROM project").value();
  ASSERT_TRUE(projects.step().value());
  EXPECT_EQ(deserialize_project_path_record(projects).value().path, "/p");

  // A text key turns back into the resource id it was made from. An integer key holds no such id
  // and gives an error.
  EXPECT_EQ(resource_id_from_record_key(record_id(Table::asset, kRid)).value(), kRid);
  EXPECT_FALSE(resource_id_from_record_key(RecordId{Table::container, std::int64_t{1}}).ok());
}

}  // namespace
}  // namespace zarp::resource_db
