#include "local/src/project/copy_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "local/tests/local_test_support.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using zarp::testing::entry_names;
using zarp::testing::read_file;

class CopyDir : public zarp::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    src_ = dir_ / "src";
    fs::create_directories(src_ / "a" / "b" / "empty");
    fs::create_directories(src_ / ".hidden");
    write("src/top.txt", "top");
    write("src/a/b/deep.txt", "deep");
    write("src/.hidden/h.txt", "h");
    for (int i = 0; i < 40; ++i) write("src/a/f" + std::to_string(i), std::to_string(i));
  }
  fs::path src_;
};

TEST_F(CopyDir, CopiesTheWholeTreeWithoutFollowingLinks) {
  fs::create_directories(dir_ / "elsewhere");
  write("elsewhere/secret.txt", "s");
  fs::create_directory_symlink(dir_ / "elsewhere", src_ / "link");

  ASSERT_TRUE(copy_dir(src_, dir_ / "dst").ok());
  EXPECT_EQ(read_file(dir_ / "dst" / "top.txt"), "top");
  EXPECT_EQ(read_file(dir_ / "dst" / "a" / "b" / "deep.txt"), "deep");
  EXPECT_EQ(read_file(dir_ / "dst" / ".hidden" / "h.txt"), "h");
  EXPECT_EQ(read_file(dir_ / "dst" / "a" / "f39"), "39");
  EXPECT_TRUE(fs::is_empty(dir_ / "dst" / "a" / "b" / "empty"));
  // The link is copied as a link; what it points at is not copied.
  EXPECT_TRUE(fs::is_symlink(dir_ / "dst" / "link"));
  EXPECT_EQ(fs::read_symlink(dir_ / "dst" / "link"), dir_ / "elsewhere");

  fs::create_directory(dir_ / "empty_src");
  ASSERT_TRUE(copy_dir(dir_ / "empty_src", dir_ / "empty_dst").ok());
  EXPECT_TRUE(fs::is_empty(dir_ / "empty_dst"));

  // A missing source is nothing to copy.
  EXPECT_TRUE(copy_dir(dir_ / "missing", dir_ / "missing_dst").ok());
  EXPECT_FALSE(fs::exists(dir_ / "missing_dst"));
}

TEST_F(CopyDir, FailuresAreReportedAndTheRestIsCopied) {
  // An existing destination in which one file name is taken by a folder.
  fs::create_directories(dir_ / "dst" / "top.txt");
  write("dst/a_file_kept", "kept");
  ASSERT_EQ(::mkfifo((src_ / "pipe").c_str(), 0600), 0);

  auto r = copy_dir(src_, dir_ / "dst");
  ASSERT_FALSE(r.ok());
  std::vector<PathError> failures = r.error();
  ASSERT_EQ(failures.size(), 3U);
  // Folder and walk failures first, in walk order.
  EXPECT_EQ(failures[0], (PathError{src_, IoErrorKind{ErrorKind::AlreadyExists}}));
  EXPECT_EQ(failures[1], (PathError{src_ / "pipe", IoErrorKind{ErrorKind::Unsupported}}));
  EXPECT_EQ(failures[2].path, src_ / "top.txt");
  EXPECT_EQ(read_file(dir_ / "dst" / "a" / "b" / "deep.txt"), "deep");
  EXPECT_EQ(read_file(dir_ / "dst" / "a_file_kept"), "kept");
  EXPECT_EQ(read_file(dir_ / "dst" / "a" / "f0"), "0");

  // A copy into a destination whose parent is missing fails once, for the
  // folder that could not be made (nothing below it is tried), and creates
  // nothing.
  auto missing = copy_dir(src_ / "a" / "b", dir_ / "no" / "dst");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), (std::vector<PathError>{{src_ / "a" / "b", IoErrorKind{ErrorKind::NotFound}}}));
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

}  // namespace
}  // namespace zarp::local
