// The search database's thread, seen through its client.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/src/json/writer.h"
#include "desktop/resource_db/src/server/database/data_file.h"
#include "desktop/resource_db/src/server/database/server.h"
#include "desktop/resource_db/tests/daemon_fixture.h"
#include "platform/src/thread.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/wait_until.h"

namespace zarp::resource_db {
namespace {

using testing::first_value;
using testing::JoinedServer;
using testing::sql;

// A process id that no process can have: the kernel gives out only ids
// below pid_max.
long dead_pid() {
  // The value stays 0 if the file cannot be read, and the check below then reports it. Ids run up
  // to pid_max - 1, so pid_max itself is free: with a limit of 32768, the name of the dead file
  // carries 32768.
  long pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  EXPECT_GT(pid_max, 1);
  return pid_max;
}

// Points XDG_DATA_HOME at the test's temporary folder, so that a server started without a data
// folder puts its file where the test can look. The variable belongs to the whole process, so
// TearDown must put it back.
class ResourceDbServerTest : public zarp::testing::TempDirTest {
 protected:
  // The base class goes first because dir_ has no usable value before it.
  void SetUp() override {
    TempDirTest::SetUp();
    // The text is copied before setenv runs, since the pointer from getenv may not outlive a
    // change of the environment.
    const char* old = std::getenv("XDG_DATA_HOME");
    old_data_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    // A server that start_resource_db started ends on its own once its client
    // is gone, removing its file last: wait for that before the folder goes.
    // (Each test has it answer a call first, so the file exists until then.)
    const auto file = resource_db_file(folder(), ::getpid());
    // The client is already destroyed here, as it was a local of the test body. In tests whose
    // server never made this file, the wait ends at once.
    zarp::testing::wait_until([&] { return !std::filesystem::exists(file); });
    // A variable that was not set is removed again rather than set to an empty text, which other
    // code could tell apart.
    if (old_data_home_)
      ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    // Last, because the server's file lies under the folder that the base class manages.
    TempDirTest::TearDown();
  }
  std::filesystem::path folder() const { return dir_ / "zarp-desktop"; }
  // The desktop's data folder, and no daemon.
  ResourceDbOptions options() const {
    // The data folder is cleared so that the server must work it out from XDG_DATA_HOME, which is
    // the path these tests are after.
    ResourceDbOptions options = testing::without_daemon(dir_);
    options.data_folder.reset();
    return options;
  }

  // Holds nullopt when the variable was not set at all, as opposed to set and empty.
  std::optional<std::string> old_data_home_;
};

TEST_F(ResourceDbServerTest, StartsOnAFreshFileUnderTheDataFolder) {
  std::filesystem::create_directories(folder());
  const std::filesystem::path dead = resource_db_file(folder(), dead_pid());
  // Process 1 runs as long as the system does, so its file stands for that of another running
  // program.
  const std::filesystem::path live = resource_db_file(folder(), 1);
  // The name starts like a database file but has no process id in it, so the clean-up must leave
  // it alone.
  const std::filesystem::path other = folder() / "resource_db.notes.sqlite3";
  for (const auto& p : {dead, live, other}) std::ofstream(p) << "left over";

  {
    // The first query also serves as a wait: its reply comes from the serving loop, so the start
    // and its clean-up are over before the files are checked.
    Client client = start_resource_db(options()).value();
    EXPECT_EQ(first_value(sql(client, "SELECT count(*) FROM project")), "0");
    EXPECT_TRUE(std::filesystem::exists(resource_db_file(folder(), ::getpid())));
    EXPECT_FALSE(std::filesystem::exists(dead)) << "a dead process's file is removed";
    EXPECT_TRUE(std::filesystem::exists(live)) << "a running process's file stays";
    EXPECT_TRUE(std::filesystem::exists(other));
  }
}

TEST_F(ResourceDbServerTest, EveryStartBeginsEmptyAndRemovesItsFileAtTheEnd) {
  // The name depends only on the folder and the process id, so both servers below use the same
  // file and the first must have ended before the second starts.
  const std::filesystem::path own = resource_db_file(folder(), ::getpid());
  {
    JoinedServer first(options());
    EXPECT_TRUE(sql(*first.client, "INSERT INTO project (path) VALUES ('/p')").ok());
    EXPECT_EQ(first_value(sql(*first.client, "SELECT count(*) FROM project")), "1");
    // The server is ended here by hand, so the check after the block can look for the file at once
    // without polling.
    EXPECT_EQ(first.end(), std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(own));
  // An ofstream creates no folders, so the folder has to exist for the leftover file to be
  // written; it is no error if it still does.
  std::filesystem::create_directories(folder());
  std::ofstream(own) << "not a database";  // as a crashed run of this process id would leave it
  JoinedServer second(options());
  EXPECT_EQ(first_value(sql(*second.client, "SELECT count(*) FROM project")), "0");
  EXPECT_EQ(second.end(), std::nullopt);
}

// The desktop program ends by returning from main while the search
// database still serves: its file goes with the process all the same.
TEST_F(ResourceDbServerTest, ANormalExitOfTheProgramRemovesItsFile) {
  // The child has its own process id and so its own file name. The parent starts no server here,
  // and its TearDown finds nothing to wait for.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Both ways out of this block end the process, so the child never returns into the test runner
  // and repeats its work.
  if (child == 0) {
    auto client = start_resource_db(options());
    const bool served = client.ok() && first_value(sql(*client, "SELECT 1")) == "1" &&
                        std::filesystem::exists(resource_db_file(folder(), ::getpid()));
    // Status 3 marks a server that did not serve, and _exit leaves without running exit handlers.
    // Without this mark, a file that never existed would pass for one that was removed.
    if (!served) ::_exit(3);
    // std::exit does not destroy local variables, so the client's destructor cannot be what ends
    // the server here.
    std::exit(0);  // the client and its server still alive
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this is checked before the status is read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_NE(WEXITSTATUS(status), 3) << "the child's search database did not serve";
  EXPECT_FALSE(std::filesystem::exists(resource_db_file(folder(), child)));
}

TEST_F(ResourceDbServerTest, CallsFromSeveralThreadsEachGetTheirOwnReply) {
  Client client = start_resource_db(options()).value();
  // Each number asked for is unique as long as kCalls stays at or below 1000: thread 2 asks for
  // 2007 in its call 7, and no other call does. A reply handed to the wrong caller therefore shows
  // up as a wrong number.
  constexpr int kThreads = 4, kCalls = 50;
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int n = t * 1000 + i;
        if (first_value(sql(client, "SELECT " + std::to_string(n))) != std::to_string(n)) ++wrong;
        // No records were inserted, so the right reply is an empty list, not an error.
        auto found = client.search_assets("word", "/p");
        if (!found.ok() || !found->assets.empty()) ++wrong;
      }
    });
  // All threads are joined before the count is read and before the client they share by reference
  // can go.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  auto searched = client.search("word", "/p");
  ASSERT_TRUE(searched.ok());
  EXPECT_EQ(*searched, SearchResult{});
}

TEST_F(ResourceDbServerTest, TheLoopAnswersSearchesFromTheRecords) {
  Client client = start_resource_db(options()).value();
  const std::string container = "00000000-0000-4000-8000-000000000001";
  const std::string asset = "00000000-0000-4000-8000-000000000002";
  // Owners are inserted before what links to them: the project, its container, then the asset.
  ASSERT_TRUE(sql(client,
                  "INSERT INTO project (id, path) VALUES (1, '/p');"
                  "INSERT INTO container (id, _project, name, path) VALUES (1, 1, 'data', '/');"
                  "INSERT INTO container_properties (id, _project, _container, name, tags, metadata, "
                  "metadata_search) VALUES ('" +
                      container +
                      "', 1, 1, 'Word list', '[]', '{}', '');"
                      "INSERT INTO asset (id, _project, _container, name, tags, metadata, created, creator, "
                      "path, fs_resource_present, metadata_search) VALUES ('" +
                      asset + "', 1, 1, 'Words', '[]', '{}', 0, 'User', 'w.txt', 1, '')")
                  .ok());
  // The one word matches both 'Word list' and 'Words', so letter case does not count and the start
  // of a longer word is enough.
  auto found = client.search("WORD", "/p");
  ASSERT_TRUE(found.ok()) << describe(found.error());
  EXPECT_EQ(found->containers, std::vector<ResourceId>{parse_resource_id(container).value()});
  EXPECT_EQ(found->assets, std::vector<ResourceId>{parse_resource_id(asset).value()});
  EXPECT_EQ(client.search_assets("words", "/p")->assets, found->assets);
  // A path with no project gives an empty list rather than an error.
  EXPECT_EQ(client.search_assets("words", "/other")->assets, std::vector<ResourceId>{});
}

// A raw query is refused, whatever its text; a search that the database
// refuses answers the database's error; the loop goes on either way.
TEST_F(ResourceDbServerTest, ARefusedCommandIsTheReplyAndTheClientStaysUsable) {
  Client client = start_resource_db(options()).value();
  for (const char* text : {"SELECT 7", "SELECT * FROM project", "INFO FOR DB;"}) {
    auto refused = client.raw_query(text);
    ASSERT_FALSE(refused.ok()) << text;
    EXPECT_EQ(refused.error().message, kUnsupported) << text;
  }
  EXPECT_EQ(first_value(sql(client, "SELECT count(*) FROM project")), "0") << "the raw queries ran nothing";

  // Without this table both kinds of search fail, the one for assets alone and the one that also
  // returns containers.
  ASSERT_TRUE(sql(client, "INSERT INTO project (id, path) VALUES (1, '/p'); DROP TABLE asset_search").ok());
  auto failed = client.search_assets("word", "/p");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "no such table: asset_search");
  EXPECT_EQ(client.search("word", "/p").error().message, "no such table: asset_search");
  EXPECT_EQ(first_value(sql(client, "SELECT 7")), "7");
}

TEST_F(ResourceDbServerTest, ACallFromTheTaskThreadIsRefused) {
  Client client = start_resource_db(options()).value();
  // The same client answers before the mark is set, so the refusal below can only come from the
  // mark.
  ASSERT_TRUE(sql(client, "SELECT 1").ok());
  TaskThreadMark mark;
  try {
    (void)client.search("word", "/p");
    FAIL() << "the call was not refused";
  } catch (const BrokenInvariant& e) {
    EXPECT_EQ(e.report(), kCannotBlockTaskThread);
  }
}

TEST_F(ResourceDbServerTest, CallsAfterTheServerHasEndedReturnUnavailable) {
  // The start failed: the data folder is a file.
  std::ofstream(dir_ / "file") << "x";
  ResourceDbOptions in_a_file = options();
  // A folder cannot be made where a plain file stands, so the server's start fails before it
  // serves anything.
  in_a_file.data_folder = dir_ / "file";
  JoinedServer failed(std::move(in_a_file));
  // Joining first makes sure that the server has ended when the calls below are made. Only the
  // beginning of the report is compared, since the rest depends on the path and the system's error
  // text.
  const std::optional<std::string> report = failed.thread.join();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->starts_with("called `Result::unwrap()` on an `Err` value: could not create")) << *report;

  EXPECT_EQ(failed.client->search("word", "/p").error(), DbError::unavailable());
  EXPECT_EQ(failed.client->search_assets("word", "/p").error(), DbError::unavailable());
  EXPECT_EQ(failed.client->search_assets("word", "/p").error().message, kSearchDatabaseUnavailable);
}

TEST(ResourceDbClient, ACommandDroppedUnansweredReturnsUnavailable) {
  auto channel = platform::channel<ServerCommand>();
  Client client(channel.first);
  // The receiver lives outside the thread, so the channel stays open until the test ends; what the
  // calls below run into is a dropped command, not a closed channel.
  platform::Receiver<ServerCommand> receiver = std::move(channel.second);
  // A server that takes each command and ends before it answers.
  std::thread server([&receiver] {
    // One round for each of the two calls below. The received command is a temporary and is
    // destroyed at once, together with its means to reply, which wakes the waiting caller. A third
    // call would have nobody to take it.
    for (int i = 0; i < 2; ++i) (void)receiver.recv();
  });
  EXPECT_EQ(client.search("word", "/p").error(), DbError::unavailable());
  EXPECT_EQ(client.search_assets("word", "/p").error(), DbError::unavailable());
  server.join();
}

}  // namespace
}  // namespace zarp::resource_db
