// The fill from the daemon and the project manifest's updates, against a
// scripted daemon.
#include <gtest/gtest.h>

#include "desktop/resource_db/src/server/database/container_insertion.h"
#include "desktop/resource_db/tests/daemon_fixture.h"

namespace zarp::resource_db::testing {
namespace {

class FillTest : public FilledServerTest {};

// After the fill, counted per table in order: project, project_properties,
// project_settings, container, container_properties, container_settings,
// asset, flag; then the project paths.
const std::string kFilled = "3 2 1 4 3 3 3 5 /w/gone /w/p1 /w/p2";

TEST_F(FillTest, TheFillWritesEveryProjectContainerAssetAndFlag) {
  hold(daemon_, {project_p1(), project_p2(), project_gone()}, 3);
  start();
  EXPECT_EQ(held(), kFilled);
  EXPECT_EQ(value("SELECT group_concat(path, ' ') FROM (SELECT c.path FROM container c JOIN project p ON "
                  "c._project = p.id ORDER BY p.path, c.id)"),
            "\"/ /x /x/y /\"");
  EXPECT_EQ(value("SELECT group_concat(name, ' ') FROM (SELECT name FROM container ORDER BY id)"), "\"data x y data\"");

  // Links: p1 has both; p2's settings did not load; the folder of "gone" is
  // absent, so it has neither and nothing else.
  EXPECT_EQ(value("SELECT group_concat(p.path || ':' || (p.properties IS NOT NULL) || (p.settings IS NOT NULL), ' ') "
                  "FROM (SELECT * FROM project ORDER BY path) p"),
            "\"/w/gone:00 /w/p1:11 /w/p2:10\"");
  // Every container links the records it has; "y" loaded neither.
  EXPECT_EQ(value("SELECT group_concat(c.path || ':' || (c.properties IS NOT NULL) || (c.settings IS NOT NULL), ' ') "
                  "FROM (SELECT * FROM container ORDER BY id) c"),
            "\"/:11 /x:11 /x/y:00 /:11\"");
  EXPECT_EQ(value("SELECT fs_resource_present FROM asset WHERE path = 'd.txt'"), "0");

  // A flag points at its container under "/", at the first asset at its
  // path, and at nothing where no asset matches or the assets did not load.
  EXPECT_EQ(value("SELECT group_concat(f.message || '>' || coalesce(c.path, a.path, '-'), ', ') FROM "
                  "(SELECT * FROM flag ORDER BY id) f LEFT JOIN container c ON c.id = f.resource_container "
                  "LEFT JOIN asset a ON a.id = f.resource_asset"),
            "\"root>/, on a>a.csv, on nothing>-, on y>/x/y, lost>-\"");

  auto assets = client().search_assets("spectrum", "/w/p1");
  ASSERT_TRUE(assets.ok()) << describe(assets.error());
  EXPECT_EQ(assets->assets, std::vector<ResourceId>{rid(21)});
  auto found = client().search("c12", "/w/p1");
  ASSERT_TRUE(found.ok()) << describe(found.error());
  EXPECT_EQ(found->containers, std::vector<ResourceId>{rid(12)});
}

TEST_F(FillTest, ProjectManifestUpdatesChangeTheRecordsAsTheDaemonHoldsThem) {
  using M = update::ProjectManifest;
  auto added = [](update::Paths paths) { return manifest(M{M::Added{std::move(paths)}}); };
  const Update corrupted = manifest(M{M::Corrupted{}});
  const Update repaired = manifest(M{M::Repaired{}});
  const Update users = app(update::App{update::App::UserManifest{update::UserManifest{update::UserManifest::Error{}}}});
  const Update config = app(update::App{update::App::LocalConfig{update::LocalConfig{update::LocalConfig::Updated{}}}});
  struct Case {
    std::string name;
    UpdateBatch batch;
    std::string held;
  };
  const std::vector<Case> cases = {
      {"added", {added({"/w/p3"})}, "4 3 2 5 4 4 4 5 /w/gone /w/p1 /w/p2 /w/p3"},
      {"added, held already: replaced", {added({"/w/p1"})}, kFilled},
      {"removed", {removed({"/w/p1"})}, "2 1 0 1 1 1 1 0 /w/gone /w/p2"},
      {"removed, no such project", {removed({"/w/none"})}, kFilled},
      {"corrupted", {corrupted}, "0 0 0 0 0 0 0 0 null"},
      {"corrupted, repaired", {corrupted, repaired}, kFilled},
      {"repaired alone: one record per project", {repaired}, kFilled},
      // get_many of a path the daemon was not scripted for fails: logged,
      // and the batch goes on.
      {"added, the daemon fails", {added({"/w/unknown"}), removed({"/w/p2"})}, "2 1 1 3 2 2 2 5 /w/gone /w/p1"},
      {"users and local configuration only", {users, config}, kFilled},
      {"empty batch", {}, kFilled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hold(daemon_, {project_p1(), project_p2(), project_gone(), project_p3()}, 3);
    start();
    ASSERT_EQ(held(), kFilled);
    apply(c.batch);
    EXPECT_EQ(held(), c.held);
    server_.reset();
  }
}

TEST_F(FillTest, RefusedWritesAreLoggedAndSkippedAndTheRestGoesIn) {
  // A copy of p1's folder: the same resource ids everywhere.
  const FixtureProject copy = project_p1("/w/p1-copy");
  hold(daemon_, {project_p1(), copy, project_p2()}, 3);
  ::testing::internal::CaptureStderr();
  start();
  const std::string log = ::testing::internal::GetCapturedStderr();

  // The first stays whole; of the copy only the records with keys of their
  // own are written; the project after it goes in.
  EXPECT_EQ(held(), "3 2 2 7 3 5 3 5 /w/p1 /w/p1-copy /w/p2");
  EXPECT_EQ(value("SELECT group_concat(c.path || ':' || (c.properties IS NOT NULL), ' ') FROM (SELECT * FROM "
                  "container WHERE _project = (SELECT id FROM project WHERE path = '/w/p1-copy') ORDER BY id) c"),
            "\"/:0 /x:0 /x/y:0\"");
  EXPECT_EQ(value("SELECT count(*) FROM asset a JOIN project p ON a._project = p.id WHERE p.path = '/w/p1'"), "2");
  EXPECT_EQ(value("SELECT count(*) FROM flag f JOIN project p ON f._project = p.id WHERE p.path = '/w/p1'"), "5");
  EXPECT_EQ(value("SELECT properties IS NOT NULL FROM project WHERE path = '/w/p1-copy'"), "0");
  for (const std::string& refused :
       {"project_properties " + to_string(rid(1)) + " of project \"/w/p1-copy\" not written",
        "container_properties " + to_string(rid(11)) + " of container \"/\" not written",
        "asset " + to_string(rid(22)) + " of container \"/\" not written",
        "flag " + to_string(rid(35)) + " of container \"/x/y\" not written"})
    EXPECT_NE(log.find(refused), std::string::npos) << refused << "\n" << log;
}

TEST(ContainerGraphPaths, EveryNodeGetsItsParentsPathAndItsName) {
  Graph graph;
  for (const char* name : {"data", "a", "b", "c", "unreached"}) graph.nodes.push_back(zarp::testing::container(name, 1));
  graph.children = {{1, 3}, {2}, {}, {}, {}};
  EXPECT_EQ(container_graph_paths(graph),
            (std::vector<std::filesystem::path>{"/", "/a", "/a/b", "/c", ""}));
  graph.children[1] = {7};
  EXPECT_THROW(container_graph_paths(graph), BrokenInvariant);
}

}  // namespace
}  // namespace zarp::resource_db::testing
