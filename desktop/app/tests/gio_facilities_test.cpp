#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "desktop/app/src/shell/gio_opener.h"
#include "desktop/app/src/shell/gio_trash.h"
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

TEST_F(GioFacilityTest, OpensWithTheProgramOfTheType) {
  // The one program registered for the file's type writes the path it was
  // given beside itself.
  const std::filesystem::path program = write("open.sh", "#!/bin/sh\necho \"$1\" > \"$0.tmp\"; mv \"$0.tmp\" \"$0.out\"\n");
  ::chmod(program.c_str(), 0755);
  const std::filesystem::path apps = gio_home().root / "data" / "applications";
  std::ofstream(apps / "zarp-test-open.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << program.string()
      << " %f\nMimeType=text/plain;application/octet-stream;\n";
  std::ofstream(gio_home().root / "config" / "mimeapps.list")
      << "[Default Applications]\ntext/plain=zarp-test-open.desktop\napplication/octet-stream=zarp-test-open.desktop\n";
  const std::filesystem::path note = write("note.txt", "hello");

  EXPECT_EQ(GioOpener().open(dir_ / "missing").error(), ErrorKind::NotFound);
  ASSERT_TRUE(GioOpener().open(note).ok());
  const std::filesystem::path out = program.string() + ".out";
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::string opened;
  std::getline(in, opened);
  EXPECT_EQ(opened, note.string());
}

}  // namespace
}  // namespace zarp::desktop::shell
