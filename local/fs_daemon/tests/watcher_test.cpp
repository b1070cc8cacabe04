#include "local/fs_daemon/src/watcher.h"

#include "local/fs_daemon/src/server/daemon.h"
#include "platform/src/thread.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "local/fs_daemon/tests/watcher_fixture.h"
#include "platform/src/file.h"
#include "platform/src/fs.h"

namespace zarp::fs_daemon {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The watcher thread on real notifications, from the first report to
// classified batches.
class WatcherEndToEndTest : public testing::LayoutTest {
 protected:
  void start(std::vector<fs::path> roots) {
    auto handles = start_fs_watcher(config, std::move(roots));
    ASSERT_TRUE(handles.ok());
    client_.emplace(std::move(handles->client));
    messages_.emplace(std::move(handles->messages));
  }
  // Without its client the watcher's loop ends and its output closes.
  void TearDown() override {
    client_.reset();
    if (messages_)
      while (messages_->recv_timeout(std::chrono::seconds(20)).ok()) {
      }
    LayoutTest::TearDown();
  }
  WatcherMessage next() {
    auto m = messages_->recv_timeout(std::chrono::seconds(20));
    if (!m) throw std::runtime_error("no message from the watcher");
    return std::move(m).value();
  }
  // Collects the events of Ok batches, up to 20 s, until `wanted` is among
  // them; returns everything seen.
  std::string wait_for(const std::string& wanted) {
    std::string seen;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      auto m = messages_->recv_timeout(std::chrono::milliseconds(200));
      if (!m) continue;
      if (auto* ok = std::get_if<watcher_message::Ok>(&*m)) {
        for (std::size_t i = 1; i < ok->events.size(); ++i) EXPECT_LE(ok->events[i - 1].time, ok->events[i].time);
        seen += events_text(ok->events) + "\n";
        if (events_text(ok->events).find(wanted) != std::string::npos) return seen;
      }
    }
    ADD_FAILURE() << "never saw " << wanted << "; saw:\n" << seen;
    return seen;
  }

  std::optional<WatcherClient> client_;
  std::optional<platform::Receiver<WatcherMessage>> messages_;
};

TEST_F(WatcherEndToEndTest, ChangesArriveAsClassifiedBatches) {
  start({T / "p1"});
  auto first = next();
  ASSERT_TRUE(std::holds_alternative<watcher_message::Ok>(first));
  EXPECT_TRUE(std::get<watcher_message::Ok>(first).events.empty());

  std::ofstream(T / "p1/data/c1/new.txt") << "data";
  wait_for("AssetFile.Created [T/p1/data/c1/new.txt]");

  // An atomic rewrite of a record: the temporary name never shows.
  ASSERT_TRUE(platform::replace_file_atomically(local::container_file_path(T / "p1/data/c1"), "{\"a\":1}",
                                                ".~zarptmp.e2eTst")
                  .ok());
  std::string seen = wait_for("Container.Properties.Modified(Data) [T/p1/data/c1/.zarp/container.json]");
  EXPECT_EQ(seen.find(".~zarptmp."), std::string::npos) << seen;

  fs::rename(T / "p1/data/f1", T / "p1/data/f1b");
  wait_for("Folder.Renamed [T/p1/data/f1, T/p1/data/f1b]");
}

// Reading a project file throws while `throwing` is set (the seam is set
// before the watcher starts and restored after it ends).
std::atomic<bool> throwing{false};
int open_or_throw(const char* path, int flags, mode_t mode) {
  if (throwing && std::string_view(path).ends_with("project.json")) throw std::runtime_error("injected");
  return ::open(path, flags, mode);
}

TEST_F(WatcherEndToEndTest, ABatchWhoseClassificationThrowsIsReportedAndTheWatcherGoesOn) {
  platform::ScopedFileCall<int (*)(const char*, int, mode_t)> seam(&platform::FileCalls::open, &open_or_throw);
  start({T / "p1"});
  ASSERT_TRUE(std::holds_alternative<watcher_message::Ok>(next()));
  throwing = true;
  std::ofstream(T / "p1/data/c1/lost.txt") << "data";
  // The batch comes back as changes that could not be classified, naming
  // what it covered.
  std::optional<watcher_error::Processing> lost;
  for (const auto deadline = Clock::now() + std::chrono::seconds(20); !lost && Clock::now() < deadline;) {
    auto m = messages_->recv_timeout(std::chrono::milliseconds(200));
    if (!m) continue;
    if (auto* err = std::get_if<watcher_message::Err>(&*m))
      for (const auto& e : err->errors)
        if (const auto* p = std::get_if<watcher_error::Processing>(&e)) lost = *p;
  }
  throwing = false;
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->kind, ProcessingErrorKind::InvalidState);
  std::string paths;
  for (const auto& n : lost->events)
    for (const auto& p : n.paths) paths += shorten(p.native()) + " ";
  EXPECT_NE(paths.find("T/p1/data/c1/lost.txt"), std::string::npos) << paths;
  // The watcher is still there.
  std::ofstream(T / "p1/data/c1/later.txt") << "data";
  wait_for("AssetFile.Created [T/p1/data/c1/later.txt]");
  // Ended before the seam is restored.
  client_.reset();
  while (messages_->recv_timeout(std::chrono::seconds(20)).ok()) {
  }
  messages_.reset();
}

TEST_F(WatcherEndToEndTest, ProjectFolderMovedToTheTrashYieldsOneRemovedFolder) {
  fs::create_directories(T / "xdg/Trash/files");
  start({T / "p1"});
  ASSERT_TRUE(std::holds_alternative<watcher_message::Ok>(next()));
  fs::rename(T / "p1", T / "xdg/Trash/files/p1");
  std::string seen = wait_for("Project.FolderRemoved [T/p1]");
  EXPECT_EQ(seen, "Project.FolderRemoved [T/p1]\n");
}

TEST_F(WatcherEndToEndTest, MissingApplicationFileIsReportedAndWatchedOnceItExists) {
  fs::remove(config.local_config);
  start({});
  auto first = next();
  ASSERT_TRUE(std::holds_alternative<watcher_message::Err>(first));
  const auto& errors = std::get<watcher_message::Err>(first).errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(std::get<watcher_error::Watch>(errors[0]).error.paths, (std::vector<fs::path>{config.local_config}));
  std::ofstream(config.local_config) << "{\"user\":null}";
  wait_for("Config.LocalConfig.Created [T/config/zarp-local/local_config.json]");
}

// A file removed just before its folder moved away, and the folder left at
// the old place removed after: all in one quiet period. The file went from
// the folder that moved, not from the one removed, so only its own removal
// tells that it is gone.
TEST_F(WatcherEndToEndTest, ARemovalInAFolderThatMovesAwayBeforeItsOldParentGoesIsTold) {
  fs::create_directories(T / "p1/data/f1/t");
  std::ofstream(T / "p1/data/f1/t/a.txt") << "a";
  start({T / "p1"});
  ASSERT_TRUE(std::holds_alternative<watcher_message::Ok>(next()));
  fs::remove(T / "p1/data/f1/t/a.txt");
  fs::rename(T / "p1/data/f1/t", T / "p1/data/m");
  fs::remove_all(T / "p1/data/f1");
  wait_for("Removed [T/p1/data/f1/t/a.txt]");
}

TEST_F(WatcherEndToEndTest, WatchOfAFolderThatAppearsLater) {
  // The thread started by hand, to reach the command channel itself.
  auto [output_tx, output_rx] = platform::channel<WatcherMessage>();
  auto [command_tx, command_rx] = platform::channel<WatcherCommand>();
  messages_.emplace(std::move(output_rx));
  auto thread = platform::spawn_thread("watcher under test", [start = std::make_shared<WatcherStart>(WatcherStart{
                                                                  std::move(output_tx), std::move(command_rx), config, {}})] {
    run_fs_daemon_thread(std::move(*start));
  });
  ASSERT_TRUE(thread.ok());
  ASSERT_TRUE(std::holds_alternative<watcher_message::Ok>(next()));
  command_tx.send(watcher_command::Watch{T / "p3"}).unwrap();
  // Commands are served in order: once FinalPath is answered, the watch
  // has been carried out.
  auto [reply_tx, reply_rx] = platform::reply_channel<FinalPathReply>();
  command_tx.send(watcher_command::FinalPath{std::move(reply_tx), T / "p3"}).unwrap();
  EXPECT_EQ(reply_rx.recv().unwrap(), std::nullopt);  // nothing known of it yet
  fs::create_directories(T / "p3");
  wait_for("Folder.Created [T/p3]");  // the path watcher's report, once it exists
  std::ofstream(T / "p3/a.txt") << "a";
  wait_for("File.Created [T/p3/a.txt]");  // and it is watched from then on
  { auto closing = std::move(command_tx); }
  EXPECT_EQ(thread->join(), std::nullopt);  // the loop ends with its command channel
}

// Shell operations in the fixture's folder, each followed by the event it
// must bring, through the real notifier and the whole watcher.
struct ShellCase {
  const char* name;
  bool linked_config;  // the application files configured through a link to their folder
  std::vector<std::pair<const char*, const char*>> steps;  // command, expected event
};

class WatcherShellTest : public WatcherEndToEndTest, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(WatcherShellTest, OperationsArriveAsTheDaemonHandlesThem) {
  const ShellCase& c = GetParam();
  if (c.linked_config) {
    fs::create_directory_symlink(T / "config", T / "dotfiles");
    const fs::path store = T / "dotfiles/zarp-local";
    config = WatcherConfig{store / "users.json", store / "project_manifest.json", store / "local_config.json",
                           {temp_name_pattern()}};
  }
  start({T / "p1", T / "p2"});
  ASSERT_TRUE(std::holds_alternative<watcher_message::Ok>(next()));
  for (const auto& [command, expected] : c.steps) {
    ASSERT_EQ(std::system(("cd '" + T.native() + "' && " + command).c_str()), 0) << command;
    wait_for(expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatcherShellTest,
    ::testing::Values(
        ShellCase{"RootMovedIntoAnotherRoot", false,
                  {{"mv p2 p1/data/p2", "Project.Moved [T/p2, T/p1/data/p2]"},
                   {"echo x > p1/data/p2/data/c2/a.txt", "T/p1/data/p2/data/c2/a.txt]"}}},
        ShellCase{"RootDeletedAndBack", false,
                  {{"cp -a p2 outside/p2 && rm -rf p2", "Project.FolderRemoved [T/p2]"},
                   {"mv outside/p2 p2", "Project.Modified [T/p2]"},
                   {"echo x > p2/data/c2/a.txt", "AssetFile.Created [T/p2/data/c2/a.txt]"}}},
        ShellCase{"RootRenamedAwayAndBack", false,
                  {{"mv p2 p2-away", "Any.Removed [T/p2]"},
                   {"mv p2-away p2", "Project.Modified [T/p2]"},
                   {"echo x > p2/data/c2/a.txt", "AssetFile.Created [T/p2/data/c2/a.txt]"}}},
        ShellCase{"LinksAreThemselves", false,
                  {{"echo a > p1/data/c1/a.txt && ln -s a.txt p1/data/c1/link.txt",
                    "AssetFile.Created [T/p1/data/c1/link.txt]"},
                   {"ln -s /etc/hostname p1/data/c1/host", "AssetFile.Created [T/p1/data/c1/host]"}}},
        ShellCase{"ApplicationFileSavedAtomically", false,
                  {{"echo '[]' > config/zarp-local/.~zarptmp.s1 && mv config/zarp-local/.~zarptmp.s1 "
                    "config/zarp-local/project_manifest.json",
                    "Config.ProjectManifest.Modified(Data) [T/config/zarp-local/project_manifest.json]"}}},
        ShellCase{"ApplicationFolderMovedAwayAndBack", false,
                  {{"mv config/zarp-local config/old", "Config.UserManifest.Removed [T/config/zarp-local/users.json]"},
                   {"mkdir config/zarp-local && echo '[]' > config/zarp-local/users.json",
                    "Config.UserManifest.Created [T/config/zarp-local/users.json]"},
                   {"echo '[ ]' > config/zarp-local/users.json",
                    "Config.UserManifest.Modified(Data) [T/config/zarp-local/users.json]"}}},
        ShellCase{"ApplicationFilesThroughALinkedFolder", true,
                  {{"echo '[]' > dotfiles/zarp-local/users.json",
                    "Config.UserManifest.Modified(Data) [T/dotfiles/zarp-local/users.json]"},
                   {"echo '{}' > config/zarp-local/.~zarptmp.s2 && mv config/zarp-local/.~zarptmp.s2 "
                    "config/zarp-local/local_config.json",
                    "Config.LocalConfig.Modified(Data) [T/dotfiles/zarp-local/local_config.json]"}}}),
    [](const ::testing::TestParamInfo<ShellCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarp::fs_daemon
