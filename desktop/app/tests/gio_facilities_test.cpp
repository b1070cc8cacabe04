#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "desktop/app/src/shell/gio_trash.h"
#include "desktop/app/src/shell/xdg_opener.h"
#include "platform/src/trash.h"
#include "platform/tests/temp_dir.h"

namespace zarp::desktop::shell {
namespace {

// GLib reads the XDG folders once per process: they are pointed at one
// temporary home before the first GIO call, with no system folders, so that
// no program of the machine is ever chosen to open a test file.
struct GioHome {
  std::filesystem::path root;
  GioHome() {
    char tmpl[] = "/tmp/zarp-gio-XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root / "data" / "applications");
    std::filesystem::create_directories(root / "config");
    std::filesystem::create_directories(root / "none");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
  }
  ~GioHome() { std::filesystem::remove_all(root); }
};
const GioHome& gio_home() {
  static GioHome home;
  return home;
}

class GioFacilityTest : public zarp::testing::TempDirTest {
 protected:
  void SetUp() override {
    gio_home();
    TempDirTest::SetUp();
  }
};

TEST_F(GioFacilityTest, TrashMovesFilesAndFoldersIntoTheHomeTrashWithTheirRecord) {
  write("note.txt", "hello");
  std::filesystem::create_directories(dir_ / "folder" / "inner");
  const std::filesystem::path trash = gio_home().root / "data" / "Trash";
  for (const std::string name : {"note.txt", "folder"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(GioTrash().trash(dir_ / name).ok());
    EXPECT_FALSE(std::filesystem::exists(dir_ / name));
    EXPECT_TRUE(std::filesystem::exists(trash / "files" / name));
    EXPECT_TRUE(platform::is_in_trash(trash / "files" / name));
    EXPECT_TRUE(std::filesystem::exists(trash / "info" / (name + ".trashinfo")));
  }
}

TEST_F(GioFacilityTest, TrashingWhatIsMissingIsAnOsError) {
  using T = command::error::Trash;
  auto result = GioTrash().trash(dir_ / "missing");
  ASSERT_FALSE(result.ok());
  const T::Os* os = std::get_if<T::Os>(&result.error().value);
  ASSERT_TRUE(os);
  EXPECT_EQ(os->code, ENOENT);
  EXPECT_FALSE(os->description.empty());
}

TEST_F(GioFacilityTest, OpensWithXdgOpenGivenThePathAsOneArgument) {
  // A fake xdg-open first on PATH records each argument on a line of its own
  // and ends with the status the test gives it; the real one is never run.
  const std::filesystem::path bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  const std::filesystem::path out = dir_ / "args";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << out.string()
                                  << "\nexit \"$(cat " << (dir_ / "status").string() << ")\"\n";
  ::chmod((bin / "xdg-open").c_str(), 0755);
  const std::string saved = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  // Blanks, quotes and a shell's special characters reach it as they are.
  const std::filesystem::path note = write("a note; $(x) 'q'.txt", "hello");

  write("status", "0");
  EXPECT_EQ(XdgOpener().open(dir_ / "missing").error(), ErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(out));
  ASSERT_TRUE(XdgOpener().open(note).ok());
  std::ifstream in(out);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  EXPECT_EQ(args, std::vector<std::string>{note.string()});

  write("status", "3");
  EXPECT_EQ(XdgOpener().open(note).error(), ErrorKind::Other);
  ::setenv("PATH", (dir_ / "nothing").c_str(), 1);
  EXPECT_EQ(XdgOpener().open(note).error(), ErrorKind::NotFound);
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace zarp::desktop::shell
