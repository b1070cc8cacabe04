#include "local/project_daemon/src/event/process_event.h"

#include <gtest/gtest.h>

#include <set>

#include "local/project_daemon/tests/dispatch_fixture.h"

namespace zarp::project_daemon {
namespace {

namespace fs = std::filesystem;
using namespace zarp::testing;

class ProcessEventTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    container_at(data_ / "a");
    load();
  }
  // Everything the state holds of the project, for before-and-after checks.
  std::pair<ProjectData, std::map<std::string, std::string>> snapshot() const {
    return {to_project_data(resources()), containers_by_path(graph())};
  }
};

TEST_F(ProcessEventTest, PlainFilesAndOtherKindsChangeNothing) {
  write_file(data_ / "a" / "notes.txt");
  fs::create_directories(data_ / "a" / "plain");
  struct Case {
    const char* label;
    fs_daemon::EventKind kind;
    std::vector<fs::path> paths;
  };
  const fs::path file = data_ / "a" / "notes.txt";
  const Case cases[] = {
      {"file created", ek::File{rs::Created{}}, {file}},
      {"file removed", ek::File{rs::Removed{}}, {file}},
      {"file renamed", ek::File{rs::Renamed{}}, {file, data_ / "a" / "n.txt"}},
      {"file modified", ek::File{rs::Modified{fs_daemon::ModifiedKind::Data}}, {file}},
      {"file moved", ek::File{rs::Moved{}}, {file, data_ / "n.txt"}},
      {"folder renamed", ek::Folder{rs::Renamed{}}, {data_ / "a" / "plain", data_ / "a" / "p2"}},
      {"folder modified", ek::Folder{rs::Modified{fs_daemon::ModifiedKind::Other}}, {data_ / "a" / "plain"}},
      {"folder removed", ek::Folder{rs::Removed{}}, {data_ / "a" / "plain"}},
      {"nonresource", ek::Nonresource{}, {file}},
      {"unclassified", ek::Any{}, {file}},
      {"out of sync", ek::OutOfSync{}, {}},
      {"graph modified", ek::Graph{ev::graph::Modified{}}, {data_ / "a"}},
      {"wrong number of paths", ek::File{rs::Renamed{}}, {file}},
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(send(c.kind, c.paths).empty());
    EXPECT_EQ(snapshot(), before);
  }
}

// A new tree holding a folder that cannot be made a container (its records
// are broken) is prepared once: its plain folders get one id each, the one
// written when it arrived, and the tree is inserted as the disk holds it.
TEST_F(ProcessEventTest, ATreeWithABrokenContainerInsideIsPreparedOnce) {
  write_file(data_ / "a" / "new" / "x.csv");
  write_file(data_ / "a" / "new" / "broken" / ".zarp" / "container.json", "{");
  auto updates = send(ek::Folder{rs::Created{}}, {data_ / "a" / "new"});
  EXPECT_EQ(update_names(updates), std::vector<std::string>{"Subgraph.Inserted"});
  // Each preparation writes the plain folder a new id: one noted, not two.
  EXPECT_EQ(state_.ledger.arrival_ids.size(), 1u);
  const auto id = local::load_container_properties(data_ / "a" / "new").value().rid;
  EXPECT_TRUE(state_.ledger.arrival_ids.contains(id));
  EXPECT_TRUE(has_node("/a/new/broken"));
  expect_state_matches_disk();
}

TEST_F(ProcessEventTest, FolderCreatedInTheDataTreeBecomesContainers) {
  write_file(data_ / "a" / "new" / "x.csv");
  write_file(data_ / "a" / "new" / "deep" / "y.csv");
  auto updates = send(ek::Folder{rs::Created{}}, {data_ / "a" / "new"});
  ASSERT_EQ(update_names(updates), std::vector<std::string>{"Subgraph.Inserted"});
  const auto& inserted = std::get<update::Subgraph::Inserted>(
      std::get<update::Project::Subgraph>(project_payload(updates[0]).value).value.value);
  EXPECT_EQ(inserted.parent, fs::path("/a"));
  ASSERT_EQ(inserted.graph.nodes.size(), 2u);
  EXPECT_EQ(inserted.graph.nodes[0].assets.value().at(0).inner.path, fs::path("x.csv"));
  EXPECT_EQ(update_project_id(updates[0]), project_id_);
  EXPECT_TRUE(has_node("/a/new/deep"));
  expect_state_matches_disk();
  // The event of the folder below, which the first one made a container
  // already, changes nothing.
  const auto deep_id = at("/a/new/deep").properties.value().rid;
  EXPECT_TRUE(send(ek::Folder{rs::Created{}}, {data_ / "a" / "new" / "deep"}).empty());
  EXPECT_EQ(local::load_container_properties(data_ / "a" / "new" / "deep").value().rid, deep_id);

  fs::create_directories(data_ / "top");
  updates = send(ek::Folder{rs::Created{}}, {data_ / "top"});
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(std::get<update::Subgraph::Inserted>(
                std::get<update::Project::Subgraph>(project_payload(updates[0]).value).value.value)
                .parent,
            fs::path("/"));
}

TEST_F(ProcessEventTest, FolderCreatedElsewhereStaysPlain) {
  struct Case {
    const char* label;
    fs::path folder;
    bool sync = true;
    bool break_properties = false;
  };
  const Case cases[] = {
      {"records not kept in step", data_ / "a" / "n1", false},
      {"next to the data folder", project_ / "beside"},
      {"inside a metadata folder", data_ / "a" / ".zarp" / "n2"},
      {"hidden", data_ / "a" / ".hidden"},
      {"in a project whose properties do not load", data_ / "a" / "n3", true, true},
      {"in no project", dir_ / "elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    config_.sync_records = c.sync;
    if (c.break_properties) write_file(config_file(project_, "project.json"), "{");
    load();
    fs::create_directories(c.folder);
    EXPECT_TRUE(send(ek::Folder{rs::Created{}}, {c.folder}).empty());
    EXPECT_FALSE(fs::exists(c.folder / ".zarp"));
  }
}

TEST_F(ProcessEventTest, BatchUpdatesFollowEventOrderWithTheirParents) {
  config_.sync_records = false;
  write_file(data_ / "a" / "one.csv");
  write_file(data_ / "two.csv");
  fs_daemon::EventBatch batch{
      make_event(ek::AssetFile{rs::Created{}}, {data_ / "a" / "one.csv"}),
      make_event(ek::Nonresource{}, {data_ / "gone"}),
      make_event(ek::AssetFile{rs::Created{}}, {data_ / "two.csv"}),
  };
  const auto first = batch[0].id, third = batch[2].id;
  auto ctx = dispatch_context();
  auto updates = process_event_batch(ctx, std::move(batch));
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].parent, first);
  EXPECT_EQ(updates[1].parent, third);
  EXPECT_NE(updates[0].id, updates[1].id);
  EXPECT_LT(to_string(updates[0].id), to_string(updates[1].id));  // time-ordered
}

// A copy staged under a temporary name and renamed into place (as a
// container's duplicate is): the watcher reports what it finds inside the
// new folder before the move itself. The move takes the whole tree in; the
// events before it find nothing to do, and log nothing.
TEST_F(ProcessEventTest, WhatAMoveFromATemporaryNameBringsIsTakenInByTheMoveAlone) {
  const fs::path copy = data_ / "a (1)";
  container_at(copy, {"x.csv"});
  container_at(copy / "g");
  const fs::path staged = data_ / ".~zarptmp.dup" / "data";
  const fs::path zarp = copy / local::kAppDir;
  fs_daemon::EventBatch batch{
      make_event(ek::Container{ev::container::ConfigDir{rs::Created{}}}, {zarp}),
      make_event(ek::Container{ev::container::Properties{rs::Created{}}}, {zarp / "container.json"}),
      make_event(ek::Container{ev::container::Assets{rs::Created{}}}, {zarp / "assets.json"}),
      make_event(ek::Graph{ev::graph::Created{}}, {copy / "g"}),
      make_event(ek::Container{ev::container::Settings{rs::Created{}}}, {copy / "g" / local::kAppDir / "container_settings.json"}),
      make_event(ek::Graph{ev::graph::Moved{}}, {staged, copy}),
      make_event(ek::Container{ev::container::Properties{rs::Modified{fs_daemon::ModifiedKind::Data}}},
                 {zarp / "container.json"}),
  };
  auto ctx = dispatch_context();
  ::testing::internal::CaptureStderr();
  auto updates = process_event_batch(ctx, std::move(batch));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(update_names(updates), std::vector<std::string>{"Subgraph.Inserted"});
  EXPECT_TRUE(has_node("/a (1)/g"));
  EXPECT_EQ(at("/a (1)").assets.value().size(), 1u);
  expect_state_matches_disk();
}

TEST_F(ProcessEventTest, WatcherErrorBatchesAreLoggedAndDropped) {
  config_.sync_records = false;
  fs_daemon::watcher_message::Err errors;
  errors.errors.push_back(fs_daemon::watcher_error::Processing{{}, fs_daemon::ProcessingErrorKind::UnknownFileType});
  errors.errors.push_back(fs_daemon::watcher_error::Watch{platform::notify::error_from_errno(ENOENT, data_ / "x")});
  const auto before = snapshot();
  auto ctx = dispatch_context();
  EXPECT_TRUE(process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(errors)}).empty());
  EXPECT_EQ(snapshot(), before);

  write_file(data_ / "a" / "x.csv");
  fs_daemon::watcher_message::Ok batch{{make_event(ek::AssetFile{rs::Created{}}, {data_ / "a" / "x.csv"})}};
  EXPECT_EQ(process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(batch)}).size(), 1u);
}

TEST_F(ProcessEventTest, ChangesLostByTheWatcherReconcileTheFolderThatCoversThem) {
  // The disk moved on without events the state could follow: a folder
  // renamed twice in a row, the watcher seeing only that the first new name
  // is gone.
  fs::rename(data_ / "a", data_ / "b");
  platform::notify::Notification lost{platform::notify::Modify{}, {data_ / "a", data_ / "tmp"}, {}, {}};
  fs_daemon::watcher_message::Err errors;
  errors.errors.push_back(fs_daemon::watcher_error::Processing{{lost}, fs_daemon::ProcessingErrorKind::NotFound});
  errors.errors.push_back(fs_daemon::watcher_error::Processing{{lost}, fs_daemon::ProcessingErrorKind::NotFound});
  auto ctx = dispatch_context();
  // One reconciliation of the data folder for the batch: the container is
  // known by its id under its new name, and its stored name follows.
  EXPECT_EQ(update_names(process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(errors)})),
            (std::vector<std::string>{"Subgraph.Renamed", "Container.Properties"}));
  EXPECT_EQ(at("/b").properties.value().properties.name, "b");
  EXPECT_FALSE(has_node("/a"));
  EXPECT_TRUE(has_node("/b"));
  expect_state_matches_disk();

  // An empty batch: the kernel dropped notifications; every data tree is
  // reconciled, and only what differs is published.
  fs::rename(data_ / "b", data_ / "c");
  EXPECT_EQ(update_names(process_watcher_message(ctx, fs_daemon::WatcherMessage{fs_daemon::watcher_message::Ok{}})),
            (std::vector<std::string>{"Subgraph.Renamed", "Container.Properties"}));
  EXPECT_TRUE(process_watcher_message(ctx, fs_daemon::WatcherMessage{fs_daemon::watcher_message::Ok{}}).empty());
  EXPECT_TRUE(has_node("/c"));
  expect_state_matches_disk();

  // A rename the watcher could not classify: the folder that covers its
  // paths is reconciled (only what differs, its records written), not the
  // whole project read again.
  fs::rename(data_ / "c", data_ / "d");
  fs_daemon::watcher_message::Err unclassified;
  unclassified.errors.push_back(fs_daemon::watcher_error::Processing{
      {}, fs_daemon::ProcessingErrorKind::InvalidState, {data_ / "c", data_ / "d"}});
  EXPECT_EQ(update_names(process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(unclassified)})),
            (std::vector<std::string>{"Subgraph.Renamed", "Container.Properties"}));
  EXPECT_EQ(at("/d").properties.value().properties.name, "d");
  expect_state_matches_disk();

  // A lost path outside every data tree reloads nothing.
  platform::notify::Notification elsewhere{platform::notify::Modify{}, {dir_ / "elsewhere"}, {}, {}};
  fs_daemon::watcher_message::Err outside;
  outside.errors.push_back(fs_daemon::watcher_error::Processing{{elsewhere}, fs_daemon::ProcessingErrorKind::NotFound});
  EXPECT_TRUE(process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(outside)}).empty());
}

TEST_F(ProcessEventTest, BrokenInvariantEndsOnlyItsEvent) {
  // A watcher whose loop has ended refuses every command.
  {
    auto [sender, receiver] = platform::channel<fs_daemon::WatcherCommand>();
    watcher_.emplace(std::move(sender));
  }
  write_file(config_.project_manifest, "[\"" + project_.string() + "\",\"" + (dir_ / "q").string() + "\"]");
  auto created = send(ek::Config{ev::config::ProjectManifest{sr::Created{}}}, {config_.project_manifest});
  EXPECT_TRUE(created.empty());
  // The next event is handled as usual.
  config_.sync_records = false;
  write_file(data_ / "a" / "x.csv");
  EXPECT_EQ(update_names(send(ek::AssetFile{rs::Created{}}, {data_ / "a" / "x.csv"})),
            std::vector<std::string>{"AssetFile.Created"});
}

TEST_F(ProcessEventTest, NamesThatAreNotUtf8) {
  config_.sync_records = false;
  const fs::path odd = data_ / "a" / "bad\xff.csv";
  write_file(odd);
  auto updates = send(ek::AssetFile{rs::Created{}}, {odd});
  ASSERT_EQ(updates.size(), 1u);
  // Such an update cannot travel, alone; the rest of a batch still does.
  std::vector<DroppedUpdate> dropped;
  write_update_batch(updates, &dropped);
  EXPECT_EQ(dropped.size(), 1u);

  config_.sync_records = true;
  fs::create_directories(data_ / "fold\xfe");
  updates = send(ek::Folder{rs::Created{}}, {data_ / "fold\xfe"});
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(local::load_container_properties(data_ / "fold\xfe").value().properties.name, "fold\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zarp::project_daemon
