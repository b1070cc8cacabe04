// What a hostile front end or an unusual file system does to the commands:
// paths with a NUL byte, relative paths where absolute ones are meant, a
// container folder swapped for a link between the check and the work, a
// file system that refuses to rename without replacing, and names too long
// for the trash's records. Every call answers, nothing outside the project
// changes, and the program goes on. Against the real daemon, as in
// fs_commands_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <set>

#include "core/src/json/utf8.h"
#include "desktop/app/src/shell/gio_trash.h"
#include "desktop/app/tests/fs_commands_fixture.h"
#include "platform/src/file.h"

namespace zarp::desktop::testing {
namespace {

// A suite of its own, with its own daemon, so that it runs beside the others.
class HostileInputsTest : public FileCommandsTest {};

fs::path outside_the_project() { return DaemonProjects::root_ / "elsewhere"; }
fs::path trashed() { return DaemonProjects::root_ / "share" / "Trash" / "files"; }

// Every entry below `root` with its content, links not followed.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    all[fs::relative(p, root).string()] =
        fs::is_symlink(p) ? "link " + fs::read_symlink(p).string() : fs::is_directory(p) ? "<folder>" : read_text(p);
  }
  return all;
}

// The container folder "data/a" swapped for a link to the user's folder
// elsewhere when the data folder is opened for the `swap_at`th time in
// a call: between a command's check of the folder and its work there.
struct FolderSwap {
  static inline std::string folder;
  static inline std::atomic<int> opens{0};
  static inline int swap_at = 0;
  static int open(const char* path, int flags, mode_t mode) {
    if (swap_at > 0 && folder == path && ++opens == swap_at) {
      const fs::path a = DaemonProjects::data() / "a";
      (void)::rename(a.c_str(), (a.string() + ".aside").c_str());
      (void)::symlink(outside_the_project().c_str(), a.c_str());
    }
    return ::open(path, flags, mode);
  }
};

// A file system that knows no RENAME_NOREPLACE and no unnamed files.
int refuse_flag_at(int, const char*, int, const char*) {
  errno = EINVAL;
  return -1;
}
int refuse_flag(const char*, const char*) {
  errno = EINVAL;
  return -1;
}
int no_unnamed_files(int dir, const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::openat(dir, path, flags, mode);
}

std::string nul(const std::string& before, const std::string& after) { return before + "\\u0000" + after; }

TEST_F(HostileInputsTest, EveryCallAnswersAndNothingOutsideChanges) {
  Harness trashing(HarnessOptions{{2, 2}, client_options(), std::make_shared<shell::GioTrash>(), nullptr});
  ASSERT_TRUE(trashing.setup().ok());
  FolderSwap::folder = data().string();
  // 246 bytes, 240 of them two-byte characters: its record's name would be
  // 256 bytes long, and a cut at 245 bytes would split a character.
  std::string long_name = "abcdef";
  for (int i = 0; i < 120; ++i) long_name += "\xC3\xA9";
  const std::string add = "add_file_system_resources";
  enum class Disk { Plain, NoRenameFlag };
  struct Case {
    std::string why, command, args;
    std::vector<std::string> answers;  // any one of them
    std::map<fs::path, std::string> files = {};  // what must stand where afterwards ("" absent)
    int swap_at = 0;                             // FolderSwap
    Disk disk = Disk::Plain;
  };
  for (const Case& c : std::vector<Case>{
           // Paths that a NUL byte would cut short, inside the project and out.
           {"a folder measured through a NUL", "file_size", R"({"paths":[")" + nul("$R/outside/folder.py", "/x") + R"("]})",
            {R"(reject "InvalidInput")"}},
           {"a folder copied through a NUL", add, resources({resource(nul("$R/outside/folder.py", "/x"), "/a", "Copy")}),
            {R"(reject "InvalidInput")"}, {{data() / "a" / "x", ""}}},
           {"a file moved through a NUL", add, resources({resource(nul("$R/outside/a.txt", "/x"), "/a", "Move")}),
            {R"(reject "InvalidInput")"}, {{out() / "a.txt", "outside a.txt"}, {data() / "a" / "x", ""}}},
           {"a script copied through a NUL", "project_add_analyses",
            R"({"project":"$P","resources":[{"path":")" + nul("$R/outside/run.py", "x") +
                R"(","parent":"/","action":"Copy"}]})",
            {R"(reject "InvalidInput")"}, {{analysis() / "run.py", ""}}},
           {"a container path with a NUL", "create_child_container", R"({"project":"$P","path":")" + nul("/a", "b") + R"("})",
            {R"(reject "InvalidInput")"}, {{data() / "a" / "b", ""}}},
           {"an asset path with a NUL", "asset_remove_file",
            R"({"project":"$P","container":"/a","asset":")" + nul("a.txt", "/x") + R"("})", {R"(reject "InvalidInput")"},
            {{data() / "a" / "a.txt", "in a"}}},
           {"a project folder with a NUL", "remove_all_flags",
            R"({"project":")" + nul("$R/p", "/x") + R"(","container":"/a","resource":"a.txt"})",
            {R"(reject "InvalidInput")"}},
           {"an interpreter with a NUL", "project_settings_runner_update",
            R"({"project":"$R/p","update":{"python_path":")" + nul("/usr/bin/python3", "x") +
                R"(","r_path":null,"continue_on_error":null,"max_tasks":null}})",
            {R"(reject "InvalidInput")"}, {{local::app_dir_path(root_ / "p") / "runner_settings.json", ""}}},
           // A relative path would be measured against the program's folder.
           {"a relative path measured", "file_size", R"({"paths":["outside/a.txt","$R/outside/a.txt"]})",
            {R"(reject [["outside/a.txt","InvalidInput"]])"}},
           // The container's folder becomes a link after the check: the
           // resource fails alone, or is written to the folder held open.
           {"a container swapped for a link during a copy", add, resources({resource("$R/outside/a.txt", "/a", "Copy")}),
            {expand(R"(reject [["$R/outside/a.txt","FilesystemLoop"]])"), "resolve null"},
            {{data() / "a.aside" / "a.txt", "in a"}},
            2},
           {"a container swapped for a link during a bulk rename", "container_rename_bulk",
            R"({"project":"$P","containers":["/a"],"name":"renamed"})",
            {R"(resolve [{"Err":"FilesystemLoop"}])", R"(resolve [{"Ok":null}])"},
            {{data() / "a.aside" / "a.txt", "in a"}, {data() / "renamed" / "a.txt", ""}},
            2},
           // Where the file system refuses to rename without replacing, the
           // name is claimed another way that cannot replace either.
           {"a container trashed without the rename flag", "container_trash", R"({"project":"$P","container":"/a"})",
            {"resolve null"}, {{data() / "a", ""}, {trashed() / "a" / "a.txt", "in a"}}, 0, Disk::NoRenameFlag},
           {"an asset's file trashed without the rename flag", "asset_remove_file",
            R"({"project":"$P","container":"/a","asset":"b.txt"})", {"resolve null"},
            {{data() / "a" / "b.txt", ""}, {trashed() / "b.txt", "old b"}}, 0, Disk::NoRenameFlag},
           {"a file copied without the rename flag", add, resources({resource("$R/outside/c.txt", "/a", "Copy")}),
            {"resolve null"}, {{data() / "a" / "c.txt", "outside c.txt"}}, 0, Disk::NoRenameFlag},
           {"a file moved without the rename flag", add, resources({resource("$R/outside/c.txt", "/a/sub", "Move")}),
            {"resolve null"}, {{data() / "a" / "sub" / "c.txt", "outside c.txt"}, {out() / "c.txt", ""}}, 0,
            Disk::NoRenameFlag},
           {"a file copied onto a taken name without the rename flag", add,
            resources({resource("$R/outside/a.txt", "/a", "Copy")}), {"resolve null"},
            {{data() / "a" / "a.txt", "in a"}, {data() / "a" / "a (1).txt", "outside a.txt"}}, 0, Disk::NoRenameFlag},
           // A name whose trash record's name would be too long, twice.
           {"a container with a long name trashed", "container_trash",
            R"({"project":"$P","container":"/)" + long_name + R"("})", {"resolve null"}, {{data() / long_name, ""}}},
           {"another container of that name trashed", "container_trash",
            R"({"project":"$P","container":"/)" + long_name + R"("})", {"resolve null"}, {{data() / long_name, ""}}},
       }) {
    SCOPED_TRACE(c.why);
    lay_out_files();
    fs::remove_all(outside_the_project());
    write_file(outside_the_project() / "victim.txt", "the user's own");
    ASSERT_TRUE(local::create_child_container_folder(data() / long_name).ok());
    const auto before = tree(outside_the_project());
    FolderSwap::opens = 0;
    FolderSwap::swap_at = c.swap_at;
    std::string answer;
    {
      platform::ScopedFileCall swap(&platform::FileCalls::open, &FolderSwap::open);
      const bool refuse = c.disk == Disk::NoRenameFlag;
      platform::ScopedFileCall flag_at(&platform::FileCalls::rename_noreplace_at,
                                       refuse ? &refuse_flag_at : platform::file_calls().rename_noreplace_at);
      platform::ScopedFileCall flag(&platform::FileCalls::rename_noreplace,
                                    refuse ? &refuse_flag : platform::file_calls().rename_noreplace);
      platform::ScopedFileCall unnamed(&platform::FileCalls::openat,
                                       refuse ? &no_unnamed_files : platform::file_calls().openat);
      answer = trashing.invoke_json(c.command, expand(c.args));
    }
    FolderSwap::swap_at = 0;
    // The swap must have come between the check and the work, or the row
    // shows nothing.
    if (c.swap_at > 0) {
      EXPECT_GE(FolderSwap::opens.load(), c.swap_at) << "the folder was never swapped";
    }
    std::vector<std::string> answers;
    for (const std::string& a : c.answers) answers.push_back(expand(a));
    EXPECT_NE(std::find(answers.begin(), answers.end(), answer), answers.end()) << answer;
    EXPECT_EQ(tree(outside_the_project()), before);
    for (const auto& [path, text] : c.files) {
      if (text.empty())
        EXPECT_FALSE(entry_taken(path)) << path;
      else
        EXPECT_EQ(read_text(path), text) << path;
    }
    // The program lives on and answers.
    EXPECT_EQ(trashing.invoke_json("target_os", "{}"), R"(resolve "linux")");
  }
  // Both long names went to the trash under names of their own, each short
  // enough for its record.
  std::set<std::string> long_ones;
  for (const auto& e : fs::directory_iterator(trashed()))
    if (e.path().filename().native().starts_with("abcdef")) long_ones.insert(e.path().filename().native());
  EXPECT_EQ(long_ones.size(), 2u);
  for (const std::string& name : long_ones) {
    EXPECT_LE(name.size() + std::string_view(".trashinfo").size(), 255u) << name;
    EXPECT_TRUE(json::is_valid_utf8(name)) << name;
    EXPECT_TRUE(fs::exists(trashed().parent_path() / "info" / (name + ".trashinfo"))) << name;
  }
}

}  // namespace
}  // namespace zarp::desktop::testing
