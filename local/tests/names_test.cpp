/*
 * Checks the choice of a free name for a copy, and the making of names and folders for temporary
 * work. The copy tests build real folders, because the number chosen depends on the entries beside
 * the path.
 */
#include "local/src/common/names.h"

#include <gtest/gtest.h>

#include "local/tests/local_test_support.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;

class UniqueName : public zarp::testing::TempDirTest {};

TEST_F(UniqueName, CopyNumbers) {
  struct Case {
    std::vector<std::string> siblings;  // files, the first is the name asked for
    std::string expected;
  };
  // The result is one above the highest number found, not the first gap: (1) and (3) give (4).
  // Leading zeros are read as a number, so (007) gives (8), and letter case must match. Only the
  // last extension is split off, and a name such as ".hidden" has none.
  const Case cases[] = {
      {{"data.csv"}, "data (1).csv"},
      {{"data.csv", "data (1).csv", "data (3).csv"}, "data (4).csv"},
      {{"data.csv", "data (0).csv"}, "data (2).csv"},
      {{"data.csv", "data (007).csv"}, "data (8).csv"},
      {{"data.csv", "old data (4).csv"}, "data (5).csv"},
      {{"data.csv", "Data (5).csv", "data (5).CSV"}, "data (1).csv"},
      {{"data.csv", "data ().csv", "data (x).csv", "data(2).csv", "data (2)csv"}, "data (1).csv"},
      {{"report (2).txt"}, "report (2) (1).txt"},
      {{"data.old"}, "data (1).old"},
      {{"archive.tar.gz", "archive.tar (2).gz"}, "archive.tar (3).gz"},
      {{".hidden"}, ".hidden (1)"},
      {{"a+b (x).csv", "a+b (x) (2).csv"}, "a+b (x) (3).csv"},
      {{"[a]*.csv", "[a]* (9).csv"}, "[a]* (10).csv"},
      // Numbers past 32 bits do not count, yet the result is no sibling's name.
      {{"d.csv", "d (4294967296).csv"}, "d (1).csv"},
      {{"d.csv", "d (4294967295).csv", "d (4294967296).csv"}, "d (4294967297).csv"},
  };
  for (const Case& c : cases) {
    // Each case gets a folder numbered by its index, so files of one case are never siblings in
    // another.
    const fs::path folder = dir_ / ("case" + std::to_string(&c - cases));
    fs::create_directory(folder);
    for (const std::string& s : c.siblings) std::ofstream(folder / s) << "x";
    auto r = unique_name(folder / c.siblings.front());
    ASSERT_TRUE(r.ok()) << c.siblings.front();
    EXPECT_EQ(*r, folder / c.expected) << c.siblings.front();
  }
}

TEST_F(UniqueName, FoldersAndAbsentPaths) {
  fs::create_directory(dir_ / "My Project");
  EXPECT_EQ(unique_name(dir_ / "My Project").value(), dir_ / "My Project (1)");
  EXPECT_EQ(unique_name(dir_ / "My Project/").value(), dir_ / "My Project (1)");
  // A path that does not exist is already free and comes back unchanged, brackets and number
  // included.
  EXPECT_EQ(unique_name(dir_ / "new (1) [x].csv").value(), dir_ / "new (1) [x].csv");
  // Paths that do not end in a name of their own folder.
  fs::create_directories(dir_ / "x/y");
  for (const fs::path& nameless : {fs::path("/"), dir_ / "x/.", dir_ / "x/y/..", dir_ / "x/./"})
    EXPECT_EQ(unique_name(nameless).error(), ErrorKind::InvalidFilename) << nameless;
  write(std::string("bad\xff.csv"), "x");
  // The file exists, but its name is not UTF-8, so no copy name is formed.
  EXPECT_EQ(unique_name(dir_ / "bad\xff.csv").error(), ErrorKind::InvalidFilename);
}

TEST(TmpFileName, PrefixAndSixAlphanumerics) {
  const std::string name = tmp_file_name();
  // The prefix takes 10 characters and the random part 6, which is why the alphabet check below
  // starts at index 10.
  ASSERT_EQ(name.size(), 16u);
  EXPECT_TRUE(name.starts_with(".~zarptmp."));
  EXPECT_EQ(name.find_first_not_of(kTmpAlphabet, 10), std::string::npos);
  EXPECT_NE(tmp_file_name(), tmp_file_name());
}

class TmpFolder : public zarp::testing::TempDirTest {};

TEST_F(TmpFolder, CreatedInsideAnExistingParentOnly) {
  auto folder = create_tmp_folder(dir_);
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->parent_path(), dir_);
  EXPECT_TRUE(folder->filename().native().starts_with(kTmpPrefix));
  EXPECT_TRUE(fs::is_directory(*folder));

  auto missing = create_tmp_folder(dir_ / "missing");
  // A missing parent is reported and not created.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace zarp::local
