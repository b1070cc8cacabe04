/*
 * Moves entries into a home trash and checks both halves of each item, the entry under files and
 * its record under info. It also covers the choice of a free name and the refusal of an entry from
 * another file system. The fixture points XDG_DATA_HOME into the temporary directory before
 * anything is trashed, which keeps the tests out of the user's own trash.
 */
#include "platform/src/home_trash.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/tests/temp_dir.h"

namespace zarp::platform {
namespace {

namespace fs = std::filesystem;

std::string home_trash_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class HomeTrashTest : public zarp::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The expected record contains this path as text, so links in it are resolved first.
    dir_ = fs::canonical(dir_);
    ::setenv("XDG_DATA_HOME", (dir_ / "share" / "data").c_str(), 1);
    fs::create_directories(dir_ / "p");
    parent_ = OpenFolder::open(dir_ / "p").value();
  }
  fs::path trash() const { return dir_ / "share" / "data" / "Trash"; }
  OpenFolder parent_;
};

TEST_F(HomeTrashTest, AnEntryGoesToTheHomeTrashWithItsRecord) {
  // The name needs escaping in three ways: the space becomes %20, the two UTF-8 bytes become
  // %C3%A9, and the percent sign becomes %25, or decoding would misread it.
  const std::string name = "my folder \xc3\xa9%";
  fs::create_directories(dir_ / "p" / name / "sub");
  std::ofstream(dir_ / "p" / name / "sub" / "f.txt") << "kept";
  fs::create_symlink(dir_ / "p" / name, dir_ / "p" / "lnk");

  auto trashed = trash_in_home(parent_, name);
  ASSERT_TRUE(trashed.ok()) << describe(trashed.error());
  EXPECT_EQ(trashed->name, name);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "p" / name)));
  EXPECT_EQ(home_trash_read(trash() / "files" / name / "sub" / "f.txt"), "kept");
  const std::regex record("\\[Trash Info\\]\nPath=" + dir_.string() +
                          "/p/my%20folder%20%C3%A9%25\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
  const std::string info = home_trash_read(trash() / "info" / (name + ".trashinfo"));
  EXPECT_TRUE(std::regex_match(info, record)) << info;
  // The empty name stands for the Trash folder itself.
  for (const char* folder : {"", "files", "info"}) {
    struct stat st {};
    ASSERT_EQ(::stat((trash() / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }

  // A link goes as the link; its target stays where it is.
  ASSERT_TRUE(trash_in_home(parent_, "lnk").ok());
  // The link points to where the folder used to be, so it dangles by now; is_symlink looks at the
  // link alone and still finds it.
  EXPECT_TRUE(fs::is_symlink(trash() / "files" / "lnk"));
  EXPECT_TRUE(fs::exists(trash() / "files" / name / "sub" / "f.txt"));

  auto missing = trash_in_home(parent_, "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST_F(HomeTrashTest, TrashingANameAgainClaimsAFreeOne) {
  fs::create_directories(trash() / "files" / "x.3");  // an item whose record is lost still holds its name
  std::vector<std::string> claimed;
  for (int i = 0; i < 3; ++i) {
    std::ofstream(dir_ / "p" / "x") << i;
    auto trashed = trash_in_home(parent_, "x");
    ASSERT_TRUE(trashed.ok()) << describe(trashed.error());
    claimed.push_back(trashed->name);
    EXPECT_EQ(home_trash_read(trash() / "files" / trashed->name), std::to_string(i));
    EXPECT_TRUE(fs::exists(trash() / "info" / (trashed->name + ".trashinfo")));
  }
  // The second round finds x taken and gets x.2. The third passes over x.3, which the folder made
  // above holds, and gets x.4.
  EXPECT_EQ(claimed, (std::vector<std::string>{"x", "x.2", "x.4"}));
  EXPECT_FALSE(fs::exists(trash() / "info" / "x.3.trashinfo"));
}

TEST_F(HomeTrashTest, AnEntryOnAnotherFileSystemIsLeftWithNothingWritten) {
  char tmpl[] = "/dev/shm/zarp-trash-XXXXXX";
  struct stat shm {}, here {};
  // mkdtemp comes last, so a skipped test has created no folder that would need removing.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
      ::mkdtemp(tmpl) == nullptr)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path other = tmpl;
  std::ofstream(other / "y") << "y";
  auto trashed = trash_in_home(OpenFolder::open(other).value(), "y");
  ASSERT_FALSE(trashed.ok());
  EXPECT_EQ(trashed.error().code, EXDEV);
  EXPECT_TRUE(fs::exists(other / "y"));
  // is_empty throws for a missing path, so this also shows that the info folder was made.
  EXPECT_TRUE(fs::is_empty(trash() / "info"));
  fs::remove_all(other);
}

}  // namespace
}  // namespace zarp::platform
