/*
 * Checks how one user's settings are split over two files, runner and desktop, which share a file
 * name and lie in two folders below the configuration home. The single test takes them through
 * their states in order: absent, saved, one damaged, and no home folder to be found. Later stages
 * use the files left by earlier ones.
 */
#include "local/src/system/user_settings_files.h"

#include <gtest/gtest.h>

#include "local/tests/config_home.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using zarp::testing::read_file;

class UserSettingsFiles : public zarp::testing::ConfigHomeTest {};

TEST_F(UserSettingsFiles, TwoFilesOfOneNameInTwoFolders) {
  const ResourceId user = zarp::testing::fixed_id();
  const std::string name = "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9.json";
  EXPECT_EQ(user_settings_path(user).value(), config_ / "zarp-local/settings" / name);
  EXPECT_EQ(desktop_user_settings_path(user).value(), config_ / "zarp-desktop/settings" / name);

  // Nothing saved yet: both are NotFound, and the reply gives defaults.
  auto [desktop, runner] = load_user_settings(user);
  EXPECT_EQ(desktop.error(), IoSerde::io(ErrorKind::NotFound));
  EXPECT_EQ(runner.error(), IoSerde::io(ErrorKind::NotFound));

  runner::UserSettings r;
  r.max_tasks = json::NonZeroUsize{4};
  ASSERT_TRUE(save_runner_settings_for_user(user, r).ok());
  // Compared byte for byte: unset paths are written as null, not left out, and no newline ends the
  // file.
  EXPECT_EQ(read_file(config_ / "zarp-local/settings" / name),
            "{\n  \"python_path\": null,\n  \"r_path\": null,\n  \"continue_on_error\": false,\n  \"max_tasks\": 4\n}");
  ASSERT_TRUE(save_desktop_settings_for_user(user, settings::user::StoredDesktop{}).ok());
  EXPECT_EQ(read_file(config_ / "zarp-desktop/settings" / name),
            "{\n  \"input_debounce_ms\": 250,\n  \"disable_analysis_after\": \"False\"\n}");
  auto loaded = load_user_settings(user);
  EXPECT_EQ(loaded.first.value(), settings::user::StoredDesktop{});
  EXPECT_EQ(loaded.second.value(), r);

  // Only the desktop file is damaged. The desktop and analysis parts of the reply must carry the
  // same error, one of parsing and not of reading, while the runner part still loads.
  write("config/zarp-desktop/settings/" + name, "not json");
  settings::user::Settings reply = settings::user::reply(load_desktop_settings_for_user(user),
                                                         load_runner_settings_for_user(user));
  EXPECT_FALSE(reply.desktop.ok());
  EXPECT_FALSE(reply.desktop.error().is_io());
  EXPECT_EQ(reply.analysis.error(), reply.desktop.error());
  EXPECT_TRUE(reply.runner.ok());

  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(desktop_user_settings_path(user).error(), (IoError{ErrorKind::NotFound, ""}));
  EXPECT_EQ(user_settings_path(user).error().message, "system settings directory not found");
  // Without a folder to look in, loading gives the same error as for a file not yet saved, so
  // callers cannot tell the two apart by it.
  EXPECT_EQ(load_runner_settings_for_user(user).error(), IoSerde::io(ErrorKind::NotFound));
  EXPECT_EQ(save_runner_settings_for_user(user, r).error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace zarp::local
