/*
 * Tests how a project's analyses and a container's assets are stored on disk, and how inserting a
 * script detects a path already in use. The file tests work in a temporary folder and compare what
 * was saved with what loads again, or with the error for a missing file. The insertion tests stay
 * in memory, so their "/p" need not exist.
 */
#include "local/src/project/analyses.h"

#include <gtest/gtest.h>

#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "local/src/project/container.h"
#include "local/tests/local_test_support.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using zarp::testing::read_file;

// new_script_for_path can fail, so it gets a fixed name and the wanted path is set afterwards. The
// other fields stay as made for "x.py", even for "sub/b.R".
Script script(const char* path) {
  Script s = new_script_for_path("x.py").value();
  s.path = path;
  return s;
}

class AnalysesFile : public zarp::testing::TempDirTest {};

TEST_F(AnalysesFile, EmptyAndFullRoundTrips) {
  // Saving does not create this folder, as the next test shows.
  fs::create_directories(dir_ / ".zarp");
  Analyses empty = Analyses::create(dir_);
  ASSERT_TRUE(empty.save().ok());
  EXPECT_EQ(read_file(analyses_file_path(dir_)), "[]");
  EXPECT_EQ(load_analyses(dir_).value(), empty);

  Analyses full = Analyses::create(dir_);
  ASSERT_TRUE(full.insert(script("a.py")).ok());
  ASSERT_TRUE(full.insert(script("sub/b.R")).ok());
  ASSERT_TRUE(full.save().ok());
  EXPECT_EQ(load_analyses(dir_).value(), full);
}

TEST_F(AnalysesFile, SavingNeedsTheMetadataFolder) {
  auto r = Analyses::create(dir_).save();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  // The failed save leaves nothing behind, not even the metadata folder.
  EXPECT_TRUE(zarp::testing::entry_names(dir_).empty());
  EXPECT_EQ(load_analyses(dir_).error(), IoSerde::io(ErrorKind::NotFound));
}

TEST_F(AnalysesFile, ARepeatedIdKeepsTheLaterEntry) {
  fs::create_directories(dir_ / ".zarp");
  Script first = script("a.py");
  Script second = script("b.py");
  second.rid = first.rid;
  // The list is written directly, because a collection keyed by id could not hold both entries.
  ASSERT_TRUE(write_json_file(analyses_file_path(dir_), AnalysisList{{first}, {second}}).ok());
  Analyses loaded = load_analyses(dir_).value();
  ASSERT_EQ(loaded.analyses.size(), 1u);
  EXPECT_EQ(*loaded.analyses.at(first.rid).if_script(), second);
}

TEST(AnalysesInsert, ScriptPathsAreComparedByComponents) {
  Analyses a = Analyses::create("/p");
  Script stored = script("sub/run.py");
  ASSERT_TRUE(a.insert(stored).ok());
  const ResourceError taken{ResourceError::AlreadyExists{"`Script` with same path is already present"}};
  // Both spellings reduce to the components "sub" and "run.py", so they collide with the stored
  // path despite their new ids.
  EXPECT_EQ(a.insert(script("sub//run.py/")).error(), taken);
  EXPECT_EQ(a.insert(script("sub/./run.py")).error(), taken);
  EXPECT_EQ(a.analyses.size(), 1u);
  // Letter case counts, so this is a different path.
  EXPECT_TRUE(a.insert(script("sub/RUN.py")).ok());
  EXPECT_EQ(a.analyses.size(), 2u);

  // The same id with a new path replaces the stored analysis.
  Script moved = script("other.py");
  moved.rid = stored.rid;
  ASSERT_TRUE(a.insert(moved).ok());
  EXPECT_EQ(a.analyses.size(), 2u);
  EXPECT_EQ(*a.analyses.at(stored.rid).if_script(), moved);

  // Templates are not compared.
  Analyses templates = Analyses::create("/p");
  ExcelTemplate t;
  t.rid = ResourceId::new_v4();
  t.template_parameters.path = "sub/run.py";
  // Placed straight into the map, so that only the script goes through insert.
  templates.analyses.emplace(t.rid, AnalysisKind{t});
  EXPECT_TRUE(templates.insert(script("sub/run.py")).ok());
}

class AssetsFile : public zarp::testing::TempDirTest {};

TEST_F(AssetsFile, LoadChangeSave) {
  // This save works without a prepared metadata folder, whereas save_assets further down needs the
  // file to exist.
  ASSERT_TRUE(save_container_assets({Asset::create("a.csv")}, dir_).ok());
  Assets assets = Assets::load(dir_).value();
  ASSERT_EQ(assets.assets.size(), 1u);
  assets.assets.front().properties.name = "renamed";
  ASSERT_TRUE(save_assets(assets).ok());
  EXPECT_EQ(Assets::load(dir_).value(), assets);

  // Deleted after loading: not recreated.
  fs::remove(assets_file_path(dir_));
  EXPECT_EQ(save_assets(assets).error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(assets_file_path(dir_)));
  EXPECT_EQ(Assets::load(dir_).error(), IoSerde::io(ErrorKind::NotFound));
}

}  // namespace
}  // namespace zarp::local
