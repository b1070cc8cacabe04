/*
 * Checks how JSON records are written, replaced and loaded, and how temporary files left in a
 * folder are cleared. The tests plant entries in a scratch folder, call the store, then compare
 * both the file text and the sorted folder listing, so a forgotten temporary shows up as an extra
 * name. Clean-up is tried directly and also through the loaders, which must clear old temporaries
 * in the folders they read. The failure tests use an injected write error, a value that cannot be
 * encoded, a missing folder and a linked metadata folder.
 */
#include "local/src/common/json_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "core/src/project/asset.h"
#include "core/src/project/user.h"
#include "local/src/common/layout.h"
#include "local/src/project/container.h"
#include "local/src/project/folder_tree.h"
#include "local/src/project/local_project.h"
#include "local/src/system/app_files.h"
#include "local/tests/config_home.h"
#include "local/tests/local_test_support.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using zarp::testing::back_date;
using zarp::testing::entry_names;
using zarp::testing::read_file;

class JsonFile : public zarp::testing::TempDirTest {};

TEST_F(JsonFile, OnlyTemporaryFilesOlderThanAnHourAreRemoved) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool folder;
    bool removed;
  };
  // The ages straddle the limit of one hour: 61 minutes goes, 59 minutes stays. The prefix must
  // start the name, so "x.~zarptmp.a1b2c3" stays although it is two hours old.
  const std::vector<Case> cases = {
      {".~zarptmp.a1b2c3", 2h, false, true},
      {".~zarptmp.old", 61min, false, true},
      {".~zarptmp.young1", 10min, false, false},  // its writer may still be at work
      {".~zarptmp.edge", 59min, false, false},
      {".~zarptmp.dir", 2h, true, false},        // only files are leftovers of a write
      {"container.json", 2h, false, false},
      {"x.~zarptmp.a1b2c3", 2h, false, false},
  };
  for (const Case& c : cases) {
    if (c.folder)
      fs::create_directory(dir_ / c.name);
    else
      write(c.name, "{\"cut");
    // Dating comes last because creating or writing an entry sets its modification time to now.
    back_date(dir_ / c.name, c.age);
  }
  // Of the seven entries only "a1b2c3" and "old" are files with the prefix and past the limit,
  // hence 2.
  EXPECT_EQ(remove_stale_temporaries(dir_), 2u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
  // A folder that does not exist counts as nothing removed, not as an error.
  EXPECT_EQ(remove_stale_temporaries(dir_ / "missing"), 0u);
}

TEST_F(JsonFile, EveryTemporaryFileOfACopiedFolderIsRemovedWhateverItsAge) {
  using namespace std::chrono_literals;
  // Just written, so the clean-up by age would keep it; here it counts towards the two removed.
  write(".~zarptmp.young1", "{\"cut");
  write(".~zarptmp.a1b2c3", "{\"cut");
  back_date(dir_ / ".~zarptmp.a1b2c3", 2h);
  fs::create_directory(dir_ / ".~zarptmp.dir");
  write("container.json", "{}");
  write("x.~zarptmp.a1b2c3", "{}");
  // The target is relative to the link's own folder and names a regular file. A check that
  // followed the link would take it for a leftover, so its survival shows that the entry itself is
  // examined.
  fs::create_symlink("container.json", dir_ / ".~zarptmp.link");
  EXPECT_EQ(remove_copied_temporaries(dir_), 2u);
  EXPECT_EQ(entry_names(dir_), (std::vector<std::string>{".~zarptmp.dir", ".~zarptmp.link", "container.json",
                                                         "x.~zarptmp.a1b2c3"}));
  EXPECT_EQ(remove_copied_temporaries(dir_ / "missing"), 0u);
}

// Plants one temporary on each side of the age limit, so a loader that removes too much fails as
// clearly as one that removes nothing.
class StaleTemporaries : public zarp::testing::ConfigHomeTest {
 protected:
  // An old and a young temporary file in `folder`; returns the old one.
  fs::path plant(const fs::path& folder) {
    using namespace std::chrono_literals;
    fs::create_directories(folder);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file. A flush after back_date would make the file young again.
    std::ofstream(folder / ".~zarptmp.old123") << "[";
    std::ofstream(folder / ".~zarptmp.new123") << "[";
    back_date(folder / ".~zarptmp.old123", 3h);
    return folder / ".~zarptmp.old123";
  }
};

TEST_F(StaleTemporaries, TheStoresLoadersRemoveOldOnesTheyMeet) {
  // canonical() needs an existing path, so it resolves the scratch folder first and "p" is
  // appended afterwards.
  const fs::path project = fs::canonical(dir_) / "p";
  ASSERT_TRUE(LocalProject::create(project).value().save().ok());
  ASSERT_TRUE(Container::create(project / "data").save().ok());
  ASSERT_TRUE(Container::create(project / "data" / "a").save().ok());
  const std::vector<fs::path> folders = {app_dir_path(project), app_dir_path(project / "data"),
                                         app_dir_path(project / "data" / "a"), store_};
  // Planted after the saves, so a removal can only come from the loaders below.
  for (const fs::path& folder : folders) plant(folder);

  // Between them the three loads must reach all four folders: the project's metadata, that of the
  // container and its child, and the settings store.
  ASSERT_TRUE(load_project(project).ok());
  ASSERT_TRUE(load_folder_graph(project / "data").ok());
  ASSERT_TRUE(ProjectManifest::load_or_default().ok());
  for (const fs::path& folder : folders) {
    EXPECT_FALSE(fs::exists(folder / ".~zarptmp.old123")) << folder;
    EXPECT_TRUE(fs::exists(folder / ".~zarptmp.new123")) << folder;
  }
}

TEST_F(JsonFile, WritesPrettyTextWithoutFinalLineFeed) {
  const fs::path p = dir_ / "perm.json";
  ASSERT_TRUE(write_json_file(p, UserPermissions{true, false, true}).ok());
  // The exact bytes are fixed: two spaces of indent, members in this order and nothing after the
  // closing brace.
  EXPECT_EQ(read_file(p), "{\n  \"read\": true,\n  \"write\": false,\n  \"execute\": true\n}");
  EXPECT_EQ(load_json_file<UserPermissions>(p).value(), (UserPermissions{true, false, true}));
  EXPECT_EQ(entry_names(dir_), std::vector<std::string>{"perm.json"});
}

// Every way a write can fail leaves the old text whole and no temporary file.
TEST_F(JsonFile, AFailedWriteKeepsTheOldFile) {
  const fs::path p = write("assets.json", "[]");
  AssetList assets{Asset::create("a.csv")};
  {
    // The block limits the injected failure to this one write; the guard ends with it.
    zarp::testing::FailingWrites failing;
    auto r = write_json_file(p, assets);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::StorageFull);
  }
  EXPECT_EQ(read_file(p), "[]");
  EXPECT_EQ(entry_names(dir_), std::vector<std::string>{"assets.json"});

  // A value without JSON form is refused before the file is touched.
  assets.front().path = "bad\xff.csv";
  // The byte 0xff never occurs in UTF-8, so the path has no JSON string. No failure is injected
  // here: the refusal comes from the value alone.
  auto r = write_json_file(p, assets);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (IoError{ErrorKind::InvalidData, "path contains invalid UTF-8 characters"}));
  EXPECT_EQ(read_file(p), "[]");
  EXPECT_EQ(entry_names(dir_), std::vector<std::string>{"assets.json"});
}

TEST_F(JsonFile, ReplacingNeedsAnExistingFile) {
  const fs::path p = dir_ / "perm.json";
  const UserPermissions perm{true, true, true};
  // A missing file and a missing folder give the same kind, and the empty listing below shows that
  // neither attempt created the record or left a temporary.
  EXPECT_EQ(replace_json_file(p, perm).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(replace_json_file(dir_ / "missing" / "perm.json", perm).error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(entry_names(dir_).empty());
  // "old" is not valid JSON, so replacing works without being able to parse what was there.
  write("perm.json", "old");
  ASSERT_TRUE(replace_json_file(p, perm).ok());
  EXPECT_EQ(load_json_file<UserPermissions>(p).value(), perm);
  // Writing creates, but never the folder.
  EXPECT_EQ(write_json_file(dir_ / "missing" / "perm.json", perm).error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// A ".zarp" folder is only ever the store's own: one that is a link fails
// every write into it, alone or in a batch, and nothing reaches the folder
// it names. Another folder that is a link is written through, as before.
TEST_F(JsonFile, NoRecordIsWrittenThroughAMetadataFolderThatIsALink) {
  const fs::path victim = dir_ / "victim" / ".zarp";
  fs::create_directories(victim);
  write("victim/.zarp/assets.json", "[]");
  fs::create_directories(dir_ / "c");
  fs::create_directory_symlink(victim, dir_ / "c" / ".zarp");
  const fs::path through = dir_ / "c" / ".zarp" / "assets.json";
  const AssetList assets{Asset::create("a.csv")};

  // Both single-file calls must refuse the link, since either could otherwise change the list in
  // the linked folder.
  EXPECT_EQ(write_json_file(through, assets).error().kind, ErrorKind::FilesystemLoop);
  EXPECT_EQ(replace_json_file(through, assets).error().kind, ErrorKind::FilesystemLoop);
  // Results come back one per file in the order given. The refused first entry does not stop the
  // second, whose own folder "c" is a real one.
  auto together = write_files_together({FileWrite{through, "[]"}, FileWrite{dir_ / "c" / "kept.json", "[]"}});
  ASSERT_EQ(together.size(), 2u);
  EXPECT_EQ(together[0].error().kind, ErrorKind::FilesystemLoop);
  EXPECT_TRUE(together[1].ok());
  EXPECT_EQ(read_file(victim / "assets.json"), "[]");
  // The listing also rules out a temporary file left in the folder behind the link.
  EXPECT_EQ(entry_names(victim), std::vector<std::string>{"assets.json"});

  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "settings");
  ASSERT_TRUE(write_json_file(dir_ / "settings" / "perm.json", UserPermissions{true, true, true}).ok());
  EXPECT_EQ(entry_names(dir_ / "elsewhere"), std::vector<std::string>{"perm.json"});
}

}  // namespace
}  // namespace zarp::local
