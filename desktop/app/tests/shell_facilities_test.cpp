/*
 * Exercises the file-backed key-value store and the starter of side processes against real files,
 * threads and child processes inside the fixtures' folders. The store tests check that entries
 * survive other writers and that damaged files are left alone. The process tests write small shell
 * scripts, spawn them by name and reap them. Some tests change environment variables, which belong
 * to the whole process, so they save PATH or HOME first and put it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/src/json/writer.h"
#include "desktop/app/src/shell/key_value_store_file.h"
#include "desktop/app/src/shell/side_process.h"
#include "local/tests/config_home.h"
#include "platform/tests/wait_until.h"

namespace zarp::desktop::shell {
namespace {

using zarp::testing::read_file;

class KeyValueStoreFileTest : public zarp::testing::ConfigHomeTest {
 protected:
  std::filesystem::path file() const { return config_ / "zarp-desktop" / "desktop_settings.json"; }
};

TEST_F(KeyValueStoreFileTest, RoundTripKeepsTheOtherEntriesAndCreatesTheFolder) {
  EXPECT_EQ(desktop_settings_store_path(), file());
  KeyValueStoreFile store = KeyValueStoreFile::desktop_settings();
  // A missing file reads as success without a value, not as an error; `set` then creates the
  // folder and the file.
  EXPECT_EQ(store.get("update_channel").value(), std::nullopt);  // no file, no folder yet

  ASSERT_TRUE(store.set("zoom", json::Value::from_unsigned(2)).ok());
  ASSERT_TRUE(store.set("update_channel", json::Value("debug")).ok());
  ASSERT_TRUE(store.set("update_channel", json::Value("none")).ok());
  // The whole text is compared, so indentation and the missing final newline count as well. The
  // entry "zoom" survives two later writes of the other key.
  EXPECT_EQ(read_file(file()), "{\n  \"update_channel\": \"none\",\n  \"zoom\": 2\n}");
  EXPECT_EQ(store.get("update_channel").value(), json::Value("none"));
  EXPECT_EQ(KeyValueStoreFile(file()).get("zoom").value(), json::Value::from_unsigned(2));
  // The write left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(KeyValueStoreFileTest, AFileThatIsNoObjectFailsAndIsKept) {
  std::filesystem::create_directories(file().parent_path());
  // An array, an object cut short, an empty file and a bare string. An empty file is an error,
  // unlike a missing one, and `set` must refuse instead of replacing content it could not read.
  for (const std::string text : {"[1, 2]", "{\"update_channel\": ", "", "\"stable\""}) {
    SCOPED_TRACE(text);
    { std::ofstream(file(), std::ios::binary) << text; }
    KeyValueStoreFile store(file());
    EXPECT_FALSE(store.get("update_channel").ok());
    EXPECT_FALSE(store.set("update_channel", json::Value("debug")).ok());
    EXPECT_EQ(read_file(file()), text);
  }
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());  // a folder in its place
  EXPECT_FALSE(KeyValueStoreFile(file()).get("update_channel").ok());
}

TEST_F(KeyValueStoreFileTest, ConcurrentWritersLoseNoEntry) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      // Each thread has its own store object on the same file, so a lock inside one object would
      // not be enough. If reading, changing and writing back were not one step across objects, a
      // writer could put back an old copy and drop another's key.
      KeyValueStoreFile store(file());
      for (int round = 0; round < 5; ++round)
        EXPECT_TRUE(store.set("k" + std::to_string(i), json::Value::from_signed(round)).ok());
    });
  for (auto& w : writers) w.join();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(KeyValueStoreFile(file()).get("k" + std::to_string(i)).value(), json::Value::from_unsigned(4));
}

// The XDG rules ignore a relative path in XDG_CONFIG_HOME, which leaves HOME as the fallback. With
// that unset too there is no path; building the store still works, and the error comes from `get`
// and `set`.
TEST_F(KeyValueStoreFileTest, NoConfigurationFolder) {
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  const char* home = getenv("HOME");
  // Copied because the pointer from `getenv` need not stay valid once the variable is unset.
  const std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  EXPECT_EQ(desktop_settings_store_path(), std::nullopt);
  KeyValueStoreFile store = KeyValueStoreFile::desktop_settings();
  EXPECT_EQ(store.get("update_channel").error(), "system settings directory not found");
  EXPECT_FALSE(store.set("update_channel", json::Value("none")).ok());
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

class SideProcessTest : public zarp::testing::TempDirTest {
 protected:
  // An executable script in the folder.
  void script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::filesystem::path p = write(name, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), mode);
  }
  // Reaps `pid`, waiting for it to end.
  static void reap(SpawnSideProcess& side, pid_t pid) {
    // `reap_if_ended` does not wait, so it is asked repeatedly until it reports the end.
    zarp::testing::wait_until([&] { return side.reap_if_ended(pid); });
  }
};

TEST_F(SideProcessTest, OnlyAPlainFileOfTheFolderIsStarted) {
  script("on-path-only", "exit 0\n");
  std::filesystem::create_directory(dir_ / "a-folder");
  script("not-executable", "exit 0\n", 0644);
  // Even a folder on PATH that holds the program does not count.
  const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
  ::setenv("PATH", dir_.c_str(), 1);
  // The folder is created after the object, so construction must not depend on its existence.
  SpawnSideProcess side(dir_ / "empty");
  std::filesystem::create_directory(dir_ / "empty");
  struct Case {
    std::string name;
    std::string failure;
  };
  // From the empty folder, "../on-path-only" leads to a script that does exist, and an empty name
  // would lead to the folder itself. Both must be refused by name.
  const std::vector<Case> cases = {
      {"on-path-only", "failed to create `on-path-only` binary command"},
      {"../on-path-only", "failed to create `../on-path-only` binary command"},
      {"", "failed to create `` binary command"},
  };
  for (const Case& c : cases) EXPECT_EQ(side.spawn_beside_self(c.name).error(), c.failure);
  ::setenv("PATH", saved_path.c_str(), 1);

  SpawnSideProcess here(dir_);
  EXPECT_EQ(here.spawn_beside_self("a-folder").error(), "failed to create `a-folder` binary command");
  // A regular file passes the check of the name, so the missing execute permission shows up later,
  // at the spawn, with a different message.
  EXPECT_EQ(here.spawn_beside_self("not-executable").error(), "failed to spawn sidecar");
}

TEST_F(SideProcessTest, StartsWithoutArgumentsInItsOwnSessionWithStdinFromDevNull) {
  // Reports its argument count, whether it leads its own session, and its
  // standard input.
  script("zarp-side", "out=\"$(dirname \"$0\")/report\"\n"
                      "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                      "echo \"$# $0 $([ \"$sid\" = $$ ] && echo leader) $(readlink /proc/$$/fd/0)\" > \"$out.tmp\"\n"
                      "mv \"$out.tmp\" \"$out\"\n");
  // Field 6 of /proc/PID/stat is the session id, which equals the process id in a session leader.
  // The script writes to a temporary name and renames it, so a report under its final name is
  // complete.
  SpawnSideProcess side(dir_);
  auto pid = side.spawn_beside_self("zarp-side");
  ASSERT_TRUE(pid.ok()) << pid.error();
  reap(side, pid.value());
  EXPECT_EQ(read_file(dir_ / "report"), "0 " + (dir_ / "zarp-side").string() + " leader /dev/null\n");
  // A process can be reaped once; a second attempt must answer false, not report the end again.
  EXPECT_FALSE(side.reap_if_ended(pid.value()));  // reaped already
}

TEST(SideProcessFolder, DefaultsToTheFolderOfTheRunningProgram) {
  auto folder = own_program_folder();
  ASSERT_TRUE(folder);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_TRUE(std::filesystem::exists(*folder / self));
  // The test program itself is a regular file beside itself: spawning it
  // would start a second test run, so only a missing name is tried here.
  EXPECT_EQ(SpawnSideProcess().spawn_beside_self("no-such-program-here").error(),
            "failed to create `no-such-program-here` binary command");
}

}  // namespace
}  // namespace zarp::desktop::shell
