#include "local/project_daemon/src/server/startup_load.h"

#include <gtest/gtest.h>

#include "local/project_daemon/tests/event_fixture.h"
#include "local/src/common/json_file.h"

namespace zarp::project_daemon {
namespace {

namespace fs = std::filesystem;
namespace notify = platform::notify;
using fs_daemon::watcher_error::Processing;
using fs_daemon::watcher_error::Watch;

class StartupLoadTest : public testing::DaemonEventTest {
 protected:
  void SetUp() override {
    DaemonEventTest::SetUp();
    config_.user_manifest = dir_ / "cfg" / "users.json";
    config_.project_manifest = dir_ / "cfg" / "project_manifest.json";
    config_.local_config = dir_ / "cfg" / "local_config.json";
    write_file(config_.user_manifest, "[]");
    write_file(config_.local_config, R"({"user": null})");
  }
  static fs_daemon::WatcherMessage errors(std::vector<fs_daemon::WatcherError> list) {
    return fs_daemon::watcher_message::Err{std::move(list)};
  }
  static fs_daemon::WatcherError watch(notify::ErrorKindOf kind, std::vector<fs::path> paths) {
    return Watch{notify::NotifyError{std::move(kind), std::move(paths)}};
  }
};

TEST_F(StartupLoadTest, EmptyReportReadsEveryFileAndLoadsEachListedProjectInOrder) {
  // A path listed twice is loaded twice; a missing project still gets a state.
  write_file(config_.project_manifest,
             "[\"" + project_.string() + "\",\"" + (dir_ / "gone").string() + "\",\"" + project_.string() + "\"]");
  DaemonState state = load_daemon_state(config_, triage_first_report(config_, fs_daemon::watcher_message::Ok{}));
  EXPECT_EQ(state.user_manifest.value(), std::vector<User>{});
  EXPECT_EQ(state.local_config.value(), Config{});
  ASSERT_EQ(state.projects.size(), 3u);
  EXPECT_EQ(state.projects[0].path, project_);
  EXPECT_TRUE(state.projects[0].fs_resource.present);
  EXPECT_EQ(state.projects[1].path, dir_ / "gone");
  EXPECT_EQ(state.projects[2].path, project_);
}

// A kill -9 in the middle of record writes leaves their temporary files: the
// next start-up removes those over a minute old (none of its own writes is
// in flight yet), younger ones and the store's files stay; a load while the
// daemon runs keeps a temporary file for an hour.
TEST_F(StartupLoadTest, TheStartUpRemovesTemporaryFilesOverAMinuteOld) {
  write_file(config_.project_manifest, "[\"" + project_.string() + "\"]");
  container_at(data_ / "a");
  const std::vector<fs::path> folders = {data_ / "a", data_, project_, config_.user_manifest.parent_path()};
  auto app_dir = [](const fs::path& folder) {
    return folder.filename() == "cfg" ? folder : folder / local::kAppDir;
  };
  auto aged = [](const fs::path& file, std::chrono::seconds age) {
    write_file(file);
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
  };
  for (const fs::path& folder : folders) {
    aged(app_dir(folder) / ".~zarptmp.killed", std::chrono::seconds(90));
    aged(app_dir(folder) / ".~zarptmp.young", std::chrono::seconds(5));
  }
  // While the daemon runs, a minute is not enough.
  ASSERT_TRUE(load_container_node(data_ / "a").ok());
  EXPECT_TRUE(fs::exists(app_dir(data_ / "a") / ".~zarptmp.killed"));

  DaemonState state = load_daemon_state(config_, triage_first_report(config_, fs_daemon::watcher_message::Ok{}));
  ASSERT_EQ(state.projects.size(), 1u);
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());
    EXPECT_FALSE(fs::exists(app_dir(folder) / ".~zarptmp.killed"));
    EXPECT_TRUE(fs::exists(app_dir(folder) / ".~zarptmp.young"));
  }
  EXPECT_TRUE(fs::exists(local::container_file_path(data_ / "a")));
  EXPECT_EQ(leftover_temporary_age(), local::kStaleTemporaryAge);
}

TEST_F(StartupLoadTest, ReportedFilesAreNotReadAndTakeTheReportedError) {
  write_file(config_.project_manifest, "[\"" + project_.string() + "\"]");
  fs_daemon::WatcherMessage report = errors({
      watch(notify::PathNotFound{}, {config_.user_manifest}),
      watch(notify::Io{ErrorKind::PermissionDenied}, {config_.local_config}),
      // Errors for a project root, or for several paths, say nothing of
      // the application files.
      watch(notify::PathNotFound{}, {project_}),
      watch(notify::PathNotFound{}, {config_.project_manifest, config_.user_manifest}),
      // The file can still be read even when it cannot be watched.
      watch(notify::TooManyWatches{}, {config_.project_manifest}),
      Processing{{}, fs_daemon::ProcessingErrorKind::Canonicalize},
  });
  FirstReportTriage triage = triage_first_report(config_, report);
  EXPECT_EQ(triage.user_manifest, IoSerde::io(ErrorKind::NotFound));
  EXPECT_EQ(triage.local_config, IoSerde::io(ErrorKind::PermissionDenied));
  EXPECT_FALSE(triage.project_manifest);

  DaemonState state = load_daemon_state(config_, triage);
  EXPECT_EQ(state.user_manifest.error(), IoSerde::io(ErrorKind::NotFound));  // users.json exists, yet is not read
  EXPECT_EQ(state.local_config.error(), IoSerde::io(ErrorKind::PermissionDenied));
  EXPECT_EQ(state.projects.size(), 1u);
}

TEST_F(StartupLoadTest, LaterErrorForOneFileWins) {
  FirstReportTriage triage = triage_first_report(
      config_, errors({watch(notify::PathNotFound{}, {config_.user_manifest}),
                       watch(notify::Io{ErrorKind::Interrupted}, {config_.user_manifest})}));
  EXPECT_EQ(triage.user_manifest, IoSerde::io(ErrorKind::Interrupted));
}

TEST_F(StartupLoadTest, MissingOrBadManifestLoadsNoProject) {
  DaemonState missing = load_daemon_state(config_, {});
  EXPECT_EQ(missing.project_manifest.error(), IoSerde::io(ErrorKind::NotFound));
  EXPECT_TRUE(missing.projects.empty());
  write_file(config_.project_manifest, "{");
  DaemonState bad = load_daemon_state(config_, {});
  EXPECT_FALSE(bad.project_manifest.ok());
  EXPECT_TRUE(bad.projects.empty());
}

}  // namespace
}  // namespace zarp::project_daemon
