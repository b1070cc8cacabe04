#include "local/src/common/json_file.h"

#include <gtest/gtest.h>

#include "core/src/project/asset.h"
#include "core/src/project/user.h"
#include "local/tests/local_test_support.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using zarp::testing::entry_names;
using zarp::testing::read_file;

class JsonFile : public zarp::testing::TempDirTest {};

TEST_F(JsonFile, WritesPrettyTextWithoutFinalLineFeed) {
  const fs::path p = dir_ / "perm.json";
  ASSERT_TRUE(write_json_file(p, UserPermissions{true, false, true}).ok());
  EXPECT_EQ(read_file(p), "{\n  \"read\": true,\n  \"write\": false,\n  \"execute\": true\n}");
  EXPECT_EQ(load_json_file<UserPermissions>(p).value(), (UserPermissions{true, false, true}));
  EXPECT_EQ(entry_names(dir_), std::vector<std::string>{"perm.json"});
}

// Every way a write can fail leaves the old text whole and no temporary file.
TEST_F(JsonFile, AFailedWriteKeepsTheOldFile) {
  const fs::path p = write("assets.json", "[]");
  AssetList assets{Asset::create("a.csv")};
  {
    zarp::testing::FailingWrites failing;
    auto r = write_json_file(p, assets);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::StorageFull);
  }
  EXPECT_EQ(read_file(p), "[]");
  EXPECT_EQ(entry_names(dir_), std::vector<std::string>{"assets.json"});

  // A value without JSON form is refused before the file is touched.
  assets.front().path = "bad\xff.csv";
  auto r = write_json_file(p, assets);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (IoError{ErrorKind::InvalidData, "path contains invalid UTF-8 characters"}));
  EXPECT_EQ(read_file(p), "[]");
  EXPECT_EQ(entry_names(dir_), std::vector<std::string>{"assets.json"});
}

TEST_F(JsonFile, ReplacingNeedsAnExistingFile) {
  const fs::path p = dir_ / "perm.json";
  const UserPermissions perm{true, true, true};
  EXPECT_EQ(replace_json_file(p, perm).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(replace_json_file(dir_ / "missing" / "perm.json", perm).error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(entry_names(dir_).empty());
  write("perm.json", "old");
  ASSERT_TRUE(replace_json_file(p, perm).ok());
  EXPECT_EQ(load_json_file<UserPermissions>(p).value(), perm);
  // Writing creates, but never the folder.
  EXPECT_EQ(write_json_file(dir_ / "missing" / "perm.json", perm).error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace zarp::local
