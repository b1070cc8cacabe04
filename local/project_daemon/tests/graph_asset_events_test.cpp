#include "local/project_daemon/src/event/asset_file_events.h"
#include "local/project_daemon/src/event/graph_events.h"
#include "local/project_daemon/src/event/process_event.h"
#include "local/project_daemon/src/event/reconcile.h"

#include <gtest/gtest.h>

#include <functional>

#include "local/project_daemon/src/event/reconcile_parts.h"
#include "local/project_daemon/tests/dispatch_fixture.h"
#include "platform/tests/wait_until.h"

namespace zarp::project_daemon {
namespace {

namespace fs = std::filesystem;
using namespace zarp::testing;

fs_daemon::EventKind asset_kind(fs_daemon::ResourceEvent e) { return ek::AssetFile{e}; }

// A data tree with container "a" holding the asset "a.csv" (its file
// there) and the sub-container "a/b".
class TreeEventsTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    container_at(data_ / "a", {"a.csv"});
    container_at(data_ / "a" / "b");
    write_file(data_ / "a" / "a.csv");
    load();
    asset_id_ = local::load_container_assets(data_ / "a").value().at(0).rid;
  }

  std::vector<std::string> stored_asset_paths(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& a : local::load_container_assets(folder).value()) out.push_back(a.path.string());
    return out;
  }
  FileResource held_presence(const fs::path& graph_path, const ResourceId& rid) const {
    for (const auto& a : at(graph_path).assets.value())
      if (a.inner.rid == rid) return a.fs_resource;
    ADD_FAILURE() << "no asset";
    return FileResource::Absent;
  }

  // The main loop's context while it handles the watcher's messages.
  EventContext waiting_context() {
    EventContext context = dispatch_context();
    context.writes_wait_for_quiet = context.arrivals_wait_for_still_disk = true;
    return context;
  }

  // The main loop's work once the watcher is quiet, while the disk shows the
  // tree at `folder` changed lately (it stays owed), and again once the disk
  // is still (it is taken in).
  void settle_until_taken_in(const fs::path& folder) {
    EventContext quiet = dispatch_context();
    quiet.arrivals_wait_for_still_disk = true;
    (void)settle_touched_folders(quiet);
    (void)reconcile_owed(quiet);
    EXPECT_TRUE(arrival_owed(state_));
    ASSERT_TRUE(wait_until([&] { return !tree_changed_lately(folder); }));
    (void)settle_touched_folders(quiet);
    EXPECT_FALSE(arrival_owed(state_));
  }

  // The state holds the container at `folder` (of the data tree), whose
  // records keep `rid` and name it `name`, and holds the disk as it is.
  void expect_held_with(const fs::path& folder, const ResourceId& rid, const std::string& name) {
    ASSERT_TRUE(has_node(fs::path("/") / folder.lexically_relative(data_)));
    const auto stored = local::load_container_properties(folder).value();
    EXPECT_EQ(stored.rid, rid);
    EXPECT_EQ(stored.properties.name, name);
    expect_state_matches_disk();
  }

  ResourceId asset_id_;
};

TEST_F(TreeEventsTest, AssetFileCreatedRemovedAndRenamed) {
  const fs::path csv = data_ / "a" / "a.csv";
  const fs::path other = data_ / "a" / "new.csv";
  config_.sync_records = false;
  // Removed and restored: the entry stays, its presence flips; a second
  // report of either changes nothing.
  fs::remove(csv);
  EXPECT_EQ(update_names(send(asset_kind(rs::Removed{}), {csv})), std::vector<std::string>{"Asset.FileRemoved"});
  EXPECT_EQ(held_presence("/a", asset_id_), FileResource::Absent);
  EXPECT_TRUE(send(asset_kind(rs::Removed{}), {csv}).empty());
  write_file(csv);
  EXPECT_EQ(update_names(send(asset_kind(rs::Created{}), {csv})), std::vector<std::string>{"Asset.FileCreated"});
  EXPECT_EQ(held_presence("/a", asset_id_), FileResource::Present);
  // Saved by renaming into place: the file was there all along.
  EXPECT_TRUE(send(asset_kind(rs::Created{}), {data_ / "a" / ".~zarptmp.c", csv}).empty());
  EXPECT_TRUE(send(asset_kind(rs::Modified{fs_daemon::ModifiedKind::Data}), {csv}).empty());

  // A file that is no asset.
  write_file(other);
  auto created = send(asset_kind(rs::Created{}), {other});
  ASSERT_EQ(update_names(created), std::vector<std::string>{"AssetFile.Created"});
  EXPECT_EQ(std::get<update::AssetFile::Created>(
                std::get<update::Project::AssetFile>(project_payload(created[0]).value).value.value)
                .value,
            fs::path("/a/new.csv"));
  fs::remove(other);
  EXPECT_EQ(update_names(send(asset_kind(rs::Removed{}), {other})), std::vector<std::string>{"AssetFile.Removed"});

  // Renamed: the asset's record follows, present under its new name.
  fs::rename(csv, data_ / "a" / "b.csv");
  auto renamed = send(asset_kind(rs::Renamed{}), {csv, data_ / "a" / "b.csv"});
  ASSERT_EQ(update_names(renamed), std::vector<std::string>{"Asset.Properties"});
  const auto& record = std::get<update::Asset::Properties>(
                           std::get<update::Project::Asset>(project_payload(renamed[0]).value).update.value)
                           .value;
  EXPECT_EQ(record.inner.path, fs::path("b.csv"));
  EXPECT_EQ(record.fs_resource, FileResource::Present);
  EXPECT_EQ(at("/a").assets.value().at(0), record);

  // A file that is no asset renamed, and an asset moved to another
  // container: each is the removal of one file and the creation of another.
  write_file(data_ / "a" / "plain.txt");
  fs::rename(data_ / "a" / "plain.txt", data_ / "a" / "plain2.txt");
  EXPECT_EQ(update_names(send(asset_kind(rs::Renamed{}), {data_ / "a" / "plain.txt", data_ / "a" / "plain2.txt"})),
            (std::vector<std::string>{"AssetFile.Removed", "AssetFile.Created"}));
  fs::rename(data_ / "a" / "b.csv", data_ / "a" / "b" / "b.csv");
  EXPECT_EQ(update_names(send(asset_kind(rs::Moved{}), {data_ / "a" / "b.csv", data_ / "a" / "b" / "b.csv"})),
            (std::vector<std::string>{"Asset.FileRemoved", "AssetFile.Created"}));
  EXPECT_EQ(held_presence("/a", asset_id_), FileResource::Absent);
}

// A file renamed in its container, with the records kept in step: the
// rename is published once, as the asset with its new name, and the list
// written back publishes nothing more when it is read again; the same for a
// second rename at once and for an asset with a name and metadata of its
// own.
TEST_F(TreeEventsTest, AnAssetRenamedInItsContainerIsPublishedOnceWithItsNewName) {
  const fs::path folder = data_ / "a";
  {
    AssetList assets = local::load_container_assets(folder).value();
    assets.at(0).properties.name = "Ferret counts";
    assets.at(0).properties.metadata["site"] = MetadataValue::text("north");
    ASSERT_TRUE(local::replace_container_assets(assets, folder).ok());
  }
  load();
  const zarp::Asset before = at("/a").assets.value().at(0).inner;
  for (const auto& [from, to] : {std::pair{"a.csv", "ferret.csv"}, std::pair{"ferret.csv", "weasel.csv"}}) {
    SCOPED_TRACE(to);
    fs::rename(folder / from, folder / to);
    auto renamed = send(asset_kind(rs::Renamed{}), {folder / from, folder / to});
    ASSERT_EQ(update_names(renamed), std::vector<std::string>{"Asset.Properties"});
    const auto& change = std::get<update::Project::Asset>(project_payload(renamed[0]).value);
    EXPECT_EQ(change.container, fs::path("/a"));
    EXPECT_EQ(change.asset, before.rid);
    const auto& record = std::get<update::Asset::Properties>(change.update.value).value;
    zarp::Asset expected = before;
    expected.path = to;
    EXPECT_EQ(record.inner, expected);
    EXPECT_EQ(record.fs_resource, FileResource::Present);
    EXPECT_EQ(stored_asset_paths(folder), std::vector<std::string>{to});
    EXPECT_TRUE(send(ek::Container{ev::container::Assets{sr::Modified{fs_daemon::ModifiedKind::Data}}},
                     {config_file(folder, "assets.json")})
                    .empty());
  }
  expect_state_matches_disk();
}

TEST_F(TreeEventsTest, AssetFilesKeepAssetsJsonInStep) {
  const fs::path csv = data_ / "a" / "a.csv";
  write_file(data_ / "a" / "new.csv");
  EXPECT_TRUE(send(asset_kind(rs::Created{}), {data_ / "a" / "new.csv"}).empty());
  EXPECT_EQ(stored_asset_paths(data_ / "a"), (std::vector<std::string>{"a.csv", "new.csv"}));
  // Reported twice before "assets.json" was reloaded: listed once.
  EXPECT_TRUE(send(asset_kind(rs::Created{}), {data_ / "a" / "new.csv"}).empty());
  EXPECT_EQ(stored_asset_paths(data_ / "a").size(), 2u);
  // Files gone again before "assets.json" was reloaded after their
  // creation: removed, replaced by a link (an archiver's placeholder), or
  // removed and made again. They came and went in one quiet period, listed
  // rather than published: their going publishes nothing either.
  for (const char* name : {"brief.csv", "placeholder", "again.csv"}) {
    write_file(data_ / "a" / name);
    EXPECT_TRUE(send(asset_kind(rs::Created{}), {data_ / "a" / name}).empty());
  }
  fs::remove(data_ / "a" / "brief.csv");
  fs::remove(data_ / "a" / "placeholder");
  fs::create_symlink("new.csv", data_ / "a" / "placeholder");
  fs::remove(data_ / "a" / "again.csv");
  write_file(data_ / "a" / "again.csv");
  for (const char* name : {"brief.csv", "placeholder", "again.csv"})
    EXPECT_EQ(update_names(send(asset_kind(rs::Removed{}), {data_ / "a" / name})), std::vector<std::string>{});
  EXPECT_EQ(stored_asset_paths(data_ / "a"), (std::vector<std::string>{"a.csv", "new.csv", "again.csv"}));
  fs::remove(data_ / "a" / "again.csv");
  EXPECT_EQ(update_names(send(asset_kind(rs::Removed{}), {data_ / "a" / "again.csv"})), std::vector<std::string>{});
  EXPECT_EQ(stored_asset_paths(data_ / "a"), (std::vector<std::string>{"a.csv", "new.csv"}));
  // A file that is no asset and did not come in this period (a link made
  // while the daemon was down) still publishes its going.
  fs::create_symlink("new.csv", data_ / "a" / "old-link");
  load();
  fs::remove(data_ / "a" / "old-link");
  EXPECT_EQ(update_names(send(asset_kind(rs::Removed{}), {data_ / "a" / "old-link"})),
            std::vector<std::string>{"AssetFile.Removed"});

  fs::rename(csv, data_ / "a" / "c.csv");
  EXPECT_EQ(update_names(send(asset_kind(rs::Renamed{}), {csv, data_ / "a" / "c.csv"})),
            std::vector<std::string>{"Asset.Properties"});
  EXPECT_EQ(stored_asset_paths(data_ / "a"), (std::vector<std::string>{"c.csv", "new.csv"}));

  fs::remove(data_ / "a" / "c.csv");
  EXPECT_TRUE(send(asset_kind(rs::Removed{}), {data_ / "a" / "c.csv"}).empty());
  EXPECT_EQ(held_presence("/a", asset_id_), FileResource::Absent);
  EXPECT_EQ(stored_asset_paths(data_ / "a"), std::vector<std::string>{"new.csv"});

  // An unreadable asset list: files come and go without an update.
  write_file(config_file(data_ / "a" / "b", "assets.json"), "{");
  load();
  write_file(data_ / "a" / "b" / "x.csv");
  EXPECT_TRUE(send(asset_kind(rs::Created{}), {data_ / "a" / "b" / "x.csv"}).empty());
  EXPECT_TRUE(send(asset_kind(rs::Removed{}), {data_ / "a" / "b" / "x.csv"}).empty());
}

// A container that the state holds without its asset list (loaded before
// its records were written): a file's removal still drops the entry that
// "assets.json" has since listed for it, unless a regular file is there again.
TEST_F(TreeEventsTest, ARemovalDropsTheEntryOfAListTheStateHasNotRead) {
  const fs::path placeholder = data_ / "a" / "placeholder";
  write_file(placeholder);
  ASSERT_TRUE(local::save_container_assets({zarp::Asset::create("a.csv"), zarp::Asset::create("placeholder")},
                                           data_ / "a")
                  .ok());
  ASSERT_TRUE(reduce(state_, container_action(project_, "/a",
                                              ContainerAction{ContainerAction::SetAssets{
                                                  Err{IoSerde::io(ErrorKind::NotFound)}}}))
                  .ok());
  fs::remove(placeholder);
  fs::create_symlink("a.csv", placeholder);
  send(asset_kind(rs::Removed{}), {placeholder});
  EXPECT_EQ(stored_asset_paths(data_ / "a"), std::vector<std::string>{"a.csv"});
}

// The state read a list whose entry names a file that went, or that a link
// with a missing target replaced (an archiver's placeholder, replaced by its
// link after its list was written and before the folder was read): the
// entry is held as absent, and the file's removal, reported then, drops it
// all the same, unless a regular file is there again.
TEST_F(TreeEventsTest, ARemovalDropsTheEntryTheStateHoldsAsAbsent) {
  const fs::path placeholder = data_ / "a" / "placeholder";
  for (const char* there : {"nothing", "a link", "a file again"}) {
    SCOPED_TRACE(there);
    fs::remove(placeholder);
    ASSERT_TRUE(local::save_container_assets({zarp::Asset::create("a.csv"), zarp::Asset::create("placeholder")},
                                             data_ / "a")
                    .ok());
    if (std::string_view(there) != "nothing") fs::create_symlink("nowhere", placeholder);
    load();
    if (std::string_view(there) == "a file again") {
      fs::remove(placeholder);
      write_file(placeholder);
    }
    send(asset_kind(rs::Removed{}), {placeholder});
    EXPECT_EQ(stored_asset_paths(data_ / "a"), std::string_view(there) == "a file again"
                                                   ? (std::vector<std::string>{"a.csv", "placeholder"})
                                                   : std::vector<std::string>{"a.csv"});
  }
}

TEST_F(TreeEventsTest, TreeArrivesWithNewIdentifiers) {
  // A copy of "a" under a new name: new ids in files and graph, the name
  // of its folder.
  fs::copy(data_ / "a", data_ / "copy", fs::copy_options::recursive);
  const ResourceId original = at("/a").properties.value().rid;
  auto updates = send(ek::Graph{ev::graph::Created{}}, {data_ / "copy"});
  ASSERT_EQ(update_names(updates), std::vector<std::string>{"Subgraph.Inserted"});
  const auto& inserted = std::get<update::Subgraph::Inserted>(
      std::get<update::Project::Subgraph>(project_payload(updates[0]).value).value.value);
  EXPECT_EQ(inserted.parent, fs::path("/"));
  ASSERT_EQ(inserted.graph.nodes.size(), 2u);
  auto stored = local::load_container_properties(data_ / "copy").value();
  EXPECT_EQ(stored.properties.name, "copy");
  EXPECT_NE(stored.rid, original);
  EXPECT_EQ(inserted.graph.nodes[0].properties.value().rid, stored.rid);
  EXPECT_NE(local::load_container_assets(data_ / "copy").value().at(0).rid, asset_id_);
  expect_state_matches_disk();

  // Arriving again over the same name: the old sub-tree is replaced, and
  // one update says so.
  fs::create_directories(data_ / "copy" / "sub");
  updates = send(ek::Graph{ev::graph::Created{}}, {data_ / "copy"});
  EXPECT_EQ(update_names(updates), std::vector<std::string>{"Subgraph.Inserted"});
  EXPECT_TRUE(has_node("/copy/sub"));
  EXPECT_EQ(graph::children_of(graph(), graph().root)->size(), 2u);
  expect_state_matches_disk();
}

// While the watcher is not quiet, nothing is written into a tree that
// arrives (a command may still be at work in it: `cp -r` copying, `rm -rf`
// removing what was just copied) and the state lacks it. Once quiet, a tree
// still there gets its records and is inserted; one removed meanwhile gets
// nothing and leaves nothing owed.
TEST_F(TreeEventsTest, ArrivalsWaitForTheWatcherToBeQuiet) {
  const ResourceId original = at("/a").properties.value().rid;
  struct Case {
    const char* name;
    bool copy;  // a copy of "a", else a plain folder with a file
    bool removed;
  };
  for (const Case& c : {Case{"copy", true, false}, Case{"copy-removed", true, true}, Case{"plain", false, false},
                        Case{"plain-removed", false, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = data_ / c.name;
    const fs::path graph_path = fs::path("/") / c.name;
    if (c.copy) fs::copy(data_ / "a", folder, fs::copy_options::recursive);
    else write_file(folder / "x.csv");
    auto waiting = dispatch_context();
    waiting.writes_wait_for_quiet = true;
    const fs_daemon::EventKind kind = c.copy ? fs_daemon::EventKind{ek::Graph{ev::graph::Created{}}}
                                             : fs_daemon::EventKind{ek::Folder{rs::Created{}}};
    EXPECT_TRUE(process_event(waiting, make_event(kind, {folder})).empty());
    EXPECT_FALSE(has_node(graph_path));
    if (c.copy) EXPECT_EQ(local::load_container_properties(folder).value().rid, original);
    else EXPECT_FALSE(fs::exists(folder / local::kAppDir));
    if (c.removed) fs::remove_all(folder);

    auto quiet = dispatch_context();
    auto updates = settle_touched_folders(quiet);
    EXPECT_TRUE(state_.owed_records.empty());
    if (c.removed) {
      EXPECT_TRUE(updates.empty());
      EXPECT_FALSE(fs::exists(folder));
    } else {
      EXPECT_EQ(update_names(updates), std::vector<std::string>{"Subgraph.Inserted"});
      EXPECT_TRUE(has_node(graph_path));
      auto stored = local::load_container_properties(folder);
      ASSERT_TRUE(stored.ok());
      EXPECT_NE(stored.value().rid, original);
      EXPECT_EQ(stored.value().properties.name, c.name);
    }
    expect_state_matches_disk();
  }
}

// While changes keep coming elsewhere, a tree that arrived is taken in once
// the watcher saw no change in it for the settle period; one still changing
// waits (here until the watcher is quiet).
TEST_F(TreeEventsTest, AnArrivalIsTakenInOnceItsOwnTreeIsQuiet) {
  for (const bool still_changing : {false, true}) {
    SCOPED_TRACE(still_changing ? "still changing" : "quiet");
    const std::string name = still_changing ? "changing" : "quiet";
    const fs::path folder = data_ / name;
    fs::copy(data_ / "a", folder, fs::copy_options::recursive);
    const ResourceId copied = local::load_container_properties(folder).value().rid;
    auto waiting = dispatch_context();
    waiting.writes_wait_for_quiet = true;
    const auto now = std::chrono::steady_clock::now();
    auto arrived = make_event(ek::Graph{ev::graph::Created{}}, {folder});
    arrived.time = now - std::chrono::seconds(1);
    // A change elsewhere now, and one in the tree when it is still changing.
    write_file(data_ / "a" / name);
    auto elsewhere = make_event(asset_kind(rs::Created{}), {data_ / "a" / name});
    fs_daemon::EventBatch batch{arrived, elsewhere};
    if (still_changing) {
      write_file(folder / "late.csv");
      batch.push_back(make_event(asset_kind(rs::Created{}), {folder / "late.csv"}));
    }
    auto names = update_names(process_watcher_message(waiting, fs_daemon::watcher_message::Ok{batch}));
    const bool inserted = std::find(names.begin(), names.end(), "Subgraph.Inserted") != names.end();
    EXPECT_EQ(inserted, !still_changing);
    EXPECT_EQ(has_node(fs::path("/") / name), !still_changing);
    EXPECT_EQ(local::load_container_properties(folder).value().rid == copied, still_changing);
    if (still_changing) {
      auto quiet = dispatch_context();
      EXPECT_EQ(update_names(settle_touched_folders(quiet)).front(), "Subgraph.Inserted");
      EXPECT_NE(local::load_container_properties(folder).value().rid, copied);
    }
    expect_state_matches_disk();
  }
}

// The watcher tells of a command at work in a tree only once it has
// gathered its report: a tree that arrived and that the disk shows changed
// lately, in any of its folders, stays owed when the watcher is quiet (no
// write of ours meets an `rm -rf` just begun there), and is taken in once
// the disk is still.
TEST_F(TreeEventsTest, AnArrivalThatTheDiskShowsChangingWaitsToBeTakenIn) {
  const fs::path folder = data_ / "copied";
  fs::copy(data_ / "a", folder, fs::copy_options::recursive);
  const ResourceId original = at("/a").properties.value().rid;
  auto waiting = dispatch_context();
  waiting.writes_wait_for_quiet = waiting.arrivals_wait_for_still_disk = true;
  EXPECT_TRUE(process_event(waiting, make_event(ek::Graph{ev::graph::Created{}}, {folder})).empty());
  auto quiet = dispatch_context();
  quiet.arrivals_wait_for_still_disk = true;
  auto settle_waits = [&] {
    EXPECT_TRUE(settle_touched_folders(quiet).empty());
    EXPECT_TRUE(arrival_owed(state_));
    EXPECT_FALSE(has_node("/copied"));
    EXPECT_EQ(local::load_container_properties(folder).value().rid, original);
  };
  settle_waits();
  ASSERT_TRUE(wait_until([&] { return !tree_changed_lately(folder); }));
  // A change deep in the tree that the watcher has not told.
  write_file(folder / "b" / "late.csv");
  EXPECT_TRUE(tree_changed_lately(folder));
  settle_waits();
  ASSERT_TRUE(wait_until([&] { return !tree_changed_lately(folder); }));
  EXPECT_EQ(update_names(settle_touched_folders(quiet)), std::vector<std::string>{"Subgraph.Inserted"});
  EXPECT_FALSE(arrival_owed(state_));
  EXPECT_TRUE(has_node("/copied/b"));
  EXPECT_NE(local::load_container_properties(folder).value().rid, original);
  expect_state_matches_disk();
}

// A container renamed while the tree it arrived in waited to be taken in
// (the tree kept changing) is named after its folder when the tree is
// taken in, as its rename would have it when held; its ids, which no
// project holds, stay.
TEST_F(TreeEventsTest, AContainerRenamedWhileItsTreeWaitedIsNamedAfterItsFolder) {
  const fs::path outside = dir_ / "outside" / "n";
  container_at(outside);
  container_at(outside / "q");
  const ResourceId rid = local::load_container_properties(outside / "q").value().rid;
  fs::rename(outside, data_ / "n");
  auto waiting = dispatch_context();
  waiting.writes_wait_for_quiet = true;
  EXPECT_TRUE(process_event(waiting, make_event(ek::Graph{ev::graph::Created{}}, {data_ / "n"})).empty());
  fs::rename(data_ / "n" / "q", data_ / "n" / "r");
  fs_daemon::EventBatch renamed{make_event(ek::Graph{ev::graph::Moved{}}, {data_ / "n" / "q", data_ / "n" / "r"})};
  (void)process_watcher_message(waiting, fs_daemon::watcher_message::Ok{renamed});
  EXPECT_FALSE(has_node("/n"));
  auto quiet = dispatch_context();
  (void)settle_touched_folders(quiet);
  expect_held_with(data_ / "n" / "r", rid, "r");
}

// A file removed while the tree it arrived in waited to be taken in (over
// more than one settle pass) takes its entry with it once the tree is
// taken in; an entry whose file was missing all along stays.
TEST_F(TreeEventsTest, AFileRemovedWhileItsTreeWaitedLeavesNoEntry) {
  const fs::path outside = dir_ / "outside" / "n";
  container_at(outside, {"f.csv", "ghost.csv"});
  write_file(outside / "f.csv");
  fs::rename(outside, data_ / "n");
  auto waiting = waiting_context();
  EXPECT_TRUE(process_event(waiting, make_event(ek::Graph{ev::graph::Created{}}, {data_ / "n"})).empty());
  fs::remove(data_ / "n" / "f.csv");
  fs_daemon::EventBatch removed{make_event(asset_kind(rs::Removed{}), {data_ / "n" / "f.csv"})};
  (void)process_watcher_message(waiting, fs_daemon::watcher_message::Ok{removed});
  settle_until_taken_in(data_ / "n");
  ASSERT_TRUE(has_node("/n"));
  EXPECT_EQ(stored_asset_paths(data_ / "n"), std::vector<std::string>{"ghost.csv"});
  expect_state_matches_disk();
}

// A file renamed out of a tree that waits to be taken in, into a container
// held elsewhere, takes its entry with it from the waiting tree's list once
// the tree is taken in, also where the tree was renamed after that.
TEST_F(TreeEventsTest, AFileRenamedOutOfAWaitingTreeLeavesNoEntryThere) {
  for (const bool renamed_after : {false, true}) {
    SCOPED_TRACE(renamed_after ? "the tree renamed after" : "the tree where it arrived");
    const std::string name = renamed_after ? "m" : "n";
    const fs::path outside = dir_ / "outside" / name;
    container_at(outside, {"f.csv"});
    write_file(outside / "f.csv");
    fs::rename(outside, data_ / name);
    auto waiting = waiting_context();
    EXPECT_TRUE(process_event(waiting, make_event(ek::Graph{ev::graph::Created{}}, {data_ / name})).empty());
    const fs::path moved_file = data_ / "a" / (name + ".csv");
    fs::rename(data_ / name / "f.csv", moved_file);
    fs_daemon::EventBatch changes{make_event(asset_kind(rs::Moved{}), {data_ / name / "f.csv", moved_file})};
    fs::path at = data_ / name;
    if (renamed_after) {
      fs::rename(at, data_ / "m2");
      changes.push_back(make_event(ek::Graph{ev::graph::Moved{}}, {at, data_ / "m2"}));
      at = data_ / "m2";
    }
    (void)process_watcher_message(waiting, fs_daemon::watcher_message::Ok{changes});
    settle_until_taken_in(at);
    ASSERT_TRUE(has_node(fs::path("/") / at.filename()));
    EXPECT_EQ(stored_asset_paths(at), std::vector<std::string>{});
    expect_state_matches_disk();
  }
}

// A held container renamed into a new folder (mkdir nn; mv a nn/b), its
// going told before the folder's arrival: the folder waits through more
// than one quiet period, and once taken in the container keeps its ids and
// is named after its new folder.
TEST_F(TreeEventsTest, AContainerThatLeftForAWaitingTreeKeepsItsIdsAndIsNamedThere) {
  const ResourceId rid = at("/a").properties.value().rid;
  fs::create_directory(data_ / "nn");
  fs::rename(data_ / "a", data_ / "nn" / "b");
  auto waiting = waiting_context();
  for (const auto& event : {make_event(ek::Graph{ev::graph::Removed{}}, {data_ / "a"}),
                            make_event(ek::Graph{ev::graph::Created{}}, {data_ / "nn"})})
    (void)process_watcher_message(waiting, fs_daemon::watcher_message::Ok{fs_daemon::EventBatch{event}});
  settle_until_taken_in(data_ / "nn");
  expect_held_with(data_ / "nn" / "b", rid, "b");
}

// A held container renamed in its folder whose arrival at the new name is
// told before its rename: the arrived tree is the container, renamed in
// place with its ids and its sub-tree.
TEST_F(TreeEventsTest, AContainerToldArrivedUnderANewNameInItsFolderIsRenamed) {
  const ResourceId rid = local::load_container_properties(data_ / "a").value().rid;
  fs::rename(data_ / "a", data_ / "c");
  auto arrived = send(ek::Graph{ev::graph::Created{}}, {data_ / "c"});
  ASSERT_FALSE(arrived.empty());
  EXPECT_EQ(update_names(arrived).front(), "Subgraph.Renamed");
  EXPECT_FALSE(has_node("/a"));
  EXPECT_TRUE(has_node("/c/b"));
  expect_held_with(data_ / "c", rid, "c");
}

TEST_F(TreeEventsTest, ContainerMovedAndRemoved) {
  fs::rename(data_ / "a" / "b", data_ / "b");
  auto moved = send(ek::Graph{ev::graph::Moved{}}, {data_ / "a" / "b", data_ / "b"});
  ASSERT_EQ(update_names(moved), std::vector<std::string>{"Subgraph.Moved"});
  EXPECT_EQ(std::get<update::Moved>(std::get<update::Project::Subgraph>(project_payload(moved[0]).value).value.value),
            (update::Moved{"/a/b", "/b"}));
  EXPECT_TRUE(has_node("/b"));
  EXPECT_FALSE(has_node("/a/b"));
  // A move the graph cannot make (the source is gone) is dropped.
  EXPECT_TRUE(send(ek::Graph{ev::graph::Moved{}}, {data_ / "a" / "b", data_ / "c"}).empty());

  fs::remove_all(data_ / "b");
  auto removed = send(ek::GraphResource{}, {data_ / "b"});
  EXPECT_EQ(update_names(removed), std::vector<std::string>{"Subgraph.Removed"});
  EXPECT_FALSE(has_node("/b"));
  expect_state_matches_disk();
  EXPECT_TRUE(send(ek::GraphResource{}, {data_ / "b"}).empty());
  EXPECT_TRUE(send(ek::GraphResource{}, {data_ / "a" / ".zarp" / "old.json"}).empty());
}

// A folder that arrives with records whose ids no project holds (a
// container made in place, as the desktop makes one) keeps them; one whose
// records name an id the state holds elsewhere is a copy and gets new ids.
TEST_F(TreeEventsTest, ArrivingRecordsKeepTheIdsThatNoProjectHolds) {
  struct Case {
    std::string name;
    bool lists_a_held_asset;  // its list names the asset id of "a.csv" in "a"
    bool keeps;
  };
  const std::vector<Case> cases = {{"ids held nowhere", false, true}, {"an asset id held by another container", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = data_ / ("made-" + std::to_string(&c - cases.data()));
    container_at(made, {"m.csv"});
    write_file(made / "m.csv");
    if (c.lists_a_held_asset) {
      AssetList assets = local::load_container_assets(made).value();
      assets.at(0).rid = asset_id_;
      ASSERT_TRUE(local::save_container_assets(assets, made).ok());
    }
    const ResourceId container_id = local::load_container_properties(made).value().rid;
    const ResourceId asset_id = local::load_container_assets(made).value().at(0).rid;
    ASSERT_EQ(update_names(send(ek::Graph{ev::graph::Created{}}, {made})), std::vector<std::string>{"Subgraph.Inserted"});
    EXPECT_EQ(local::load_container_properties(made).value().rid == container_id, c.keeps);
    EXPECT_EQ(local::load_container_assets(made).value().at(0).rid == asset_id, c.keeps);
    EXPECT_EQ(local::load_container_assets(data_ / "a").value().at(0).rid, asset_id_);
    expect_state_matches_disk();
  }
}

// A container moved into a folder made in the same quiet period, the new
// folder's arrival handled while the state still holds the container at its
// old place: the folder is inserted alone, then the container moved into
// it, whichever way the arrival is handled, also when the watcher tells the
// container's going first; no update inserts an id the state holds
// elsewhere. Its removal reported at the old place afterwards
// changes nothing.
TEST_F(TreeEventsTest, AContainerMovedIntoAnArrivingFolderIsPublishedAsAMove) {
  struct Case {
    std::string name;
    fs::path made;  // below the data folder
    std::function<std::vector<Update>(const fs::path&)> arrive;
  };
  const std::vector<Case> cases = {
      {"reported as a plain folder", "nn",
       [this](const fs::path& made) { return send(ek::Folder{fs_daemon::resource::Created{}}, {made}); }},
      {"reported as a tree", "nn",
       [this](const fs::path& made) { return send(ek::Graph{ev::graph::Created{}}, {made}); }},
      {"found by a reconciliation of the data folder", "nn",
       [this](const fs::path& made) {
         auto ctx = dispatch_context();
         return reconcile_folder(ctx, made, ResourceId::new_v7());
       }},
      {"found by a reconciliation of another container", "x/nn",
       [this](const fs::path& made) {
         auto ctx = dispatch_context();
         return reconcile_folder(ctx, made, ResourceId::new_v7());
       }},
      // The watcher did not watch the new folder yet when the container
      // moved into it: it tells the container's going first, then the new
      // folder, in one batch.
      {"its going told first, as a container's", "nn",
       [this](const fs::path& made) {
         auto ctx = dispatch_context();
         return process_event_batch(ctx, {make_event(ek::Graph{ev::graph::Removed{}}, {data_ / "a"}),
                                          make_event(ek::Folder{fs_daemon::resource::Created{}}, {made})});
       }},
      {"its going told first, as a folder's", "x/nn",
       [this](const fs::path& made) {
         auto ctx = dispatch_context();
         return process_event_batch(ctx, {make_event(ek::Folder{fs_daemon::resource::Removed{}}, {data_ / "a"}),
                                          make_event(ek::Folder{fs_daemon::resource::Created{}}, {made})});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    container_at(data_);
    container_at(data_ / "a", {"a.csv"});
    container_at(data_ / "a" / "b");
    container_at(data_ / "x");
    write_file(data_ / "a" / "a.csv");
    load();
    const ResourceId a_id = at("/a").properties.value().rid;
    const ResourceId b_id = at("/a/b").properties.value().rid;
    const fs::path made = data_ / c.made;
    fs::create_directories(made);
    fs::rename(data_ / "a", made / "a");

    auto updates = c.arrive(made);
    ASSERT_EQ(update_names(updates), (std::vector<std::string>{"Subgraph.Inserted", "Subgraph.Moved"}));
    const auto& inserted = std::get<update::Subgraph::Inserted>(
        std::get<update::Project::Subgraph>(project_payload(updates[0]).value).value.value);
    EXPECT_EQ(inserted.parent, fs::path("/" + c.made.parent_path().string()).lexically_normal());
    ASSERT_EQ(inserted.graph.nodes.size(), 1u);
    EXPECT_EQ(inserted.graph.nodes[0].name.bytes, "nn");
    const fs::path to = fs::path("/") / c.made / "a";
    EXPECT_EQ(std::get<update::Moved>(std::get<update::Project::Subgraph>(project_payload(updates[1]).value).value.value),
              (update::Moved{"/a", to}));
    EXPECT_EQ(at(to).properties.value().rid, a_id);
    EXPECT_EQ(at(to / "b").properties.value().rid, b_id);
    EXPECT_EQ(local::load_container_properties(made / "a").value().rid, a_id);
    EXPECT_FALSE(has_node("/a"));
    expect_state_matches_disk();

    EXPECT_TRUE(send(ek::GraphResource{}, {data_ / "a"}).empty());
    expect_state_matches_disk();
  }
}

TEST_F(TreeEventsTest, RemovedAssetFileReportedOrDroppedFromItsList) {
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "records kept in step" : "records left alone");
    config_.sync_records = sync;
    load();
    fs::remove(data_ / "a" / "a.csv");
    auto updates = send(ek::GraphResource{}, {data_ / "a" / "a.csv"});
    EXPECT_EQ(update_names(updates), sync ? std::vector<std::string>{} : std::vector<std::string>{"Asset.FileRemoved"});
    EXPECT_EQ(held_presence("/a", asset_id_), FileResource::Absent);
    EXPECT_EQ(stored_asset_paths(data_ / "a").size(), sync ? 0u : 1u);
    // A second report of the removal changes nothing.
    EXPECT_TRUE(send(ek::GraphResource{}, {data_ / "a" / "a.csv"}).empty());
    write_file(data_ / "a" / "a.csv");
  }
}

}  // namespace
}  // namespace zarp::project_daemon
