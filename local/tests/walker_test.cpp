#include "local/src/common/walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "local/tests/local_test_support.h"
#include "platform/src/fs.h"
#include "platform/src/stop_signals.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;

class FolderWalk : public zarp::testing::TempDirTest {
 protected:
  void make(const std::vector<std::string>& folders) {
    for (const std::string& f : folders) fs::create_directories(data() / f);
  }
  fs::path data() const { return dir_ / "data"; }

  // The folders a walk of the data root visits, relative to it; checks on
  // the way that every folder comes after its parent.
  std::vector<std::string> walked(const IgnoreMatcher* rules) {
    std::vector<std::string> out;
    std::set<fs::path> seen{data()};
    walk_folders(data(), rules, [&](const fs::path& p) {
      EXPECT_TRUE(seen.count(p.parent_path())) << p;
      seen.insert(p);
      out.push_back(fs::relative(p, data()).string());
    });
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FolderWalk, HiddenLinkedAndIgnoredFolders) {
  fs::create_directories(dir_ / ".zarp");
  write(".zarp/project.json", "{}");
  write(".zarpignore",
        "data/raw\n"
        "tmp/\n"
        "Raw2/\n"
        "data/x/*\n"
        "!data/x/kept\n"
        "!tmp/inner\n");
  make({".zarp", ".git/inner", ".hidden", ".\xFF" "bin", "data.bak", "raw/deep", "a/raw", "a/tmp/inner", "tmp/inner",
        "raw2", "x/kept/deep", "x/dropped"});
  fs::create_directory_symlink(data() / "a", data() / "link");
  write("data/file.txt", "x");

  auto rules = load_project_ignore(dir_);
  ASSERT_TRUE(rules.ok());
  ASSERT_TRUE(rules.value().has_value());
  // ".\xFFbin" is hidden too: the rest of a name need not be text.
  const std::vector<std::string> expected = {"a", "a/raw", "data.bak", "raw2", "x", "x/kept", "x/kept/deep"};
  EXPECT_EQ(walked(&*rules.value()), expected);

  // Without rules only links, files, ".zarp" and hidden names are left out.
  const std::vector<std::string> all = {"a",   "a/raw",    "a/tmp",       "a/tmp/inner", "data.bak",
                                        "raw",        "raw/deep", "raw2", "tmp", "tmp/inner", "x", "x/dropped",
                                        "x/kept",     "x/kept/deep"};
  EXPECT_EQ(walked(nullptr), all);
}

// Whether a walk from `top` leaves out the folder `relative`: the stack grows
// folder by folder, as a walk reads it, and an excluded folder hides what
// lies inside it.
bool walk_precedence_excludes(const fs::path& top, const std::string& relative) {
  IgnoreStack stack = ignore_stack_above(top);
  add_folder_ignore_files(top, stack);
  fs::path current = top;
  for (const fs::path& name : fs::path(relative)) {
    if (name.empty()) continue;
    current /= name;
    if (is_excluded(stack, current, true)) return true;
    add_folder_ignore_files(current, stack);
  }
  return false;
}

// Of the ignore files that speak about a folder, the deeper folder's decides
// whatever its kind; in one folder ".zarpignore" decides before ".ignore",
// ".ignore" before ".gitignore", and that before the repository's exclude
// file. A deeper file that says nothing about the folder leaves the upper
// verdict standing.
TEST_F(FolderWalk, TheDeeperIgnoreFileDecidesWhateverItsKind) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, text
    std::vector<std::pair<std::string, bool>> folders;       // relative path, excluded
  };
  const std::vector<Case> cases = {
      {"a deeper .ignore brings back what .zarpignore excluded",
       {{".zarpignore", "skipkeep/\n"}, {"a/.ignore", "!skipkeep/\n"}},
       {{"skipkeep", true}, {"a/skipkeep", false}, {"b/skipkeep", true}}},
      {"a deeper .zarpignore brings back what .ignore excluded",
       {{".ignore", "raw/\n"}, {"a/.zarpignore", "!raw/\n"}},
       {{"raw", true}, {"a/raw", false}, {"a/b/raw", false}, {"b/raw", true}}},
      {"a deeper .ignore excludes what .zarpignore brought back",
       {{".zarpignore", "*.tmp/\n!keep.tmp/\n"}, {"a/.ignore", "keep.tmp/\n"}},
       {{"keep.tmp", false}, {"x.tmp", true}, {"a/keep.tmp", true}}},
      {"in one folder .zarpignore decides before .ignore",
       {{".zarpignore", "!x/\ny/\n"}, {".ignore", "x/\n!y/\n"}},
       {{"x", false}, {"y", true}}},
      {"a deeper file silent about a folder leaves the upper verdict",
       {{".zarpignore", "old/\n"}, {"a/.ignore", "other/\n"}},
       {{"a/old", true}, {"a/other", true}, {"a/new", false}}},
      {"nothing comes back from inside an excluded folder",
       {{".zarpignore", "data/\n"}, {"data/.ignore", "!keep/\n"}},
       {{"data/keep", true}}},
      {"a deeper .gitignore brings back what .zarpignore excluded",
       {{".git/HEAD", "ref: refs/heads/main\n"}, {".zarpignore", "build/\n"}, {"sub/.gitignore", "!build/\n"}},
       {{"build", true}, {"sub/build", false}}},
      {"in one folder .zarpignore decides before .gitignore and .ignore before it",
       {{".git/HEAD", "ref: refs/heads/main\n"}, {".gitignore", "tmp/\n!log/\n"}, {".zarpignore", "!tmp/\n"},
        {".ignore", "log/\n"}},
       {{"tmp", false}, {"log", true}}},
      {"the exclude file yields to the top's .zarpignore and to deeper files",
       {{".git/info/exclude", "cache/\nvendor/\n"}, {".zarpignore", "!vendor/\n"}, {"a/.ignore", "!cache/\n"}},
       {{"cache", true}, {"a/cache", false}, {"vendor", false}}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const fs::path top = dir_ / ("case" + std::to_string(k));
    for (const auto& [name, text] : c.files) {
      fs::create_directories((top / name).parent_path());
      write(fs::relative(top / name, dir_).string(), text);
    }
    for (const auto& [folder, excluded] : c.folders) {
      fs::create_directories(top / folder);
      EXPECT_EQ(walk_precedence_excludes(top, folder), excluded) << c.what << ": " << folder;
    }
  }
}

// Once the process is stopping, listings are empty and no file is replaced,
// so that the work in hand ends quickly and leaves every file whole. The
// flag lasts for the process, so the check runs in a child.
TEST_F(FolderWalk, AStoppingProcessListsNothingAndBeginsNoFile) {
  make({"a", "b"});
  const fs::path file = write("data/f.txt", "old");
  EXPECT_EXIT(
      {
        bool sound = list_folder(data()).size() == 3 && !platform::stop_requested();
        platform::request_stop();
        auto listed = read_folder(data());
        sound = sound && list_folder(data()).empty() && !listed.ok() && listed.error().code == EINTR;
        auto replaced = platform::replace_file_atomically(file, "new", ".~zarptmp.test");
        sound = sound && !replaced.ok() && replaced.error().code == EINTR;
        std::vector<std::string> walked;
        walk_folders(data(), nullptr, [&](const fs::path& p) { walked.push_back(p.string()); });
        sound = sound && walked.empty() && zarp::testing::read_file(file) == "old" && zarp::testing::entry_names(data()).size() == 3;
        std::exit(sound ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FolderWalk, RootIsNeverTested) {
  // The walk starts below the root even when its own name is hidden or ignored.
  const fs::path root = dir_ / ".hidden";
  fs::create_directories(root / "sub");
  IgnoreMatcher rules = ignore_matcher(dir_);
  ASSERT_TRUE(add_ignore_line(rules, ".hidden/").ok());
  std::vector<fs::path> seen;
  walk_folders(root, &rules, [&](const fs::path& p) { seen.push_back(p); });
  EXPECT_EQ(seen, std::vector<fs::path>{root / "sub"});
}

TEST_F(FolderWalk, ListingTypesWithoutFollowingLinks) {
  make({"a"});
  write("data/f", "x");
  fs::create_directory_symlink(data() / "a", data() / "to_folder");
  fs::create_symlink(data() / "f", data() / "to_file");
  std::map<std::string, EntryType> types;
  for (const FolderEntry& e : list_folder(data())) types[e.path.filename().string()] = e.type;
  const std::map<std::string, EntryType> expected = {
      {"a", EntryType::Folder}, {"f", EntryType::File}, {"to_file", EntryType::Symlink}, {"to_folder", EntryType::Symlink}};
  EXPECT_EQ(types, expected);
  EXPECT_EQ(sub_folders(data(), nullptr), std::vector<fs::path>{data() / "a"});
  // A folder that cannot be listed has no entries and walks as a leaf.
  EXPECT_TRUE(list_folder(dir_ / "missing").empty());
  EXPECT_TRUE(list_folder(data() / "f").empty());
  // The reporting listing says why; a link's followed type is its target's.
  EXPECT_EQ(read_folder(dir_ / "missing").error().code, ENOENT);
  EXPECT_EQ(read_folder(data() / "f").error().code, ENOTDIR);
  EXPECT_EQ(read_folder(data()).value().size(), 4u);
  fs::create_symlink(data() / "gone", data() / "dangling");
  std::map<std::string, EntryType> followed;
  for (const FolderEntry& e : list_folder(data())) followed[e.path.filename().string()] = followed_type(e);
  const std::map<std::string, EntryType> targets = {{"a", EntryType::Folder},         {"f", EntryType::File},
                                                    {"to_file", EntryType::File},     {"to_folder", EntryType::Folder},
                                                    {"dangling", EntryType::Other}};
  EXPECT_EQ(followed, targets);
}

}  // namespace
}  // namespace zarp::local
