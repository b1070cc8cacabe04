/*
 * Tests edits applied to many containers or assets of one data tree, where each target gets its
 * own result and one failure does not stop the rest. The fixture builds a root container with one
 * association, a child "a" with one asset, and a plain folder "bare" that serves as the failing
 * target. Tests then compare the stored files before and after a call, to show both what changed
 * and what was left alone.
 */
#include "local/src/project/bulk_update.h"

#include <gtest/gtest.h>

#include "local/src/common/layout.h"
#include "local/src/project/container.h"
#include "local/tests/local_test_support.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using zarp::testing::read_file;

class BulkUpdates : public zarp::testing::TempDirTest {
 protected:
  // The base fixture is set up first, because the paths below are built on dir_.
  void SetUp() override {
    TempDirTest::SetUp();
    data_ = dir_ / "data";
    Container root = Container::create(data_);
    root.set_analysis_association(AnalysisAssociation{analysis_, true, 1});
    ASSERT_TRUE(root.save().ok());
    Container a = Container::create(data_ / "a");
    a.assets.push_back(Asset::create("x.csv"));
    // The identifier is kept so that tests can name this asset without loading the file.
    asset_ = a.assets.back().rid;
    ASSERT_TRUE(a.save().ok());
    fs::create_directories(data_ / "bare");  // a folder without container files
  }
  fs::path data_;
  ResourceId analysis_ = ResourceId::new_v4();
  ResourceId asset_;
};

TEST_F(BulkUpdates, ContainerItemsReportEachTargetAndGoOnAfterAFailure) {
  StoredProperties before = load_container_properties(data_).value();
  // The failing target stands first and the root twice, so the results show that work goes on
  // after an error and that a repeated target is edited again.
  auto results = update_containers_properties(data_, {"/bare", "/", "/"}, [](ContainerProperties& p) {
    p.kind = "k";
    p.tags.push_back("t");
  });
  ASSERT_EQ(results.size(), 3U);
  // Results follow the order of the targets, so index 0 belongs to "/bare".
  EXPECT_EQ(results[0], ContainerItemResult{Err{ContainerItemError{ItemLoadFailed{IoSerde::io(ErrorKind::NotFound)}}}});
  EXPECT_TRUE(results[1].ok());
  EXPECT_TRUE(results[2].ok());
  // The failed item must not turn the plain folder into a container.
  EXPECT_FALSE(fs::exists(app_dir_path(data_ / "bare")));

  // The second edit of the same container works on the first one's result;
  // identity and associations are kept.
  StoredProperties after = load_container_properties(data_).value();
  EXPECT_EQ(after.rid, before.rid);
  EXPECT_EQ(after.analyses, before.analyses);
  EXPECT_EQ(after.properties.kind, std::optional<std::string>("k"));
  // One tag from each of the two edits: the second loaded what the first had saved.
  EXPECT_EQ(after.properties.tags, (std::vector<std::string>{"t", "t"}));
  EXPECT_TRUE(update_containers_properties(data_, {}, [](ContainerProperties&) {}).empty());
}

TEST_F(BulkUpdates, GraphPathsThatLeaveTheDataTreeAreRefused) {
  // The folder outside really exists with its metadata folder, so a path that got through could
  // write there, and the last check would notice.
  fs::create_directories(dir_ / "outside" / ".zarp");
  struct Case {
    const char* path;
    PathRefusal refusal;
  };
  // The first two would climb out of the tree, the second by way of the existing "a". "/./a" stays
  // inside and is refused all the same, as is "a" for lacking the leading slash.
  for (const Case& c : std::vector<Case>{{"/../outside", PathRefusal::ParentComponent},
                                         {"/a/../../outside", PathRefusal::ParentComponent},
                                         {"/./a", PathRefusal::DotComponent},
                                         {"a", PathRefusal::NotRooted}}) {
    auto r = update_container_properties(data_, c.path, [](ContainerProperties&) {});
    EXPECT_EQ(r, ContainerItemResult{Err{ContainerItemError{ItemPathRefused{c.refusal}}}}) << c.path;
    // With no identifiers listed, the error cannot come from a missing asset.
    auto a = update_asset_properties(data_, AssetTargets{c.path, {}}, [](AssetProperties&) {});
    EXPECT_EQ(a, AssetItemResult{Err{AssetItemError{ItemPathRefused{c.refusal}}}}) << c.path;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "outside" / ".zarp"));
}

TEST_F(BulkUpdates, AnAssetItemWithAMissingIdWritesNothing) {
  const fs::path file = assets_file_path(data_ / "a");
  const std::string before = read_file(file);
  const ResourceId stranger = ResourceId::new_v4();
  auto rename = [](AssetProperties& p) { p.name = "renamed"; };

  // The first item mixes a stored identifier, given twice, with an unknown one; the second names a
  // folder without an assets file.
  auto results = update_assets_properties(
      data_, {AssetTargets{"/a", {asset_, stranger, asset_}}, AssetTargets{"/bare", {asset_}}}, rename);
  ASSERT_EQ(results.size(), 2U);
  // Only the unknown identifier is reported, and the unchanged file below shows that the known
  // asset was not renamed either.
  EXPECT_EQ(results[0], AssetItemResult{Err{AssetItemError{ItemAssetsNotFound{{stranger}}}}});
  EXPECT_EQ(results[1], AssetItemResult{Err{AssetItemError{ItemLoadFailed{IoSerde::io(ErrorKind::NotFound)}}}});
  EXPECT_EQ(read_file(file), before);

  // An empty id list rewrites the file as it was.
  EXPECT_TRUE(update_asset_properties(data_, AssetTargets{"/a", {}}, rename).ok());
  EXPECT_EQ(read_file(file), before);

  // A trailing slash in the graph path is accepted.
  EXPECT_TRUE(update_asset_properties(data_, AssetTargets{"/a/", {asset_}}, rename).ok());
  EXPECT_EQ(load_container_assets(data_ / "a").value().at(0).properties.name, std::optional<std::string>("renamed"));
}

TEST_F(BulkUpdates, AssociationItemsEditOnlyTheAssociations) {
  const ResourceId added = ResourceId::new_v4();
  StoredProperties before = load_container_properties(data_).value();
  AnalysisAssociationAction action;
  // The second entry repeats an association that the root already holds as (true, 1), so adding it
  // as (false, 9) has no effect. The update leaves the flag unset, which keeps true, and sets 5,
  // giving (true, 5). The new one follows with (false, 3).
  action.add = {AnalysisAssociation{added, false, 3}, AnalysisAssociation{analysis_, false, 9}};
  action.update = {AnalysisAssociationUpdate{analysis_, std::nullopt, 5}};
  auto results = update_containers_associations(data_, {"/", "/bare"}, action);
  ASSERT_EQ(results.size(), 2U);
  EXPECT_TRUE(results[0].ok());
  EXPECT_FALSE(results[1].ok());
  StoredProperties after = load_container_properties(data_).value();
  EXPECT_EQ(after.properties, before.properties);
  EXPECT_EQ(after.analyses,
            (std::vector<AnalysisAssociation>{AnalysisAssociation{analysis_, true, 5}, AnalysisAssociation{added, false, 3}}));
}

TEST_F(BulkUpdates, AFailedWriteIsASaveError) {
  // Declared outside the block so that the results outlive the simulated write failure and are
  // compared once it has ended.
  ContainerItemResult container;
  AssetItemResult asset;
  {
    zarp::testing::FailingWrites failing;
    container = update_container_properties(data_, "/", [](ContainerProperties&) {});
    asset = update_asset_properties(data_, AssetTargets{"/a", {}}, [](AssetProperties&) {});
  }
  // Loading still succeeds while writes fail, so both items get as far as saving and report the
  // kind of the write error.
  EXPECT_EQ(container, ContainerItemResult{Err{ContainerItemError{ItemSaveFailed{IoErrorKind{ErrorKind::StorageFull}}}}});
  EXPECT_EQ(asset, AssetItemResult{Err{AssetItemError{ItemSaveFailed{IoErrorKind{ErrorKind::StorageFull}}}}});
}

}  // namespace
}  // namespace zarp::local
