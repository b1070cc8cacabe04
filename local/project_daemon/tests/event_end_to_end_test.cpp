// Real changes on disk, seen by the real watcher, handled by process_event:
// one path per event family, from the write to the update.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "local/fs_daemon/src/watcher.h"
#include "local/project_daemon/tests/dispatch_fixture.h"
#include "local/src/project/analyses.h"

namespace zarp::project_daemon {
namespace {

namespace fs = std::filesystem;
using namespace zarp::testing;
using Clock = std::chrono::steady_clock;

class EventEndToEndTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    container_at(data_ / "a");
    write_file(config_.user_manifest, "[]");
    write_file(config_.project_manifest, "[\"" + project_.string() + "\"]");
    write_file(config_.local_config, "{\"user\":null}");
    load();
    state_.user_manifest = load_user_manifest(config_.user_manifest);
    state_.project_manifest = load_project_manifest(config_.project_manifest);
    state_.local_config = load_local_config(config_.local_config);

    auto handles = fs_daemon::start_fs_watcher(
        fs_daemon::daemon_watcher_config(config_.user_manifest, config_.project_manifest, config_.local_config),
        {project_});
    ASSERT_TRUE(handles.ok());
    watcher_.emplace(std::move(handles->client));
    messages_.emplace(std::move(handles->messages));
    auto first = messages_->recv_timeout(std::chrono::seconds(20));
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(std::holds_alternative<fs_daemon::watcher_message::Ok>(first.value()));
  }
  // Without its client the watcher's loop ends and its output closes.
  void TearDown() override {
    watcher_.reset();
    if (messages_)
      while (messages_->recv_timeout(std::chrono::seconds(20)).ok()) {
      }
    zarp::testing::expect_watcher_threads_ended();
    DispatchTest::TearDown();
  }

  // Feeds the watcher's batches to process_event until an update named
  // `wanted` comes out (at most 20 s); returns the names of all updates.
  std::vector<std::string> handle_until(const std::string& wanted) {
    std::vector<std::string> seen;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      auto message = messages_->recv_timeout(std::chrono::milliseconds(200));
      if (!message.ok()) continue;
      auto ctx = dispatch_context();
      for (const auto& name : update_names(process_watcher_message(ctx, std::move(message).value())))
        seen.push_back(name);
      if (std::find(seen.begin(), seen.end(), wanted) != seen.end()) return seen;
    }
    ADD_FAILURE() << "never saw " << wanted << "; saw " << ::testing::PrintToString(seen);
    return seen;
  }

  std::optional<platform::Receiver<fs_daemon::WatcherMessage>> messages_;
};

TEST_F(EventEndToEndTest, ApplicationFileEdited) {
  write_file(config_.user_manifest, json::encode_compact(std::vector<User>{User::create("a@b.c", "A")}).value());
  handle_until("UserManifest.Added");
  EXPECT_EQ(state_.user_manifest.value().size(), 1u);
}

TEST_F(EventEndToEndTest, ProjectFileSavedAtomically) {
  Project properties = local::load_project_properties(project_).value();
  properties.name = "renamed";
  ASSERT_TRUE(local::save_project_properties(project_, properties).ok());
  handle_until("Properties.Modified");
  EXPECT_EQ(resources().properties.value().name, "renamed");
}

TEST_F(EventEndToEndTest, FoldersArriveInTheDataTree) {
  fs::create_directories(data_ / "a" / "made");
  handle_until("Subgraph.Inserted");
  EXPECT_TRUE(has_node("/a/made"));
  EXPECT_TRUE(fs::exists(data_ / "a" / "made" / ".zarp" / "container.json"));

  fs::copy(data_ / "a", data_ / "copy", fs::copy_options::recursive);
  handle_until("Subgraph.Inserted");
  EXPECT_TRUE(has_node("/copy"));
  EXPECT_NE(at("/copy").properties.value().rid, at("/a").properties.value().rid);
}

TEST_F(EventEndToEndTest, AssetFileBecomesAnAsset) {
  write_file(data_ / "a" / "new.csv", "1,2");
  // The handler registers the file in "assets.json"; its reload reports it.
  handle_until("Container.Assets");
  auto assets = at("/a").assets.value();
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].inner.path, fs::path("new.csv"));
  EXPECT_EQ(assets[0].fs_resource, FileResource::Present);
}

TEST_F(EventEndToEndTest, ContainerFolderRenamed) {
  fs::rename(data_ / "a", data_ / "b");
  handle_until("Subgraph.Renamed");
  // The container's name follows its folder: the handler saves it, and the
  // reload of that save brings the state in line with the file.
  handle_until("Container.Properties");
  EXPECT_FALSE(has_node("/a"));
  EXPECT_TRUE(has_node("/b"));
  expect_state_matches_disk();
}

TEST_F(EventEndToEndTest, ContainerFileSavedAtomically) {
  auto loaded = local::Container::load(data_ / "a");
  ASSERT_TRUE(loaded.ok());
  local::Container container = std::move(loaded).value();
  container.properties.description = "edited";
  ASSERT_TRUE(container.save().ok());
  handle_until("Container.Properties");
  EXPECT_EQ(at("/a").properties.value().properties.description, std::optional<std::string>("edited"));
}

TEST_F(EventEndToEndTest, AnalysisFileAppears) {
  // Scripts are registered only in a project whose "analyses.json" loads.
  ASSERT_TRUE(local::Analyses::create(project_).save().ok());
  handle_until("Analyses.Created");
  write_file(project_ / "analysis" / "fit.py", "print(1)");
  // The handler adds the script to "analyses.json"; its reload reports it.
  handle_until("Analyses.Modified");
  const auto& analyses = resources().analyses.value();
  ASSERT_EQ(analyses.size(), 1u);
  EXPECT_EQ(analyses[0].fs_resource, FileResource::Present);
  expect_state_matches_disk();
}

}  // namespace
}  // namespace zarp::project_daemon
