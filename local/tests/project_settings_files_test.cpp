/*
 * Checks that the desktop and runner settings files of a project folder can be saved and loaded
 * separately, and that loading both gives a result for each. The stages run in order: a folder
 * without either file, a save and read back, then a save that must fail and leave the runner file
 * from the stage before.
 */
#include "local/src/project/project_settings_files.h"

#include <gtest/gtest.h>

#include "local/src/common/layout.h"
#include "local/tests/local_test_support.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;

class ProjectSettingsFiles : public zarp::testing::TempDirTest {};

TEST_F(ProjectSettingsFiles, SaveCreatesTheFolderAndLoadReadsBack) {
  const IoSerde missing = IoSerde::io(ErrorKind::NotFound);
  auto none = load_project_settings_files(dir_);
  EXPECT_EQ(none.first.error(), missing);
  EXPECT_EQ(none.second.error(), missing);

  const settings::project::StoredDesktop desktop{"raw data", DisableAnalysisAfter::Success};
  runner::Settings runner;
  runner.python_path = "/usr/bin/python3";
  runner.continue_on_error = true;
  ASSERT_TRUE(save_project_desktop_settings_file(dir_ / "p", desktop).ok());
  ASSERT_TRUE(save_project_runner_settings_file(dir_ / "p", runner).ok());
  auto both = load_project_settings_files(dir_ / "p");
  EXPECT_EQ(both.first.value(), desktop);
  EXPECT_EQ(both.second.value(), runner);
  EXPECT_EQ(load_project_desktop_settings_file(dir_ / "p").value(), desktop);

  // A path without a text form is refused and the old file kept.
  const std::string before = zarp::testing::read_file(runner_settings_file_path(dir_ / "p"));
  // The byte 0xFF occurs in no valid UTF-8, so this path cannot be stored as text.
  runner.r_path = "/opt/\xff/Rscript";
  EXPECT_EQ(save_project_runner_settings_file(dir_ / "p", runner).error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(zarp::testing::read_file(runner_settings_file_path(dir_ / "p")), before);
}

}  // namespace
}  // namespace zarp::local
