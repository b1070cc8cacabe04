/*
 * Opens and reads real entries in a temporary directory and compares the results with the errno
 * values the system gives. A failure that cannot be arranged on disk is forced by swapping one
 * function of FileCalls for the length of a scope.
 */
#include "platform/src/file.h"

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

#include <sys/stat.h>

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
  // The buffer holds 16 bytes and the file 5, so the first read is short; the 0 that follows means
  // end of file, not an error.
  EXPECT_EQ(file->read(buf, sizeof buf).value(), 5u);
  EXPECT_EQ(file->read(buf, sizeof buf).value(), 0u);
}

TEST_F(FileTest, OpenFailuresCarryTheirErrno) {
  EXPECT_EQ(ReadableFile::open((dir_ / "missing").string()).error().code, ENOENT);
  EXPECT_EQ(ReadableFile::open(dir_.string()).error().code, EISDIR);
  std::ofstream(dir_ / "file") << "x";
  EXPECT_EQ(ReadableFile::open((dir_ / "file" / "below").string()).error().code, ENOTDIR);
  // Entries that are not regular files are refused at once: opening a FIFO
  // without a writer would otherwise wait for ever.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "fifo", dir_ / "to_fifo");
  for (const fs::path& odd : {dir_ / "fifo", dir_ / "to_fifo", fs::path("/dev/null")})
    EXPECT_EQ(ReadableFile::open(odd.string()).error().code, EINVAL) << odd;
}

TEST_F(FileTest, TheSeamInjectsAReadFailure) {
  std::ofstream(dir_ / "a.txt") << "hello";
  auto file = ReadableFile::open((dir_ / "a.txt").string());
  ASSERT_TRUE(file.ok());
  uint8_t buf[16];
  {
    // The unary plus turns the lambda into a plain function pointer, which works only because it
    // captures nothing.
    ScopedFileCall guard(&FileCalls::read, +[](int, void*, size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
    EXPECT_EQ(file->read(buf, sizeof buf).error().code, EIO);
  }
  // The injected call never touched the descriptor, so its offset is still 0 and all 5 bytes
  // arrive.
  EXPECT_EQ(file->read(buf, sizeof buf).value(), 5u);
}

}  // namespace
}  // namespace zarp::platform
