/*
 * Runs build_container_tree and create_child_container_folder on small folder trees and reads back
 * the container files they leave. A build walks down from a start folder, gives the folders it
 * visits a container and records their files as assets; the tests cover hidden and ignored names,
 * links, a broken container file and the build options. Several tests build the same tree again,
 * so their later steps depend on what the earlier ones left on disk.
 */
#include "local/src/project/container_tree.h"

#include <gtest/gtest.h>

#include "local/src/common/layout.h"
#include "local/tests/local_test_support.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using zarp::testing::entry_names;

// In order: the patterns to ignore, whether to go below the start folder, and whether to give new
// ids. The tests vary these three; the last value stays true throughout.
const BuildOptions kAll{{}, true, true, true};

class BuildContainerTree : public zarp::testing::TempDirTest {
 protected:
  Container loaded(const fs::path& folder) { return Container::load(folder).value(); }
  // Keeps the stored order, so comparing the result also checks the order of the assets.
  std::vector<fs::path> asset_paths(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const Asset& a : loaded(folder).assets) out.push_back(a.path);
    return out;
  }
};

TEST_F(BuildContainerTree, EveryFolderBecomesAContainerWithItsVisibleFiles) {
  fs::create_directories(dir_ / "t" / "a" / "b");
  // The two names that begin with a dot must not become assets.
  for (const char* f : {"t/x.csv", "t/.hidden", "t/a/y.csv", "t/a/.zarpignore", "t/a/b/z.csv"}) write(f, "1");

  const ResourceId root = build_container_tree(kAll, dir_ / "t").value();
  EXPECT_EQ(loaded(dir_ / "t").rid, root);
  EXPECT_EQ(loaded(dir_ / "t").properties.name, "t");
  EXPECT_EQ(asset_paths(dir_ / "t"), std::vector<fs::path>{"x.csv"});
  EXPECT_EQ(asset_paths(dir_ / "t/a"), std::vector<fs::path>{"y.csv"});
  EXPECT_EQ(asset_paths(dir_ / "t/a/b"), std::vector<fs::path>{"z.csv"});
  EXPECT_EQ(entry_names(dir_ / "t/a/b/.zarp"),
            (std::vector<std::string>{"assets.json", "container.json", "container_settings.json"}));

  // A second build with new ids keeps properties, paths and order, renews
  // the ids, drops associations and brings the name back to the folder's.
  Container a = loaded(dir_ / "t/a");
  a.properties.name = "renamed";
  a.properties.description = "kept";
  a.set_analysis_association(AnalysisAssociation{ResourceId::new_v4(), true, 1});
  ASSERT_TRUE(a.save().ok());
  // This name sorts before y.csv but is expected after it below, which shows that known assets
  // keep their places and new files are appended.
  write("t/a/new.csv", "2");
  ASSERT_TRUE(build_container_tree(kAll, dir_ / "t").ok());
  Container again = loaded(dir_ / "t/a");
  EXPECT_NE(again.rid, a.rid);
  EXPECT_NE(again.assets[0].rid, a.assets[0].rid);
  EXPECT_EQ(again.properties.name, "a");
  EXPECT_EQ(again.properties.description, "kept");
  EXPECT_TRUE(again.analyses.empty());
  EXPECT_EQ(asset_paths(dir_ / "t/a"), (std::vector<fs::path>{"y.csv", "new.csv"}));

  // Without new ids everything is kept and only new files are added.
  const BuildOptions keep{{}, true, false, true};
  write("t/a/third.csv", "3");
  ASSERT_TRUE(build_container_tree(keep, dir_ / "t").ok());
  Container kept = loaded(dir_ / "t/a");
  EXPECT_EQ(kept.rid, again.rid);
  EXPECT_EQ(kept.assets[0].rid, again.assets[0].rid);
  // These are y.csv, new.csv and third.csv; the files already known are not added twice.
  EXPECT_EQ(kept.assets.size(), 3u);
}

TEST_F(BuildContainerTree, LinksAreNeverFollowedIntoFoldersOrOutOfTheTree) {
  fs::create_directories(dir_ / "t" / "a");
  fs::create_directories(dir_ / "outside");
  write("outside/secret.csv", "s");
  write("t/a/in.csv", "i");
  fs::create_directory_symlink(dir_ / "t", dir_ / "t" / "a" / "cycle");  // a cycle
  fs::create_directory_symlink(dir_ / "outside", dir_ / "t" / "out");
  fs::create_symlink(dir_ / "outside" / "secret.csv", dir_ / "t" / "far.csv");
  // The target is relative to the link's own folder t, so it leads to t/a/in.csv and the asset
  // path becomes a/in.csv, not near.csv.
  fs::create_symlink("a/in.csv", dir_ / "t" / "near.csv");

  ASSERT_TRUE(build_container_tree(kAll, dir_ / "t").ok());
  EXPECT_FALSE(fs::exists(dir_ / "outside" / ".zarp"));
  EXPECT_EQ(entry_names(dir_ / "outside"), std::vector<std::string>{"secret.csv"});
  // The in-tree link is registered by its real place, the far one not at all.
  EXPECT_EQ(asset_paths(dir_ / "t"), std::vector<fs::path>{"a/in.csv"});
  // Following the cycle link would have added further paths here.
  EXPECT_EQ(asset_paths(dir_ / "t/a"), std::vector<fs::path>{"in.csv"});
}

TEST_F(BuildContainerTree, FailuresAndOptions) {
  write("file", "x");
  EXPECT_EQ(build_container_tree(kAll, dir_ / "file").error(), Build{Build::NotADirectory{}});
  EXPECT_EQ(build_container_tree(kAll, dir_ / "missing").error(), Build{Build::NotADirectory{}});

  // A malformed container file stops the walk before that folder.
  fs::create_directories(dir_ / "t" / "bad" / ".zarp");
  // A folder below the broken one, to show that the walk went no further.
  fs::create_directories(dir_ / "t" / "bad" / "below");
  write("t/bad/.zarp/container.json", "{");
  EXPECT_EQ(build_container_tree(kAll, dir_ / "t").error(), Build{Build::Load{}});
  // The start was saved before the failure and is not rolled back.
  EXPECT_TRUE(has_container_file(dir_ / "t"));
  EXPECT_FALSE(has_container_file(dir_ / "t/bad/below"));
  EXPECT_EQ(describe(Build{Build::Save{ErrorKind::PermissionDenied}}),
            "Save(PermissionDenied)");

  // Not recursive: the start only. An ignored folder (its name spelled
  // with glob characters in the start path) stays out.
  fs::remove_all(dir_ / "t");
  // Read as a pattern, "s[1]" would match "s1" and not this folder, so ignoring would fail if the
  // start path were taken as part of the pattern.
  fs::create_directories(dir_ / "s[1]" / "skip" / "deep");
  fs::create_directories(dir_ / "s[1]" / "keep");
  ASSERT_TRUE(build_container_tree(BuildOptions{{}, false, true, true}, dir_ / "s[1]").ok());
  EXPECT_FALSE(has_container_file(dir_ / "s[1]/keep"));
  // "sk*" matches skip, and leaving out that folder also leaves out deep below it, though deep
  // itself does not match.
  ASSERT_TRUE(build_container_tree(BuildOptions{{"sk*"}, true, true, true}, dir_ / "s[1]").ok());
  EXPECT_TRUE(has_container_file(dir_ / "s[1]/keep"));
  EXPECT_FALSE(has_container_file(dir_ / "s[1]/skip"));
  EXPECT_FALSE(has_container_file(dir_ / "s[1]/skip/deep"));

  // Patterns are anchored at the start and follow the ignore-file rules:
  // a nested path, and "**" across any depth.
  fs::remove_all(dir_ / "s[1]");
  // Starting from a fresh tree keeps containers of the earlier builds from satisfying or upsetting
  // the checks below.
  fs::create_directories(dir_ / "s[1]" / "keep" / "deep");
  fs::create_directories(dir_ / "s[1]" / "a" / "b" / "tmp");
  ASSERT_TRUE(build_container_tree(BuildOptions{{"keep/deep", "**/tmp"}, true, true, true}, dir_ / "s[1]").ok());
  EXPECT_TRUE(has_container_file(dir_ / "s[1]/keep"));
  EXPECT_FALSE(has_container_file(dir_ / "s[1]/keep/deep"));
  EXPECT_TRUE(has_container_file(dir_ / "s[1]/a/b"));
  EXPECT_FALSE(has_container_file(dir_ / "s[1]/a/b/tmp"));
}

TEST_F(BuildContainerTree, ChildContainersAndFlagsText) {
  // Neither new nor child exists yet; the missing parent is made too.
  const ResourceId id = create_child_container_folder(dir_ / "new" / "child").value();
  EXPECT_EQ(Container::load(dir_ / "new/child").value().rid, id);
  EXPECT_EQ(Container::load(dir_ / "new/child").value().properties.name, "child");
  // A folder that is already a container is refused, so its id and records are not overwritten.
  EXPECT_EQ(create_child_container_folder(dir_ / "new" / "child").error(), Build{Build::AlreadyResource{}});
  write("existing.csv", "x");
  // A plain folder that already exists is accepted, but unlike a build this does not record the
  // files in it.
  ASSERT_TRUE(create_child_container_folder(dir_).ok());
  EXPECT_TRUE(Container::load(dir_).value().assets.empty());

  EXPECT_EQ(flags_to_json({}).value(), "{}");
}

}  // namespace
}  // namespace zarp::local
