#include "local/project_daemon/src/write/arriving_trees.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/event/container_identity.h"
#include "local/project_daemon/tests/event_fixture.h"
#include "local/project_daemon/tests/fixtures.h"
#include "local/project_daemon/tests/storm_fixture.h"
#include "local/project_daemon/tests/temporary_hook.h"
#include "local/src/common/names.h"
#include "platform/src/file.h"
#include "platform/src/fs.h"

namespace zarp::project_daemon {
namespace {

namespace fs = std::filesystem;

class ArrivingTreesTest : public testing::DaemonEventTest {
 protected:
  static bool has_config(const fs::path& folder) { return fs::exists(folder / local::kAppDir); }
  static std::vector<std::string> asset_paths(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& a : local::load_container_assets(folder).value()) out.push_back(a.path.string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The folders of one arrival are prepared side by side on the disk pool, and
// the first to ask builds the index of the graph's ids: asked by many at
// once, each answers as when asked alone.
TEST_F(ArrivingTreesTest, DepartedIdsAskedSideBySideAnswerAsWhenAskedAlone) {
  for (int i = 0; i < 300; ++i) container_at(data_ / ("c" + std::to_string(i)));
  load();
  // Copies of held containers (new ids), departed ones and new ones, whose
  // ids no project holds (both keep theirs).
  std::vector<fs::path> arrived;
  for (int i = 0; i < 12; ++i) {
    const fs::path folder = dir_ / "arrived" / std::to_string(i);
    if (i % 3 == 0) {
      fs::create_directories(folder);
      fs::copy(data_ / ("c" + std::to_string(i)) / local::kAppDir, folder / local::kAppDir,
               fs::copy_options::recursive);
    } else {
      container_at(folder);
      if (i % 3 == 1) state_.ledger.departed_ids.emplace(local::load_container_properties(folder).value().rid, folder);
    }
    arrived.push_back(folder);
  }
  std::vector<char> alone;
  const KeepsIds asked_alone = keeps_departed_ids(state_, project_);
  for (const fs::path& folder : arrived) alone.push_back(asked_alone(folder) ? 1 : 0);
  ASSERT_EQ(std::count(alone.begin(), alone.end(), 1), 8);
  for (int round = 0; round < 10; ++round) {
    const KeepsIds keep = keeps_departed_ids(state_, project_);
    std::vector<char> answers(arrived.size(), 2);
    std::atomic<size_t> ready = 0;
    std::vector<std::thread> askers;
    for (size_t a = 0; a < arrived.size(); ++a)
      askers.emplace_back([&, a] {
        ++ready;
        while (ready < arrived.size()) std::this_thread::yield();
        answers[a] = keep(arrived[a]) ? 1 : 0;
      });
    for (auto& asker : askers) asker.join();
    EXPECT_EQ(answers, alone) << "round " << round;
  }
}

TEST_F(ArrivingTreesTest, PlainFoldersBecomeContainersOfTheirFiles) {
  // A project-wide ignore file names one file and one folder; hidden and
  // ignored files are assets all the same, the ignored and hidden folders
  // and a link to a folder are left alone with what they hold.
  write_file(project_ / local::kIgnoreFile, "skip.tmp\nskipped/\n");
  fs::path a = data_ / "a";
  write_file(a / "one.csv");
  write_file(a / "b" / "two.csv");
  write_file(a / "b" / ".hidden");
  write_file(a / "b" / "skip.tmp");
  write_file(a / "b" / "c" / "three.csv");
  write_file(a / "skipped" / "inner" / "x");
  write_file(a / ".secret" / "x");
  fs::create_directory_symlink(a / "b", a / "link");

  EXPECT_TRUE(prepare_arriving_tree(*state_.ledger.readings, data_, a).empty());
  for (const auto& [folder, files] : std::vector<std::pair<fs::path, std::vector<std::string>>>{
           {a, {"one.csv"}}, {a / "b", {".hidden", "skip.tmp", "two.csv"}}, {a / "b" / "c", {"three.csv"}}}) {
    SCOPED_TRACE(folder);
    for (auto name : {local::kContainerFile, local::kAssetsFile, local::kContainerSettingsFile})
      EXPECT_TRUE(fs::exists(folder / local::kAppDir / name)) << name;
    EXPECT_EQ(local::load_container_properties(folder).value().properties.name, folder.filename().string());
    EXPECT_EQ(asset_paths(folder), files);
  }
  for (const auto& folder : {a / "skipped", a / "skipped" / "inner", a / ".secret"}) EXPECT_FALSE(has_config(folder));
  EXPECT_FALSE(fs::exists(a / "b" / local::kAppDir / "link"));

  // The prepared tree loads as containers, with nothing left to fix.
  load();
  EXPECT_TRUE(has_node("/a/b/c"));
  EXPECT_FALSE(has_node("/a/skipped"));
}

// Each copied container is named after its own folder: the copy's top, and
// a folder inside whose records name another (renamed where no daemon saw
// it, here "c", whose records still name "old").
TEST_F(ArrivingTreesTest, CopiedContainersGetNewIdsAndTheirFoldersNamesAndKeepTheRest) {
  fs::path original = dir_ / "original";
  fs::create_directories(original / "b");
  fs::create_directories(original / "old");
  container_at(original, {"one.csv"});
  container_at(original / "b", {"two.csv"});
  container_at(original / "old");
  fs::rename(original / "old", original / "c");
  write_file(original / local::kAppDir / local::kFlagsFile, "{}");
  fs::copy(original, data_ / "copy", fs::copy_options::recursive);

  EXPECT_TRUE(prepare_arriving_tree(*state_.ledger.readings, data_, data_ / "copy").empty());
  for (const auto& [rel, name] : {std::pair{fs::path(), "copy"}, std::pair{fs::path("b"), "b"}, std::pair{fs::path("c"), "c"}}) {
    SCOPED_TRACE(rel);
    fs::path before = original / rel;
    fs::path after = data_ / "copy" / rel;
    auto old_properties = local::load_container_properties(before).value();
    auto new_properties = local::load_container_properties(after).value();
    EXPECT_NE(new_properties.rid, old_properties.rid);
    EXPECT_EQ(new_properties.properties.name, name);
    old_properties.properties.name = name;
    EXPECT_EQ(new_properties.properties, old_properties.properties);
    EXPECT_EQ(new_properties.analyses, old_properties.analyses);
    auto old_assets = local::load_container_assets(before).value();
    auto new_assets = local::load_container_assets(after).value();
    ASSERT_EQ(new_assets.size(), old_assets.size());
    for (size_t i = 0; i < new_assets.size(); ++i) {
      EXPECT_NE(new_assets[i].rid, old_assets[i].rid);
      EXPECT_EQ(new_assets[i].path, old_assets[i].path);
      EXPECT_EQ(new_assets[i].properties, old_assets[i].properties);
    }
    EXPECT_EQ(local::load_container_settings(after).value(), local::load_container_settings(before).value());
  }
  EXPECT_TRUE(fs::exists(data_ / "copy" / local::kAppDir / local::kFlagsFile));
}

// The asset list of a copy is renewed before its container's id: when the
// list cannot be written back, the container keeps the id it shares with
// its original, so that the copy is still told as one and renewed whole
// later; a new container id over the original's asset ids would never be
// told again.
TEST_F(ArrivingTreesTest, ACopyWhoseAssetListCannotBeWrittenKeepsItsSharedId) {
  const fs::path original = dir_ / "original", copy = data_ / "copy";
  container_at(original, {"one.csv"});
  fs::copy(original, copy, fs::copy_options::recursive);
  const ResourceId shared = local::load_container_properties(original).value().rid;
  {
    // Only the asset list's write fails (the list is the one record that
    // starts with '[').
    platform::ScopedFileCall<ssize_t (*)(int, const void*, size_t)> full(
        &platform::FileCalls::write, [](int fd, const void* buf, size_t n) -> ssize_t {
          if (n > 0 && *static_cast<const char*>(buf) == '[') {
            errno = ENOSPC;
            return -1;
          }
          return ::write(fd, buf, n);
        });
    auto report = reassign_tree_ids(copy);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->size(), 1u);
  }
  EXPECT_EQ(local::load_container_properties(copy).value().rid, shared);
  EXPECT_EQ(local::load_container_assets(copy).value(), local::load_container_assets(original).value());
  EXPECT_FALSE(reassign_tree_ids(copy));
  EXPECT_NE(local::load_container_properties(copy).value().rid, shared);
  EXPECT_NE(local::load_container_assets(copy).value()[0].rid, local::load_container_assets(original).value()[0].rid);
}

TEST_F(ArrivingTreesTest, BrokenContainersAreReported) {
  fs::path tree = data_ / "t";
  fs::create_directories(tree / "empty" / local::kAppDir);  // an empty ".zarp": a broken container
  auto half = local::Container::create(tree / "half");
  fs::create_directories(tree / "half");
  ASSERT_TRUE(local::save_container_properties(StoredProperties{half.rid, half.properties, {}}, tree / "half").ok());
  container_at(tree);

  auto report = reassign_tree_ids(tree);
  ASSERT_TRUE(report);
  const folder_outcome::Sides missing_both{folder_side::LoadFailed{IoSerde::io(ErrorKind::NotFound)},
                                           folder_side::LoadFailed{IoSerde::io(ErrorKind::NotFound)}};
  const folder_outcome::Sides missing_assets{folder_side::Done{},
                                             folder_side::LoadFailed{IoSerde::io(ErrorKind::NotFound)}};
  std::map<fs::path, FolderOutcome> by_folder(report->begin(), report->end());
  EXPECT_EQ(by_folder.size(), 2u);
  EXPECT_EQ(by_folder.at(tree / "empty"), FolderOutcome{missing_both});
  EXPECT_EQ(by_folder.at(tree / "half"), FolderOutcome{missing_assets});
  EXPECT_NE(local::load_container_properties(tree / "half").value().rid, half.rid);

  // Neither is a plain folder: both stay, and no container is made.
  auto left = initialise_plain_folders(*state_.ledger.readings, *report);
  EXPECT_EQ(left, *report);
  EXPECT_FALSE(fs::exists(tree / "empty" / local::kAppDir / local::kContainerFile));
  EXPECT_NE(report_text(left).find("half"), std::string::npos);
}

TEST_F(ArrivingTreesTest, FoldersOutsideTheGraphAreLeftAlone) {
  write_file(data_ / local::kIgnoreFile, "ignored\n");
  const fs::path cases[] = {
      data_ / ".hidden" / "x",
      data_ / "ignored",
      data_ / "ignored" / "below",
      dir_ / "outside",
  };
  for (const auto& folder : cases) {
    SCOPED_TRACE(folder);
    fs::create_directories(folder);
    EXPECT_FALSE(is_data_tree_folder(data_, folder));
    EXPECT_TRUE(prepare_arriving_tree(*state_.ledger.readings, data_, folder).empty());
    EXPECT_FALSE(has_config(folder));
  }
  EXPECT_TRUE(is_data_tree_folder(data_, data_));
  // Asked directly, the walk still visits the folder it starts at.
  auto report = reassign_tree_ids(data_ / "ignored");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->size(), 2u);
}

// A tree of new folders moved while their records are written together, so
// many of them that the batch is flushed as a whole file system: each folder
// gets its records whole where it went, nothing is made again at the old
// place, and no temporary file is left anywhere.
TEST_F(ArrivingTreesTest, ATreeMovedWhileItsRecordsAreWrittenTogetherGetsThemWholeWhereItWent) {
  const int folders = static_cast<int>(platform::kWholeFileSystemFlushFrom / 3) + 1;  // three records each
  for (bool at_rename : {false, true}) {
    SCOPED_TRACE(at_rename ? "moved at the first rename into place" : "moved at the first temporary file");
    fs::remove_all(data_ / "a");
    fs::remove_all(data_ / "moved");
    fs::path folder = data_ / "a";
    for (int f = 0; f < folders; ++f) {
      write_file(folder / "x.csv");
      folder /= "n" + std::to_string(f);
    }
    testing::at_first_temporary = [&] { fs::rename(data_ / "a", data_ / "moved"); };
    testing::temporaries_to_pass = 0;
    {
      testing::TemporaryCallHook hook(at_rename);
      EXPECT_TRUE(prepare_arriving_tree(*state_.ledger.readings, data_, data_ / "a").empty());
    }
    EXPECT_FALSE(testing::at_first_temporary) << "nothing was moved";
    testing::at_first_temporary = nullptr;
    EXPECT_FALSE(fs::exists(data_ / "a"));
    for (const auto& entry : fs::recursive_directory_iterator(data_))
      EXPECT_FALSE(entry.path().filename().native().starts_with(local::kTmpPrefix)) << entry.path();
    // Named as the walk found it, the top folder's name is the old one.
    auto top = local::load_container_properties(data_ / "moved");
    EXPECT_TRUE(top.ok() && top.value().properties.name == "a");
    testing::expect_every_file_recorded(data_ / "moved");
  }
}

}  // namespace
}  // namespace zarp::project_daemon
