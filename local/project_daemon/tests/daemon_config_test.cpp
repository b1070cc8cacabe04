/*
 * Checks where the daemon's configuration finds its files, that the later steps carry the paths
 * over unchanged, and that loading fails when the environment names no usable folder.
 */
#include "local/project_daemon/src/service/daemon_config.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "local/tests/config_home.h"

namespace zarp::project_daemon {
namespace {

class DaemonConfigTest : public zarp::testing::ConfigHomeTest {};

TEST_F(DaemonConfigTest, PathsLieInTheStoresConfigurationFolder) {
  auto config = load_daemon_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->user_manifest, store_ / "users.json");
  EXPECT_EQ(config->project_manifest, store_ / "project_manifest.json");
  EXPECT_EQ(config->local_config, store_ / "local_config.json");
  EXPECT_EQ(config->update_port, 7048);
  EXPECT_TRUE(config->sync_records);

  DaemonConfig verbatim = make_config_paths_verbatim(config.value());
  EXPECT_EQ(verbatim, config.value());

  // The watcher's configuration is derived from the daemon's, so both must name the same three
  // files; a difference would leave changes to a file unnoticed.
  EventConfig events = event_config(verbatim);
  EXPECT_EQ(events.user_manifest, verbatim.user_manifest);
  EXPECT_EQ(events.project_manifest, verbatim.project_manifest);
  EXPECT_EQ(events.local_config, verbatim.local_config);
  EXPECT_TRUE(events.sync_records);
}

TEST_F(DaemonConfigTest, NoConfigurationFolderBuildsNoConfiguration) {
  // Copied into a string, since the pointer from getenv may not survive the setenv below.
  std::optional<std::string> home;
  if (const char* h = getenv("HOME")) home = h;
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "also/relative", 1);
  // Both variables are relative and so name no folder. HOME is put back before the first ASSERT,
  // which would otherwise leave the function with it still changed.
  auto config = load_daemon_config();
  home ? ::setenv("HOME", home->c_str(), 1) : ::unsetenv("HOME");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(config.error().message, "system settings directory not found");
}

}  // namespace
}  // namespace zarp::project_daemon
