#include "platform/src/file.h"

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zarp::platform {
namespace {

namespace fs = std::filesystem;

class FileTest : public zarp::testing::TempDirTest {};

TEST_F(FileTest, ReadsAFileToTheEnd) {
  std::ofstream(dir_ / "a.txt") << "hello";
  auto file = ReadableFile::open((dir_ / "a.txt").string());
  ASSERT_TRUE(file.ok());
  uint8_t buf[16];
  EXPECT_EQ(file->read(buf, sizeof buf).value(), 5u);
  EXPECT_EQ(file->read(buf, sizeof buf).value(), 0u);
}

TEST_F(FileTest, OpenFailuresCarryTheirErrno) {
  EXPECT_EQ(ReadableFile::open((dir_ / "missing").string()).error().code, ENOENT);
  EXPECT_EQ(ReadableFile::open(dir_.string()).error().code, EISDIR);
  std::ofstream(dir_ / "file") << "x";
  EXPECT_EQ(ReadableFile::open((dir_ / "file" / "below").string()).error().code, ENOTDIR);
}

TEST_F(FileTest, TheSeamInjectsAReadFailure) {
  std::ofstream(dir_ / "a.txt") << "hello";
  auto file = ReadableFile::open((dir_ / "a.txt").string());
  ASSERT_TRUE(file.ok());
  uint8_t buf[16];
  {
    ScopedFileCall guard(&FileCalls::read, +[](int, void*, size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
    EXPECT_EQ(file->read(buf, sizeof buf).error().code, EIO);
  }
  EXPECT_EQ(file->read(buf, sizeof buf).value(), 5u);
}

}  // namespace
}  // namespace zarp::platform
