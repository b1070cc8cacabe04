/*
 * Checks the decision whether a process has ended, using files written in the layout of a Linux
 * /proc stat file.
 */
#include "platform/src/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/tests/temp_dir.h"

namespace zarp::platform {
namespace {

using ProcessEndTest = testing::TempDirTest;

TEST_F(ProcessEndTest, AStatFileThatCannotBeReadMeansTheProcessEnded) {
  std::filesystem::create_directory(dir_ / "folder");
  struct Case {
    const char* what;
    std::filesystem::path path;
    bool ended;
  };
  // The name in parentheses may itself contain ")", so the state is the letter after the last one:
  // in "12 (a) Z b) S 1 12" the name is "a) Z b" and the state S, which is still running.
  for (const Case& c : std::vector<Case>{
           {"running", write("run", "12 (sleep) S 1 12 12 0 -1"), false},
           {"a zombie", write("zombie", "12 (sleep) Z 1 12 12 0 -1"), true},
           {"a name holding \") Z\"", write("name", "12 (a) Z b) S 1 12"), false},
           {"empty", write("empty", ""), true},
           {"missing", dir_ / "missing", true},
           // Opens, then the read fails, as when the process is reaped in
           // between (there ESRCH, here EISDIR).
           {"opened but unreadable", dir_ / "folder", true},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stat_file_says_ended(c.path.c_str()), c.ended);
  }
  EXPECT_FALSE(process_has_ended(::getpid()));
}

}  // namespace
}  // namespace zarp::platform
