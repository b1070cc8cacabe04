// The project updates of the daemon applied to the search database: for each
// kind of change, the records afterwards and what a search finds; updates
// that name records the database does not hold; failures rolled back whole.
//
// Every case starts from one fixture project written by the fill's own
// insertion, then applies its updates in order.
#include <gtest/gtest.h>

#include "desktop/resource_db/src/server/database/container_insertion.h"
#include "desktop/resource_db/src/server/database/fill.h"
#include "desktop/resource_db/src/server/database/project_updates.h"
#include "desktop/resource_db/src/server/store/schema.h"
#include "desktop/resource_db/src/server/store/search.h"
#include "desktop/resource_db/src/server/store/values.h"
#include "desktop/resource_db/tests/daemon_fixture.h"

namespace zarp::resource_db::testing {
namespace {

using P = update::Project;
using zarp::testing::container;
using zarp::testing::flag;

// The project every update below names unless a case passes another path, such as "/w/none" for a
// project that is not held or "/w/moved" after a move.
const std::filesystem::path kProject = "/w/p";

// The fixture project "/w/p": properties (rid 1) and settings; containers
// "/" (rid 11; assets a.csv = 21 "Spectrum" and b/c.txt = 22; flags 31 on
// itself and 32 on a.csv), "/a" (12; asset s.txt = 23), "/a/x" (13) and
// "/ab" (14). Container properties are named "c<rid>".
state::Project fixture_state() {
  ProjectData data{project_properties(1, "First"), project_settings(), std::vector<state::Analysis>{}};
  return state::Project{kProject, FolderResource<ProjectData>{data}};
}
// The children lists hold node indices: node 0 has children 1 and 3, and node 1 has child 2, which
// gives "/", "/a", "/ab" and "/a/x". The root's name "data" is no part of its path. "/ab" is there
// because its text starts with "/a" though it is not below it: a subtree match on the bare prefix
// would wrongly take it along, and the cases for moving and removing "/a" check that it stays.
Graph fixture_graph() {
  state::Container root = container("data", 11);
  root.assets = std::vector<state::Asset>{asset_state(21, "a.csv", "Spectrum"), asset_state(22, "b/c.txt")};
  // Flags are keyed by path within the container: "/" stands for the container itself, anything
  // else for an asset path.
  root.flags = ContainerFlags{{"/", {flag(31, "root")}}, {"a.csv", {flag(32, "on a")}}};
  state::Container a = container("a", 12);
  a.assets = std::vector<state::Asset>{asset_state(23, "s.txt")};
  return Graph{{root, a, container("x", 13), container("ab", 14)}, {{1, 3}, {2}, {}, {}}};
}

// All updates made here carry the project id rid(1), yet the outcome hangs on the path: the same
// change sent to "/w/none" is expected to be dropped. Tests of a missing project therefore vary
// only the path. rid(80) is the id that the log of a rolled back update is searched for.
Update project_update(P change, const std::filesystem::path& path = kProject) {
  return Update{rid(80), rid(81), UpdateKind{UpdateKind::Project{rid(1), path, std::move(change)}}};
}
Update container_update(const std::filesystem::path& path, update::Container change) {
  return project_update(P{P::Container{path, std::move(change)}});
}
// The container is fixed to "/", so the asset ids that can be hit are the root's, 21 and 22. Asset
// 23 lies in "/a" and is out of reach through this helper.
Update asset_update(int asset, update::Asset change) {
  return project_update(P{P::Asset{"/", rid(asset), std::move(change)}});
}

// The kinds of change a resource can have. Created carries either a value or a read error,
// Modified and Repaired carry a value, Corrupted carries an error, and Removed carries nothing.
// The cases go through these for project properties, settings, container records, flags and asset
// lists.
template <class T>
using DR = update::DataResource<T>;
// The one read error used by all cases, both inside Corrupted and as the failed result inside
// Created.
const IoSerde kBad = IoSerde::serde("bad");

Update properties(DR<Project> change) { return project_update(P{P::Properties{std::move(change)}}); }
Update settings(DR<project::Settings> change) { return project_update(P{P::Settings{std::move(change)}}); }
Update subgraph(update::Subgraph::Value change) { return project_update(P{P::Subgraph{update::Subgraph{std::move(change)}}}); }
Update container_properties(const std::filesystem::path& path, DR<StoredProperties> change) {
  return container_update(path, update::Container{update::Container::Properties{std::move(change)}});
}
Update container_settings(const std::filesystem::path& path, DR<container::Settings> change) {
  return container_update(path, update::Container{update::Container::Settings{std::move(change)}});
}
Update flags(const std::filesystem::path& path, DR<ContainerFlags> change) {
  return container_update(path, update::Container{update::Container::Flags{std::move(change)}});
}
Update assets(const std::filesystem::path& path, DR<update::AssetStates> change) {
  return container_update(path, update::Container{update::Container::Assets{std::move(change)}});
}
// The id is the one the record has after the update. It need not be the id already held: one case
// sends id 19 for "/a", whose record has id 12, and expects the record to follow.
StoredProperties stored(int id, std::string name) {
  return StoredProperties{rid(id), ContainerProperties::named(std::move(name)), {}};
}

// One case: updates applied in order, each expected to apply but the last,
// whose outcome is given; then probes and the values they should give.
struct Case {
  // Shown through SCOPED_TRACE, so a failing probe can be traced back to its case.
  std::string name;
  // May be empty: then nothing is applied and the probes look at the bare fixture.
  std::vector<Update> updates;
  std::vector<std::pair<std::string, std::string>> probes;
  // Not consulted when there are no updates. With two updates and Dropped here, the first must
  // still come out as Applied.
  UpdateOutcome last = UpdateOutcome::Applied;
};

// Probes: "counts" (the records of each table, in the order project,
// project_properties, project_settings, container, container_properties,
// container_settings, asset, flag), "paths" (the container paths in order),
// "same" ("yes" when every record is as the fixture left it),
// "search <text>" (the numbers of the resource ids found: containers, then
// "|", then assets), or any SQL statement (its first value as JSON text).
class ProjectUpdatesTest : public zarp::testing::TempDirTest {
 protected:
  // The database and its schema are made once per test. The cases inside a test share them, and
  // fill() puts the records back between cases.
  void SetUp() override {
    TempDirTest::SetUp();
    db_.emplace(Database::open(dir_ / "db.sqlite3").value());
    apply_schema(*db_).value();
  }

  // Clears each table by name instead of counting on the deletion of the project to reach the
  // others, so a record that an earlier case left without an owner cannot leak into the next one.
  // It then writes the fixture and keeps its dump for the "same" probe.
  void fill() {
    for (const char* table : {"project", "project_properties", "project_settings", "container",
                              "container_properties", "container_settings", "asset", "flag"})
      db_->execute(std::string("DELETE FROM ") + table).value();
    const auto inserted = insert_project_records(*db_, fixture_state());
    ASSERT_TRUE(inserted.has_value());
    // The tree is attached to the project through the record that the insertion above returned, so
    // the project has to be written first.
    spawn_insert_container_tree(*db_, inserted->record, fixture_graph());
    // Taken after the whole fixture is in and before any update is applied, since "same" compares
    // against it.
    filled_ = dump();
  }

  // The value comes back as JSON text: strings keep their quotes and numbers do not. An expression
  // built with || is text in SQL, so two joined counts read "\"11\"" while a plain count reads
  // "1".
  std::string sql(const std::string& text) { return first_value(db_->run_raw(text)); }

  // Every column of every row, in rowid order, one line per table. Two dumps are equal only if the
  // values and the order of the rows agree, so a change to a single link or id shows up.
  std::string dump() {
    std::string out;
    for (const char* table : {"project", "project_properties", "project_settings", "container",
                              "container_properties", "container_settings", "asset", "flag"})
      out += text_of(db_->run_raw(std::string("SELECT * FROM ") + table + " ORDER BY rowid").value()) + "\n";
    return out;
  }

  // Cuts the first 34 characters off an id's text and keeps the end, so rid(12) reads "12".
  // Several ids are joined with commas, and an empty list gives an empty string.
  static std::string numbers(const std::vector<ResourceId>& ids) {
    std::string out;
    for (const ResourceId& id : ids) out += (out.empty() ? "" : ",") + to_string(id).substr(34);
    return out;
  }

  // Tries the fixed words first, then the search prefix, and takes everything else as SQL. A
  // misspelt keyword therefore ends up as a statement for the database.
  std::string probe(const std::string& what) {
    if (what == "counts") {
      std::string out;
      for (const char* table : {"project", "project_properties", "project_settings", "container",
                                "container_properties", "container_settings", "asset", "flag"})
        out += (out.empty() ? "" : " ") + sql(std::string("SELECT count(*) FROM ") + table);
      return out;
    }
    if (what == "paths") return sql("SELECT group_concat(path, ' ') FROM (SELECT path FROM container ORDER BY path)");
    // On a difference the present dump becomes part of the result, so the failed expectation
    // prints the records as they are.
    if (what == "same") return dump() == filled_ ? "yes" : "no:\n" + dump();
    if (what.starts_with("search ")) {
      // Searches without naming a project. The 7 is the length of "search ". A search with no hits
      // gives "|", and an error gives text starting with "error: ", so a failed search cannot pass
      // for an empty one.
      auto found = find_resources(*db_, what.substr(7), std::nullopt);
      if (!found.ok()) return "error: " + describe(found.error());
      return numbers(found->containers) + "|" + numbers(found->assets);
    }
    return sql(what);
  }

  // Each case gets a fresh fixture, so cases can be added, dropped or reordered freely. The probes
  // run once, after the last update, and see the sum of all of them.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fill();
      for (size_t i = 0; i < c.updates.size(); ++i) {
        // For three updates, indices 0 and 1 must give Applied and index 2 gives c.last. A
        // sequence whose preparation fails is thus reported at that step and not only through the
        // probes.
        const UpdateOutcome expected = i + 1 == c.updates.size() ? c.last : UpdateOutcome::Applied;
        EXPECT_EQ(apply_project_update(*db_, c.updates[i]), expected) << "update " << i;
      }
      for (const auto& [what, expected] : c.probes) EXPECT_EQ(probe(what), expected) << what;
    }
  }

  // Updates, probes and injected triggers all go through this one connection.
  std::optional<Database> db_;
  // The dump of the latest fill, replaced for every case.
  std::string filled_;
};

// One project with its properties and settings; four containers with a properties and a settings
// record each; three assets (21, 22, 23); two flags (31, 32).
const std::string kFilledCounts = "1 1 1 4 4 4 3 2";
// The links of a container: whether each names an existing record.
std::string links_of(const std::string& path) {
  // Counts the records that the links name instead of testing the links for NULL, so a link left
  // pointing at a deleted record reads 0 just as a NULL one does. The first digit is for
  // properties, the second for settings: "10" means that only the properties are linked.
  return "SELECT (SELECT count(*) FROM container_properties p WHERE p.id = c.properties) || "
         "(SELECT count(*) FROM container_settings s WHERE s.id = c.settings) FROM container c WHERE path = '" +
         path + "'";
}
// The same two digits as links_of, for the project's own records.
const std::string kProjectLinks =
    "SELECT (SELECT count(*) FROM project_properties p WHERE p.id = r.properties) || "
    "(SELECT count(*) FROM project_settings s WHERE s.id = r.settings) FROM project r";

// Created over a held record replaces it, and Modified or Repaired with none held writes a new
// one, with the project's link restored in each case. A Created that carries a read error takes
// the held project properties away (counts "1 0 1 ..."), unlike for container records, flags and
// asset lists, where the cases expect a read error to leave everything as it was.
TEST_F(ProjectUpdatesTest, TheProjectsOwnChanges) {
  project::Settings other = project_settings();
  // Differs from the fixture's settings in the creator, which is the column the settings cases
  // read back.
  other.creator = UserId::email("b@example.com");
  run({
      {"the fixture", {}, {{"counts", kFilledCounts}, {"paths", "\"/ /a /a/x /ab\""}, {kProjectLinks, "\"11\""}}},
      {"properties modified",
       {properties(DR<Project>{DR<Project>::Modified{project_properties(1, "Renamed")}})},
       {{"SELECT name FROM project_properties", "\"Renamed\""}, {kProjectLinks, "\"11\""}}},
      {"properties removed", {properties(DR<Project>{DR<Project>::Removed{}})},
       {{"counts", "1 0 1 4 4 4 3 2"}, {kProjectLinks, "\"01\""}}},
      {"properties created with a read error",
       {properties(DR<Project>{DR<Project>::Created{Err{kBad}}})},
       {{"counts", "1 0 1 4 4 4 3 2"}}},
      {"properties corrupted, then repaired",
       {properties(DR<Project>{DR<Project>::Corrupted{kBad}}),
        properties(DR<Project>{DR<Project>::Repaired{project_properties(1, "Again")}})},
       {{"SELECT name FROM project_properties", "\"Again\""}, {kProjectLinks, "\"11\""}}},
      {"properties created over a record held: replaced under the new id",
       {properties(DR<Project>{DR<Project>::Created{project_properties(5, "New")}})},
       {{"SELECT id || name FROM project_properties", "\"" + to_string(rid(5)) + "New\""}, {kProjectLinks, "\"11\""}}},
      {"properties removed, then modified: created",
       {properties(DR<Project>{DR<Project>::Removed{}}),
        properties(DR<Project>{DR<Project>::Modified{project_properties(1, "Back")}})},
       {{"SELECT name FROM project_properties", "\"Back\""}, {kProjectLinks, "\"11\""}}},
      {"settings modified",
       {settings(DR<project::Settings>{DR<project::Settings>::Modified{other}})},
       {{"SELECT creator_email FROM project_settings", "\"b@example.com\""}, {"counts", kFilledCounts}}},
      {"settings corrupted", {settings(DR<project::Settings>{DR<project::Settings>::Corrupted{kBad}})},
       {{"counts", "1 1 0 4 4 4 3 2"}, {kProjectLinks, "\"10\""}}},
      {"settings corrupted, repaired, modified",
       {settings(DR<project::Settings>{DR<project::Settings>::Corrupted{kBad}}),
        settings(DR<project::Settings>{DR<project::Settings>::Repaired{project_settings()}}),
        settings(DR<project::Settings>{DR<project::Settings>::Modified{other}})},
       {{"SELECT creator_email FROM project_settings", "\"b@example.com\""}, {kProjectLinks, "\"11\""}}},
      {"moved, then changed under the new path",
       {project_update(P{P::Moved{"/w/moved"}}),
        project_update(P{P::Properties{DR<Project>{DR<Project>::Modified{project_properties(1, "There")}}}},
                       "/w/moved")},
       {{"SELECT group_concat(path) FROM project", "\"/w/moved\""},
        {"SELECT name FROM project_properties", "\"There\""},
        {"counts", kFilledCounts},
        {"search c12", "12|"}}},
      {"moved from a path that no project has", {project_update(P{P::Moved{"/w/b"}}, "/w/none")}, {{"same", "yes"}},
       UpdateOutcome::Dropped},
      {"folder removed", {project_update(P{P::FolderRemoved{}})}, {{"counts", "0 0 0 0 0 0 0 0"}, {"search c12", "|"}}},
      {"analyses, asset files and analysis files change nothing",
       {project_update(P{P::Analyses{DR<update::AnalysisStates>{DR<update::AnalysisStates>::Removed{}}}}),
        project_update(P{P::AssetFile{update::AssetFile{update::AssetFile::Removed{"/a.csv"}}}}),
        project_update(P{P::AnalysisFile{update::AnalysisFile{update::AnalysisFile::Removed{"/w/p/an/s.py"}}}})},
       {{"same", "yes"}}},
  });
}

// Paths below a changed container have to follow it, while "/ab" must not. Moving "/a" to "/ab/z"
// turns "/a/x" into "/ab/z/x", and the last part of the new path becomes the name of the moved
// container. Renaming the root changes its name alone, since its path stays "/".
TEST_F(ProjectUpdatesTest, TheGraphAndItsSubtrees) {
  using S = update::Subgraph;
  state::Container n = container("n", 16);
  n.assets = std::vector<state::Asset>{asset_state(26, "deep.txt", "Deep")};
  // Node 0 is "n" with the single child "m". Inserted below "/a", the top node's name does go into
  // the path, giving "/a/n" and "/a/n/m". Starting from four containers and three assets, the
  // counts become six and four, and sending the same insertion again must leave them there.
  const Graph inserted{{n, container("m", 17)}, {{1}, {}}};
  // Takes the containers with their properties, settings, assets and flags, and leaves the
  // project's own three records: "1 1 1 0 0 0 0 0".
  const Update graph_removed = project_update(P{P::Graph{update::Graph{update::Graph::Removed{}}}});
  run({
      {"graph removed", {graph_removed}, {{"counts", "1 1 1 0 0 0 0 0"}, {"search c12", "|"}}},
      {"graph removed, then created",
       {graph_removed, project_update(P{P::Graph{update::Graph{update::Graph::Created{Graph{{container("data", 15)}, {{}}}}}}})},
       {{"counts", "1 1 1 1 1 1 0 0"}, {"paths", "\"/\""}, {"search c15", "15|"}, {links_of("/"), "\"11\""}}},
      {"graph created over the graph held: replaced",
       {project_update(P{P::Graph{update::Graph{update::Graph::Created{fixture_graph()}}}})},
       {{"counts", kFilledCounts}, {"paths", "\"/ /a /a/x /ab\""}}},
      {"subtree inserted below /a",
       {subgraph(S::Inserted{"/a", inserted})},
       {{"paths", "\"/ /a /a/n /a/n/m /a/x /ab\""},
        {"SELECT name FROM container WHERE path = '/a/n/m'", "\"m\""},
        {"search c17", "17|"},
        {"search deep", "|26"},
        {links_of("/a/n"), "\"11\""}}},
      {"subtree inserted twice: held once",
       {subgraph(S::Inserted{"/a", inserted}), subgraph(S::Inserted{"/a", inserted})},
       {{"paths", "\"/ /a /a/n /a/n/m /a/x /ab\""}, {"counts", "1 1 1 6 6 6 4 2"}}},
      {"subtree inserted below a container not held", {subgraph(S::Inserted{"/q", inserted})}, {{"same", "yes"}},
       UpdateOutcome::Dropped},
      {"subtree renamed", {subgraph(S::Renamed{"/a", OsString{"b"}})},
       {{"paths", "\"/ /ab /b /b/x\""}, {"SELECT name FROM container WHERE path = '/b'", "\"b\""}, {"search c13", "13|"}}},
      {"root renamed: its name only", {subgraph(S::Renamed{"/", OsString{"top"}})},
       {{"paths", "\"/ /a /a/x /ab\""}, {"SELECT name FROM container WHERE path = '/'", "\"top\""}}},
      {"subtree moved and renamed, /ab untouched", {subgraph(S::Moved{"/a", "/ab/z"})},
       {{"paths", "\"/ /ab /ab/z /ab/z/x\""}, {"SELECT name FROM container WHERE path = '/ab/z'", "\"z\""}}},
      {"subtree moved under its old name", {subgraph(S::Moved{"/a/x", "/ab/x"})},
       {{"paths", "\"/ /a /ab /ab/x\""}, {"SELECT name FROM container WHERE path = '/ab/x'", "\"x\""}}},
      {"subtree moved from a path not held", {subgraph(S::Moved{"/q", "/r"})}, {{"same", "yes"}},
       UpdateOutcome::Dropped},
      {"subtree removed, /ab untouched", {subgraph(S::Removed{"/a"})},
       {{"paths", "\"/ /ab\""}, {"counts", "1 1 1 2 2 2 2 2"}, {"search c12", "|"}, {"search c14", "14|"}}},
      {"subtree removed that is not held", {subgraph(S::Removed{"/q"})}, {{"same", "yes"}}, UpdateOutcome::Dropped},
  });
}

// Gives message>path>target for each flag in the order of the ids. The left joins keep flags that
// point at nothing, and those show "-" as their target. "on a>a.csv>-" is a flag that still has
// its path but has lost its asset.
const std::string kFlags =
    "SELECT group_concat(f.message || '>' || f.path || '>' || coalesce(c.path, a.path, '-'), ', ') FROM "
    "(SELECT * FROM flag ORDER BY id) f LEFT JOIN container c ON c.id = f.resource_container "
    "LEFT JOIN asset a ON a.id = f.resource_asset";

// Beyond the records, these cases check that a search follows them: after "/a" is renamed to
// "Nebula", "c12" must find nothing, so the old text has to leave the search index along with the
// old value.
TEST_F(ProjectUpdatesTest, AContainersPropertiesSettingsAndFlags) {
  using SP = DR<StoredProperties>;
  using CS = DR<container::Settings>;
  using CF = DR<ContainerFlags>;
  // Has no creator, so applying it after by_b shows that a modification writes the absence too:
  // the case expects '-' for the creator, not the address from the step before.
  container::Settings later{std::nullopt, parse_timestamp("2025-05-05T05:05:05Z").value(), {}};
  container::Settings by_b{UserId::email("b@example.com"), at_noon(), {}};
  // One key for each way a flag can resolve: the container itself, an asset in a subfolder with
  // two flags, a path with no asset, and an asset with an empty list. The empty list writes
  // nothing, so four flags (41 to 44) replace the two held, and flag 32 on a.csv goes.
  const ContainerFlags fresh{{"/", {flag(41, "new root")}},
                             {"b/c.txt", {flag(42, "c one"), flag(43, "c two")}},
                             {"none.txt", {flag(44, "on nothing")}},
                             {"a.csv", {}}};
  run({
      {"properties modified: the new name found, the old one not",
       {container_properties("/a", SP{SP::Modified{stored(12, "Nebula")}})},
       {{"search nebula", "12|"}, {"search c12", "|"}, {links_of("/a"), "\"11\""}, {"counts", kFilledCounts}}},
      {"properties corrupted", {container_properties("/a", SP{SP::Corrupted{kBad}})},
       {{"search c12", "|"}, {links_of("/a"), "\"01\""}, {"counts", "1 1 1 4 3 4 3 2"}}},
      {"properties corrupted, then repaired",
       {container_properties("/a", SP{SP::Corrupted{kBad}}), container_properties("/a", SP{SP::Repaired{stored(12, "Again")}})},
       {{"search again", "12|"}, {links_of("/a"), "\"11\""}, {"counts", kFilledCounts}}},
      {"properties created with a read error", {container_properties("/a", SP{SP::Created{Err{kBad}}})},
       {{"same", "yes"}}},
      {"properties created over the record held: replaced",
       {container_properties("/a", SP{SP::Created{stored(12, "Fresh")}})},
       {{"search fresh", "12|"}, {"counts", kFilledCounts}}},
      {"properties removed, then modified: created",
       {container_properties("/a", SP{SP::Removed{}}), container_properties("/a", SP{SP::Modified{stored(12, "Back")}})},
       {{"search back", "12|"}, {links_of("/a"), "\"11\""}}},
      {"properties modified under another id: the record follows",
       {container_properties("/a", SP{SP::Modified{stored(19, "Other")}})},
       {{"search other", "19|"}, {"search c12", "|"}, {links_of("/a"), "\"11\""}, {"counts", kFilledCounts}}},
      {"settings corrupted, repaired, modified",
       {container_settings("/a", CS{CS::Corrupted{kBad}}), container_settings("/a", CS{CS::Repaired{by_b}}),
        container_settings("/a", CS{CS::Modified{later}})},
       {{links_of("/a"), "\"11\""},
        {"counts", kFilledCounts},
        {"SELECT coalesce(creator_email, '-') || created FROM container_settings s JOIN container c ON c.settings = s.id "
         "WHERE c.path = '/a'",
         "\"-" + std::to_string(datetime_nanoseconds(later.created).value()) + "\""}}},
      {"settings removed", {container_settings("/a", CS{CS::Removed{}})},
       {{links_of("/a"), "\"10\""}, {"counts", "1 1 1 4 4 3 3 2"}}},
      {"settings created with a read error", {container_settings("/a", CS{CS::Created{Err{kBad}}})}, {{"same", "yes"}}},
      {"flags replaced",
       {flags("/", CF{CF::Modified{fresh}})},
       {{kFlags, "\"new root>/>/, c one>b/c.txt>b/c.txt, c two>b/c.txt>b/c.txt, on nothing>none.txt>-\""}}},
      {"flags repaired over the flags held", {flags("/", CF{CF::Repaired{fixture_graph().nodes[0].flags.value()}})},
       {{"same", "yes"}}},
      {"flags created over the flags held: replaced", {flags("/", CF{CF::Created{fresh}})},
       {{"counts", "1 1 1 4 4 4 3 4"}}},
      {"flags removed", {flags("/", CF{CF::Removed{}})}, {{"counts", "1 1 1 4 4 4 3 0"}}},
      {"flags created with a read error", {flags("/", CF{CF::Created{Err{kBad}}})}, {{"same", "yes"}}},
      {"flags of a container not held", {flags("/q", CF{CF::Modified{fresh}})}, {{"same", "yes"}},
       UpdateOutcome::Dropped},
      {"properties of a container not held", {container_properties("/q", SP{SP::Removed{}})}, {{"same", "yes"}},
       UpdateOutcome::Dropped},
      {"settings of a project not held",
       {project_update(P{P::Container{"/", update::Container{update::Container::Settings{CS{CS::Modified{later}}}}}},
                       "/w/none")},
       {{"same", "yes"}},
       UpdateOutcome::Dropped},
  });
}

// Covers the root only, so s.txt in "/a" never shows. Each asset reads path:name:presence, with
// "-" for a missing name and 0 for a file that is not there. With no assets the aggregate is NULL,
// which the probe gives as null.
const std::string kRootAssets =
    "SELECT group_concat(path || ':' || coalesce(name, '-') || ':' || fs_resource_present, ' ') FROM "
    "(SELECT * FROM asset WHERE _container = (SELECT id FROM container WHERE path = '/') ORDER BY path)";

// A modified list is matched to the held assets by id. Asset 21 stays the same record, so flag 32
// keeps its link. If a.csv arrives under id 27 instead, asset 21 goes and the flag is left with
// its path and a NULL link; it is not pointed at the newcomer.
TEST_F(ProjectUpdatesTest, AssetListsAndSingleAssets) {
  using AS = DR<update::AssetStates>;
  using A = update::Asset;
  // The fixture's own list, so that repairing with it must give back the assets that were there.
  const update::AssetStates listed = fixture_graph().nodes[0].assets.value();
  // Set against the held 21 and 22: 21 is kept with a new name, 26 is new, and 22 is missing and
  // so must go. The asset count stays at three, because 23 belongs to "/a".
  const update::AssetStates changed{asset_state(21, "a.csv", "Spectrum II"), asset_state(26, "n.txt", "Novel")};
  // Keeps id 21 but changes path, name and presence at once, so the one update must reach all
  // three columns and the search index.
  state::Asset moved = asset_state(21, "moved.csv", "Relocated", FileResource::Absent);
  run({
      {"list modified: one kept, one new, one gone",
       {assets("/", AS{AS::Modified{changed}})},
       {{kRootAssets, "\"a.csv:Spectrum II:1 n.txt:Novel:1\""},
        {"search spectrum", "|21"},
        {"search novel", "|26"},
        // The record kept is the same record: the flag on it still names it.
        {"SELECT count(*) FROM flag WHERE resource_asset = '" + to_string(rid(21)) + "'", "1"}}},
      {"list modified, a path now held by another asset",
       {assets("/", AS{AS::Modified{update::AssetStates{asset_state(27, "a.csv", "Replaced"), listed[1]}}})},
       {{kRootAssets, "\"a.csv:Replaced:1 b/c.txt:-:1\""},
        {"search replaced", "|27"},
        {"SELECT count(*) FROM flag WHERE resource_asset IS NULL AND path = 'a.csv'", "1"}}},
      {"list modified, empty", {assets("/", AS{AS::Modified{{}}})}, {{kRootAssets, "null"}, {"counts", "1 1 1 4 4 4 1 2"}}},
      {"list repaired over the assets held", {assets("/", AS{AS::Repaired{listed}})},
       {{"counts", kFilledCounts}, {kRootAssets, "\"a.csv:Spectrum:1 b/c.txt:-:1\""}}},
      {"list created over the assets held: replaced", {assets("/", AS{AS::Created{changed}})},
       {{kRootAssets, "\"a.csv:Spectrum II:1 n.txt:Novel:1\""}, {"counts", kFilledCounts}}},
      {"list corrupted: the flag on an asset loses it", {assets("/", AS{AS::Corrupted{kBad}})},
       {{kRootAssets, "null"}, {kFlags, "\"root>/>/, on a>a.csv>-\""}}},
      {"list created with a read error", {assets("/", AS{AS::Created{Err{kBad}}})}, {{"same", "yes"}}},
      {"an asset's file removed: still found", {asset_update(21, A{A::FileRemoved{}})},
       {{kRootAssets, "\"a.csv:Spectrum:0 b/c.txt:-:1\""}, {"search spectrum", "|21"}}},
      {"an asset's file removed and created", {asset_update(21, A{A::FileRemoved{}}), asset_update(21, A{A::FileCreated{}})},
       {{"same", "yes"}}},
      {"an asset's properties changed", {asset_update(21, A{A::Properties{moved}})},
       {{kRootAssets, "\"b/c.txt:-:1 moved.csv:Relocated:0\""}, {"search relocated", "|21"}, {"search spectrum", "|"}}},
      {"an asset not held", {asset_update(29, A{A::FileRemoved{}})}, {{"same", "yes"}}, UpdateOutcome::Dropped},
  });
}

TEST_F(ProjectUpdatesTest, AStepThatFailsRollsTheWholeUpdateBack) {
  using AS = DR<update::AssetStates>;
  // Needs a write for a.csv as well as the insertion of n.txt that the first trigger refuses.
  const update::AssetStates changed{asset_state(21, "a.csv", "Spectrum II"), asset_state(26, "n.txt", "Novel")};
  // Injected errors: the database refuses one record of the update, after
  // the update's earlier steps have been made.
  const std::vector<std::pair<std::string, Update>> cases = {
      {"CREATE TEMP TRIGGER refuse BEFORE INSERT ON asset WHEN NEW.path = 'n.txt' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END",
       assets("/", AS{AS::Modified{changed}})},
      {"CREATE TEMP TRIGGER refuse BEFORE DELETE ON container WHEN OLD.path = '/a/x' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END",
       subgraph(update::Subgraph::Removed{"/a"})},
      {"CREATE TEMP TRIGGER refuse BEFORE INSERT ON flag WHEN NEW.message = 'c two' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END",
       flags("/", DR<ContainerFlags>{DR<ContainerFlags>::Modified{
                      ContainerFlags{{"/", {flag(42, "c one"), flag(43, "c two")}}}}})},
  };
  for (const auto& [trigger, update] : cases) {
    SCOPED_TRACE(trigger);
    // Must come before the trigger: the one that refuses to delete "/a/x" would also stop the
    // clearing of the container table here.
    fill();
    db_->execute(trigger).value();
    ::testing::internal::CaptureStderr();
    // Failed is for an update that the database refused midway, Dropped for one whose target is
    // not held. Neither may leave a trace in the records.
    EXPECT_EQ(apply_project_update(*db_, update), UpdateOutcome::Failed);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The name is used again by the next case, and the same update is applied once more below,
    // this time expected to succeed.
    db_->execute("DROP TRIGGER refuse").value();
    // Compares every table, so a single leftover row or link from the steps before the refusal
    // would show.
    EXPECT_EQ(probe("same"), "yes");
    EXPECT_NE(log.find("update " + to_string(rid(80)) + " of project \"/w/p\" rolled back"), std::string::npos) << log;
    // The database's own message has to reach the log too, not only the fact of the rollback.
    EXPECT_NE(log.find("injected"), std::string::npos) << log;
    // The database takes the next update as usual.
    EXPECT_EQ(apply_project_update(*db_, update), UpdateOutcome::Applied);
  }

  // A dropped update is logged with what was missing.
  fill();
  ::testing::internal::CaptureStderr();
  // The container is looked for before anything is written, or at least nothing written survives:
  // the dump below must equal the fixture.
  EXPECT_EQ(apply_project_update(*db_, assets("/q", AS{AS::Modified{changed}})), UpdateOutcome::Dropped);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("dropped: the container \"/q\" is not held"), std::string::npos) << log;
  EXPECT_EQ(probe("same"), "yes");

  // An update of the app kind has no project to apply to. Handing one to apply_project_update is a
  // mistake of the caller and throws, instead of giving one of the outcomes.
  const Update app{rid(1), rid(2), UpdateKind{UpdateKind::App{update::App{update::App::ProjectManifest{
                                       update::ProjectManifest{update::ProjectManifest::Corrupted{}}}}}}};
  EXPECT_THROW(apply_project_update(*db_, app), BrokenInvariant);
}

// Through the server loop: a batch whose later updates name the project by
// the path that an earlier update of the batch gave it.
class ProjectUpdatesThroughTheLoop : public FilledServerTest {};

TEST_F(ProjectUpdatesThroughTheLoop, ABatchIsAppliedInOrder) {
  hold(daemon_, {project_p1()}, 1);
  start();
  // The second update depends on the first: "/w/moved" names no project until the move is applied,
  // so in any other order it would find nothing to change.
  apply({project_update(P{P::Moved{"/w/moved"}}, "/w/p1"),
         project_update(P{P::Container{"/x", update::Container{update::Container::Properties{DR<StoredProperties>{
                                                 DR<StoredProperties>::Modified{stored(12, "Nebula")}}}}}},
                        "/w/moved")});
  EXPECT_EQ(value("SELECT group_concat(path) FROM project"), "\"/w/moved\"");
  // Searching under the new path checks both updates at once: the project must be known by that
  // path and container 12 by its new name.
  auto found = client().search("nebula", "/w/moved");
  ASSERT_TRUE(found.ok()) << describe(found.error());
  EXPECT_EQ(found->containers, std::vector<ResourceId>{rid(12)});
}

// A batch is applied in one transaction, each update a savepoint of it: an
// update that fails is undone alone, those before and after it stay.
TEST_F(ProjectUpdatesThroughTheLoop, AnUpdateThatFailsInABatchIsUndoneAlone) {
  hold(daemon_, {project_p1()}, 1);
  start();
  // Refuses the name on both events, so the test holds whether a modification is carried out as an
  // update of the row or as a new insertion. Temporary triggers belong to the connection that made
  // them, so they have to be created through the server.
  for (const char* event : {"INSERT", "UPDATE"})
    ASSERT_TRUE(sql(client(), std::string("CREATE TEMP TRIGGER refuse_") + event + " BEFORE " + event +
                                  " ON container_properties WHEN NEW.name = 'Refused' "
                                  "BEGIN SELECT RAISE(ABORT, 'injected'); END")
                    .ok());
  // Hides the function of the same name above, because these updates must name "/w/p1", the
  // project the scripted daemon holds, and not kProject.
  const auto properties = [](const char* container, int rid, const char* name) {
    return project_update(P{P::Container{container, update::Container{update::Container::Properties{
                                                        DR<StoredProperties>{DR<StoredProperties>::Modified{
                                                            stored(rid, name)}}}}}},
                          "/w/p1");
  };
  ::testing::internal::CaptureStderr();
  // The refused update stands in the middle on purpose: "Nebula" shows that earlier work is kept,
  // "Dust" that the batch goes on after the failure.
  apply({properties("/x", 12, "Nebula"), properties("/", 11, "Refused"), properties("/x/y", 13, "Dust")});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("injected"), std::string::npos) << log;
  EXPECT_EQ(value("SELECT count(*) FROM container_properties WHERE name IN ('Nebula', 'Dust')"), "2");
  EXPECT_EQ(value("SELECT count(*) FROM container_properties WHERE name = 'Refused'"), "0");
  // The absence of "Refused" would also hold if the record had been deleted and not written again,
  // so the row with id 11 is counted as well.
  EXPECT_EQ(value("SELECT count(*) FROM container_properties WHERE id = '" + to_string(rid(11)) + "'"), "1")
      << "the refused update left the record as it was";
  // The search index, too, must have taken the update that came after the failed one.
  EXPECT_EQ(client().search("dust", "/w/p1")->containers, std::vector<ResourceId>{rid(13)});
}

}  // namespace
}  // namespace zarp::resource_db::testing
