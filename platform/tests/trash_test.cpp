/*
 * Checks which paths count as lying in a trash folder, using path strings alone, with the home
 * trash moved by XDG_DATA_HOME and the mount trash named by the user's uid.
 */
#include "platform/src/trash.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace zarp::platform {
namespace {

TEST(Trash, InsideTheFilesFolderOfTheHomeTrashOrOfAMountTrash) {
  ::setenv("XDG_DATA_HOME", "/home/u/data", 1);
  const std::string uid = std::to_string(::getuid());
  // The root file system is always mounted, so "/" has its trash folders.
  struct Row {
    std::string path;
    bool in_trash;
  };
  // Only what lies below a `files` folder counts, not the folder itself, and names are compared
  // whole: `filesx` or a uid with an `x` appended must not match.
  const std::vector<Row> rows{
      {"/home/u/data/Trash/files/project", true},
      {"/home/u/data/Trash/files/project/data/a.txt", true},
      {"/home/u/data/Trash/files", false},
      {"/home/u/data/Trash/info/project.trashinfo", false},
      {"/home/u/data/Trash/filesx/project", false},
      {"/.Trash-" + uid + "/files/project", true},
      {"/.Trash/" + uid + "/files/project", true},
      {"/.Trash/" + uid + "x/files/project", false},
      {"/home/u/project", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_in_trash(row.path), row.in_trash) << row.path;
  EXPECT_EQ(trash_files_folders().front(), "/home/u/data/Trash/files");
}

}  // namespace
}  // namespace zarp::platform
