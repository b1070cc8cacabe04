#include "local/src/project/folder_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "local/src/common/layout.h"
#include "local/src/common/walker.h"
#include "local/src/project/local_project.h"
#include "local/tests/local_test_support.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using zarp::testing::back_date;

// A project whose data root holds containers a, a/b, c, data.bak and,
// left out of every walk, the hidden .git and .hidden, the ignored raw and
// a/skip (but not SKIP: patterns keep letter case), a link to a, and a file.
class FolderTreeLoad : public zarp::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(LocalProject::create(dir_).value().save().ok());
    write(".zarpignore", "\xEF\xBB\xBF" "data/raw\nskip/\n");
    for (const char* sub : {"", "a", "a/b", "c", "data.bak", ".git", ".hidden/inner", "raw", "a/skip", "SKIP"}) {
      Container c = Container::create(data() / sub);
      c.assets.push_back(Asset::create("f.csv"));
      ASSERT_TRUE(c.save().ok());
    }
    fs::create_directory_symlink(data() / "a", data() / "link");
    write("data/file.txt", "x");
    write("data/c/.zarp/flags.json", "{\"x\": 1}");
  }
  fs::path data() const { return fs::canonical(dir_) / "data"; }
  fs::path rel(const fs::path& p) const { return p.lexically_relative(data()); }
};

TEST_F(FolderTreeLoad, LoadsTheEnteredFoldersParentsFirstInListingOrder) {
  auto graph = load_folder_graph(dir_ / "data");
  ASSERT_TRUE(graph.ok());
  ASSERT_TRUE(all_folders_loaded(*graph));
  const auto& folders = graph->folders;
  const auto rules = load_project_ignore(fs::canonical(dir_)).value();
  ASSERT_TRUE(rules);

  // Every folder comes after its parent, and its children are its
  // sub-folders that a walk keeps, in listing order.
  std::vector<fs::path> names;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const LoadedFolder& f = folders[i];
    names.push_back(rel(f.path));
    if (i == 0) {
      EXPECT_FALSE(f.parent);
    } else {
      ASSERT_TRUE(f.parent);
      EXPECT_LT(*f.parent, i);
    }
    std::vector<fs::path> children;
    for (std::size_t c : f.children) children.push_back(folders[c].path);
    EXPECT_EQ(children, sub_folders(f.path, &*rules)) << f.path;
    EXPECT_EQ(f.files.assets->size(), 1U);
  }
  std::vector<fs::path> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<fs::path>{".", "SKIP", "a", "a/b", "c", "data.bak"}));

  // Flags are read as they are, a broken file a value like any other.
  for (const LoadedFolder& f : folders) {
    if (rel(f.path) == "c") {
      EXPECT_FALSE(f.flags.ok());
      EXPECT_FALSE(f.flags.error().is_io());
    } else {
      EXPECT_EQ(f.flags, (Result<FlagMap, IoSerde>{Err{IoSerde::io(ErrorKind::NotFound)}})) << f.path;
    }
  }

  // The same folders give the same graph on any number of threads.
  for (unsigned threads : {1U, 8U}) EXPECT_EQ(load_folder_graph(dir_ / "data", {threads}), graph) << threads;
}

TEST_F(FolderTreeLoad, TheTreeKeysContainersByIdWithChildrenInListingOrder) {
  auto graph = load_folder_graph(data()).value();
  auto tree = load_folder_tree(data());
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->nodes.size(), graph.folders.size());
  EXPECT_EQ(tree->root, graph.folders[0].files.properties->rid);
  for (const LoadedFolder& f : graph.folders) {
    const ResourceId id = f.files.properties->rid;
    ChildIds expected;
    for (std::size_t c : f.children) expected.push_back(graph.folders[c].files.properties->rid);
    EXPECT_EQ(tree->edges.at(id), expected);
    EXPECT_EQ(tree->nodes.at(id).base_path, f.path);
    EXPECT_EQ(tree->nodes.at(id).assets, *f.files.assets);
  }
}

TEST_F(FolderTreeLoad, AnOldTemporaryFolderGoesWithAllItHoldsAndNothingALinkInItNames) {
  using namespace std::chrono_literals;
  // What a duplicate killed midway leaves: its staging folder with copied
  // records, here also holding a link to a file and one to a folder that
  // are not the staging folder's own.
  fs::create_directories(dir_ / "outside" / "folder");
  write("outside/keep.txt", "kept");
  struct Case {
    std::string path;  // below the data folder
    std::chrono::seconds age;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".~zarptmp.a1b2c3", 2h, true},
      {"a/.~zarptmp.d4e5f6", 61min, true},
      {"c/.~zarptmp.young1", 10min, false},  // its command may still be at work
      {".hidden/.~zarptmp.inner", 2h, false},  // hidden folders are never listed
      {"a/.old", 2h, false},
  };
  for (const Case& c : cases) {
    const fs::path staged = data() / c.path / "data" / "child";
    ASSERT_TRUE(Container::create(staged).save().ok());
    fs::create_symlink(dir_ / "outside" / "keep.txt", staged / "file");
    fs::create_directory_symlink(dir_ / "outside" / "folder", staged / "folder");
    back_date(data() / c.path, c.age);
  }
  ASSERT_TRUE(load_folder_tree(dir_ / "data").ok());
  for (const Case& c : cases) EXPECT_EQ(fs::exists(data() / c.path), !c.removed) << c.path;
  EXPECT_EQ(zarp::testing::read_file(dir_ / "outside" / "keep.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(dir_ / "outside" / "folder"));
}

TEST_F(FolderTreeLoad, TheRootIsAlwaysLoadedAndWithoutProjectNoIgnoreFileIsRead) {
  // Outside any project, even a broken ignore file beside it is not read.
  const fs::path lone = dir_ / "elsewhere" / ".raw";
  write(".zarpignore", "[");
  fs::create_directories(lone / "raw");
  fs::remove_all(dir_ / ".zarp");
  for (const fs::path& p : {lone, lone / "raw"}) ASSERT_TRUE(Container::create(p).save().ok());
  auto tree = load_folder_tree(lone);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->nodes.size(), 2U);
}

TEST_F(FolderTreeLoad, FailuresOfTheRootTheIgnoreFileAndTheFolders) {
  using Root = TreeLoadError::Root;
  EXPECT_EQ(load_folder_tree(dir_ / "missing").error(), TreeLoadError{Root{ErrorKind::NotFound}});
  EXPECT_EQ(load_folder_tree(dir_ / "data" / "file.txt").error(), TreeLoadError{Root{ErrorKind::NotADirectory}});

  // A folder without container files fails the load, and the graph still
  // holds every other folder, loaded; its one sub-folder too, which takes
  // the place a metadata folder would have in its link count.
  fs::create_directories(dir_ / "data" / "a" / "bare" / "inner");
  ASSERT_TRUE(Container::create(dir_ / "data" / "a" / "bare" / "inner").save().ok());
  auto failed = load_folder_tree(dir_ / "data");
  ASSERT_FALSE(failed.ok());
  const auto* load = std::get_if<TreeLoadError::Load>(&failed.error().value);
  ASSERT_NE(load, nullptr);
  ASSERT_EQ(load->graph.folders.size(), 8U);
  EXPECT_EQ(std::count_if(load->graph.folders.begin(), load->graph.folders.end(),
                          [](const LoadedFolder& f) { return f.path.filename() == "inner"; }),
            1);
  for (const LoadedFolder& f : load->graph.folders) {
    const bool bare = f.path.filename() == "bare";
    EXPECT_EQ(f.files.properties.ok(), !bare) << f.path;
    if (bare) {
      EXPECT_EQ(f.files.properties.error(), IoSerde::io(ErrorKind::NotFound));
    }
  }

  // A malformed pattern fails the load with its line, before any folder.
  const fs::path ignore = write(".zarpignore", "a/\n# c\n[z-a]\n");
  auto bad = load_folder_tree(dir_ / "data");
  ASSERT_FALSE(bad.ok());
  const auto* ignored = std::get_if<TreeLoadError::Ignore>(&bad.error().value);
  ASSERT_NE(ignored, nullptr);
  EXPECT_EQ(ignored->path, fs::canonical(ignore));
  ASSERT_EQ(ignored->errors.size(), 1U);
  EXPECT_EQ(ignored->errors[0].line, std::optional<std::size_t>{3});
}


// The loader reads a metadata file from its folder's listing only when that
// shows a plain file; every other entry must give what the one reader by
// path gives, entry by entry.
TEST_F(FolderTreeLoad, EveryMetadataEntryLoadsAsTheReaderByPathLoadsIt) {
  const fs::path c = data() / "c";
  const fs::path app = app_dir_path(c);
  const fs::path elsewhere = app_dir_path(data() / "a");
  // Each case puts one entry in place of a metadata file (or of the
  // metadata folder) of a freshly saved container c.
  struct Case {
    const char* name;
    fs::path entry;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a FIFO", assets_file_path(c), [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", container_settings_file_path(c), [](const fs::path& p) { fs::create_directory(p); }},
      {"missing", container_file_path(c), [](const fs::path&) {}},
      {"a link to a file", assets_file_path(c),
       [&](const fs::path& p) { fs::create_symlink(assets_file_path(data() / "a"), p); }},
      {"a dangling link", container_file_path(c), [&](const fs::path& p) { fs::create_symlink(c / "nothing", p); }},
      {"a linked metadata folder", app, [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); }},
      {"a flags file that is a folder", flags_file_path(c), [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(app);
    ASSERT_TRUE(Container::create(c).save().ok());
    fs::remove_all(k.entry);
    k.make(k.entry);
    auto graph = load_folder_graph(data());
    ASSERT_TRUE(graph.ok());
    const LoadedFolder* loaded = nullptr;
    for (const LoadedFolder& f : graph->folders)
      if (f.path == c) loaded = &f;
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->files, load_container(c));
    const fs::path flags = flags_file_path(c);
    const bool listed = fs::exists(fs::symlink_status(flags));
    Result<FlagMap, IoSerde> expected = Err{IoSerde::io(ErrorKind::NotFound)};
    if (listed) expected = load_flags_file(flags);
    EXPECT_EQ(loaded->flags, expected);
  }
}

}  // namespace
}  // namespace zarp::local
