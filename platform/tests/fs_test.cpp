#include "platform/src/confined_folder.h"
#include "platform/src/file_copy.h"
#include "platform/src/fs.h"
#include "platform/src/held_folder.h"
#include "platform/src/path_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tests/temp_dir.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

namespace zarp::platform {
namespace {

namespace fs = std::filesystem;

class FsTest : public zarp::testing::TempDirTest {
 protected:
  // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file exists.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Lists one level, hidden names included. Directory order is unspecified, so the names are
  // sorted to make listings comparable.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FsTest, CanonicalPathResolvesLinksAndDots) {
  fs::create_directories(dir_ / "a" / "b");
  fs::create_directory_symlink(dir_ / "a" / "b", dir_ / "link");
  // The temporary directory may itself lie behind a link, so the expected paths start from its
  // resolved form.
  auto canonical_dir = canonical_path(dir_).value();
  // The link is followed before ".." applies: link is a/b, its parent is a, and b below that is
  // a/b again. Dropping "link/.." as text would give dir_/b, which does not exist.
  EXPECT_EQ(canonical_path(dir_ / "link" / ".." / "b" / ".").value(), canonical_dir / "a" / "b");
  EXPECT_EQ(canonical_path(dir_ / "missing").error().code, ENOENT);
  // Only the folder is resolved: a link stays itself, a missing entry in an
  // existing folder is no failure.
  EXPECT_EQ(canonical_parent_path(dir_ / "link").value(), canonical_dir / "link");
  EXPECT_EQ(canonical_parent_path(dir_ / "link" / "new.txt").value(), canonical_dir / "a" / "b" / "new.txt");
  // A final ".." is no name that could be kept, so it is resolved too: link leads to a/b, whose
  // parent is a.
  EXPECT_EQ(canonical_parent_path(dir_ / "link" / "..").value(), canonical_dir / "a");
  EXPECT_EQ(canonical_parent_path(dir_ / "missing" / "x").error().code, ENOENT);
}

// Which tests follow links: a link counts by its target, except for the
// tests of the entry itself.
TEST_F(FsTest, EntryTestsFollowLinksUnlessTheyAskForTheEntryItself) {
  fs::create_directory(dir_ / "folder");
  std::ofstream(dir_ / "file") << "x";
  // Relative link targets are looked up from the folder that holds the link, so "folder" here
  // means dir_/folder.
  fs::create_directory_symlink("folder", dir_ / "to-folder");
  fs::create_symlink("missing", dir_ / "dangling");
  struct Case {
    const char* name;
    bool exists, itself, folder, real_folder;
  };
  // The links are the rows that tell the four tests apart: to-folder passes all but
  // is_real_folder, and dangling passes only entry_itself_exists, because its target is missing.
  for (const Case& c : std::vector<Case>{{"folder", true, true, true, true},
                                         {"file", true, true, false, false},
                                         {"to-folder", true, true, true, false},
                                         {"dangling", false, true, false, false},
                                         {"missing", false, false, false, false}}) {
    EXPECT_EQ(entry_exists(dir_ / c.name), c.exists) << c.name;
    EXPECT_EQ(entry_itself_exists(dir_ / c.name), c.itself) << c.name;
    EXPECT_EQ(is_folder(dir_ / c.name), c.folder) << c.name;
    EXPECT_EQ(is_real_folder(dir_ / c.name), c.real_folder) << c.name;
  }
}

TEST_F(FsTest, AnUnnamedCopyKeepsTheBytesAndModeAndLeavesNothingBehindOnFailure) {
  write("from", std::string(300000, 'x'));
  ::chmod((dir_ / "from").c_str(), 0750);
  write("taken", "old");
  fs::create_directory(dir_ / "folder");
  auto here = OpenFolder::open(dir_);
  ASSERT_TRUE(here.ok());
  int claims = 0;
  // Counts how often a copy reports that it is claiming its place, so the test can tell whether a
  // failure came before or after that point.
  const auto claimed = [&] { ++claims; };
  EXPECT_EQ(UnnamedCopy::copy(dir_ / "folder", here.value(), ".~zarptmp.a", claimed).error().code, EISDIR);
  EXPECT_EQ(UnnamedCopy::copy(dir_ / "missing", here.value(), ".~zarptmp.a", claimed).error().code, ENOENT);
  // An unsuitable source is found out before the callback runs, so neither failed attempt counted.
  EXPECT_EQ(claims, 0);
  {
    auto copy = UnnamedCopy::copy(dir_ / "from", here.value(), ".~zarptmp.a", claimed);
    ASSERT_TRUE(copy.ok());
    // A refused name does not use up the copy: the same object takes "new" on the next line.
    EXPECT_EQ(copy->name("taken").error().code, EEXIST);
    ASSERT_TRUE(copy->name("new").ok());
  }
  // Only the copy that was really started called back, and it did so once although name() ran
  // twice.
  EXPECT_EQ(claims, 1);
  EXPECT_EQ(read(dir_ / "taken"), "old");
  EXPECT_EQ(read(dir_ / "new"), read(dir_ / "from"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "new").c_str(), &st), 0);
  // The source was given 0750 before the copy; the mask 07777 compares the set-id and sticky bits
  // along with the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // A copy that fails leaves nothing under any name.
  const auto before = names();
  // This guard lasts to the end of the test, so no copy that has to succeed may be added below it.
  ScopedFileCall failing_write(&FileCalls::copy_range, +[](int, int, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  });
  EXPECT_EQ(UnnamedCopy::copy(dir_ / "from", here.value(), ".~zarptmp.b").error().code, EIO);
  EXPECT_EQ(names(), before);
}

TEST_F(FsTest, RenameNoReplaceRefusesATakenName) {
  write("from", "new");
  write("to", "old");
  // A plain rename would silently replace "to", so both contents are checked after the refusal.
  EXPECT_EQ(rename_no_replace(dir_ / "from", dir_ / "to").error().code, EEXIST);
  EXPECT_EQ(read(dir_ / "from"), "new");
  EXPECT_EQ(read(dir_ / "to"), "old");
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(rename_no_replace(dir_ / "from", dir_ / "folder").error().code, EEXIST);

  // The two refusals left the source in place, so the same file can still move to a name that is
  // free.
  ASSERT_TRUE(rename_no_replace(dir_ / "from", dir_ / "free").ok());
  EXPECT_EQ(read(dir_ / "free"), "new");
  EXPECT_FALSE(entry_exists(dir_ / "from"));
}

TEST_F(FsTest, CreateFolderMakesOnlyOneLevel) {
  EXPECT_EQ(create_folder(dir_ / "x" / "y").error().code, ENOENT);
  ASSERT_TRUE(create_folder(dir_ / "x").ok());
  EXPECT_EQ(create_folder(dir_ / "x").error().code, EEXIST);
  ASSERT_TRUE(create_folders(dir_ / "p" / "q" / "r").ok());
  EXPECT_TRUE(is_folder(dir_ / "p" / "q" / "r"));
  // An existing folder counts as success here, while create_folder above reports EEXIST for one.
  ASSERT_TRUE(create_folders(dir_ / "p" / "q").ok());
  write("file", "x");
  EXPECT_FALSE(create_folders(dir_ / "file" / "sub").ok());
}

TEST_F(FsTest, AtomicReplaceCreatesAndReplacesKeepingTheBits) {
  const fs::path target = dir_ / "f.json";
  ASSERT_TRUE(replace_file_atomically(target, "first", ".~t1").ok());
  EXPECT_EQ(read(target), "first");
  // The mode is changed between the two writes. The second write puts a new file in place of the
  // old one, so these bits survive only if they are carried over to it.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(replace_file_atomically(target, "second", ".~t2").ok());
  EXPECT_EQ(read(target), "second");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The listing holds the target alone, so neither .~t1 nor .~t2 outlived its write.
  EXPECT_EQ(names(), std::vector<std::string>{"f.json"});
}

TEST_F(FsTest, AtomicReplaceRefusals) {
  EXPECT_EQ(replace_file_atomically(dir_ / "missing" / "f", "x", ".~t").error().code, ENOENT);
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(replace_file_atomically(dir_ / "folder", "x", ".~t").error().code, EISDIR);
  // A taken temporary name is someone else's entry: it stays as it was.
  write(".~t", "theirs");
  write("f", "old");
  EXPECT_EQ(replace_file_atomically(dir_ / "f", "new", ".~t").error().code, EEXIST);
  EXPECT_EQ(read(dir_ / ".~t"), "theirs");
  EXPECT_EQ(read(dir_ / "f"), "old");
}

// Each step of the write fails in turn: the old content survives and the
// temporary file is gone.
TEST_F(FsTest, AFailedStepLeavesTheOldFileAndNoTemporary) {
  const fs::path target = write("f", "old content");
  // Runs one replacement under whatever guard the caller has in force, checks that the old file
  // stands alone and unchanged, and returns the error code. It returns 0 if the write succeeds,
  // which no caller expects.
  auto check = [&](const char* step) -> int {
    auto r = replace_file_atomically(target, "new content that is longer", ".~tmp");
    EXPECT_FALSE(r.ok()) << step;
    if (r.ok()) return 0;
    EXPECT_EQ(read(target), "old content") << step;
    EXPECT_EQ(names(), std::vector<std::string>{"f"}) << step;
    return r.error().code;
  };
  {
    // The first write succeeds partly, the second fails: a torn write.
    static int calls;
    // The static counter keeps its value between runs of the test in one process, and the half
    // write happens only while it is 0.
    calls = 0;
    ScopedFileCall guard(&FileCalls::write, +[](int fd, const void* buf, size_t n) -> ssize_t {
      // If all 26 bytes are offered at once, 13 reach the temporary file before the next call
      // fails, so the cleanup has to deal with a file that is partly written.
      if (calls++ == 0) return ::write(fd, buf, n / 2);
      errno = ENOSPC;
      return -1;
    });
    EXPECT_EQ(check("write"), ENOSPC);
  }
  {
    // A write that returns 0 sets no errno and makes no progress. The loop must give up with an
    // error of its own, EIO, instead of trying again without end.
    ScopedFileCall guard(&FileCalls::write, +[](int, const void*, size_t) -> ssize_t { return 0; });
    EXPECT_EQ(check("write zero"), EIO);
  }
  {
    // The contents are complete at this point but not known to be on disk, so the rename must not
    // happen.
    ScopedFileCall guard(&FileCalls::fsync, +[](int) -> int {
      errno = EIO;
      return -1;
    });
    EXPECT_EQ(check("fsync"), EIO);
  }
  {
    // This is the last step that can fail before the new content shows: the temporary file is
    // whole, yet it still has to be removed.
    ScopedFileCall guard(&FileCalls::rename, +[](const char*, const char*) -> int {
      errno = EXDEV;
      return -1;
    });
    EXPECT_EQ(check("rename"), EXDEV);
  }
}

// A batch replaces what it can and leaves each failed target as it was;
// a failed flush of the contents renames nothing. No temporary stays. A
// small batch flushes each file and its folder, a large one each file system
// twice.
TEST_F(FsTest, ABatchOfReplacementsIsDurableTogetherAndFailsPerFile) {
  // Static because the counting functions below capture nothing; both are set back to 0 for each
  // case.
  static int whole, single;
  struct Case {
    std::size_t extra_files;
    int whole_flushes;
    int single_flushes;  // each file written, then its folder once
  };
  // With no extra files, a and b are flushed once each and dir_ once, which makes 3; the two
  // entries that fail add nothing. With the extra files, the counts switch to two syncfs calls and
  // no fsync.
  for (const Case& c : {Case{0, 0, 2 + 1}, Case{kWholeFileSystemFlushFrom, 2, 0}}) {
    SCOPED_TRACE(c.extra_files);
    // The second case needs an empty directory, or the files of the first would appear in its
    // listing.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    write("a", "old a");
    fs::create_directory(dir_ / "folder");
    std::vector<FileReplacement> batch = {
        {dir_ / "a", "new a", ".~tmp.a"},
        {dir_ / "b", "new b", ".~tmp.b"},
        {dir_ / "missing" / "c", "new c", ".~tmp.c"},  // no such folder
        {dir_ / "folder", "new d", ".~tmp.d"},         // a folder is never replaced
    };
    std::vector<std::string> expected_names = {"a", "b", "folder"};
    for (std::size_t i = 0; i < c.extra_files; ++i) {
      batch.push_back({dir_ / ("x" + std::to_string(i)), "x", ".~tmp.x" + std::to_string(i)});
      expected_names.push_back("x" + std::to_string(i));
    }
    std::sort(expected_names.begin(), expected_names.end());
    whole = single = 0;
    {
      // Both guards count and then pass the call on to the system, so the batch behaves as it
      // would without them.
      ScopedFileCall count_whole(&FileCalls::syncfs, +[](int fd) -> int {
        ++whole;
        return ::syncfs(fd);
      });
      ScopedFileCall count_single(&FileCalls::fsync, +[](int fd) -> int {
        ++single;
        return ::fsync(fd);
      });
      // Results stand in the order of the batch, one for each entry, so the indexes below match
      // the list above. A failing entry neither stops nor shifts the others.
      auto results = replace_files_atomically(batch);
      ASSERT_EQ(results.size(), batch.size());
      EXPECT_TRUE(results[0].ok());
      EXPECT_TRUE(results[1].ok());
      // The extra parentheses keep the comma between the template arguments from splitting the
      // macro's argument in two.
      EXPECT_EQ(results[2], (Result<void, OsError>(Err{OsError{ENOENT}})));
      EXPECT_EQ(results[3], (Result<void, OsError>(Err{OsError{EISDIR}})));
    }
    EXPECT_EQ(whole, c.whole_flushes);
    EXPECT_EQ(single, c.single_flushes);
    EXPECT_EQ(read(dir_ / "a"), "new a");
    EXPECT_EQ(read(dir_ / "b"), "new b");
    EXPECT_EQ(names(), expected_names);

    // Keeps the entries for a and b, which can succeed, and drops the two that fail for reasons of
    // their own, so that the flush is the only possible cause of an error.
    batch.resize(2);
    batch[0].bytes = "newer a";
    batch[0].tmp_name = batch[1].tmp_name = ".~tmp.again";
    batch[1].path = dir_ / "e";
    for (std::size_t i = 0; i < c.extra_files; ++i)
      batch.push_back({dir_ / ("y" + std::to_string(i)), "y", ".~tmp.y" + std::to_string(i)});
    // Both files go into the same folder, where a temporary name that is already taken is refused
    // with EEXIST, so each entry needs its own.
    batch[1].tmp_name = ".~tmp.e";
    {
      // Small batches use fsync and large ones syncfs, so both must fail for one loop to cover the
      // two cases.
      ScopedFileCall fail_whole(&FileCalls::syncfs, +[](int) -> int {
        errno = EIO;
        return -1;
      });
      ScopedFileCall fail_single(&FileCalls::fsync, +[](int) -> int {
        errno = EIO;
        return -1;
      });
      for (const auto& r : replace_files_atomically(batch)) EXPECT_EQ(r, (Result<void, OsError>(Err{OsError{EIO}})));
    }
    EXPECT_EQ(read(dir_ / "a"), "new a");
    // The names match those from before this batch: neither e nor any y file was put in place, and
    // no temporary file stayed.
    EXPECT_EQ(names(), expected_names);
  }
}

// A folder renamed while a file is replaced in it (after the temporary file
// is written, before it is renamed into place): the file is replaced in the
// folder where it went, and no temporary file is left there, for one file
// and for a batch alike.
TEST_F(FsTest, AReplacementFinishesInItsFolderWhenTheFolderMovesMeanwhile) {
  static fs::path from, to;
  static bool moved;
  // Assigned here and not where they are declared, because a static is initialized only once while
  // dir_ belongs to the running test.
  from = dir_ / "a";
  to = dir_ / "b";
  // Takes the first flush as the moment to move the folder. The flag limits this to one move: a
  // second rename would find no source and throw.
  auto move_first = +[](int fd) -> int {
    if (!moved) fs::rename(from, to);
    moved = true;
    return ::fsync(fd);
  };
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    // The round before left its files in b, which must be gone for the next move to start from a
    // clean state.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    fs::create_directories(from);
    std::ofstream(from / "x.json") << "old";
    moved = false;
    {
      ScopedFileCall guard(&FileCalls::fsync, move_first);
      if (batch) {
        // Two files are few enough to be flushed one by one, so the fsync hook fires here as well.
        auto results = replace_files_atomically({{from / "x.json", "new", ".~zarptmp.x"}, {from / "y.json", "y", ".~zarptmp.y"}});
        for (const auto& r : results) EXPECT_TRUE(r.ok());
      } else {
        EXPECT_TRUE(replace_file_atomically(from / "x.json", "new", ".~zarptmp.x").ok());
      }
    }
    // Without this check the test could pass its intent by: if nothing was flushed, the folder
    // never moved and the lines below would be looking in the wrong place.
    ASSERT_TRUE(moved);
    EXPECT_EQ(read(to / "x.json"), "new");
    if (batch) {
      EXPECT_EQ(read(to / "y.json"), "y");
    }
    for (const auto& e : fs::directory_iterator(to))
      EXPECT_FALSE(e.path().filename().string().starts_with(".~zarptmp.")) << e.path();
    // Writing by the old path, with its folders made again, would have brought a back.
    EXPECT_FALSE(fs::exists(from));
  }
}

TEST_F(FsTest, WritesThroughAHeldFolderFollowItWhereverItMoves) {
  fs::create_directories(dir_ / "a" / "f");
  fs::create_directories(dir_ / "elsewhere");
  HeldFolder held(dir_ / "a" / "f");
  ASSERT_TRUE(held.held());
  fs::rename(dir_ / "a", dir_ / "elsewhere" / "b");  // a folder above it moves
  ASSERT_TRUE(create_folder(held.path() / "sub").ok());
  // The path from held.path() leads to the folder itself, so two levels of entries are made below
  // it although the name it was opened by no longer exists.
  ASSERT_TRUE(replace_file_atomically(held.path() / "sub" / "x.json", "1", ".~zarptmp.t").ok());
  EXPECT_EQ(read(dir_ / "elsewhere" / "b" / "f" / "sub" / "x.json"), "1");
  EXPECT_FALSE(fs::exists(dir_ / "a"));  // nothing made again at the old place

  // Once the folder is gone, writes through it fail as writes by its path do.
  fs::remove_all(dir_ / "elsewhere");
  auto gone = create_folder(held.path() / "sub");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, ENOENT);

  // What cannot be held is written by its path: a link is not followed.
  fs::create_directories(dir_ / "target");
  fs::create_directory_symlink(dir_ / "target", dir_ / "link");
  HeldFolder link(dir_ / "link");
  // For a link nothing is held, and path() then gives back the path that was passed in.
  EXPECT_FALSE(link.held());
  EXPECT_EQ(link.path(), dir_ / "link");
}

TEST(ConfigFolder, ComesFromXdgOrHome) {
  // The data folder follows the same rules with its own variable and place.
  struct Case {
    // One value goes into both XDG variables, so an absolute one gives the same result for config
    // and data. A relative, empty or unset one is passed over in favour of HOME, which must itself
    // be absolute or there is no folder at all.
    const char* xdg;
    const char* home;
    std::optional<fs::path> expected;
    std::optional<fs::path> expected_data;
  };
  const Case cases[] = {
      {"/x/config", "/home/u", fs::path("/x/config/zarp-local"), fs::path("/x/config/zarp-local")},
      {"relative", "/home/u", fs::path("/home/u/.config/zarp-local"), fs::path("/home/u/.local/share/zarp-local")},
      {"", "/home/u", fs::path("/home/u/.config/zarp-local"), fs::path("/home/u/.local/share/zarp-local")},
      {nullptr, "/home/u", fs::path("/home/u/.config/zarp-local"), fs::path("/home/u/.local/share/zarp-local")},
      {nullptr, "relative", std::nullopt, std::nullopt},
      {nullptr, nullptr, std::nullopt, std::nullopt},
  };
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* saved_data = std::getenv("XDG_DATA_HOME");
  const char* saved_home = std::getenv("HOME");
  // The strings are copied before the first setenv, which may invalidate what getenv returned.
  // Afterwards the old pointers only tell whether a variable was set.
  std::string xdg_copy = saved_xdg ? saved_xdg : "", data_copy = saved_data ? saved_data : "",
              home_copy = saved_home ? saved_home : "";
  // Null removes the variable while "" sets it to an empty value; the table has a row for each.
  auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
  for (const Case& c : cases) {
    set("XDG_CONFIG_HOME", c.xdg);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(config_folder("zarp-local"), c.expected) << (c.xdg ? c.xdg : "(unset)");
    EXPECT_EQ(data_folder("zarp-local"), c.expected_data) << (c.xdg ? c.xdg : "(unset)");
  }
  set("XDG_CONFIG_HOME", saved_xdg ? xdg_copy.c_str() : nullptr);
  set("XDG_DATA_HOME", saved_data ? data_copy.c_str() : nullptr);
  set("HOME", saved_home ? home_copy.c_str() : nullptr);
}

TEST(RandomFromAlphabet, DrawsOnlyFromTheAlphabet) {
  // With two equally likely letters, the chance that 200 draws miss one of them is 2 in 2^200.
  const std::string s = random_from_alphabet("ab", 200);
  ASSERT_EQ(s.size(), 200u);
  EXPECT_EQ(s.find_first_not_of("ab"), std::string::npos);
  // 200 fair draws never give a single letter alone in practice.
  EXPECT_NE(s.find('a'), std::string::npos);
  EXPECT_NE(s.find('b'), std::string::npos);
}

}  // namespace
}  // namespace zarp::platform

namespace zarp::platform {
namespace {

TEST(PathNames, LastNameAndHidden) {
  // Slashes at the end are ignored, so "a//b//" gives b. What then remains must be a real name:
  // "x/./" comes down to "." and gives nothing, as do ".." and a path of slashes alone.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a/b", "b"},           {"a/b/", "b"},        {"a//b//", "b"},     {"/x", "x"},      {"b", "b"},
      {".hidden", ".hidden"}, {"x/.", std::nullopt}, {"x/y/..", std::nullopt}, {"x/./", std::nullopt},
      {"/", std::nullopt},    {"//", std::nullopt},  {"", std::nullopt},  {"..", std::nullopt},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(last_name(path), name) << path;
  // Only the first byte decides, so "." itself counts as hidden, and a byte that is not valid
  // UTF-8 does no harm after the dot or before it.
  for (const char* hidden : {".a", ".\xFF", ".~zarptmp.abcdef", "."}) EXPECT_TRUE(is_hidden_name(hidden)) << hidden;
  for (const char* shown : {"a", "a.b", "\xFF."}) EXPECT_FALSE(is_hidden_name(shown)) << shown;
}

// A name that only begins like the moved folder's is not below it.
TEST(PathNames, WhereAFolderMoveTakesAPath) {
  // Each row holds a path, the folder that moves to /c, and the new path. For /a/b/x/y the leading
  // /a/b is replaced and /x/y kept, giving /c/x/y. The match starts at the beginning of the path,
  // so /z/a/b is not affected.
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"/a/b", "/a/b", "/c"},       {"/a/b/x/y", "/a/b", "/c/x/y"}, {"/a/bx", "/a/b", std::nullopt},
      {"/a", "/a/b", std::nullopt}, {"/z/a/b", "/a/b", std::nullopt}, {"/z/b/x", "/a/b", std::nullopt},
  };
  for (const auto& [path, from, moved] : cases) EXPECT_EQ(text_moved(path, from, "/c"), moved) << path;
  // The root already ends in a slash, so the usual demand for a slash after the folder's text
  // would wrongly turn /a away.
  EXPECT_TRUE(text_at_or_below("/a", "/"));
  EXPECT_FALSE(text_at_or_below("/ab", "/a"));
  EXPECT_TRUE(text_at_or_below("ab/c", "ab"));
  EXPECT_FALSE(text_at_or_below("xb/c", "ab"));
}

}  // namespace
}  // namespace zarp::platform

namespace zarp::platform {
namespace {

// Adds a root with real folders and two links that lead out of it, one directly in the root and
// one deeper. Anything created through either link would appear in outside.
class ConfinedFolderTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    fs::create_directories(dir_ / "root" / "a" / "b");
    fs::create_directories(dir_ / "outside");
    std::ofstream(dir_ / "root" / "file") << "f";
    fs::create_directory_symlink(dir_ / "outside", dir_ / "root" / "link");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "root" / "a" / "last");
  }
};

TEST_F(ConfinedFolderTest, FoldersAreOpenedBeneathTheRootAndNeverThroughALink) {
  auto root = OpenFolder::open(dir_ / "root");
  ASSERT_TRUE(root.ok());
  struct Case {
    const char* relative;
    bool create;
    int error;  // 0: opened
  };
  // An empty path opens the root itself and "." is harmless. Any ".." is refused with EXDEV, even
  // in a/../a, which would end inside the root, and so is an absolute path. A link gives ELOOP
  // wherever it stands, also when folders may be created.
  for (const Case& c : std::vector<Case>{
           {"a/b", false, 0},          {"", false, 0},          {"a/./b/", false, 0},
           {"link", false, ELOOP},     {"link/x", false, ELOOP}, {"a/last", false, ELOOP},
           {"../root", false, EXDEV},  {"a/../a", false, EXDEV}, {"/tmp", false, EXDEV},
           {"missing/x", false, ENOENT}, {"file/x", false, ENOTDIR},
           {"a/b", true, 0},           {"link/new", true, ELOOP}, {"a/last/new", true, ELOOP},
           {"a/new/deeper", true, 0},  {"file/new", true, ENOTDIR},
       }) {
    SCOPED_TRACE(std::string(c.relative) + (c.create ? " created" : ""));
    auto opened = open_beneath(root.value(), c.relative, c.create);
    EXPECT_EQ(opened.ok() ? 0 : opened.error().code, c.error);
    if (opened.ok()) {
      EXPECT_TRUE(fs::is_directory(opened->path()));
    }
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "root" / "a" / "new" / "deeper"));
  // The creating cases through both links left no trace at their target.
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  auto b = open_beneath(root.value(), "a/b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->shown(), fs::canonical(dir_ / "root" / "a" / "b"));

  // A folder is created exclusively: a name taken by a link is taken.
  EXPECT_EQ(create_folder_in(root.value(), "link").error().code, EEXIST);
  auto made = create_folder_in(root.value(), "made");
  ASSERT_TRUE(made.ok());
  // entry_in describes the link and not the folder behind it, which also shows that the refused
  // creation left the link in place.
  EXPECT_TRUE(S_ISLNK(entry_in(root.value(), "link")->st_mode));
}

TEST_F(ConfinedFolderTest, ACopyTakesItsNameOnlyWholeAndNeverReplaces) {
  std::ofstream(dir_ / "from") << "content";
  auto into = OpenFolder::open(dir_ / "root" / "a" / "b");
  ASSERT_TRUE(into.ok());
  auto entries = [&] {
    std::set<std::string> all;
    for (const auto& e : fs::directory_iterator(dir_ / "root" / "a" / "b")) all.insert(e.path().filename());
    return all;
  };
  {
    bool empty_before_bytes = false;
    // The flag starts as false, so the check below fails both when the callback never runs and
    // when the folder already shows an entry at that moment.
    auto copy = UnnamedCopy::copy(dir_ / "from", into.value(), ".~zarptmp.t1", [&] { empty_before_bytes = entries().empty(); });
    ASSERT_TRUE(copy.ok());
    EXPECT_TRUE(empty_before_bytes);
    EXPECT_TRUE(entries().empty());
    ASSERT_TRUE(copy->name("x").ok());
  }
  EXPECT_EQ(read(dir_ / "root" / "a" / "b" / "x"), "content");
  {
    auto copy = UnnamedCopy::copy(dir_ / "from", into.value(), ".~zarptmp.t2");
    ASSERT_TRUE(copy.ok());
    // The target of this link does not exist. Naming the copy "y" must neither replace the link
    // nor create victim through it.
    fs::create_symlink(dir_ / "outside" / "victim", dir_ / "root" / "a" / "b" / "y");
    EXPECT_EQ(copy->name("x").error().code, EEXIST);
    EXPECT_EQ(copy->name("y").error().code, EEXIST);
  }  // never named: gone
  EXPECT_EQ(entries(), (std::set<std::string>{"x", "y"}));
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "victim"));

  // Where there are no unnamed files, a temporary name stands in until the
  // copy is named, and goes with a copy that never is.
  ScopedFileCall no_tmpfile(&FileCalls::openat, +[](int dir, const char* path, int flags, mode_t mode) {
    // O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared; testing for any
    // common bit would also refuse plain folder opens.
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return ::openat(dir, path, flags, mode);
  });
  {
    auto copy = UnnamedCopy::copy(dir_ / "from", into.value(), ".~zarptmp.t3");
    ASSERT_TRUE(copy.ok());
    // Unlike the unnamed copy above, this one is visible under its temporary name while it waits.
    EXPECT_EQ(entries(), (std::set<std::string>{"x", "y", ".~zarptmp.t3"}));
    EXPECT_EQ(copy->name("x").error().code, EEXIST);
    ASSERT_TRUE(copy->name("z").ok());
  }
  EXPECT_EQ(read(dir_ / "root" / "a" / "b" / "z"), "content");
  { ASSERT_TRUE(UnnamedCopy::copy(dir_ / "from", into.value(), ".~zarptmp.t4").ok()); }
  // The copy made under t4 was destroyed at the end of its statement without a name, and its
  // temporary file went with it.
  EXPECT_EQ(entries(), (std::set<std::string>{"x", "y", "z"}));

  // A copy that fails leaves nothing.
  ScopedFileCall full(&FileCalls::copy_range, +[](int, int, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  });
  EXPECT_EQ(UnnamedCopy::copy(dir_ / "from", into.value(), ".~zarptmp.t5").error().code, ENOSPC);
  EXPECT_EQ(entries(), (std::set<std::string>{"x", "y", "z"}));
  // EISDIR and not ENOSPC: the folder is turned away before any bytes are copied.
  EXPECT_EQ(UnnamedCopy::copy(dir_ / "root", into.value(), ".~zarptmp.t6").error().code, EISDIR);
}

}  // namespace
}  // namespace zarp::platform
