#include "platform/src/change_notifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>
#include <algorithm>
#include <functional>

#include "platform/tests/temp_dir.h"
#include "platform/tests/wait_until.h"

namespace zarp::platform::notify {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zarp::testing::kPatience;
using zarp::testing::wait_until;

class ChangeNotifierTest : public zarp::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto [tx, rx] = channel<DebouncedBatch>();
    rx_.emplace(std::move(rx));
    auto d = Debouncer::create(std::chrono::milliseconds(100), std::move(tx), &hooks_);
    ASSERT_TRUE(d.ok());
    debouncer_ = std::move(d).value();
    root_ = dir_ / "root";
    fs::create_directory(root_);
  }
  void TearDown() override {
    debouncer_.reset();
    TempDirTest::TearDown();
  }

  // Gathers the notifications of every batch until `done` holds for what
  // has been gathered, for at most `kPatience` (a busy machine may be slow).
  std::vector<Notification> gather_until(const std::function<bool(const std::vector<Notification>&)>& done) {
    std::vector<Notification> seen;
    auto deadline = Clock::now() + kPatience;
    while (!done(seen) && Clock::now() < deadline) {
      auto batch = rx_->recv_timeout(std::chrono::milliseconds(200));
      if (!batch) continue;
      if (auto* list = std::get_if<std::vector<Notification>>(&*batch))
        seen.insert(seen.end(), list->begin(), list->end());
      else
        ADD_FAILURE() << "error batch: " << describe(std::get<std::vector<NotifyError>>(*batch).front());
    }
    return seen;
  }

  static std::function<bool(const std::vector<Notification>&)> has(NotificationKind kind,
                                                                  std::vector<fs::path> paths) {
    return [=](const std::vector<Notification>& seen) { return contains(seen, kind, paths); };
  }
  static bool contains(const std::vector<Notification>& seen, const NotificationKind& kind,
                       const std::vector<fs::path>& paths) {
    for (const auto& n : seen)
      if (n.kind == kind && n.paths == paths) return true;
    return false;
  }
  static bool mentions(const std::vector<Notification>& seen, const fs::path& p) {
    for (const auto& n : seen)
      for (const auto& q : n.paths)
        if (q == p) return true;
    return false;
  }

  std::optional<Receiver<DebouncedBatch>> rx_;
  DebouncerTestHooks hooks_;  // outlives the debouncer
  std::unique_ptr<Debouncer> debouncer_;
  fs::path root_;
};

const NotificationKind kCreateFile = Create{ItemKind::File};
const NotificationKind kCreateFolder = Create{ItemKind::Folder};
// A paired rename tells what it moved.
const NotificationKind kFileRenamePair = Modify{ModifySort::Name, RenameHalf::Both, ItemKind::File};
const NotificationKind kFolderRenamePair = Modify{ModifySort::Name, RenameHalf::Both, ItemKind::Folder};
const NotificationKind kOldHalf = Modify{ModifySort::Name, RenameHalf::From};

TEST_F(ChangeNotifierTest, ReportsACreatedFile) {
  ASSERT_TRUE(debouncer_->watch(root_).ok());
  write("root/a.txt", "x");
  auto seen = gather_until([&](const std::vector<Notification>& seen) {
    return contains(seen, kCreateFile, {root_ / "a.txt"}) &&
           contains(seen, Modify{ModifySort::Data}, {root_ / "a.txt"});
  });
  EXPECT_TRUE(contains(seen, kCreateFile, {root_ / "a.txt"}));
  EXPECT_TRUE(contains(seen, Modify{ModifySort::Data}, {root_ / "a.txt"}));
}

TEST_F(ChangeNotifierTest, FollowsANestedFolderCreatedAfterTheWatch) {
  ASSERT_TRUE(debouncer_->watch(root_).ok());
  fs::create_directories(root_ / "a" / "b");
  auto seen = gather_until(has(kCreateFolder, {root_ / "a" / "b"}));
  ASSERT_TRUE(contains(seen, kCreateFolder, {root_ / "a"}));
  // "b" may be made before the watch of "a" exists: it is then found by the
  // scan of "a", still reported as created.
  ASSERT_TRUE(contains(seen, kCreateFolder, {root_ / "a" / "b"}));
  // Found by both the scan and the kernel, it is still reported once.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [&](const Notification& n) {
                            return n.kind == kCreateFolder && n.paths == std::vector<fs::path>{root_ / "a" / "b"};
                          }),
            1);
  write("root/a/b/f.txt", "x");
  seen = gather_until(has(kCreateFile, {root_ / "a" / "b" / "f.txt"}));
  EXPECT_TRUE(contains(seen, kCreateFile, {root_ / "a" / "b" / "f.txt"}));
}

TEST_F(ChangeNotifierTest, PairsARenameWithinTheTree) {
  fs::create_directory(root_ / "sub");
  write("root/old.txt", "x");
  ASSERT_TRUE(debouncer_->watch(root_).ok());
  fs::rename(root_ / "old.txt", root_ / "sub" / "new.txt");
  auto seen = gather_until(has(kFileRenamePair, {root_ / "old.txt", root_ / "sub" / "new.txt"}));
  ASSERT_TRUE(contains(seen, kFileRenamePair, {root_ / "old.txt", root_ / "sub" / "new.txt"}));
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(ChangeNotifierTest, ARenamedFolderKeepsItsWatchesUnderTheNewPath) {
  fs::create_directories(root_ / "a" / "deep");
  ASSERT_TRUE(debouncer_->watch(root_).ok());
  std::size_t watches = debouncer_->watch_count();
  fs::rename(root_ / "a", root_ / "b");
  gather_until(has(kFolderRenamePair, {root_ / "a", root_ / "b"}));
  write("root/b/deep/f.txt", "x");
  auto seen = gather_until(has(kCreateFile, {root_ / "b" / "deep" / "f.txt"}));
  EXPECT_TRUE(contains(seen, kCreateFile, {root_ / "b" / "deep" / "f.txt"}));
  EXPECT_FALSE(mentions(seen, root_ / "a" / "deep" / "f.txt"));
  EXPECT_EQ(debouncer_->watch_count(), watches);
}

TEST_F(ChangeNotifierTest, AMoveOutOfTheTreeStaysAnOldHalfAndDropsTheWatches) {
  fs::create_directories(root_ / "leaving" / "inner");
  ASSERT_TRUE(debouncer_->watch(root_).ok());
  ASSERT_EQ(debouncer_->watch_count(), 3u);
  fs::rename(root_ / "leaving", dir_ / "outside");
  auto seen = gather_until(has(kOldHalf, {root_ / "leaving"}));
  ASSERT_TRUE(contains(seen, kOldHalf, {root_ / "leaving"}));
  EXPECT_EQ(debouncer_->watch_count(), 1u);
  // Nothing more is heard from the folder that left.
  write("outside/inner/gone.txt", "x");
  write("root/here.txt", "x");
  seen = gather_until(has(kCreateFile, {root_ / "here.txt"}));
  ASSERT_TRUE(contains(seen, kCreateFile, {root_ / "here.txt"}));
  EXPECT_FALSE(mentions(seen, root_ / "leaving" / "inner" / "gone.txt"));
}

TEST_F(ChangeNotifierTest, AFolderMovedInIsWatched) {
  fs::create_directories(dir_ / "outside" / "inner");
  ASSERT_TRUE(debouncer_->watch(root_).ok());
  fs::rename(dir_ / "outside", root_ / "arrived");
  auto seen = gather_until(has(Modify{ModifySort::Name, RenameHalf::To}, {root_ / "arrived"}));
  ASSERT_TRUE(contains(seen, Modify{ModifySort::Name, RenameHalf::To}, {root_ / "arrived"}));
  write("root/arrived/inner/f.txt", "x");
  seen = gather_until(has(kCreateFile, {root_ / "arrived" / "inner" / "f.txt"}));
  EXPECT_TRUE(contains(seen, kCreateFile, {root_ / "arrived" / "inner" / "f.txt"}));
}

// A walk of a large tree (held here for as long as the test likes) never
// holds back the events of other folders: not the walk of a tree that
// arrives, nor that of a watch; once it is done, the tree is heard too.
TEST_F(ChangeNotifierTest, ATreeWalkNeverHoldsBackTheEventsOfOtherFolders) {
  fs::create_directories(root_ / "a");
  fs::create_directories(dir_ / "other" / "sub");
  ASSERT_TRUE(debouncer_->watch(root_).ok());
  hooks_.hold_walks(true);
  // An arriving tree, whose inner folders only its walk can find.
  fs::create_directories(dir_ / "staged" / "x" / "y");
  fs::rename(dir_ / "staged", root_ / "big");
  write("root/a/f.txt", "x");
  auto seen = gather_until(has(kCreateFile, {root_ / "a" / "f.txt"}));
  EXPECT_TRUE(contains(seen, kCreateFile, {root_ / "a" / "f.txt"})) << "held back by the arrival's walk";
  // A watch whose walk is under way on the caller's thread.
  std::thread watching([&] { EXPECT_TRUE(debouncer_->watch(dir_ / "other").ok()); });
  write("root/a/g.txt", "x");
  seen = gather_until(has(kCreateFile, {root_ / "a" / "g.txt"}));
  EXPECT_TRUE(contains(seen, kCreateFile, {root_ / "a" / "g.txt"})) << "held back by the watch's walk";

  hooks_.hold_walks(false);
  watching.join();
  // Once the walks are done (seven folders watched), both trees are heard
  // to the bottom.
  wait_until([&] { return debouncer_->watch_count() >= 7; });
  ASSERT_EQ(debouncer_->watch_count(), 7u);
  write("root/big/x/y/z.txt", "x");
  write("other/sub/h.txt", "x");
  seen = gather_until([&](const std::vector<Notification>& got) {
    return contains(got, kCreateFile, {root_ / "big" / "x" / "y" / "z.txt"}) &&
           contains(got, kCreateFile, {dir_ / "other" / "sub" / "h.txt"});
  });
  EXPECT_TRUE(contains(seen, kCreateFile, {root_ / "big" / "x" / "y" / "z.txt"}));
  EXPECT_TRUE(contains(seen, kCreateFile, {dir_ / "other" / "sub" / "h.txt"}));
}

// Folders made just before a folder above them is renamed: their creation
// is read after the rename, under the old path, where no folder is any
// more. The rename's arrival walks the renamed folder again, and those
// folders are heard at their new place.
TEST_F(ChangeNotifierTest, FoldersMadeJustBeforeAFolderAboveIsRenamedAreHeardWhereItWent) {
  constexpr int kTrees = 12;
  for (int i = 0; i < kTrees; ++i) fs::create_directories(root_ / ("a" + std::to_string(i)) / "b");
  ASSERT_TRUE(debouncer_->watch(root_).ok());
  wait_until([&] { return debouncer_->watch_count() >= 1 + 2 * kTrees; });
  // One at a time, once the watcher is done with the one before: nothing
  // else is walked when the creation is read.
  for (int i = 0; i < kTrees; ++i) {
    const std::string a = "a" + std::to_string(i);
    fs::create_directory(root_ / a / "b" / "p");
    fs::rename(root_ / a, root_ / (a + "r"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < kTrees; ++i) write("root/a" + std::to_string(i) + "r/b/p/f.txt", "x");
  auto heard = [&](const std::vector<Notification>& got) {
    for (int i = 0; i < kTrees; ++i)
      if (!contains(got, kCreateFile, {root_ / ("a" + std::to_string(i) + "r") / "b" / "p" / "f.txt"})) return false;
    return true;
  };
  EXPECT_TRUE(heard(gather_until(heard)));
  EXPECT_EQ(debouncer_->watch_count(), 1 + 3 * static_cast<std::size_t>(kTrees));
}

// Changes that never pause for the time-out still arrive while they go on.
TEST_F(ChangeNotifierTest, AnUnbrokenStreamOfChangesIsStillDelivered) {
  ASSERT_TRUE(debouncer_->watch(root_).ok());
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    for (int i = 0; writing && i < 2000; ++i) {
      std::ofstream(root_ / ("f" + std::to_string(i % 20))) << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto batch = rx_->recv_timeout(std::chrono::seconds(15));
  bool delivered_while_writing = batch.ok() && writing;
  writing = false;
  writer.join();
  EXPECT_TRUE(delivered_while_writing);
}

TEST_F(ChangeNotifierTest, AQueueOverflowSetsTheRescanFlag) {
  ASSERT_TRUE(debouncer_->watch(root_).ok());
  hooks_.inject_queue_overflow();
  auto rescan = [](const std::vector<Notification>& seen) {
    for (const auto& n : seen)
      if (n.attributes.rescan) return true;
    return false;
  };
  EXPECT_TRUE(rescan(gather_until(rescan)));
}

TEST_F(ChangeNotifierTest, ARemovedRootIsReportedAndLosesItsWatches) {
  fs::create_directories(root_ / "a");
  ASSERT_TRUE(debouncer_->watch(root_).ok());
  fs::remove_all(root_);
  auto seen = gather_until(has(Remove{ItemKind::Folder}, {root_}));
  EXPECT_TRUE(contains(seen, Remove{ItemKind::Folder}, {root_}));
  wait_until([&] { return debouncer_->watch_count() == 0; });  // IN_IGNORED may still be queued
  EXPECT_EQ(debouncer_->watch_count(), 0u);
}

TEST_F(ChangeNotifierTest, AFileRootIsFollowedThroughAReplacementByRename) {
  fs::path file = write("root/manifest.json", "[]");
  write("root/other.json", "x");
  ASSERT_TRUE(debouncer_->watch(file).ok());
  write("root/.~zarptmp.abc123", "[1]");
  fs::rename(root_ / ".~zarptmp.abc123", file);
  write("root/other.json", "changed");
  // The temporary name is heard only as the old half of the pair.
  auto seen = gather_until(has(kFileRenamePair, {root_ / ".~zarptmp.abc123", file}));
  EXPECT_TRUE(contains(seen, kFileRenamePair, {root_ / ".~zarptmp.abc123", file}));
  EXPECT_EQ(seen.size(), 1u);
  // The watch still holds after the replacement.
  write("root/manifest.json", "[2]");
  seen = gather_until(has(Modify{ModifySort::Data}, {file}));
  EXPECT_TRUE(contains(seen, Modify{ModifySort::Data}, {file}));
}

TEST_F(ChangeNotifierTest, AFileRootWhoseFolderMovesAwayIsRemovedAndNoLongerHeard) {
  fs::path file = write("root/manifest.json", "[]");
  ASSERT_TRUE(debouncer_->watch(file).ok());
  fs::rename(root_, dir_ / "moved");
  auto seen = gather_until(has(Remove{ItemKind::File}, {file}));
  ASSERT_TRUE(contains(seen, Remove{ItemKind::File}, {file}));
  EXPECT_EQ(debouncer_->watch_count(), 0u);
  // Back at its place, it is watched again.
  fs::create_directory(root_);
  write("root/manifest.json", "[1]");
  ASSERT_TRUE(debouncer_->watch(file).ok());
  write("moved/manifest.json", "[2]");
  write("root/manifest.json", "[3]");
  seen = gather_until(has(Modify{ModifySort::Data}, {file}));
  EXPECT_TRUE(contains(seen, Modify{ModifySort::Data}, {file}));
  EXPECT_FALSE(mentions(seen, dir_ / "moved" / "manifest.json"));
}

TEST_F(ChangeNotifierTest, ARootMovedIntoAnotherRootIsReportedAsThePair) {
  fs::path other = dir_ / "other";
  fs::create_directories(other / "inner");
  ASSERT_TRUE(debouncer_->watch(root_).ok());
  ASSERT_TRUE(debouncer_->watch(other).ok());
  fs::rename(other, root_ / "other");
  auto seen = gather_until(has(kFolderRenamePair, {other, root_ / "other"}));
  ASSERT_TRUE(contains(seen, kFolderRenamePair, {other, root_ / "other"}));
  EXPECT_EQ(seen.size(), 1u);
  // Its tree is followed at the new place, and the old one is watched again
  // once something is there.
  write("root/other/inner/f.txt", "x");
  seen = gather_until(has(kCreateFile, {root_ / "other" / "inner" / "f.txt"}));
  EXPECT_TRUE(contains(seen, kCreateFile, {root_ / "other" / "inner" / "f.txt"}));
  fs::create_directory(other);
  ASSERT_TRUE(debouncer_->watch(other).ok());
  write("other/back.txt", "x");
  seen = gather_until(has(kCreateFile, {other / "back.txt"}));
  EXPECT_TRUE(contains(seen, kCreateFile, {other / "back.txt"}));
}

TEST_F(ChangeNotifierTest, TheWatchLimitNamesEveryFolderLeftUnwatched) {
  for (const char* f : {"a/a1", "b", "c"}) fs::create_directories(root_ / f);
  hooks_.limit_watches(2);
  auto watched = debouncer_->watch(root_);
  ASSERT_FALSE(watched.ok());
  ASSERT_TRUE(std::holds_alternative<TooManyWatches>(watched.error().kind));
  // The root and one folder of five are watched; the walk stops at the
  // third, which is named with the two it had not reached.
  EXPECT_EQ(debouncer_->watch_count(), 2u);
  auto named = watched.error().paths;
  EXPECT_EQ(named.size(), 3u) << describe(watched.error());
  // Every error batch until a batch of notifications with the rescan flag
  // came (`until_rescan`) or, without it, until the first error.
  auto errors_until = [&](bool until_rescan) {
    std::vector<NotifyError> errors;
    bool rescanned = false;
    for (auto deadline = Clock::now() + kPatience;
         (until_rescan ? !rescanned : errors.empty()) && Clock::now() < deadline;) {
      auto batch = rx_->recv_timeout(std::chrono::milliseconds(200));
      if (!batch) continue;
      if (auto* more = std::get_if<std::vector<NotifyError>>(&*batch))
        errors.insert(errors.end(), more->begin(), more->end());
      else
        for (const auto& n : std::get<std::vector<Notification>>(*batch)) rescanned = rescanned || n.attributes.rescan;
    }
    EXPECT_TRUE(rescanned || !until_rescan);
    return errors;
  };
  // A folder that arrives past the limit comes as an error batch naming it.
  fs::create_directory(root_ / "new");
  EXPECT_EQ(errors_until(false), (std::vector<NotifyError>{{TooManyWatches{}, {root_ / "new"}}}));
  // The walk after an overflow meets the limit at the same folders: they
  // were named already, so it names nothing; a folder left unwatched for
  // the first time is still named.
  hooks_.inject_queue_overflow();
  auto again = errors_until(true);
  EXPECT_TRUE(again.empty()) << describe(again.front());
  fs::create_directory(root_ / "newer");
  EXPECT_EQ(errors_until(false), (std::vector<NotifyError>{{TooManyWatches{}, {root_ / "newer"}}}));
}

TEST_F(ChangeNotifierTest, AnUnwatchedRootIsNoLongerHeard) {
  fs::path other = dir_ / "other";
  fs::create_directory(other);
  ASSERT_TRUE(debouncer_->watch(root_).ok());
  ASSERT_TRUE(debouncer_->watch(other).ok());
  ASSERT_TRUE(debouncer_->unwatch(root_).ok());
  write("root/silent.txt", "x");
  write("other/heard.txt", "x");
  auto seen = gather_until(has(kCreateFile, {other / "heard.txt"}));
  ASSERT_TRUE(contains(seen, kCreateFile, {other / "heard.txt"}));
  EXPECT_FALSE(mentions(seen, root_ / "silent.txt"));
}

TEST_F(ChangeNotifierTest, WatchErrors) {
  auto missing = debouncer_->watch(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), (NotifyError{PathNotFound{}, {dir_ / "missing"}}));
  auto not_root = debouncer_->unwatch(root_);
  ASSERT_FALSE(not_root.ok());
  EXPECT_EQ(not_root.error(), (NotifyError{WatchNotFound{}, {root_}}));
  // Watching twice keeps one root: one unwatch releases it.
  ASSERT_TRUE(debouncer_->watch(root_).ok());
  ASSERT_TRUE(debouncer_->watch(root_ / "").ok());
  ASSERT_TRUE(debouncer_->unwatch(root_).ok());
  EXPECT_FALSE(debouncer_->unwatch(root_).ok());
  EXPECT_EQ(debouncer_->watch_count(), 0u);
}

TEST(NotifyErrors, FromErrno) {
  EXPECT_EQ(error_from_errno(ENOENT, "/p"), (NotifyError{PathNotFound{}, {"/p"}}));
  EXPECT_EQ(error_from_errno(ENOSPC, "/p"), (NotifyError{TooManyWatches{}, {"/p"}}));
  EXPECT_EQ(error_from_errno(EACCES, "/p"), (NotifyError{Io{ErrorKind::PermissionDenied}, {"/p"}}));
  EXPECT_EQ(describe(NotifyError{Io{ErrorKind::NotFound}, {"/a", "/b"}}), "Io(NotFound) [\"/a\", \"/b\"]");
  EXPECT_FALSE(Debouncer::create(std::chrono::milliseconds(0), channel<DebouncedBatch>().first).ok());
}

TEST(FileIdentifierTest, SurvivesARename) {
  char tmpl[] = "/tmp/zarp-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  std::ofstream(dir / "a") << "x";
  auto before = read_file_identifier(dir / "a");
  fs::rename(dir / "a", dir / "b");
  auto after = read_file_identifier(dir / "b");
  ASSERT_TRUE(before.ok() && after.ok());
  EXPECT_EQ(*before, *after);
  EXPECT_EQ(read_file_identifier(dir / "a").error(), ErrorKind::NotFound);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zarp::platform::notify
