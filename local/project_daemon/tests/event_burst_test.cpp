// A tree of 2,000 folders copied into a project's data folder while some of
// its containers are renamed, applied as the classified events the watcher
// reports for it; afterwards the state equals a fresh load of the disk.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "local/project_daemon/src/write/arriving_trees.h"
#include "local/project_daemon/src/event/asset_file_events.h"
#include "local/project_daemon/src/event/container_events.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/event/reconcile_parts.h"
#include "local/project_daemon/src/event/reconciliation.h"
#include "local/project_daemon/src/event/container_identity.h"
#include "local/project_daemon/src/write/record_writes.h"
#include "local/project_daemon/src/load/record_stamps.h"
#include "local/project_daemon/src/state/between_steps.h"
#include "local/project_daemon/tests/dispatch_fixture.h"
#include "local/project_daemon/tests/event_fixture.h"
#include "local/project_daemon/tests/in_place_rewrite.h"
#include "local/project_daemon/tests/storm_fixture.h"
#include "local/project_daemon/tests/temporary_hook.h"
#include "local/src/common/json_file.h"
#include "local/src/common/names.h"
#include "local/src/common/path_components.h"
#include "platform/src/file.h"

namespace zarp::project_daemon {
namespace {

namespace fs = std::filesystem;
namespace ev = fs_daemon::event;
namespace sr = fs_daemon::static_resource;
using testing::make_event;

class EventBurstTest : public testing::DaemonEventTest {
 protected:
  std::vector<Update> container_event(ev::Container sub, std::vector<fs::path> paths) {
    auto ctx = context();
    return handle_container_event(ctx, make_event(fs_daemon::event_kind::Container{std::move(sub)}, std::move(paths)));
  }

  // What the graph branch does with a folder that arrived: prepare it, load
  // it and hang it under its parent.
  void folder_arrived(const fs::path& folder) {
    EXPECT_TRUE(prepare_arriving_tree(*state_.ledger.readings, data_, folder).empty());
    auto graph = load_graph(folder);
    ASSERT_TRUE(graph.ok());
    auto parent = graph_path_below(data_, folder.parent_path());
    ASSERT_TRUE(parent);
    ASSERT_TRUE(
        reduce(state_, graph_action(project_, GraphAction{GraphAction::Insert{*parent, std::move(graph).value()}}))
            .ok());
  }

  void rename(const fs::path& from, const fs::path& to) {
    fs::rename(from, to);
    container_event(ev::container::Renamed{}, {from, to});
  }

  // `event` as the watcher observed it at `time`.
  static fs_daemon::Event told(fs_daemon::Event event, std::chrono::steady_clock::time_point time) {
    event.time = time;
    return event;
  }

  // A rename the watcher could not classify, as it reports it in an error.
  static fs_daemon::WatcherMessage lost_rename(const fs::path& from, const fs::path& to,
                                               std::chrono::steady_clock::time_point time) {
    fs_daemon::watcher_message::Err lost;
    platform::notify::Notification renamed{
        platform::notify::Modify{platform::notify::ModifySort::Name, platform::notify::RenameHalf::Both},
        {from, to}, {}, time};
    lost.errors.push_back(fs_daemon::watcher_error::Processing{{renamed}, fs_daemon::ProcessingErrorKind::NotFound});
    return fs_daemon::WatcherMessage{std::move(lost)};
  }

  void expect_pass_reads_again_what_may_differ(const std::function<std::vector<Update>(EventContext&)>& pass);

  // A data tree made anew with a container at `folder` (and at each folder
  // above it) whose list names its two files, "r.csv" and "f.txt", loaded.
  // The names that "assets.json" of `folder` lists, in its order.
  static std::vector<std::string> listed_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& asset : local::load_container_assets(folder).value()) names.push_back(asset.path.native());
    return names;
  }

  // A data tree of the two containers "a" and "b", loaded; their ids.
  std::pair<ResourceId, ResourceId> load_containers_a_and_b() {
    container_at(data_);
    container_at(data_ / "a");
    container_at(data_ / "b");
    load();
    return {at("/a").properties.value().rid, at("/b").properties.value().rid};
  }

  void load_folder_with_two_files(const fs::path& folder) {
    fs::remove_all(data_);
    fs::create_directories(data_);
    for (fs::path above = folder.parent_path(); above != data_.parent_path(); above = above.parent_path())
      container_at(above);
    container_at(folder, {"r.csv", "f.txt"});
    write_file(folder / "r.csv");
    write_file(folder / "f.txt");
    load();
  }
};

TEST_F(EventBurstTest, CopiedTreeWithRenamesEndsEqualToAFreshLoad) {
  // Thousands of atomic writes; flushing each to the device proves nothing here.
  platform::ScopedFileCall<int (*)(int)> no_flush(&platform::FileCalls::fsync, [](int) { return 0; });
  // 10 top folders of 10 folders of 19: 2,010 folders, one file each; every
  // other folder already a container (copied from another project).
  fs::path source = dir_ / "source";
  size_t count = 0;
  auto make_folder = [&](const fs::path& folder) {
    write_file(folder / ("f" + std::to_string(count) + ".csv"));
    if (count++ % 2 == 0) container_at(folder, {folder.filename().string() + ".csv", "gone.csv"});
  };
  for (int i = 0; i < 10; ++i) {
    fs::path top = source / ("t" + std::to_string(i));
    make_folder(top);
    for (int j = 0; j < 10; ++j) {
      fs::path mid = top / ("m" + std::to_string(j));
      make_folder(mid);
      for (int k = 0; k < 19; ++k) make_folder(mid / ("l" + std::to_string(k)));
    }
  }
  ASSERT_EQ(count, 2010u);
  load();

  fs::path incoming = data_ / "incoming";
  fs::copy(source, incoming, fs::copy_options::recursive);
  // Renamed while the copy was still being reported: the graph does not
  // hold them yet, so their events change nothing.
  for (int i = 0; i < 3; ++i) rename(incoming / ("t" + std::to_string(i)), incoming / ("early" + std::to_string(i)));
  folder_arrived(incoming);

  // Renamed once the tree is in the graph: containers at every depth, each
  // followed by the change of its rewritten "container.json".
  std::vector<fs::path> renamed;
  for (int i = 3; i < 10; ++i) {
    fs::path top = incoming / ("t" + std::to_string(i));
    fs::path mid = top / "m1";
    rename(mid / "l2", mid / "late-leaf");
    rename(mid, top / "late-mid");
    renamed.push_back(top / "late-mid" / "late-leaf");
    renamed.push_back(top / "late-mid");
  }
  rename(incoming / "t9", incoming / "late-top");
  renamed.push_back(incoming / "late-top");
  for (const auto& folder : renamed) {
    if (!fs::exists(folder)) continue;
    container_event(ev::container::Properties{sr::Modified{fs_daemon::ModifiedKind::Data}},
                    {config_file(folder, local::kContainerFile)});
  }

  // The ".zarp" folders that the preparation wrote are reported as created.
  for (const auto& entry : fs::recursive_directory_iterator(incoming))
    if (entry.is_directory() && entry.path().filename() == local::kAppDir)
      container_event(ev::container::ConfigDir{sr::Created{}}, {entry.path()});

  expect_state_matches_disk();
  EXPECT_EQ(graph().nodes.size(), 1u + 1u + 2010u);
  EXPECT_TRUE(has_node("/incoming/early0/m0/l0"));
  EXPECT_TRUE(has_node("/incoming/late-top/late-mid/late-leaf"));
}

TEST_F(EventBurstTest, ReconciliationPublishesWhatTheChangesWouldHaveOneAtATime) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;  // given the data folder
    std::vector<std::string> updates;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&) {}, {}},
      {"file written, then its folder renamed",
       [](const fs::path& d) {
         write_file(d / "c1" / "new.txt");
         fs::rename(d / "c1", d / "c1b");
       },
       {"Subgraph.Renamed", "Container.Properties", "Container.Assets"}},
      {"renamed twice",
       [](const fs::path& d) {
         fs::rename(d / "c1", d / "b");
         fs::rename(d / "b", d / "c");
       },
       {"Subgraph.Renamed", "Container.Properties"}},
      {"moved into a sibling", [](const fs::path& d) { fs::rename(d / "c1", d / "c2" / "c1"); }, {"Subgraph.Moved"}},
      {"removed", [](const fs::path& d) { fs::remove_all(d / "c1"); }, {"Subgraph.Removed"}},
      {"new tree", [](const fs::path& d) { write_file(d / "n" / "m" / "x.csv"); }, {"Subgraph.Inserted"}},
      {"file removed and another written",
       [](const fs::path& d) {
         fs::remove(d / "c2" / "a.csv");
         write_file(d / "c2" / "b.csv");
       },
       {"Container.Assets"}},
      {"plain folder loaded at start-up, then renamed",
       [](const fs::path& d) { fs::rename(d / "plain", d / "plain2"); },
       {"Subgraph.Removed", "Subgraph.Inserted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    container_at(data_);
    container_at(data_ / "c1");
    write_file(data_ / "c2" / "a.csv");
    container_at(data_ / "c2", {"a.csv"});
    fs::create_directories(data_ / "plain");
    load();
    c.change(data_);
    auto ctx = context();
    EXPECT_EQ(testing::update_names(reconcile_folder(ctx, data_, ResourceId::new_v7())), c.updates);
    expect_state_matches_disk();
    if (!fs::exists(data_ / "plain")) testing::expect_every_file_recorded(data_);
    // A second reconciliation finds nothing to change.
    EXPECT_TRUE(reconcile_folder(ctx, data_, ResourceId::new_v7()).empty());
  }
}

TEST_F(EventBurstTest, RecordsThatCouldNotBeWrittenAreWrittenOnceTheWatcherIsQuiet) {
  load();
  write_file(data_ / "n" / "x.csv");
  auto ctx = context();
  {
    // The disk is full: every write fails.
    platform::ScopedFileCall<ssize_t (*)(int, const void*, size_t)> full(
        &platform::FileCalls::write, [](int, const void*, size_t) -> ssize_t {
          errno = ENOSPC;
          return -1;
        });
    reconcile_folder(ctx, data_ / "n", ResourceId::new_v7());
  }
  // The folder is held as the disk holds it, with nothing left behind, and
  // its records are owed.
  EXPECT_TRUE(has_node("/n"));
  EXPECT_FALSE(fs::exists(data_ / "n" / ".zarp"));
  expect_state_matches_disk();
  ASSERT_EQ(state_.owed_records.size(), 1u);

  // A change below it is no quiet: nothing is written into a folder that
  // a command may still be at work in.
  ctx.writes_wait_for_quiet = true;
  write_file(data_ / "n" / "y.csv");
  BatchReconciliation plan;
  plan.paths = {data_ / "n" / "y.csv"};
  reconcile_after_batch(ctx, plan);
  EXPECT_FALSE(fs::exists(data_ / "n" / ".zarp"));
  EXPECT_EQ(state_.owed_records.size(), 1u);
  // Once the watcher is quiet, they are written.
  auto updates = reconcile_owed(ctx);
  EXPECT_FALSE(updates.empty());
  EXPECT_TRUE(state_.owed_records.empty());
  ASSERT_TRUE(at("/n").assets.ok());
  EXPECT_EQ(at("/n").assets.value().size(), 2u);
  expect_state_matches_disk();
}

TEST_F(EventBurstTest, RecordsOwedToAFolderFollowItWhenAFolderAboveItIsRenamed) {
  container_at(data_ / "c");
  load();
  write_file(data_ / "c" / "n" / "x.csv");
  auto ctx = context();
  {
    platform::ScopedFileCall<ssize_t (*)(int, const void*, size_t)> full(
        &platform::FileCalls::write, [](int, const void*, size_t) -> ssize_t {
          errno = ENOSPC;
          return -1;
        });
    reconcile_folder(ctx, data_ / "c" / "n", ResourceId::new_v7());
  }
  ASSERT_EQ(state_.owed_records.size(), 1u);
  rename(data_ / "c", data_ / "c2");
  // Once the watcher is quiet, they are written where the folder now is.
  EXPECT_FALSE(reconcile_owed(ctx).empty());
  EXPECT_TRUE(state_.owed_records.empty());
  EXPECT_TRUE(at("/c2/n").properties.ok());
  ASSERT_TRUE(at("/c2/n").assets.ok());
  EXPECT_EQ(at("/c2/n").assets.value().size(), 1u);
  testing::expect_every_file_recorded(data_);
}

// Whatever handles a move the watcher reports (or none does), what is owed
// below its old path is owed below its new one, as the touched paths are:
// a retry at the old place would never succeed.
TEST_F(EventBurstTest, RecordsOwedBelowAMovedFolderAreOwedWhereItWent) {
  state_.owed_records = {OwedRecords{data_ / "c" / "n", OwedRecords::Kind::Container},
                         OwedRecords{data_ / "c", OwedRecords::Kind::Name},
                         OwedRecords{data_ / "cc", OwedRecords::Kind::Reconciliation}};
  auto ctx = context();
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Nonresource{}, {data_ / "c", data_ / "m" / "c2"})});
  ASSERT_EQ(state_.owed_records.size(), 3u);
  EXPECT_EQ(state_.owed_records[0].folder, data_ / "m" / "c2" / "n");
  EXPECT_EQ(state_.owed_records[1].folder, data_ / "m" / "c2");
  EXPECT_EQ(state_.owed_records[2].folder, data_ / "cc");
}

// A folder's files changed, then a folder above it moved, before the file
// events were handled: they name the folder where it no longer is, and the
// move comes later in their batch or in the next one. Its asset list ends as
// the changes one at a time would have left it: a renamed file's entry keeps
// its id, and the entry of a file that a link replaced (an archiver's
// placeholder) goes.
TEST_F(EventBurstTest, AssetEditsOfAFolderThatMovedBeforeTheyWereHandledAreMadeWhereItWent) {
  namespace r = fs_daemon::resource;
  // The move's report: in the same batch, in the next one, or after a quiet
  // period (the watcher reports a batch after the quiet period of its own
  // changes, and the folder moved after the files changed).
  enum Report { SameBatch, NextBatch, AfterAQuietPeriod };
  for (Report report : {SameBatch, NextBatch, AfterAQuietPeriod}) {
    SCOPED_TRACE(report);
    fs::remove_all(data_);
    const fs::path a = data_ / "x" / "a";
    container_at(data_);
    container_at(data_ / "x");
    container_at(a, {"f.csv", "l"});
    write_file(a / "f.csv");
    write_file(a / "l");
    load();
    const ResourceId kept = local::load_container_assets(a).value().at(0).rid;
    fs::rename(a / "f.csv", a / "g.csv");
    fs::remove(a / "l");
    fs::create_symlink("g.csv", a / "l");
    fs::rename(data_ / "x", data_ / "y");
    fs_daemon::EventBatch files{make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {a / "f.csv", a / "g.csv"}),
                                make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {a / "l"}),
                                make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {a / "l"})};
    auto moved = make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {data_ / "x", data_ / "y"});
    auto ctx = context();
    if (report == SameBatch) {
      files.push_back(std::move(moved));
      process_event_batch(ctx, std::move(files));
    } else {
      process_event_batch(ctx, std::move(files));
      if (report == AfterAQuietPeriod) settle_touched_folders(ctx);
      process_event_batch(ctx, {std::move(moved)});
    }
    settle_touched_folders(ctx);
    auto assets = local::load_container_assets(data_ / "y" / "a").value();
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets[0].path, "g.csv");
    EXPECT_EQ(assets[0].rid, kept);
    EXPECT_TRUE(std::none_of(state_.owed_records.begin(), state_.owed_records.end(),
                             [](const OwedRecords& o) { return o.kind == OwedRecords::Kind::AssetEdits; }));
    expect_state_matches_disk();
  }
}

// A file renamed, a folder above it moved, and the file renamed again: the
// first rename is told at the folder's old place (its edit owed there), the
// second where the folder is now, and the move after both. The entry takes
// both names in the order given, with its id, also when the second rename
// (or a removal) is made before the move that takes the first where it
// belongs.
TEST_F(EventBurstTest, AnEntryRenamedAgainWhereItsFolderWentBeforeTheMoveIsToldKeepsItsId) {
  namespace r = fs_daemon::resource;
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "then removed" : "then renamed again");
    fs::remove_all(data_);
    const fs::path a = data_ / "x" / "a", b = data_ / "y" / "a";
    container_at(data_);
    container_at(data_ / "x");
    container_at(a, {"f.csv", "k.csv"});
    write_file(a / "f.csv");
    write_file(a / "k.csv");
    load();
    const ResourceId kept = local::load_container_assets(a).value().at(0).rid;
    fs::rename(a / "f.csv", a / "g.csv");
    fs::rename(data_ / "x", data_ / "y");
    if (removed) fs::remove(b / "g.csv");
    else fs::rename(b / "g.csv", b / "h.csv");
    auto ctx = context();
    process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {a / "f.csv", a / "g.csv"})});
    process_event_batch(ctx, {removed ? make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {b / "g.csv"})
                                      : make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {b / "g.csv", b / "h.csv"})});
    process_event_batch(ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {data_ / "x", data_ / "y"})});
    settle_touched_folders(ctx);
    auto assets = local::load_container_assets(b).value();
    std::vector<std::string> names;
    for (const auto& asset : assets) names.push_back(asset.path.string());
    const std::vector<std::string> expected =
        removed ? std::vector<std::string>{"k.csv"} : std::vector<std::string>{"h.csv", "k.csv"};
    EXPECT_EQ(names, expected);
    if (!removed && !assets.empty()) {
      EXPECT_EQ(assets[0].rid, kept);
    }
    expect_state_matches_disk();
  }
}

// A file renamed and the renamed file removed, both told at the old place of
// a folder that had moved (their edits owed there), then a change told where
// the folder went, before its move: the edits owed are made there first, the
// removal naming the entry by the name the rename gave it, so the entry goes.
TEST_F(EventBurstTest, AnEntryRenamedThenRemovedWhereItsFolderWasGoesWithItsFile) {
  namespace r = fs_daemon::resource;
  const fs::path a = data_ / "x" / "a", b = data_ / "y" / "a";
  container_at(data_);
  container_at(data_ / "x");
  container_at(a, {"f.csv", "k.csv", "l.csv"});
  for (const char* name : {"f.csv", "k.csv", "l.csv"}) write_file(a / name);
  load();
  fs::rename(a / "f.csv", a / "g.csv");
  fs::remove(a / "g.csv");
  fs::rename(data_ / "x", data_ / "y");
  fs::remove(b / "k.csv");
  auto ctx = context();
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {a / "f.csv", a / "g.csv"}),
                            make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {a / "g.csv"})});
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {b / "k.csv"})});
  EXPECT_EQ(listed_names(b), std::vector<std::string>{"l.csv"});
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {data_ / "x", data_ / "y"})});
  settle_touched_folders(ctx);
  EXPECT_EQ(listed_names(b), std::vector<std::string>{"l.csv"});
  expect_state_matches_disk();
}

// A file removed in a folder that had been renamed, told before the rename
// (its edit owed by name where the folder was), then the folder's moves told
// out of order, each under the names its ancestors had when it was made, two
// of them only in errors: the edit follows the folder through each move that
// names it at another moment, and the entry goes with its file.
TEST_F(EventBurstTest, AnEditOwedByNameFollowsMovesToldUnderTheNamesOfAnotherMoment) {
  namespace r = fs_daemon::resource;
  container_at(data_);
  container_at(data_ / "x");
  container_at(data_ / "x" / "p");
  container_at(data_ / "y");
  const fs::path a = data_ / "x" / "a";
  container_at(a, {"f.csv", "k.csv"});
  for (const char* name : {"f.csv", "k.csv"}) write_file(a / name);
  load();
  const auto start = std::chrono::steady_clock::now();
  auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  fs::rename(a, data_ / "x" / "b");
  fs::remove(data_ / "x" / "b" / "f.csv");
  fs::rename(data_ / "x" / "b", data_ / "x" / "p" / "q");
  fs::rename(data_ / "x" / "p", data_ / "x" / "r");
  fs::rename(data_ / "x" / "r" / "q", data_ / "y" / "q");
  auto ctx = context();
  process_event_batch(
      ctx, {told(make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {data_ / "x" / "b" / "f.csv"}), at(2))});
  process_event_batch(ctx, {told(make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}},
                                            {data_ / "x" / "p", data_ / "x" / "r"}),
                                 at(4))});
  process_watcher_message(ctx, lost_rename(a, data_ / "x" / "b", at(1)));
  process_watcher_message(ctx, lost_rename(data_ / "x" / "b", data_ / "x" / "p" / "q", at(3)));
  process_watcher_message(ctx, lost_rename(data_ / "x" / "r" / "q", data_ / "y" / "q", at(5)));
  settle_touched_folders(ctx);
  renew_copied_ids(ctx);
  reconcile_owed(ctx);
  settle_touched_folders(ctx);
  reconcile_owed(ctx);
  EXPECT_EQ(listed_names(data_ / "y" / "q"), std::vector<std::string>{"k.csv"});
  expect_state_matches_disk();
}

// A file renamed, its folder renamed, then the renamed file removed, the
// file's two events told before the folder's moves; a reconciliation then
// finds the folder and its ancestors where they ended (the file's rename is
// made there), and the moves, each under the names its ancestors had when it
// was made, are told only afterwards: the removal, owed where its event named
// the folder, is made where the moves observed since then took that place.
TEST_F(EventBurstTest, AnEditOwedByNameIsMadeWhereTheMovesObservedSinceItsEventTookTheFolder) {
  namespace r = fs_daemon::resource;
  container_at(data_);
  container_at(data_ / "p");
  container_at(data_ / "x");
  const fs::path a = data_ / "x" / "a";
  container_at(a, {"f.csv", "k.csv", "n.csv"});
  for (const char* name : {"f.csv", "k.csv", "n.csv"}) write_file(a / name);
  load();
  const auto start = std::chrono::steady_clock::now();
  auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  const fs::path x = data_ / "x";
  const fs::path c = data_ / "w" / "m" / "c";
  fs::rename(data_ / "p", data_ / "q");
  fs::rename(a / "f.csv", a / "g.csv");
  fs::rename(a, x / "b");
  fs::remove(x / "b" / "g.csv");
  fs::rename(x / "b", x / "c");
  fs::rename(x, data_ / "q" / "m");
  fs::rename(data_ / "q", data_ / "v");
  fs::rename(data_ / "v", data_ / "w");
  fs::rename(c / "n.csv", c / "o.csv");
  auto ctx = context();
  process_event_batch(ctx, {told(make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {a / "f.csv", a / "g.csv"}),
                                 at(2))});
  process_event_batch(
      ctx, {told(make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {x / "b" / "g.csv"}), at(4))});
  // Told where the folder ended: its list takes the file's rename (by the
  // entry's id), not the removal owed by name at the folder's next name.
  process_event_batch(ctx, {told(make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {c / "n.csv", c / "o.csv"}),
                                 at(9))});
  process_event_batch(ctx, {told(make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}},
                                            {data_ / "v", data_ / "w"}),
                                 at(8))});
  // A quiet period before the moves are told: what the removal named is
  // read no more.
  settle_touched_folders(ctx);
  process_watcher_message(ctx, lost_rename(data_ / "p", data_ / "q", at(1)));
  process_watcher_message(ctx, lost_rename(a, x / "b", at(3)));
  process_watcher_message(ctx, lost_rename(x / "b", x / "c", at(5)));
  process_watcher_message(ctx, lost_rename(x, data_ / "q" / "m", at(6)));
  process_watcher_message(ctx, lost_rename(data_ / "q", data_ / "v", at(7)));
  settle_touched_folders(ctx);
  renew_copied_ids(ctx);
  reconcile_owed(ctx);
  settle_touched_folders(ctx);
  reconcile_owed(ctx);
  EXPECT_EQ(listed_names(c), (std::vector<std::string>{"k.csv", "o.csv"}));
  expect_state_matches_disk();
}

// A file renamed in a folder that was renamed before and after, the file's
// rename told first, under the folder's middle name, which the state never
// held and which is gone by then: the rename is owed there and follows the
// folder's renames told afterwards, and the entry keeps its id under the
// new name.
TEST_F(EventBurstTest, AFileRenamedWhereItsFolderWasBetweenTwoUntoldRenamesKeepsItsEntry) {
  namespace r = fs_daemon::resource;
  container_at(data_);
  container_at(data_ / "x");
  const fs::path a = data_ / "x" / "a";
  const fs::path b = data_ / "x" / "b";
  const fs::path c = data_ / "x" / "c";
  container_at(a, {"f.csv", "k.csv"});
  for (const char* name : {"f.csv", "k.csv"}) write_file(a / name);
  load();
  const ResourceId entry = local::load_container_assets(a).value().at(0).rid;
  const auto start = std::chrono::steady_clock::now();
  auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  fs::rename(a, b);
  fs::rename(b / "f.csv", b / "g.csv");
  fs::rename(b, c);
  auto ctx = context();
  process_event_batch(
      ctx, {told(make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {b / "f.csv", b / "g.csv"}), at(2))});
  for (const auto& [from, to, ms] : {std::tuple{a, b, 1}, std::tuple{b, c, 3}})
    process_event_batch(
        ctx, {told(make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {from, to}), at(ms))});
  settle_touched_folders(ctx);
  reconcile_owed(ctx);
  settle_touched_folders(ctx);
  EXPECT_EQ(listed_names(c), (std::vector<std::string>{"g.csv", "k.csv"}));
  EXPECT_EQ(local::load_container_assets(c).value().at(0).rid, entry);
  expect_state_matches_disk();
}

// A file removed in a folder that the state holds where it went already (a
// reading found it there by its ids), told under the names its folder had
// then (its edit owed by name); the folder's ancestor renamed, and the
// folder renamed, told at once; the rename of its parent before them only
// later, in an error: that rename takes the edit on through the rename
// inside it that was told before it (no report tells that one again), and
// the entry goes with its file.
TEST_F(EventBurstTest, AnEditTakenByAMoveToldLateFollowsTheMovesToldBeforeInsideIt) {
  namespace r = fs_daemon::resource;
  const fs::path n = data_ / "q" / "v" / "e" / "n";
  for (const fs::path& folder : {data_, data_ / "q", data_ / "q" / "v", data_ / "q" / "v" / "e"}) container_at(folder);
  container_at(n, {"f.csv", "k.csv"});
  write_file(n / "k.csv");
  load();
  const auto start = std::chrono::steady_clock::now();
  auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  const fs::path was = data_ / "q" / "r", v = data_ / "q" / "v";
  auto ctx = context();
  process_event_batch(
      ctx, {told(make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {was / "d" / "m" / "f.csv"}), at(2)),
            told(make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {was, v}), at(4)),
            told(make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {v / "e" / "m", n}), at(5))});
  process_watcher_message(ctx, lost_rename(was / "d", was / "e", at(3)));
  settle_touched_folders(ctx);
  reconcile_owed(ctx);
  settle_touched_folders(ctx);
  reconcile_owed(ctx);
  EXPECT_EQ(listed_names(n), std::vector<std::string>{"k.csv"});
  expect_state_matches_disk();
}

// A file renamed, then the renamed file removed, each told under another
// name of their folder (the folder's rename told between them only later):
// the rename's edit names its entry by id, the removal's by name. Once the
// rename of the folder takes the first to the second's place, the two are
// made together where the folder went, though no told move leads there.
TEST_F(EventBurstTest, EditsOwedUnderTwoNamesOfOneFolderAreMadeTogether) {
  const fs::path a = data_ / "y" / "a";
  container_at(data_);
  container_at(data_ / "x");
  container_at(data_ / "y");
  container_at(a, {"f.csv", "k.csv"});
  write_file(a / "k.csv");
  load();
  const ResourceId entry = local::load_container_assets(a).value().at(0).rid;
  state_.owed_records.push_back(
      OwedRecords{data_ / "x" / "b", OwedRecords::Kind::AssetEdits, {OwedAssetEdit{"f.csv", entry, "g.csv"}}});
  state_.owed_records.push_back(
      OwedRecords{data_ / "x" / "c", OwedRecords::Kind::AssetEdits, {OwedAssetEdit{"g.csv", std::nullopt, std::nullopt}}});
  move_owed_records(state_, data_ / "x" / "b", data_ / "x" / "c");
  auto ctx = context();
  settle_touched_folders(ctx);
  settle_touched_folders(ctx);
  EXPECT_EQ(listed_names(a), std::vector<std::string>{"k.csv"});
  EXPECT_TRUE(state_.owed_records.empty());
  expect_state_matches_disk();
}

// A file renamed in a folder that is then renamed inside a folder moved
// elsewhere, the move told only by the ids that the moved tree brings (its
// top's going, then a rename above where it went), and the renamed file
// removed or not: the rename, owed where the folder was, follows the inner
// rename that the ids tell as well as the move around it, and is made on
// the entry, which keeps its id, or goes with its file.
TEST_F(EventBurstTest, AnEditOwedBelowAFolderMovedByItsIdsFollowsARenameInsideIt) {
  namespace r = fs_daemon::resource;
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "the renamed file removed" : "the renamed file kept");
    fs::remove_all(data_);
    container_at(data_);
    container_at(data_ / "x");
    container_at(data_ / "z");
    const fs::path t = data_ / "x" / "t";
    container_at(t, {"a.txt", "k.txt"});
    for (const char* name : {"a.txt", "k.txt"}) write_file(t / name);
    load();
    const ResourceId entry = local::load_container_assets(t).value().at(0).rid;
    fs::rename(t / "a.txt", t / "g.txt");
    fs::rename(t, data_ / "x" / "u");
    fs::create_directory(data_ / "z" / "n");
    fs::rename(data_ / "x", data_ / "z" / "n" / "m");
    if (removed) fs::remove(data_ / "z" / "n" / "m" / "u" / "g.txt");
    fs::rename(data_ / "z", data_ / "w");
    auto ctx = context();
    process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {t / "a.txt", t / "g.txt"})});
    settle_touched_folders(ctx);
    if (removed)
      process_event_batch(
          ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {data_ / "z" / "n" / "m" / "u" / "g.txt"})});
    process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Removed{}}, {data_ / "x"})});
    process_event_batch(ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}},
                                         {data_ / "z", data_ / "w"})});
    settle_touched_folders(ctx);
    reconcile_owed(ctx);
    settle_touched_folders(ctx);
    reconcile_owed(ctx);
    const fs::path u = data_ / "w" / "n" / "m" / "u";
    if (removed) {
      EXPECT_EQ(listed_names(u), std::vector<std::string>{"k.txt"});
    } else {
      EXPECT_EQ(listed_names(u), (std::vector<std::string>{"g.txt", "k.txt"}));
      EXPECT_EQ(local::load_container_assets(u).value().at(0).rid, entry);
    }
    expect_state_matches_disk();
  }
}

// A file renamed in a folder that moved, told where the move took it before
// the move is handled (the state holds the container where it was), and
// after the folder moved on again: the rename is owed where the folder was
// named, as a removal there is, and follows the moves once they are told;
// the entry keeps its id under the new name.
TEST_F(EventBurstTest, ARenameToldInAnUnheldFolderThatMovedOnFollowsTheFolder) {
  namespace r = fs_daemon::resource;
  container_at(data_);
  container_at(data_ / "x");
  container_at(data_ / "y");
  container_at(data_ / "x" / "t", {"a.txt", "k.txt"});
  for (const char* name : {"a.txt", "k.txt"}) write_file(data_ / "x" / "t" / name);
  load();
  const ResourceId entry = local::load_container_assets(data_ / "x" / "t").value().at(0).rid;
  const fs::path moved = data_ / "y" / "m" / "t";
  fs::rename(data_ / "x", data_ / "y" / "m");
  fs::rename(moved / "a.txt", moved / "g.txt");
  fs::rename(data_ / "y" / "m", data_ / "y" / "n");
  auto ctx = context();
  process_event_batch(
      ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {moved / "a.txt", moved / "g.txt"})});
  process_event_batch(
      ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}}, {data_ / "x", data_ / "y" / "m"})});
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}},
                                       {data_ / "y" / "m", data_ / "y" / "n"})});
  settle_touched_folders(ctx);
  reconcile_owed(ctx);
  const fs::path t = data_ / "y" / "n" / "t";
  EXPECT_EQ(listed_names(t), (std::vector<std::string>{"g.txt", "k.txt"}));
  EXPECT_EQ(local::load_container_assets(t).value().at(0).rid, entry);
  expect_state_matches_disk();
}

// Edits owed at a place that no told move maps (the moves of a storm told
// with their ancestors' names of another moment): once the watcher is quiet
// they are made where the state holds the container whose list holds their
// entries, unless a later change there overtook them.
TEST_F(EventBurstTest, OwedAssetEditsFindTheirListByTheIdsOfTheirEntries) {
  // An edit of the entry "f.csv": its name then, and the name it renames it
  // to (none: the entry goes).
  using Edit = std::pair<std::string, std::optional<std::string>>;
  struct Case {
    std::string name;
    const char* stored;  // the entry's name in the list where its container is
    std::vector<Edit> edits;  // owed in this order
    const char* file;         // the entry's file on disk, if any
    std::vector<std::string> listed;  // the list afterwards
  };
  const std::vector<Case> cases = {
      {"a removal", "f.csv", {{"f.csv", std::nullopt}}, nullptr, {"k.csv"}},
      {"a rename", "f.csv", {{"f.csv", "g.csv"}}, "g.csv", {"g.csv", "k.csv"}},
      {"a rename overtaken by a later one", "h.csv", {{"f.csv", "g.csv"}}, "h.csv", {"h.csv", "k.csv"}},
      // Each edit names the entry as the edits before it left it.
      {"a rename, then the renamed file removed", "f.csv", {{"f.csv", "g.csv"}, {"g.csv", std::nullopt}}, nullptr,
       {"k.csv"}},
      {"two renames in a row", "f.csv", {{"f.csv", "g.csv"}, {"g.csv", "h.csv"}}, "h.csv", {"h.csv", "k.csv"}},
      {"two renames, the first made already", "g.csv", {{"f.csv", "g.csv"}, {"g.csv", "h.csv"}}, "h.csv",
       {"h.csv", "k.csv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    const fs::path a = data_ / "y" / "a";
    container_at(data_);
    container_at(data_ / "y");
    container_at(a, {c.stored, "k.csv"});
    write_file(a / "k.csv");
    if (c.file) write_file(a / c.file);
    load();
    const ResourceId entry = local::load_container_assets(a).value().at(0).rid;
    std::vector<OwedAssetEdit> edits;
    for (const auto& [from, to] : c.edits) edits.push_back(OwedAssetEdit{from, entry, to});
    state_.owed_records.push_back(OwedRecords{data_ / "x" / "a", OwedRecords::Kind::AssetEdits, edits});
    auto ctx = context();
    settle_touched_folders(ctx);
    settle_touched_folders(ctx);
    std::vector<std::string> names;
    for (const auto& asset : local::load_container_assets(a).value()) names.push_back(asset.path.string());
    EXPECT_EQ(names, c.listed);
    EXPECT_TRUE(state_.owed_records.empty());
    expect_state_matches_disk();
  }
}

// A file removed, then a folder above it moved elsewhere, the removal
// reported before the move and a quiet period between the two reports: the
// entry goes where the folder went.
TEST_F(EventBurstTest, AnEntryOfAFileRemovedBeforeItsFolderMovedGoesAlsoAfterAQuietPeriod) {
  const fs::path u = data_ / "s" / "w" / "u";
  container_at(data_);
  container_at(data_ / "s");
  container_at(data_ / "s" / "w");
  container_at(u, {"a.txt", "b.txt"});
  container_at(data_ / "t");
  write_file(u / "a.txt");
  write_file(u / "b.txt");
  load();
  fs::remove(u / "a.txt");
  fs::rename(data_ / "s" / "w", data_ / "t" / "m");
  auto ctx = context();
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{fs_daemon::resource::Removed{}}, {u / "a.txt"})});
  settle_touched_folders(ctx);
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}},
                                       {data_ / "s" / "w", data_ / "t" / "m"})});
  settle_touched_folders(ctx);
  auto assets = local::load_container_assets(data_ / "t" / "m" / "u").value();
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].path, "b.txt");
  expect_state_matches_disk();
}

// An archiver replaces its placeholder file with the link it stands for once
// the archive is unpacked; the removal of the placeholder can be reported
// after the rename of a folder above it that came later (also past a quiet
// period), naming the old place. The placeholder's entry goes where the
// folder went, as its removal takes it: the link is no asset.
TEST_F(EventBurstTest, AFileRemovalReportedAfterItsFolderMovedIsHandledWhereTheFolderWent) {
  for (const bool quiet_between : {false, true}) {
    SCOPED_TRACE(quiet_between ? "a quiet period between" : "one quiet period");
    fs::remove_all(data_);
    fs::create_directories(data_);
    const fs::path p1 = data_ / "pack" / "p1";
    container_at(data_);
    container_at(data_ / "pack");
    container_at(p1, {"f.txt", "link-to-p2"});
    container_at(data_ / "pack" / "p2");
    container_at(data_ / "t");
    write_file(p1 / "f.txt");
    write_file(p1 / "link-to-p2");
    load();
    fs::remove(p1 / "link-to-p2");
    fs::create_symlink("../p2", p1 / "link-to-p2");
    fs::rename(data_ / "pack", data_ / "t" / "r");
    auto ctx = context();
    process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}},
                                         {data_ / "pack", data_ / "t" / "r"})});
    if (quiet_between) settle_touched_folders(ctx);
    process_event_batch(
        ctx, {make_event(fs_daemon::event_kind::AssetFile{fs_daemon::resource::Removed{}}, {p1 / "link-to-p2"})});
    settle_touched_folders(ctx);
    auto assets = local::load_container_assets(data_ / "t" / "r" / "p1").value();
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets[0].path, "f.txt");
    expect_state_matches_disk();
  }
}

// The placeholder's removal from a held folder that had moved on is owed
// by the entry's id; the folder's records get new ids before the edit is
// made where it went (a preparation of the tree as an arrival, before the
// move was reported): the edit finds the entry by its name, and it goes.
TEST_F(EventBurstTest, AnOwedRemovalFindsTheEntryWhoseIdWasRenewedMeanwhile) {
  const fs::path p1 = data_ / "t" / "a" / "p1", moved = data_ / "t" / "b" / "p1";
  container_at(data_);
  container_at(data_ / "t");
  container_at(data_ / "t" / "a");
  container_at(p1, {"f.txt", "link-to-p2"});
  container_at(data_ / "t" / "a" / "p2");
  write_file(p1 / "f.txt");
  write_file(p1 / "link-to-p2");
  load();
  fs::remove(p1 / "link-to-p2");
  fs::create_symlink("../p2", p1 / "link-to-p2");
  fs::rename(data_ / "t" / "a", data_ / "t" / "b");
  auto ctx = context();
  process_event(ctx, make_event(fs_daemon::event_kind::AssetFile{fs_daemon::resource::Removed{}}, {p1 / "link-to-p2"}));
  ASSERT_EQ(state_.owed_records.size(), 1u);
  auto renewed = local::load_container_assets(moved).value();
  for (auto& asset : renewed) asset.rid = ResourceId::new_v7();
  ASSERT_TRUE(local::save_container_assets(renewed, moved).ok());
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}},
                                       {data_ / "t" / "a", data_ / "t" / "b"})});
  settle_touched_folders(ctx);
  reconcile_owed(ctx);
  auto assets = local::load_container_assets(moved).value();
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].path, "f.txt");
  expect_state_matches_disk();
}

// The placeholder's removal reported before the tree it lies in is loaded
// (the tree's arrival is handled later, or owed), also when the tree moved
// on before the removal was handled and its move is reported after it: its
// entry goes all the same, and the tree is loaded without it.
TEST_F(EventBurstTest, AFileRemovedFromAFolderNotLoadedYetLeavesNoEntry) {
  for (const bool moved_on : {false, true}) {
    SCOPED_TRACE(moved_on ? "the tree moved on" : "the tree stays");
    fs::remove_all(data_);
    fs::create_directories(data_);
    container_at(data_);
    container_at(data_ / "t");
    load();
    const fs::path p1 = data_ / "pack" / "p1";
    container_at(data_ / "pack");
    container_at(p1, {"f.txt", "link-to-p2"});
    container_at(data_ / "pack" / "p2");
    write_file(p1 / "f.txt");
    fs::create_symlink("../p2", p1 / "link-to-p2");
    const fs::path pack = moved_on ? data_ / "t" / "pack" : data_ / "pack";
    if (moved_on) fs::rename(data_ / "pack", pack);
    auto ctx = context();
    process_event_batch(
        ctx, {make_event(fs_daemon::event_kind::AssetFile{fs_daemon::resource::Removed{}}, {p1 / "link-to-p2"})});
    std::vector<fs_daemon::Event> arrival{make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / "pack"})};
    if (moved_on) arrival.push_back(make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}}, {data_ / "pack", pack}));
    process_event_batch(ctx, std::move(arrival));
    settle_touched_folders(ctx);
    settle_touched_folders(ctx);
    auto assets = local::load_container_assets(pack / "p1").value();
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets[0].path, "f.txt");
    expect_state_matches_disk();
  }
}

// A held copy that shares its original's id, however it came to (here a
// copy whose original had moved, its move not handled yet; in a storm, part
// of a tree read while it was still being unpacked): once quiet, the copy
// gets a new one. While the state still holds
// the original where it no longer is, nothing can tell which folder is the
// copy, and the id waits for the next quiet period.
TEST_F(EventBurstTest, AHeldCopyKeepsItsOriginalsIdUntilTheOriginalIsHeldWhereItIs) {
  container_at(data_ / "o", {"f.csv"});
  write_file(data_ / "o" / "f.csv");
  fs::copy(data_ / "o", data_ / "c", fs::copy_options::recursive);
  load();
  const ResourceId shared = at("/o").properties.value().rid;
  ASSERT_EQ(at("/c").properties.value().rid, shared);
  fs::rename(data_ / "o", data_ / "o2");
  auto ctx = context();
  renew_copied_ids(ctx);
  EXPECT_EQ(local::load_container_properties(data_ / "o2").value().rid, shared);
  EXPECT_EQ(local::load_container_properties(data_ / "c").value().rid, shared);

  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}},
                                       {data_ / "o", data_ / "o2"})});
  renew_copied_ids(ctx);
  EXPECT_EQ(local::load_container_properties(data_ / "o2").value().rid, shared);
  EXPECT_NE(local::load_container_properties(data_ / "c").value().rid, shared);
  expect_state_matches_disk();
}

// An entry made below a folder that then moved (the watcher read the batch
// naming the creation after the move, and reports the move in a later one):
// the creation names the old place, and the entry is recorded where it went,
// also two levels below the folder that moved.
TEST_F(EventBurstTest, AnEntryThatMovedOnBeforeItsCreationWasHandledIsRecordedWhereItWent) {
  namespace r = fs_daemon::resource;
  struct Case {
    const char* name;
    const char* made;  // relative to c
    bool folder;
  };
  const Case cases[] = {{"a folder in it", "n", true},
                        {"a folder in a folder below it", "k/n", true},
                        {"a file in a folder below it", "k/x.csv", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    container_at(data_);
    container_at(data_ / "c");
    container_at(data_ / "c" / "k");
    load();
    write_file(c.folder ? data_ / "c" / c.made / "x.csv" : data_ / "c" / c.made);
    fs::rename(data_ / "c", data_ / "c2");
    auto ctx = context();
    const fs::path made = data_ / "c" / c.made;
    process_event_batch(ctx, {c.folder ? make_event(fs_daemon::event_kind::Folder{r::Created{}}, {made})
                                       : make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {made})});
    process_event_batch(ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}},
                                         {data_ / "c", data_ / "c2"})});
    settle_touched_folders(ctx);
    reconcile_owed(ctx);
    if (c.folder) {
      EXPECT_TRUE(has_node(fs::path("/c2") / c.made));
    }
    EXPECT_TRUE(state_.owed_records.empty());
    testing::expect_every_file_recorded(data_);
    expect_state_matches_disk();
  }
}

using testing::at_first_temporary;
using testing::temporaries_to_pass;

// A folder renamed or moved while the daemon writes its new records (before
// the first file is written, or between two files): the records land whole
// in the folder at its new place, never split between two places or left a
// ".zarp" with a part of them; the watcher's report of the move, then the
// owed reconciliation, bring the state to the disk.
TEST_F(EventBurstTest, AFolderMovedWhileItsRecordsAreWrittenGetsThemWholeWhereItWent) {
  struct Case {
    const char* name;
    bool between_files;  // moved at the first rename into place, else at the first temporary file
    bool copied;         // the folder arrives as a copied container, whose ids are renewed
    const char* from;    // what moves, relative to the data folder
    const char* to;
    const char* arrived_at;  // where the arrived folder is then
  };
  const Case cases[] = {
      {"renamed before any file", false, false, "c/n", "c/n2", "c/n2"},
      {"renamed between two files", true, false, "c/n", "c/n2", "c/n2"},
      {"moved into another container", false, false, "c/n", "n", "n"},
      {"moved between two files", true, false, "c/n", "n", "n"},
      {"the folder above it renamed", true, false, "c", "c2", "c2/n"},
      {"a copied container renamed between its files", true, true, "c/n", "c/n2", "c/n2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    container_at(data_);
    container_at(data_ / "c");
    state_ = {};
    load();
    write_file(data_ / "c" / "n" / "x.csv");
    write_file(data_ / "c" / "n" / "m" / "y.csv");
    if (c.copied) container_at(data_ / "c" / "n", {"x.csv"});
    const fs::path from = data_ / c.from;
    const fs::path to = data_ / c.to;
    at_first_temporary = [&] { fs::rename(from, to); };
    auto ctx = context();
    {
      testing::TemporaryCallHook hook(c.between_files);
      reconcile_folder(ctx, data_, ResourceId::new_v7());
    }
    EXPECT_FALSE(at_first_temporary) << "nothing was moved";
    at_first_temporary = nullptr;
    // Whole where it went, before anything else reads it.
    const fs::path arrived = data_ / c.arrived_at;
    EXPECT_TRUE(local::load_container_properties(arrived).ok());
    EXPECT_TRUE(local::load_container_assets(arrived).ok());
    EXPECT_FALSE(fs::exists(from));  // nothing made again at the old place
    // As the watcher reports it: a container (it has records now) renamed
    // in its folder, or moved to another.
    fs_daemon::EventKind report = fs_daemon::event_kind::Graph{ev::graph::Moved{}};
    if (local::same_path(from.parent_path(), to.parent_path()))
      report = fs_daemon::event_kind::Container{ev::container::Renamed{}};
    process_event_batch(ctx, {make_event(std::move(report), {from, to})});
    reconcile_owed(ctx);
    expect_state_matches_disk();
    testing::expect_every_file_recorded(data_);
  }
}

// What a test runs right after the first file whose path ends in
// `record_read` is opened for reading.
std::function<void()> at_record_read;
std::string_view record_read;

int open_then_run(const char* path, int flags, mode_t mode) {
  const int fd = ::open(path, flags, mode);
  if (at_record_read && (flags & O_ACCMODE) == O_RDONLY && std::string_view(path).ends_with(record_read))
    std::exchange(at_record_read, nullptr)();
  return fd;
}

// A container folder swapped with a sibling after the daemon read one of its
// records and before it wrote the record back: the record goes back into the
// folder it was read from, wherever that is now, and the sibling that took
// its place keeps its own records.
TEST_F(EventBurstTest, AFolderSwappedWhileItsRecordIsRewrittenGetsItsOwnRecordBack) {
  struct Case {
    const char* name;
    std::string_view record;  // swapped right after this record of the folder is opened for reading
    const char* renamed_to;   // the folder renamed first (its name is written), else a.csv removed
    const char* a_went;       // where the folder that was "a" is afterwards
    const char* s_went;       // where its sibling "s" is afterwards
  };
  const Case cases[] = {
      {"the name of a renamed container", local::kContainerFile, "r", "s", "r"},
      {"the list of a container whose file is removed", local::kAssetsFile, nullptr, "s", "a"},
  };
  auto swap = [](const fs::path& x, const fs::path& y) {
    fs::rename(x, x.parent_path() / "swapping");
    fs::rename(y, x);
    fs::rename(x.parent_path() / "swapping", y);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    container_at(data_);
    container_at(data_ / "a", {"a.csv"});
    write_file(data_ / "a" / "a.csv");
    container_at(data_ / "s", {"s.csv"});
    write_file(data_ / "s" / "s.csv");
    load();
    const ResourceId a = local::load_container_properties(data_ / "a").value().rid;
    const ResourceId s = local::load_container_properties(data_ / "s").value().rid;
    const fs::path folder = data_ / (c.renamed_to ? c.renamed_to : "a");
    if (c.renamed_to) fs::rename(data_ / "a", folder);
    else fs::remove(data_ / "a" / "a.csv");
    record_read = c.record;
    at_record_read = [&] { swap(folder, data_ / "s"); };
    auto ctx = context();
    {
      platform::ScopedFileCall<int (*)(const char*, int, mode_t)> open(&platform::FileCalls::open, open_then_run);
      if (c.renamed_to)
        handle_container_event(ctx, make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}},
                                               {data_ / "a", folder}));
      else
        handle_asset_file_event(ctx, make_event(fs_daemon::event_kind::AssetFile{fs_daemon::resource::Removed{}},
                                                {data_ / "a" / "a.csv"}));
    }
    EXPECT_FALSE(at_record_read) << "nothing was swapped";
    at_record_read = nullptr;
    EXPECT_EQ(local::load_container_properties(data_ / c.a_went).value().rid, a);
    EXPECT_EQ(local::load_container_properties(data_ / c.s_went).value().rid, s);
    EXPECT_EQ(local::load_container_properties(data_ / c.s_went).value().properties.name, "s");
    auto listed = local::load_container_assets(data_ / c.s_went).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, "s.csv");
  }
}

// A folder made inside an arriving tree after the walk that writes the
// tree's records (its own creation is folded into the tree's, so no event
// of its own follows): it gets records as the tree does, whichever way the
// tree arrives.
TEST_F(EventBurstTest, AFolderMadeInAnArrivingTreeWhileItsRecordsAreWrittenGetsThemToo) {
  struct Case {
    const char* name;
    bool copied;            // the tree arrives as a copied container with a plain folder in it
    bool reconciled;        // found by a reconciliation rather than reported
    int after;              // temporary files written before it (the copied container's own two)
  };
  const Case cases[] = {
      {"a plain folder reported created", false, false, 0},
      {"a copied container reported created", true, false, 2},
      {"a plain folder found by a reconciliation", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    container_at(data_);
    state_ = {};
    load();
    write_file(data_ / "n" / "x.csv");
    write_file(data_ / "n" / "m" / "y.csv");
    if (c.copied) container_at(data_ / "n", {"x.csv"});
    at_first_temporary = [&] { write_file(data_ / "n" / "late" / "z.csv"); };
    temporaries_to_pass = c.after;
    auto ctx = context();
    {
      testing::TemporaryCallHook hook;
      if (c.reconciled) {
        reconcile_folder(ctx, data_, ResourceId::new_v7());
      } else {
        fs_daemon::EventKind report = fs_daemon::event_kind::Folder{fs_daemon::resource::Created{}};
        if (c.copied) report = fs_daemon::event_kind::Graph{ev::graph::Created{}};
        process_event_batch(ctx, {make_event(std::move(report), {data_ / "n"})});
      }
    }
    EXPECT_FALSE(at_first_temporary) << "nothing was made";
    at_first_temporary = nullptr;
    EXPECT_TRUE(has_node("/n/late"));
    expect_state_matches_disk();
    testing::expect_every_file_recorded(data_);
  }
}

// Folders that keep arriving in a tree while its records are written, each
// made as a record of the tree is written and folded into the tree's own
// creation (no event of their own follows): those the last read still finds
// without records are owed them, and have them once the watcher is quiet.
TEST_F(EventBurstTest, FoldersThatKeepArrivingWhileATreeIsLoadedGetRecordsOnceQuiet) {
  load();
  write_file(data_ / "n" / "x.csv");
  int made = 0;
  std::function<void()> make_one = [&] {
    if (made < 60) write_file(data_ / "n" / ("late" + std::to_string(made++)) / "z.csv");
    at_first_temporary = make_one;
  };
  at_first_temporary = make_one;
  auto ctx = context();
  {
    testing::TemporaryCallHook hook;
    process_event_batch(ctx, {make_event(fs_daemon::event_kind::Folder{fs_daemon::resource::Created{}}, {data_ / "n"})});
  }
  at_first_temporary = nullptr;
  ASSERT_EQ(made, 60);
  reconcile_owed(ctx);
  expect_state_matches_disk();
  testing::expect_every_file_recorded(data_);
}

// A container that arrives with its records, holding a file that its asset
// list does not name (made in it while it moved, its creation reported
// where no container was): the file is listed once the container is in the
// state, whichever way it arrived.
TEST_F(EventBurstTest, AContainerArrivingWithRecordsListsTheFilesNoEntryNames) {
  struct Case {
    const char* name;
    bool from_outside;  // moved in from outside the data tree and reported, not found by a reconciliation
    bool remove_listed;  // a listed file is removed while it moves (its entry goes only if the state held it)
  };
  const Case cases[] = {
      {"a held container moved into a new folder, found by a reconciliation", false, false},
      {"a held container moved into a new folder while a file of it is removed", false, true},
      {"a container moved in from outside, reported as a created graph", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove_all(dir_ / "outside");
    container_at(data_);
    state_ = {};
    fs::path start = c.from_outside ? dir_ / "outside" / "c" : data_ / "c";
    write_file(start / "x.csv");
    write_file(start / "y.csv");
    container_at(start, {"x.csv", "y.csv"});
    load();
    fs::path arrived = c.from_outside ? data_ / "c" : data_ / "p" / "c";
    fs::create_directories(arrived.parent_path());
    fs::rename(start, arrived);
    write_file(arrived / "late.csv");
    if (c.remove_listed) fs::remove(arrived / "y.csv");
    const ResourceId rid = local::load_container_properties(arrived).value().rid;
    auto ctx = context();
    if (c.from_outside)
      process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {arrived})});
    else
      reconcile_folder(ctx, data_, ResourceId::new_v7());
    expect_state_matches_disk();
    testing::expect_every_file_recorded(data_);
    // A held container only moved, and keeps its id as its move alone
    // would; one from outside whose ids no project holds keeps them too.
    EXPECT_EQ(local::load_container_properties(arrived).value().rid, rid);
  }
}

// A container moved from one part of the tree to another, where a
// reconciliation of its new place read it before the move was reported: the
// reconciliation moves the held container there (the state never holds its
// id twice), and the report leaves one node there, never a second of the
// same name.
TEST_F(EventBurstTest, AMoveReportedAfterItsNewPlaceWasReadLeavesOneNodeThere) {
  write_file(data_ / "a" / "c" / "x.csv");
  container_at(data_ / "a" / "c", {"x.csv"});
  container_at(data_ / "a");
  container_at(data_ / "b");
  load();
  fs::rename(data_ / "a" / "c", data_ / "b" / "c");
  auto ctx = context();
  EXPECT_EQ(testing::update_names(reconcile_folder(ctx, data_ / "b", ResourceId::new_v7())),
            std::vector<std::string>{"Subgraph.Moved"});
  ASSERT_TRUE(has_node("/b/c"));
  ASSERT_FALSE(has_node("/a/c"));
  auto updates = process_event_batch(
      ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}}, {data_ / "a" / "c", data_ / "b" / "c"})});
  EXPECT_TRUE(updates.empty());
  EXPECT_TRUE(has_node("/b/c"));
  EXPECT_FALSE(has_node("/a/c"));
  expect_state_matches_disk();
}

// A folder moved in under a new name whose new parent moved on before the
// move was reported: the quiet period between the two reports finds it gone
// from where the state holds it. It is checked again where its parent's move
// took it, and gets its name there.
TEST_F(EventBurstTest, AFolderGoneFromWhereTheStateHoldsItIsCheckedWhereTheNextMoveTookIt) {
  container_at(data_);
  container_at(data_ / "a" / "p13");
  container_at(data_ / "a");
  container_at(data_ / "p11");
  container_at(data_ / "c");
  load();
  fs::rename(data_ / "a" / "p13", data_ / "p11" / "w248");
  fs::rename(data_ / "p11", data_ / "c" / "w251");
  auto ctx = context();
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}},
                                       {data_ / "a" / "p13", data_ / "p11" / "w248"})});
  settle_touched_folders(ctx);
  process_event_batch(
      ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}}, {data_ / "p11", data_ / "c" / "w251"})});
  settle_touched_folders(ctx);
  reconcile_owed(ctx);
  EXPECT_EQ(local::load_container_properties(data_ / "c" / "w251").value().properties.name, "w251");
  EXPECT_EQ(local::load_container_properties(data_ / "c" / "w251" / "w248").value().properties.name, "w248");
  EXPECT_EQ(at("/c/w251/w248").properties.value().properties.name, "w248");
  expect_state_matches_disk();
}

// How many times a "container.json" was opened (the loader's workers open
// them too, so the count is atomic).
std::atomic<int> container_files_opened{0};

bool names_container_file(const char* path) {
  return std::string_view(path).ends_with(local::kContainerFile);
}

// Records written into a tree that was renamed meanwhile: the watcher reports
// the change of each one lost, its path gone, and (here) never the rename.
// Nothing is read for the report: each lost change is owed where its folder
// was, and once the watcher is quiet the folder that covers them all is
// reconciled once, not once for each of them (with a few hundred of them in
// a tree of thousands, that was minutes of work).
TEST_F(EventBurstTest, ChangesLostBelowOneRenamedFolderReconcileTheFolderThatCoversThemOnce) {
  constexpr int kLeaves = 20;
  container_at(data_ / "top");
  container_at(data_ / "top" / "a");
  for (int i = 0; i < kLeaves; ++i) container_at(data_ / "top" / "a" / ("c" + std::to_string(i)));
  load();
  fs::rename(data_ / "top" / "a", data_ / "top" / "b");
  fs_daemon::watcher_message::Err lost;
  for (int i = 0; i < kLeaves; ++i) {
    fs::path records = data_ / "top" / "a" / ("c" + std::to_string(i)) / local::kAppDir;
    platform::notify::Notification moved_into_place{
        platform::notify::Modify{}, {records / (std::string(local::kTmpPrefix) + "x"), records / local::kContainerFile},
        {}, {}};
    lost.errors.push_back(fs_daemon::watcher_error::Processing{{moved_into_place}, fs_daemon::ProcessingErrorKind::NotFound});
  }
  container_files_opened = 0;
  auto ctx = context();
  std::vector<Update> updates;
  {
    platform::ScopedFileCall<int (*)(const char*, int, mode_t)> open(
        &platform::FileCalls::open, [](const char* path, int flags, mode_t mode) {
          if (names_container_file(path)) ++container_files_opened;
          return ::open(path, flags, mode);
        });
    platform::ScopedFileCall<int (*)(int, const char*, int, mode_t)> openat(
        &platform::FileCalls::openat, [](int dir, const char* path, int flags, mode_t mode) {
          if (names_container_file(path)) ++container_files_opened;
          return ::openat(dir, path, flags, mode);
        });
    updates = process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(lost)});
    EXPECT_EQ(testing::update_names(updates), std::vector<std::string>{});
    EXPECT_EQ(container_files_opened.load(), 0);
    updates = settle_touched_folders(ctx);
    for (Update& u : reconcile_owed(ctx)) updates.push_back(std::move(u));
  }
  EXPECT_EQ(testing::update_names(updates), (std::vector<std::string>{"Subgraph.Renamed", "Container.Properties"}));
  expect_state_matches_disk();
  // One reconciliation of "top" reads each of its containers once or twice
  // (and the record of "top" once for each lost path, to find that it covers
  // it); one for each lost path would read each of them twenty times.
  EXPECT_LT(container_files_opened.load(), 4 * (kLeaves + 2));
}

// A file made in a folder just before the folder was renamed: the watcher
// finds the file's path gone. The lost change is made good where the folder
// went, without waiting for the watcher to be quiet, whether the rename was
// told before the loss (the moves told so far take it there, also when the
// watcher read the loss seconds after the rename, as a walk of an arrived
// tree that fell behind reads the old path) or after it (the reconciliation
// owed at the old place follows the rename).
TEST_F(EventBurstTest, AChangeLostInAFolderThatMovedIsMadeGoodWhereItWent) {
  struct Case {
    const char* name;
    bool told_first;
    std::chrono::seconds read_after_rename;
  };
  for (const Case& c : {Case{"the rename told first", true, std::chrono::seconds(0)},
                        Case{"the loss read well after the rename", true, std::chrono::seconds(5)},
                        Case{"the rename told after the loss", false, std::chrono::seconds(0)}}) {
    SCOPED_TRACE(c.name);
    const bool told_first = c.told_first;
    const auto renamed_at = std::chrono::steady_clock::now();
    fs::remove_all(data_);
    fs::create_directories(data_);
    container_at(data_);
    container_at(data_ / "a");
    container_at(data_ / "other");
    load();
    write_file(data_ / "a" / "new.txt");
    fs::rename(data_ / "a", data_ / "b");
    fs_daemon::watcher_message::Err lost;
    platform::notify::Notification made{platform::notify::Create{platform::notify::ItemKind::File},
                                        {data_ / "a" / "new.txt"}, {}, renamed_at + c.read_after_rename};
    lost.errors.push_back(fs_daemon::watcher_error::Processing{{made}, fs_daemon::ProcessingErrorKind::NotFound});
    auto renamed = [&] {
      auto event = make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {data_ / "a", data_ / "b"});
      event.time = renamed_at;
      return fs_daemon::EventBatch{std::move(event)};
    };
    auto ctx = context();
    if (told_first) process_watcher_message(ctx, fs_daemon::WatcherMessage{fs_daemon::watcher_message::Ok{renamed()}});
    process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(lost)});
    if (!told_first) process_watcher_message(ctx, fs_daemon::WatcherMessage{fs_daemon::watcher_message::Ok{renamed()}});
    EXPECT_EQ(listed_names(data_ / "b"), std::vector<std::string>{"new.txt"});
    expect_state_matches_disk();
  }
}

// An entry whose file is missing stays with its id and metadata when a
// file made in its folder just before the folder was renamed is reported
// gone (the watcher's routine NotFound), when a rename could not be
// classified because the disk moved on (folders swapped), and when a folder
// went before its watch was added: the paths they name are read again, and
// nothing else was lost. Only changes that nothing names any more (a queue
// that overflowed, a folder that could not be read, a failure without a
// path) leave any missing file's entry open to go.
TEST_F(EventBurstTest, AnEntryWhoseFileIsMissingStaysUnlessTheWatcherReallyLostChanges) {
  namespace notify = platform::notify;
  using fs_daemon::ProcessingErrorKind;
  struct Case {
    const char* name;
    std::function<fs_daemon::WatcherMessage(const notify::Notification&)> message;
    bool kept;
  };
  auto processing = [](std::vector<notify::Notification> events, ProcessingErrorKind kind,
                       std::vector<fs::path> paths = {}) {
    return fs_daemon::WatcherMessage{fs_daemon::watcher_message::Err{
        {fs_daemon::watcher_error::Processing{std::move(events), kind, std::move(paths)}}}};
  };
  auto watch = [](notify::ErrorKindOf kind, fs::path path) {
    return fs_daemon::WatcherMessage{
        fs_daemon::watcher_message::Err{{fs_daemon::watcher_error::Watch{notify::NotifyError{kind, {path}}}}}};
  };
  const Case cases[] = {
      {"a path gone before it was read",
       [&](const notify::Notification& made) { return processing({made}, ProcessingErrorKind::NotFound); }, true},
      {"a rename the disk no longer shows",
       [&](const notify::Notification& made) {
         return processing({}, ProcessingErrorKind::InvalidState, {made.paths[0].parent_path(), data_ / "a2"});
       },
       true},
      {"a folder gone before it was watched",
       [&](const notify::Notification& made) { return watch(notify::PathNotFound{}, made.paths[0].parent_path()); },
       true},
      {"a queue that overflowed",
       [](const notify::Notification&) { return fs_daemon::WatcherMessage{fs_daemon::watcher_message::Ok{}}; }, false},
      {"a folder that could not be read",
       [&](const notify::Notification& made) {
         return watch(notify::Io{ErrorKind::PermissionDenied}, made.paths[0].parent_path());
       },
       false},
      {"a failure that names no path",
       [&](const notify::Notification&) { return processing({}, ProcessingErrorKind::InvalidState); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    container_at(data_);
    container_at(data_ / "a", {"gone.txt"});
    load();
    write_file(data_ / "a" / "new.txt");
    fs::rename(data_ / "a", data_ / "a2");
    auto ctx = context();
    auto renamed = make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {data_ / "a", data_ / "a2"});
    process_watcher_message(ctx, fs_daemon::WatcherMessage{fs_daemon::watcher_message::Ok{{std::move(renamed)}}});
    const notify::Notification made{notify::Create{notify::ItemKind::File}, {data_ / "a" / "new.txt"}, {},
                                    std::chrono::steady_clock::now()};
    process_watcher_message(ctx, c.message(made));
    (void)settle_touched_folders(ctx);
    (void)reconcile_owed(ctx);
    const std::vector<std::string> names = listed_names(data_ / "a2");
    EXPECT_EQ(std::find(names.begin(), names.end(), "gone.txt") != names.end(), c.kept)
        << ::testing::PrintToString(names);
    EXPECT_NE(std::find(names.begin(), names.end(), "new.txt"), names.end()) << ::testing::PrintToString(names);
    expect_state_matches_disk();
  }
}

std::atomic<int> asset_lists_written{0};

// A batch that renames every file of a folder (a batch rename, a sorting
// tool) writes the folder's list once, with every entry under its new name
// with its id and metadata, and publishes each rename; a list that someone
// else wrote while the batch was handled keeps what they wrote.
TEST_F(EventBurstTest, RenamesOfOneBatchWriteTheirFoldersListOnceAndKeepWhatOthersWroteMeanwhile) {
  constexpr int kFiles = 40;
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) names.push_back("f" + std::to_string(i) + ".csv");
  container_at(data_ / "a", names);
  container_at(data_ / "b");
  for (const auto& name : names) write_file(data_ / "a" / name);
  load();
  const AssetList before = local::load_container_assets(data_ / "a").value();
  fs_daemon::EventBatch batch;
  for (const auto& name : names) {
    fs::rename(data_ / "a" / name, data_ / "a" / ("renamed-" + name));
    batch.push_back(make_event(fs_daemon::event_kind::AssetFile{fs_daemon::resource::Renamed{}},
                               {data_ / "a" / name, data_ / "a" / ("renamed-" + name)}));
  }
  auto ctx = context();
  asset_lists_written = 0;
  bool edited = false;
  std::vector<Update> updates;
  {
    platform::ScopedFileCall<int (*)(const char*, const char*)> rename(&platform::FileCalls::rename,
                                                                       [](const char* from, const char* to) {
                                                                         if (std::string_view(to).ends_with("assets.json"))
                                                                           ++asset_lists_written;
                                                                         return ::rename(from, to);
                                                                       });
    // Another program's edit of the list, while the batch is handled.
    const StepHook other_writer([&](bool) {
      if (edited) return;
      edited = true;
      AssetList listed = local::load_container_assets(data_ / "a").value();
      listed.push_back(zarp::Asset::create("theirs.csv"));
      ASSERT_TRUE(local::replace_container_assets(listed, data_ / "a").ok());
    });
    updates = process_event_batch(ctx, std::move(batch));
  }
  ASSERT_TRUE(edited);
  EXPECT_EQ(asset_lists_written.load(), 2) << "theirs, then ours once";
  std::vector<std::string> published = testing::update_names(updates);
  EXPECT_EQ(std::count(published.begin(), published.end(), "Asset.Properties"), kFiles);
  // Their edit is published as the list's change.
  EXPECT_EQ(static_cast<std::ptrdiff_t>(published.size()) - kFiles,
            std::count(published.begin(), published.end(), "Container.Assets"))
      << ::testing::PrintToString(published);
  const AssetList after = local::load_container_assets(data_ / "a").value();
  ASSERT_EQ(after.size(), before.size() + 1);
  for (size_t i = 0; i < before.size(); ++i) {
    zarp::Asset renamed = before[i];
    renamed.path = "renamed-" + before[i].path.native();
    EXPECT_EQ(after[i], renamed);
  }
  EXPECT_EQ(after.back().path, fs::path("theirs.csv"));
  container_event(ev::container::Assets{sr::Modified{fs_daemon::ModifiedKind::Data}}, {config_file(data_ / "a", "assets.json")});
  expect_state_matches_disk();
}

// An editor's save in one quiet period: "f.txt" renamed to a backup name, a
// new "f.txt" written and the backup removed (in either order), or a
// temporary file renamed over "g.txt". The entries keep their ids and
// metadata under their names once the watcher is quiet, and no update names
// a temporary name that came and went.
TEST_F(EventBurstTest, AnEditorsSaveKeepsTheAssetsIdAndMetadata) {
  using fs_daemon::event_kind::AssetFile;
  namespace r = fs_daemon::resource;
  for (const bool written_first : {true, false}) {
    SCOPED_TRACE(written_first ? "written before the backup is removed" : "written after the backup is removed");
    fs::remove_all(data_);
    fs::create_directories(data_);
    container_at(data_);
    {
      auto c = local::Container::create(data_ / "a");
      for (const char* name : {"f.txt", "g.txt"}) {
        zarp::Asset asset = zarp::Asset::create(name);
        asset.properties.description = std::string("about ") + name;
        asset.properties.metadata["site"] = MetadataValue::text("north");
        c.assets.push_back(std::move(asset));
        write_file(data_ / "a" / name);
      }
      ASSERT_TRUE(c.save().ok());
    }
    load();
    const AssetList before = local::load_container_assets(data_ / "a").value();
    const fs::path f = data_ / "a" / "f.txt", backup = data_ / "a" / "f.txt~";
    const fs::path g = data_ / "a" / "g.txt", temporary = data_ / "a" / ".goutputstream-X";
    fs::rename(f, backup);
    write_file(f, "saved");
    fs::remove(backup);
    write_file(temporary, "saved");
    fs::rename(temporary, g);
    fs_daemon::EventBatch batch;
    batch.push_back(make_event(AssetFile{r::Renamed{}}, {f, backup}));
    if (written_first) batch.push_back(make_event(AssetFile{r::Created{}}, {f}));
    batch.push_back(make_event(AssetFile{r::Removed{}}, {backup}));
    if (!written_first) batch.push_back(make_event(AssetFile{r::Created{}}, {f}));
    batch.push_back(make_event(AssetFile{r::Renamed{}}, {temporary, g}));
    auto ctx = context();
    std::vector<Update> updates = process_event_batch(ctx, std::move(batch));
    for (int round = 0; round < 2; ++round) {
      // The list written comes back as a change of its own.
      for (Update& u : container_event(ev::container::Assets{sr::Modified{fs_daemon::ModifiedKind::Data}},
                                       {config_file(data_ / "a", "assets.json")}))
        updates.push_back(std::move(u));
      for (Update& u : settle_touched_folders(ctx)) updates.push_back(std::move(u));
      for (Update& u : reconcile_owed(ctx)) updates.push_back(std::move(u));
    }
    for (const std::string& name : testing::update_names(updates)) EXPECT_FALSE(name.starts_with("AssetFile")) << name;
    // In the list's order or not: the entry given back may come last.
    auto by_path = [](AssetList list) {
      std::sort(list.begin(), list.end(), [](const zarp::Asset& a, const zarp::Asset& b) { return a.path < b.path; });
      return list;
    };
    EXPECT_EQ(by_path(local::load_container_assets(data_ / "a").value()), by_path(before));
    expect_state_matches_disk();
  }
}

// A folder renamed twice, a file made in it before: the first batch names
// the first rename and the file, the second batch the second rename. The
// folder the first batch's reconciliation is for has moved on by then: it is
// not looked for from the data folder (nothing but the first rename is
// published then); the reconciliation owed there follows the second rename
// and is done after its batch, without waiting for the watcher to be quiet.
TEST_F(EventBurstTest, AFolderThatMovedOnBeforeItsBatchEndedIsReconciledAfterTheBatchThatTellsTheMove) {
  namespace r = fs_daemon::resource;
  container_at(data_);
  container_at(data_ / "a");
  load();
  write_file(data_ / "a" / "new.txt");
  fs::rename(data_ / "a", data_ / "b");
  fs::rename(data_ / "b", data_ / "c");
  auto renamed = [&](const char* from, const char* to) {
    return make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {data_ / from, data_ / to});
  };
  auto ctx = context();
  auto updates = process_event_batch(
      ctx, {renamed("a", "b"), make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {data_ / "b" / "new.txt"})});
  EXPECT_EQ(testing::update_names(updates), std::vector<std::string>{"Subgraph.Renamed"});
  process_event_batch(ctx, {renamed("b", "c")});
  EXPECT_EQ(listed_names(data_ / "c"), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(local::load_container_properties(data_ / "c").value().properties.name, "c");
  // The name that could not be saved at "b" is owed until the watcher is
  // quiet, when the main loop settles what is owed.
  reconcile_owed(ctx);
  EXPECT_TRUE(state_.owed_records.empty());
  expect_state_matches_disk();
}

// A file removed from a folder whose parent is then renamed, the removal
// handled before the rename is told: the edit owed where the folder was
// follows the rename, and is made after the rename's batch, though no path
// of that batch lies in the folder.
TEST_F(EventBurstTest, WorkOwedBelowAFolderThatMovedIsDoneAfterTheBatchThatTellsTheMove) {
  namespace r = fs_daemon::resource;
  container_at(data_);
  container_at(data_ / "t");
  container_at(data_ / "t" / "x", {"f.csv", "g.csv"});
  write_file(data_ / "t" / "x" / "f.csv");
  write_file(data_ / "t" / "x" / "g.csv");
  load();
  fs::remove(data_ / "t" / "x" / "f.csv");
  fs::rename(data_ / "t", data_ / "t2");
  auto ctx = context();
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {data_ / "t" / "x" / "f.csv"})});
  EXPECT_FALSE(state_.owed_records.empty());
  process_event_batch(
      ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {data_ / "t", data_ / "t2"})});
  EXPECT_EQ(listed_names(data_ / "t2" / "x"), std::vector<std::string>{"g.csv"});
  EXPECT_TRUE(state_.owed_records.empty());
  // The report of the new name the rename's handler wrote.
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Properties{
                                           sr::Modified{fs_daemon::ModifiedKind::Data}}},
                                       {config_file(data_ / "t2", local::kContainerFile)})});
  expect_state_matches_disk();
}

// How many "container.json" files were put in place (written whole, then
// renamed over the target).
int container_files_written = 0;

int count_container_rename(const char* from, const char* to) {
  if (names_container_file(to)) ++container_files_written;
  return ::rename(from, to);
}

// A tree copied in: the watcher reports its top (or loses its report, and
// the reconciliation that follows finds it), then each folder below it on
// its own, after the top's arrival has already prepared and loaded them.
// Each folder's records are written once, with ids the originals do not
// hold; the later reports write nothing.
TEST_F(EventBurstTest, FoldersReportedAfterTheTreeAroundThemArrivedArePreparedOnce) {
  namespace r = fs_daemon::resource;
  for (bool top_reported : {true, false}) {
    SCOPED_TRACE(top_reported ? "the top reported" : "the top's report lost");
    fs::remove_all(dir_ / "source");
    fs::remove_all(data_ / "t");
    fs::path source = dir_ / "source" / "t";
    write_file(source / "c" / "x.csv");
    container_at(source / "c", {"x.csv"});
    write_file(source / "c" / "d" / "y.csv");
    container_at(source / "c" / "d", {"y.csv"});
    write_file(source / "p" / "z.csv");
    load();
    fs::copy(source, data_ / "t", fs::copy_options::recursive);
    const std::vector<fs_daemon::Event> late = {
        make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / "t" / "c"}),
        make_event(fs_daemon::event_kind::Folder{r::Created{}}, {data_ / "t" / "p"}),
        make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / "t" / "c" / "d"}),
    };
    container_files_written = 0;
    auto ctx = context();
    {
      platform::ScopedFileCall<int (*)(const char*, const char*)> rename(&platform::FileCalls::rename,
                                                                         count_container_rename);
      platform::ScopedFileCall<int (*)(const char*, const char*)> rename_noreplace(
          &platform::FileCalls::rename_noreplace, count_container_rename);
      if (top_reported) {
        process_event_batch(ctx, {make_event(fs_daemon::event_kind::Folder{r::Created{}}, {data_ / "t"})});
      } else {
        fs_daemon::watcher_message::Err lost;
        platform::notify::Notification created{platform::notify::Create{}, {data_ / "t" / "p"}, {}, {}};
        lost.errors.push_back(fs_daemon::watcher_error::Processing{{created}, fs_daemon::ProcessingErrorKind::NotFound});
        process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(lost)});
      }
      for (const auto& report : late) process_event_batch(ctx, {report});
    }
    EXPECT_EQ(container_files_written, 4);  // "t", "t/c", "t/p" and "t/c/d", once each
    expect_state_matches_disk();
    testing::expect_every_file_recorded(data_);
    for (const char* copied : {"c", "c/d"})
      EXPECT_NE(local::load_container_properties(data_ / "t" / copied).value().rid,
                local::load_container_properties(source / copied).value().rid)
          << copied;
  }
}

// What the handlers missed, the disk changed behind the state's back: once
// the folders are touched, the settle pass reads them again and publishes
// only what differs. A file that came is listed, an entry whose file was
// already missing keeps its metadata while one whose file the state saw
// goes; a stale stored name is corrected; records held as missing while
// they are whole are taken; a sub-folder that came arrives with records, one
// that went leaves. A second pass over the same folders changes nothing.
TEST_F(EventBurstTest, SettlePassReadsTouchedFoldersAgainAndPublishesOnlyWhatDiffers) {
  container_at(data_ / "a", {"f.csv", "seen.csv", "gone.csv"});
  write_file(data_ / "a" / "f.csv");
  write_file(data_ / "a" / "seen.csv");
  container_at(data_ / "a" / "b");
  container_at(data_ / "c");
  container_at(data_ / "d");
  load();
  fs::remove(data_ / "a" / "seen.csv");
  write_file(data_ / "a" / "new.csv");
  fs::create_directories(data_ / "a" / "n");
  fs::remove_all(data_ / "a" / "b");
  auto stored = local::load_container_properties(data_ / "c").value();
  stored.properties.name = "old";
  ASSERT_TRUE(local::save_container_properties(stored, data_ / "c").ok());
  ASSERT_TRUE(reduce(state_, container_action(project_, "/d",
                                              ContainerAction{ContainerAction::SetProperties{
                                                  Err{IoSerde::io(ErrorKind::NotFound)}}}))
                  .ok());

  auto ctx = context();
  auto touch = [&] { state_.ledger.touched_paths = {data_ / "a", data_ / "c", data_ / "d", data_ / "gone"}; };
  touch();
  auto updates = settle_touched_folders(ctx);
  EXPECT_TRUE(state_.ledger.touched_paths.empty());
  std::vector<std::string> names = testing::update_names(updates);
  std::sort(names.begin(), names.end());
  // The stored name of "c", a user's, stays: the state follows it.
  EXPECT_EQ(names, (std::vector<std::string>{"Container.Assets", "Container.Properties", "Container.Properties",
                                             "Subgraph.Inserted", "Subgraph.Removed"}));
  expect_state_matches_disk();
  std::vector<std::string> listed;
  for (const auto& asset : local::load_container_assets(data_ / "a").value()) listed.push_back(asset.path.string());
  EXPECT_EQ(listed, (std::vector<std::string>{"f.csv", "gone.csv", "new.csv"}));
  EXPECT_EQ(local::load_container_properties(data_ / "c").value().properties.name, "old");
  EXPECT_TRUE(local::load_container_properties(data_ / "a" / "n").ok());

  touch();
  EXPECT_EQ(testing::update_names(settle_touched_folders(ctx)), std::vector<std::string>{});
}

// As if the state had read every container's records long after they were
// last written: the settle pass may take the records of a folder whose
// record files are as they were then.
void stamp_as_settled(const NodeGraph& graph, const fs::path& data) {
  for (const Node& node : graph.nodes) {
    std::string at = graph::path(graph, node).value();
    auto stamps = stamp_record_files(at == "/" ? data : data / at.substr(1));
    ASSERT_TRUE(stamps);
    stamps->settled = true;
    node.set_record_stamps(stamps);
  }
}

// The settle pass, and a reconciliation of a tree, take the records the
// state holds of a folder whose record files are as the state read them, and
// read again those of every other: a record rewritten in place with its size
// and time of modification kept, and one that the state changed while its
// file stayed. The presence of the entries of taken records is still
// tested: a file that went is seen.
void EventBurstTest::expect_pass_reads_again_what_may_differ(
    const std::function<std::vector<Update>(EventContext&)>& pass) {
  container_at(data_ / "a", {"f.csv"});
  write_file(data_ / "a" / "f.csv");
  container_at(data_ / "b", {"g.csv"});
  write_file(data_ / "b" / "g.csv");
  container_at(data_ / "c");
  load();
  stamp_as_settled(graph(), data_);

  testing::rewrite_keeping_size_and_time(local::assets_file_path(data_ / "a"), "f.csv", "h.csv");
  fs::remove(data_ / "b" / "g.csv");
  ASSERT_TRUE(reduce(state_, container_action(project_, "/c",
                                              ContainerAction{ContainerAction::SetProperties{
                                                  Err{IoSerde::io(ErrorKind::NotFound)}}}))
                  .ok());

  auto ctx = context();
  std::vector<std::string> names = testing::update_names(pass(ctx));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Container.Assets", "Container.Assets", "Container.Properties"}));
  expect_state_matches_disk();
  // "a" lists "h.csv" as the disk holds it, and its file "f.csv" after it.
  std::vector<std::string> listed;
  for (const auto& asset : at("/a").assets.value()) listed.push_back(asset.inner.path.string());
  EXPECT_EQ(listed, (std::vector<std::string>{"h.csv", "f.csv"}));

  EXPECT_EQ(testing::update_names(pass(ctx)), std::vector<std::string>{});
  expect_state_matches_disk();
}

TEST_F(EventBurstTest, SettlePassReadsAgainEveryRecordThatMayDifferFromTheState) {
  expect_pass_reads_again_what_may_differ([&](EventContext& ctx) {
    state_.ledger.touched_paths = {data_, data_ / "a", data_ / "b", data_ / "c"};
    return settle_touched_folders(ctx);
  });
}

TEST_F(EventBurstTest, ReconciliationOfATreeReadsAgainEveryRecordThatMayDifferFromTheState) {
  expect_pass_reads_again_what_may_differ(
      [&](EventContext& ctx) { return reconcile_folder(ctx, data_, ResourceId::new_v7()); });
}

// A folder of the settle pass whose node a reconciliation of the same pass
// took elsewhere is not followed at its old place, which no longer holds it
// (a state action there failed and stopped the whole pass, leaving the
// records of other folders as the state had them), but owes a
// reconciliation where it is now.
TEST_F(EventBurstTest, SettledFolderThatTheSamePassMovedIsOwedInsteadOfFollowed) {
  container_at(data_ / "a");
  container_at(data_ / "a" / "b");
  load();
  write_file(data_ / "a" / "b" / "new.csv");  // what the pass would follow
  auto disk = load_folder_alone(data_ / "a" / "b",
                                std::make_shared<const IgnoreChain>(graph_ignore_rules_above(data_ / "a" / "b")));
  ASSERT_TRUE(disk.ok());
  const Node node = graph::find(graph(), "/a/b").value().value();
  fs::rename(data_ / "a" / "b", data_ / "b");
  ASSERT_TRUE(reduce(state_, graph_action(project_, GraphAction{GraphAction::Move{"/a/b", "/b"}})).ok());
  std::vector<reconcile_parts::SettledFolder> kept{{data_ / "a" / "b", node, "a/b", &disk.value()}};
  auto ctx = context();
  EXPECT_NO_THROW(
      reconcile_parts::follow_settled_folders(ctx, ResourceId::new_v7(), project_, project_id_, data_, kept, true));
  ASSERT_EQ(state_.owed_records.size(), 1u);
  EXPECT_EQ(state_.owed_records.front().folder, data_ / "a" / "b");
  EXPECT_EQ(state_.owed_records.front().kind, OwedRecords::Kind::Reconciliation);
}

// What a settle pass stopped by a broken invariant did not check, the owed
// work checks: every data tree is reconciled, and a record that the state
// holds as missing while it is whole on disk is read again.
TEST_F(EventBurstTest, OwedReconciliationOfEveryDataTreeBringsTheStateBackToTheDisk) {
  container_at(data_ / "a");
  container_at(data_ / "a" / "b");
  load();
  ASSERT_TRUE(reduce(state_, container_action(project_, "/a/b",
                                              ContainerAction{ContainerAction::SetProperties{
                                                  Err{IoSerde::io(ErrorKind::NotFound)}}}))
                  .ok());
  owe_every_data_tree(state_);
  auto ctx = context();
  EXPECT_EQ(testing::update_names(reconcile_owed(ctx)), std::vector<std::string>{"Container.Properties"});
  expect_state_matches_disk();
  EXPECT_TRUE(state_.owed_records.empty());
}

// A file renamed in a folder whose parent then moved, the watcher reading
// the rename only once the folder had gone from its place: the rename is
// lost (reported as a change not found at the old place), and the move is
// reported in the batch after, the batch before or batches before, or as
// the folder's departure in the same batch and its arrival in the next
// (the batch ended between the move's two halves), that arrival reported
// or lost too. The list follows the rename where the folder went.
TEST_F(EventBurstTest, AFileRenameLostBecauseItsFolderMovedOnIsFollowedWhereItWent) {
  enum Order { MoveAfter, MoveInTheBatchBefore, MoveBatchesBefore, DepartureThenArrival, DepartureThenLostArrival };
  for (const Order order :
       {MoveAfter, MoveInTheBatchBefore, MoveBatchesBefore, DepartureThenArrival, DepartureThenLostArrival}) {
    SCOPED_TRACE(order);
    const fs::path w = data_ / "s" / "w", q = w / "q", moved = data_ / "m" / "q";
    load_folder_with_two_files(q);
    fs::rename(q / "r.csv", q / "g.txt");
    fs::rename(w, data_ / "m");
    auto ctx = context();
    auto report = [&](ev::Graph sub, std::vector<fs::path> paths) {
      process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{std::move(sub)}, std::move(paths))});
    };
    if (order == MoveInTheBatchBefore || order == MoveBatchesBefore) report(ev::graph::Moved{}, {w, data_ / "m"});
    if (order == MoveBatchesBefore) {
      write_file(data_ / "s" / "n.txt");
      process_event_batch(
          ctx, {make_event(fs_daemon::event_kind::AssetFile{fs_daemon::resource::Created{}}, {data_ / "s" / "n.txt"})});
    }
    if (order == DepartureThenArrival || order == DepartureThenLostArrival) report(ev::graph::Removed{}, {w});
    fs_daemon::watcher_message::Err lost;
    platform::notify::Notification renamed{
        platform::notify::Modify{platform::notify::ModifySort::Name, platform::notify::RenameHalf::Both},
        {q / "r.csv", q / "g.txt"}, {}, {}};
    lost.errors.push_back(fs_daemon::watcher_error::Processing{{renamed}, fs_daemon::ProcessingErrorKind::NotFound});
    process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(lost)});
    if (order == MoveAfter) report(ev::graph::Moved{}, {w, data_ / "m"});
    if (order == DepartureThenArrival) report(ev::graph::Created{}, {data_ / "m"});
    if (order == DepartureThenLostArrival) {
      fs_daemon::watcher_message::Err arrival_lost;
      arrival_lost.errors.push_back(
          fs_daemon::watcher_error::Processing{{}, fs_daemon::ProcessingErrorKind::NotFound, {data_ / "m"}});
      process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(arrival_lost)});
    }
    settle_touched_folders(ctx);
    renew_copied_ids(ctx);
    reconcile_owed(ctx);
    std::set<std::string> names;
    for (const auto& asset : local::load_container_assets(moved).value()) names.insert(asset.path.native());
    EXPECT_EQ(names, (std::set<std::string>{"f.txt", "g.txt"}));
    expect_state_matches_disk();
  }
}

// A file removed or renamed in a folder just before the folder moved, the
// file's event handled while the folder was already gone from its place
// (the edit of its list is owed there), and the move told as the folder's
// departure and its arrival (reported, or lost and found by a
// reconciliation): the owed edit is made where the folder went, and a
// renamed entry keeps its id.
TEST_F(EventBurstTest, AnEditOwedWhereAFolderLeftIsMadeWhereItComesBackUnderItsId) {
  for (const bool renamed : {false, true})
    for (const bool arrival_lost : {false, true}) {
      SCOPED_TRACE(std::string(renamed ? "renamed" : "removed") + (arrival_lost ? ", arrival lost" : ""));
      const fs::path w = data_ / "s" / "w", q = w / "q", moved = data_ / "m" / "q";
      load_folder_with_two_files(q);
      const ResourceId entry = local::load_container_assets(q).value()[0].rid;
      if (renamed) fs::rename(q / "r.csv", q / "g.txt");
      else fs::remove(q / "r.csv");
      fs::rename(w, data_ / "m");
      auto ctx = context();
      namespace r = fs_daemon::resource;
      process_event_batch(
          ctx, {renamed ? make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {q / "r.csv", q / "g.txt"})
                        : make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {q / "r.csv"}),
                make_event(fs_daemon::event_kind::Graph{ev::graph::Removed{}}, {w})});
      if (arrival_lost) {
        fs_daemon::watcher_message::Err lost;
        lost.errors.push_back(
            fs_daemon::watcher_error::Processing{{}, fs_daemon::ProcessingErrorKind::NotFound, {data_ / "m"}});
        process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(lost)});
      } else {
        process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / "m"})});
      }
      settle_touched_folders(ctx);
      renew_copied_ids(ctx);
      reconcile_owed(ctx);
      std::map<std::string, ResourceId> listed;
      for (const auto& asset : local::load_container_assets(moved).value()) listed.emplace(asset.path.native(), asset.rid);
      EXPECT_EQ(listed.size(), renamed ? 2u : 1u);
      EXPECT_TRUE(listed.contains("f.txt"));
      if (renamed) {
        EXPECT_EQ(listed["g.txt"], entry);
      }
      expect_state_matches_disk();
    }
}

// A file removed just before its folder's parent moved into a folder made
// in the same quiet period: the move comes as that new folder's arrival,
// before the removal at the old place, and the removal's edit of the list,
// owed where the folder was, is made where it came.
TEST_F(EventBurstTest, AnEditOwedWhereAFolderWasIsMadeWhereItsMoveIntoANewFolderTookIt) {
  const fs::path w = data_ / "s" / "w", q = w / "q", moved = data_ / "n" / "x" / "w" / "q";
  load_folder_with_two_files(q);
  fs::remove(q / "r.csv");
  fs::create_directories(data_ / "n" / "x");
  fs::rename(w, data_ / "n" / "x" / "w");
  auto ctx = context();
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{fs_daemon::resource::Removed{}}, {q / "r.csv"}),
                            make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / "n"}),
                            make_event(fs_daemon::event_kind::Graph{ev::graph::Removed{}}, {w})});
  settle_touched_folders(ctx);
  renew_copied_ids(ctx);
  reconcile_owed(ctx);
  EXPECT_EQ(listed_names(moved), std::vector<std::string>{"f.txt"});
  expect_state_matches_disk();
}

// A container moved into a folder made in the same quiet period, the move
// reported before that folder (here alone): the state cannot follow the
// move. The container leaves its old place, and the outermost folder on its
// way that the state does not hold arrives, holding it under its own ids
// and those of the containers inside it, as the move would have. Nothing
// else is read: a folder removed elsewhere goes with its own report.
TEST_F(EventBurstTest, AMoveIntoAFolderNotHeldYetKeepsItsIdsWhereItArrives) {
  const fs::path w = data_ / "s" / "w", moved = data_ / "n" / "x" / "w";
  load_folder_with_two_files(w / "q");
  container_at(data_ / "o");
  load();
  const ResourceId w_id = at("/s/w").properties.value().rid, q_id = at("/s/w/q").properties.value().rid;
  fs::create_directories(moved.parent_path());
  fs::rename(w, moved);
  fs::remove_all(data_ / "o");
  auto ctx = context();
  auto updates = process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}}, {w, moved})});
  EXPECT_EQ(testing::update_names(updates), (std::vector<std::string>{"Subgraph.Removed", "Subgraph.Inserted"}));
  EXPECT_TRUE(has_node("/o"));
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Removed{}}, {data_ / "o"})});
  EXPECT_FALSE(has_node("/s/w"));
  ASSERT_TRUE(has_node("/n/x/w/q"));
  EXPECT_EQ(at("/n/x/w").properties.value().rid, w_id);
  EXPECT_EQ(at("/n/x/w/q").properties.value().rid, q_id);
  EXPECT_EQ(listed_names(moved / "q"), (std::vector<std::string>{"r.csv", "f.txt"}));
  expect_state_matches_disk();
}

// The same, with a copy of the folder made just before it moved: both
// arrive with its id where the state holds it no longer. The folder that
// this daemon gave the id to in this period is the one that moved; the
// copy keeps its own list.
TEST_F(EventBurstTest, AnEditOwedWhereAFolderWasFollowsItAndNotItsCopy) {
  const fs::path w = data_ / "s" / "w", q = w / "q";
  load_folder_with_two_files(q);
  // As the arrival of the tree in this period wrote them.
  for (const fs::path& folder : {w, q})
    note_arrival_ids(state_, {WrittenId{local::load_container_properties(folder).value().rid,
                                        platform::read_file_identifier(folder).value()}});
  fs::copy(w, data_ / "c", fs::copy_options::recursive);
  fs::remove(q / "r.csv");
  fs::create_directories(data_ / "n" / "x");
  fs::rename(w, data_ / "n" / "x" / "w");
  auto ctx = context();
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / "c"}),
                            make_event(fs_daemon::event_kind::AssetFile{fs_daemon::resource::Removed{}}, {q / "r.csv"}),
                            make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / "n"}),
                            make_event(fs_daemon::event_kind::Graph{ev::graph::Removed{}}, {w})});
  auto names = [](const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& asset : local::load_container_assets(folder).value()) out.insert(asset.path.native());
    return out;
  };
  // The edit is made where the folder went, not in the copy, already as
  // the batch is handled.
  EXPECT_EQ(names(data_ / "n" / "x" / "w" / "q"), std::set<std::string>{"f.txt"});
  EXPECT_EQ(names(data_ / "c" / "q"), (std::set<std::string>{"r.csv", "f.txt"}));
  settle_touched_folders(ctx);
  renew_copied_ids(ctx);
  reconcile_owed(ctx);
  EXPECT_EQ(names(data_ / "n" / "x" / "w" / "q"), std::set<std::string>{"f.txt"});
  EXPECT_EQ(names(data_ / "c" / "q"), (std::set<std::string>{"r.csv", "f.txt"}));
  expect_state_matches_disk();
}

// A folder moved into a folder whose own move (or that of one above it)
// was learned first, the report naming the destination's old place: the
// move is noted where it went, so a change reported later at the moved
// folder's first place is taken there.
TEST_F(EventBurstTest, AMoveReportedIntoTheOldPlaceOfAMovedFolderIsNotedWhereItWent) {
  container_at(data_ / "x");
  load();
  fs::create_directories(data_ / "c" / "b");
  fs::rename(data_ / "x", data_ / "c" / "b" / "y");
  state_.ledger.note_move(data_ / "a" / "b", data_ / "c" / "b", std::chrono::steady_clock::now());
  auto ctx = context();
  process_event_batch(
      ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}}, {data_ / "x", data_ / "a" / "b" / "y"})});
  std::string later = (data_ / "x" / "f.txt").native();
  EXPECT_TRUE(state_.ledger.follow_moves(later, std::nullopt));
  EXPECT_EQ(later, (data_ / "c" / "b" / "y" / "f.txt").native());
}

// A copy of a folder taken just before the folder was renamed, the copy's
// arrival handled first: it comes with the folder's id while the folder is
// no longer where the state holds it, and looks like the folder moved. Once
// the rename is told, a removal reported at the folder's old place is made
// in the folder, not in the copy.
TEST_F(EventBurstTest, ARemovalAtTheOldPlaceOfAFolderFollowsItsToldRenameNotACopyTakenForItsMove) {
  const fs::path w = data_ / "s" / "w", renamed = data_ / "s" / "w2", copy = data_ / "c" / "w";
  load_folder_with_two_files(w);
  fs::create_directories(data_ / "c");
  fs::copy(w, copy, fs::copy_options::recursive);
  fs::rename(w, renamed);
  fs::remove(renamed / "r.csv");
  fs::create_symlink("../nowhere", renamed / "r.csv");
  auto ctx = context();
  namespace r = fs_daemon::resource;
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {copy})});
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {w, renamed})});
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {w / "r.csv"}),
                            make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {w / "r.csv"})});
  settle_touched_folders(ctx);
  renew_copied_ids(ctx);
  reconcile_owed(ctx);
  EXPECT_EQ(listed_names(renamed), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(listed_names(copy), (std::vector<std::string>{"r.csv", "f.txt"}));
  expect_state_matches_disk();
}

// A folder of an arriving tree that this daemon prepared (its records
// written), moved into a new folder before the state held it: an archiver's
// placeholder removed there, the removal reported at the old place, is made
// where the new folder's arrival shows the folder went, and the folder keeps
// the ids it was given.
TEST_F(EventBurstTest, AnEditOwedInAPreparedFolderThatMovedBeforeItWasHeldIsMadeWhereItArrives) {
  const fs::path w = data_ / "s" / "w", q = w / "q", moved = data_ / "n" / "q";
  load_folder_with_two_files(w);
  container_at(q, {"placeholder", "f.txt"});
  write_file(q / "f.txt");
  fs::create_symlink("../nowhere", q / "placeholder");
  const ResourceId rid = local::load_container_properties(q).value().rid;
  note_arrival_ids(state_, {WrittenId{rid, platform::read_file_identifier(q).value(), q}});
  fs::create_directories(data_ / "n");
  fs::rename(q, moved);
  auto ctx = context();
  namespace r = fs_daemon::resource;
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {q / "placeholder"}),
                            make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {q / "placeholder"}),
                            make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / "n"})});
  EXPECT_EQ(listed_names(moved), std::vector<std::string>{"f.txt"});
  settle_touched_folders(ctx);
  renew_copied_ids(ctx);
  reconcile_owed(ctx);
  EXPECT_EQ(listed_names(moved), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(local::load_container_properties(moved).value().rid, rid);
  expect_state_matches_disk();
}

// A file removed in a folder that the state does not hold yet (its records
// written, the folder not read), reported at its old place after the move
// of a folder above it was handled: its entry goes where the folder went.
TEST_F(EventBurstTest, ARemovalReportedAfterTheMoveOfAnUnheldFolderDropsTheEntryWhereItWent) {
  const fs::path w = data_ / "s" / "w", q = w / "q";
  load_folder_with_two_files(w);
  container_at(q, {"r.csv", "f.txt"});
  write_file(q / "r.csv");
  write_file(q / "f.txt");
  fs::remove(q / "r.csv");
  fs::rename(w, data_ / "m");
  auto ctx = context();
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}}, {w, data_ / "m"})});
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{fs_daemon::resource::Removed{}}, {q / "r.csv"})});
  EXPECT_EQ(listed_names(data_ / "m" / "q"), std::vector<std::string>{"f.txt"});
}

// A folder renamed inside a folder that then moved, the move learned first
// (a reconciliation found it) and the rename reported afterwards at the
// old place, as was a removal in it before: the rename is made where the
// move took the folder, and takes along the edit owed there.
TEST_F(EventBurstTest, ARenameReportedAtTheOldPlaceOfAMovedFolderTakesAlongWhatWasOwedThere) {
  const fs::path w = data_ / "s" / "w", p1 = w / "pack" / "p1", q1 = data_ / "v" / "w" / "pack" / "q1";
  load_folder_with_two_files(w);
  container_at(w / "pack");
  container_at(p1, {"placeholder", "f.txt"});
  write_file(p1 / "f.txt");
  fs::create_symlink("../nowhere", p1 / "placeholder");
  fs::rename(p1, w / "pack" / "q1");
  fs::create_directories(data_ / "v");
  fs::rename(w, data_ / "v" / "w");
  auto ctx = context();
  reconcile_folder(ctx, data_, ResourceId::new_v7());
  ASSERT_EQ(listed_names(q1), (std::vector<std::string>{"placeholder", "f.txt"}));
  namespace r = fs_daemon::resource;
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {p1 / "placeholder"})});
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {p1, w / "pack" / "q1"})});
  EXPECT_EQ(listed_names(q1), std::vector<std::string>{"f.txt"});
  // A change reported later still, at the first place, is taken there too.
  std::string later = (p1 / "g.txt").native();
  EXPECT_TRUE(state_.ledger.follow_moves(later, std::nullopt));
  EXPECT_EQ(later, (q1 / "g.txt").native());
  settle_touched_folders(ctx);
  reconcile_owed(ctx);
  EXPECT_EQ(listed_names(q1), std::vector<std::string>{"f.txt"});
  expect_state_matches_disk();
}

// The touched folders of a batch: each path's folder and the folder holding
// it (both ends of a move), a container folder for a path in ".zarp"; what
// was touched below a folder that then moved is where it went.
TEST_F(EventBurstTest, TouchedFoldersFollowTheMovesOfTheirBatch) {
  container_at(data_ / "a");
  load();
  namespace r = fs_daemon::resource;
  note_touched_paths(state_, {make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {data_ / "a" / "x" / "f.csv"}),
                                make_event(fs_daemon::event_kind::Container{ev::container::Properties{
                                               sr::Modified{fs_daemon::ModifiedKind::Data}}},
                                           {config_file(data_ / "e", local::kContainerFile)}),
                                make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}},
                                           {data_ / "a", data_ / "a2"}),
                                make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {dir_ / "outside.csv"})});
  EXPECT_EQ(state_.ledger.touched_paths, (std::set<fs::path>{data_, data_ / "a", data_ / "a2", data_ / "a2" / "x", data_ / "a2" / "x" / "f.csv",
                                                        data_ / "e"}));

  // Reported after the rename, at the folder's old place: touched where it
  // went as well, a removal noted there too.
  fs::rename(data_ / "a", data_ / "a2");
  state_.ledger.touched_paths.clear();
  note_touched_paths(state_, {make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {data_ / "a" / "y.csv"}),
                              make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {data_ / "a" / "z.csv"})});
  EXPECT_EQ(state_.ledger.touched_paths, (std::set<fs::path>{data_ / "a", data_ / "a" / "y.csv", data_ / "a" / "z.csv",
                                                        data_ / "a2", data_ / "a2" / "y.csv", data_ / "a2" / "z.csv"}));
  EXPECT_EQ(state_.ledger.removed_paths, (std::set<fs::path>{data_ / "a" / "z.csv", data_ / "a2" / "z.csv"}));
}

// The moves the daemon learned of: one found again (a reconciliation run for
// a reported move) is noted once, unless the folder came back since; a path
// follows them in their order.
TEST_F(EventBurstTest, AMoveFoundAgainIsNotedOnceUnlessTheFolderCameBack) {
  const auto now = std::chrono::steady_clock::now();
  const fs::path a = data_ / "a", b = data_ / "b";
  state_.ledger.note_move(a, b, now);
  // Found by a reconciliation first, then reported: it was observed when
  // the watcher saw it.
  state_.ledger.note_move(a, b, now - std::chrono::seconds(5));
  EXPECT_EQ(state_.ledger.moves.size(), 1u);
  EXPECT_EQ(state_.ledger.moves.front().observed, now - std::chrono::seconds(5));
  state_.ledger.note_move(b, a, now);
  state_.ledger.note_move(a, b, now);
  EXPECT_EQ(state_.ledger.moves.size(), 3u);
  std::string at = (a / "x").native();
  EXPECT_TRUE(state_.ledger.follow_moves(at, now));
  EXPECT_EQ(at, (b / "x").native());
}

// A move that a reconciliation found rather than the watcher reported: the
// changes reported afterwards at the folder's old place are made where it
// went (an archiver's placeholder replaced by its link, a file made). Also
// when the reconciliation ran for an event observed seconds before them
// (the daemon behind a storm): the move was found on the disk as it was
// when the reconciliation read it.
TEST_F(EventBurstTest, AChangeReportedAtTheOldPlaceOfAFolderThatAReconciliationFoundMovedIsMadeWhereItWent) {
  for (const auto behind : {std::chrono::seconds(0), std::chrono::seconds(10)}) {
    SCOPED_TRACE(behind.count());
    fs::remove_all(data_);
    fs::create_directories(data_);
    container_at(data_);
    container_at(data_ / "a", {"placeholder", "f.txt"});
    write_file(data_ / "a" / "placeholder");
    write_file(data_ / "a" / "f.txt");
    load();
    fs::rename(data_ / "a", data_ / "b");
    auto ctx = context();
    state_.ledger.observed_at = std::chrono::steady_clock::now() - behind;
    reconcile_folder(ctx, data_, ResourceId::new_v7());
    state_.ledger.observed_at.reset();
    ASSERT_TRUE(graph::find(graph(), "/b").value());
    fs::remove(data_ / "b" / "placeholder");
    fs::create_symlink("../nowhere", data_ / "b" / "placeholder");
    write_file(data_ / "b" / "new.csv");
    namespace r = fs_daemon::resource;
    process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {data_ / "a" / "placeholder"}),
                              make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {data_ / "a" / "placeholder"}),
                              make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {data_ / "a" / "new.csv"})});
    settle_touched_folders(ctx);
    EXPECT_EQ(listed_names(data_ / "b"), (std::vector<std::string>{"f.txt", "new.csv"}));
    expect_state_matches_disk();
  }
}

// A removal that the watcher reports long after the moves of its folder
// (behind a storm), naming the folder's first place: it is made where the
// moves told so far took the folder, even quiet periods later, and owed
// there when the folder moved on again, until that move is told. The file
// was an archiver's placeholder, its link now in its place: only the
// removal's own edit drops its entry.
TEST_F(EventBurstTest, ARemovalReportedLongAfterTheMovesOfItsFolderIsMadeWhereTheyTookIt) {
  container_at(data_ / "a" / "q", {"placeholder", "f.txt"});
  container_at(data_ / "x" / "q", {"placeholder", "f.txt"});
  for (const char* top : {"a", "x"}) {
    write_file(data_ / top / "q" / "placeholder");
    write_file(data_ / top / "q" / "f.txt");
  }
  load();
  auto ctx = context();
  namespace r = fs_daemon::resource;
  for (auto [from, to] : {std::pair{"a", "b"}, std::pair{"x", "y"}}) {
    fs::rename(data_ / from, data_ / to);
    process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}}, {data_ / from, data_ / to})});
  }
  for (int pass = 0; pass < 3; ++pass) settle_touched_folders(ctx);
  fs::rename(data_ / "y", data_ / "z");  // told only after the removal
  for (const char* top : {"b", "z"}) {
    fs::remove(data_ / top / "q" / "placeholder");
    fs::create_symlink("../nowhere", data_ / top / "q" / "placeholder");
  }
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {data_ / "a" / "q" / "placeholder"}),
                            make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {data_ / "x" / "q" / "placeholder"})});
  EXPECT_EQ(listed_names(data_ / "b" / "q"), std::vector<std::string>{"f.txt"});
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}}, {data_ / "y", data_ / "z"})});
  EXPECT_EQ(listed_names(data_ / "z" / "q"), std::vector<std::string>{"f.txt"});
  settle_touched_folders(ctx);
  expect_state_matches_disk();
}

// A change at a place that a folder left long before it was observed is
// not taken to the folder that left: a folder made there again since, and
// gone, had its own file of that name. The entry of the one that left,
// naming a link whose target is missing, stays.
TEST_F(EventBurstTest, AChangeObservedLongAfterAFolderLeftItsPlaceStaysThere) {
  container_at(data_ / "a", {"x"});
  fs::create_symlink("../nowhere", data_ / "a" / "x");
  load();
  fs::rename(data_ / "a", data_ / "b");
  auto ctx = context();
  auto moved = make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {data_ / "a", data_ / "b"});
  moved.time -= std::chrono::seconds(10);
  process_event_batch(ctx, {moved});
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{fs_daemon::resource::Removed{}},
                                       {data_ / "a" / "x"})});
  settle_touched_folders(ctx);
  ASSERT_EQ(local::load_container_assets(data_ / "b").value().size(), 1u);
  EXPECT_EQ(at("/b").assets.value().size(), 1u);
}

// A copy taken while its original's list still named an archiver's
// placeholder that a link had replaced: the entry goes from the copy as the
// removal's edit took it from the original. An entry naming a link that the
// original still lists stays in both.
TEST_F(EventBurstTest, ACopyTakenWhileItsOriginalsListWaitedForAnEditLosesTheEntryTheEditDropped) {
  container_at(data_ / "o", {"placeholder", "f.txt", "link"});
  write_file(data_ / "o" / "placeholder");
  write_file(data_ / "o" / "f.txt");
  write_file(data_ / "target.csv");
  fs::create_symlink("../target.csv", data_ / "o" / "link");
  load();
  fs::remove(data_ / "o" / "placeholder");
  fs::create_symlink("../nowhere", data_ / "o" / "placeholder");
  fs::copy(data_ / "o", data_ / "c", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto ctx = context();
  namespace r = fs_daemon::resource;
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {data_ / "o" / "placeholder"}),
                            make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {data_ / "o" / "placeholder"}),
                            make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / "c"})});
  // Already as the copy arrives, and after the settle pass.
  EXPECT_EQ(at("/c").assets.value().size(), 2u);
  settle_touched_folders(ctx);
  for (const char* folder : {"o", "c"}) {
    EXPECT_EQ(listed_names(data_ / folder), (std::vector<std::string>{"f.txt", "link"})) << folder;
  }
  EXPECT_NE(at("/c").properties.value().rid, at("/o").properties.value().rid);
  expect_state_matches_disk();
}

// The same for a file renamed or removed in the original before the copy
// was taken, its edit of the original's list still to come: the copy has
// no file at the name, and loses the entry as the original did. An entry
// kept for a file missing in both, which the original still lists, stays.
TEST_F(EventBurstTest, ACopyTakenWhileItsOriginalsListWaitedForARenameOrRemovalLosesTheEntry) {
  namespace r = fs_daemon::resource;
  for (const bool renamed : {true, false}) {
    SCOPED_TRACE(renamed ? "renamed" : "removed");
    fs::remove_all(data_);
    fs::create_directories(data_);
    container_at(data_);
    container_at(data_ / "o", {"r9.csv", "f.txt", "missing.csv"});
    write_file(data_ / "o" / "r9.csv");
    write_file(data_ / "o" / "f.txt");
    load();
    if (renamed) fs::rename(data_ / "o" / "r9.csv", data_ / "o" / "g.txt");
    else fs::remove(data_ / "o" / "r9.csv");
    fs::copy(data_ / "o", data_ / "c", fs::copy_options::recursive);
    auto ctx = context();
    process_event_batch(ctx, {renamed ? make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}},
                                                   {data_ / "o" / "r9.csv", data_ / "o" / "g.txt"})
                                      : make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {data_ / "o" / "r9.csv"}),
                              make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / "c"})});
    settle_touched_folders(ctx);
    const std::vector<std::string> kept =
        renamed ? std::vector<std::string>{"g.txt", "f.txt", "missing.csv"} : std::vector<std::string>{"f.txt", "missing.csv"};
    EXPECT_EQ(listed_names(data_ / "o"), kept);
    std::vector<std::string> copied = listed_names(data_ / "c");
    std::sort(copied.begin(), copied.end());
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(copied, expected);
    expect_state_matches_disk();
  }
}

// The same copy told only once the watcher is quiet: its records came
// after its folder (as a sync tool writes them), so the state held it with
// its original's ids. As it gets new ones, its list (and that of a copied
// container inside it) loses the entries that the original's lost since.
TEST_F(EventBurstTest, ACopyToldOnlyOnceQuietLosesTheEntriesItsOriginalsEditDropped) {
  container_at(data_ / "o", {"placeholder", "f.txt", "link"});
  container_at(data_ / "o" / "s", {"inner", "g.txt"});
  write_file(data_ / "o" / "placeholder");
  write_file(data_ / "o" / "f.txt");
  write_file(data_ / "o" / "s" / "inner");
  write_file(data_ / "o" / "s" / "g.txt");
  write_file(data_ / "target.csv");
  fs::create_symlink("../target.csv", data_ / "o" / "link");
  for (const fs::path& placeholder : {data_ / "o" / "placeholder", data_ / "o" / "s" / "inner"}) {
    fs::remove(placeholder);
    fs::create_symlink("../nowhere", placeholder);
  }
  fs::copy(data_ / "o", data_ / "c", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  load();
  ASSERT_EQ(at("/c").properties.value().rid, at("/o").properties.value().rid);
  auto ctx = context();
  namespace r = fs_daemon::resource;
  std::vector<fs_daemon::Event> batch;
  for (const fs::path& placeholder : {data_ / "o" / "placeholder", data_ / "o" / "s" / "inner"}) {
    batch.push_back(make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {placeholder}));
    batch.push_back(make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {placeholder}));
  }
  process_event_batch(ctx, std::move(batch));
  settle_touched_folders(ctx);
  renew_copied_ids(ctx);
  for (const char* folder : {"o", "c"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(listed_names(data_ / folder), (std::vector<std::string>{"f.txt", "link"}));
    EXPECT_EQ(listed_names(data_ / folder / "s"), std::vector<std::string>{"g.txt"});
  }
  EXPECT_NE(at("/c").properties.value().rid, at("/o").properties.value().rid);
  EXPECT_NE(at("/c/s").properties.value().rid, at("/o/s").properties.value().rid);
  expect_state_matches_disk();
}

// What the settle pass makes of an entry whose file a reported removal took
// when the removal's own edit of the list was lost (its folder moved on
// before it was handled): the entry goes whatever stands at its name now,
// unless a regular file is there again. An entry naming a link whose own
// removal was not reported stays (its target went, or a link was made for
// it).
TEST_F(EventBurstTest, SettlePassDropsTheEntryOfAFileWhoseRemovalWasReported) {
  container_at(data_ / "a", {"placeholder", "again.csv", "late"});
  write_file(data_ / "a" / "placeholder");
  write_file(data_ / "a" / "again.csv");
  fs::create_symlink("../later", data_ / "a" / "late");
  load();
  // An archiver's link in the place of its placeholder file, a file written
  // again, a link made again for an entry already absent.
  fs::remove(data_ / "a" / "placeholder");
  fs::create_symlink("../nowhere", data_ / "a" / "placeholder");
  fs::remove(data_ / "a" / "again.csv");
  write_file(data_ / "a" / "again.csv");
  namespace r = fs_daemon::resource;
  note_touched_paths(state_, {make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {data_ / "a" / "placeholder"}),
                              make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {data_ / "a" / "placeholder"}),
                              make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {data_ / "a" / "again.csv"}),
                              make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {data_ / "a" / "again.csv"}),
                              make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {data_ / "a" / "late"})});
  fs::rename(data_ / "a", data_ / "b");
  auto ctx = context();
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}}, {data_ / "a", data_ / "b"})});
  const std::vector<zarp::Asset> before = local::load_container_assets(data_ / "b").value();
  ASSERT_EQ(before.size(), 3u);
  settle_touched_folders(ctx);
  std::vector<std::string> names;
  std::vector<ResourceId> ids;
  for (const auto& asset : local::load_container_assets(data_ / "b").value()) {
    names.push_back(asset.path.native());
    ids.push_back(asset.rid);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"again.csv", "late"}));
  EXPECT_EQ(ids, (std::vector<ResourceId>{before[1].rid, before[2].rid}));
  EXPECT_TRUE(state_.ledger.removed_paths.empty());
  expect_state_matches_disk();
}

// A file moved into a folder made where another of its name had moved away
// seconds before, the new folder then renamed: the watcher finds the file's
// new path gone. The change is made good where the new folder went, whether
// the rename was told before the loss or after it, and not where the moves
// told before the change (those of the folder that stood there earlier)
// would take its path. Either way without waiting for the watcher to be
// quiet.
TEST_F(EventBurstTest, AChangeLostInAFolderMadeWhereAnotherHadMovedAwayIsMadeGoodWhereTheNewOneWent) {
  using std::chrono::seconds;
  for (const bool told_first : {true, false}) {
    SCOPED_TRACE(told_first ? "the rename told first" : "the rename told after the loss");
    fs::remove_all(data_);
    fs::create_directories(data_);
    const auto now = std::chrono::steady_clock::now();
    auto at_time = [](fs_daemon::Event event, std::chrono::steady_clock::time_point time) {
      event.time = time;
      return event;
    };
    container_at(data_);
    container_at(data_ / "src", {"r.csv"});
    write_file(data_ / "src" / "r.csv");
    container_at(data_ / "t");
    container_at(data_ / "t" / "pack");
    container_at(data_ / "t" / "pack" / "p");
    load();
    auto ctx = context();
    fs::rename(data_ / "t" / "pack", data_ / "t" / "old");
    process_event_batch(ctx, {at_time(make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}},
                                                 {data_ / "t" / "pack", data_ / "t" / "old"}),
                                      now - seconds(10))});
    fs::create_directories(data_ / "t" / "pack" / "p" / "n");
    process_event_batch(
        ctx, {at_time(make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / "t" / "pack"}), now - seconds(9))});
    ASSERT_TRUE(local::load_container_properties(data_ / "t" / "pack" / "p" / "n").ok());
    fs::rename(data_ / "src" / "r.csv", data_ / "t" / "pack" / "p" / "n" / "g.txt");
    fs::rename(data_ / "t" / "pack" / "p", data_ / "t" / "pack" / "x");
    fs_daemon::watcher_message::Err lost;
    platform::notify::Notification moved{
        platform::notify::Modify{platform::notify::ModifySort::Name, platform::notify::RenameHalf::Both},
        {data_ / "src" / "r.csv", data_ / "t" / "pack" / "p" / "n" / "g.txt"}, {}, now - seconds(1)};
    lost.errors.push_back(fs_daemon::watcher_error::Processing{{moved}, fs_daemon::ProcessingErrorKind::NotFound});
    auto renamed = [&] {
      return fs_daemon::EventBatch{make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}},
                                              {data_ / "t" / "pack" / "p", data_ / "t" / "pack" / "x"})};
    };
    if (told_first) process_watcher_message(ctx, fs_daemon::WatcherMessage{fs_daemon::watcher_message::Ok{renamed()}});
    process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(lost)});
    if (!told_first) process_watcher_message(ctx, fs_daemon::WatcherMessage{fs_daemon::watcher_message::Ok{renamed()}});
    EXPECT_EQ(listed_names(data_ / "t" / "pack" / "x" / "n"), std::vector<std::string>{"g.txt"});
    EXPECT_EQ(listed_names(data_ / "src"), std::vector<std::string>{});
    settle_touched_folders(ctx);
    reconcile_owed(ctx);
    EXPECT_EQ(listed_names(data_ / "t" / "pack" / "x" / "n"), std::vector<std::string>{"g.txt"});
    expect_state_matches_disk();
  }
}


// An archiver's placeholder listed by a folder that the state does not hold
// yet (its tree's arrival read it before the link took its place), in a
// folder then moved twice at once: into a folder, and that folder on into a
// new one. The placeholder's removal comes first, while its folder is gone
// from where the removal names it; the first move's report comes only after
// the second's (the watcher lost it, its new place gone by then). The entry
// goes all the same where the two moves took the folder, and it is not left
// at the place between them, which nothing holds any more.
TEST_F(EventBurstTest, AnEntryOwedToAFolderMovedTwiceFollowsBothMovesWhenTheFirstIsToldLast) {
  namespace r = fs_daemon::resource;
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  auto at_time = [](fs_daemon::Event event, std::chrono::steady_clock::time_point time) {
    event.time = time;
    return event;
  };
  container_at(data_);
  container_at(data_ / "p0");
  load();
  // Made after the load, with records that list the placeholder: the state
  // holds nothing of it.
  const fs::path p1 = data_ / "p13" / "t" / "p1";
  container_at(data_ / "p13");
  container_at(data_ / "p13" / "t");
  container_at(p1, {"r.csv", "link"});
  write_file(p1 / "r.csv");
  fs::create_directories(data_ / "p2");
  fs::create_symlink(data_ / "p2", p1 / "link");
  fs::rename(data_ / "p13", data_ / "p0" / "m");
  fs::create_directories(data_ / "s");
  fs::rename(data_ / "p0", data_ / "s" / "p0");
  auto ctx = context();
  process_event_batch(ctx, {at_time(make_event(fs_daemon::event_kind::AssetFile{r::Removed{}}, {p1 / "link"}),
                                    now - milliseconds(900))});
  process_event_batch(ctx, {at_time(make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / "s"}),
                                    now - milliseconds(600)),
                            at_time(make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}},
                                               {data_ / "p0", data_ / "s" / "p0"}),
                                    now - milliseconds(500))});
  fs_daemon::watcher_message::Err lost;
  platform::notify::Notification moved{
      platform::notify::Modify{platform::notify::ModifySort::Name, platform::notify::RenameHalf::Both},
      {data_ / "p13", data_ / "p0" / "m"}, {}, now - milliseconds(700)};
  lost.errors.push_back(fs_daemon::watcher_error::Processing{{moved}, fs_daemon::ProcessingErrorKind::NotFound});
  process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(lost)});
  EXPECT_EQ(listed_names(data_ / "s" / "p0" / "m" / "t" / "p1"), std::vector<std::string>{"r.csv"});
  settle_touched_folders(ctx);
  reconcile_owed(ctx);
  settle_touched_folders(ctx);
  EXPECT_EQ(listed_names(data_ / "s" / "p0" / "m" / "t" / "p1"), std::vector<std::string>{"r.csv"});
  EXPECT_TRUE(state_.owed_records.empty());
  expect_state_matches_disk();
}

// A container renamed, a new folder made under its old name, and the
// renamed one moved into it at once: the watcher finds the rename's new
// place gone and reports it lost, and tells only of the new folder. The
// container is found inside the new folder by its ids, under the name of
// the folder it is in now.
TEST_F(EventBurstTest, AContainerMovedIntoANewFolderOfItsOldNameIsNamedAfterItsNewFolder) {
  namespace r = fs_daemon::resource;
  container_at(data_);
  container_at(data_ / "k", {"a.txt"});
  write_file(data_ / "k" / "a.txt");
  container_at(data_ / "k" / "t");
  load();
  fs::rename(data_ / "k", data_ / "km");
  fs::create_directories(data_ / "k");
  fs::rename(data_ / "km", data_ / "k" / "back");
  auto ctx = context();
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Folder{r::Created{}}, {data_ / "k"})});
  fs_daemon::watcher_message::Err lost;
  platform::notify::Notification renamed{
      platform::notify::Modify{platform::notify::ModifySort::Name, platform::notify::RenameHalf::Both},
      {data_ / "k", data_ / "km"}, {}, std::chrono::steady_clock::now()};
  lost.errors.push_back(fs_daemon::watcher_error::Processing{{renamed}, fs_daemon::ProcessingErrorKind::NotFound});
  process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(lost)});
  settle_touched_folders(ctx);
  reconcile_owed(ctx);
  for (const fs::path& folder : {data_ / "k", data_ / "k" / "back", data_ / "k" / "back" / "t"})
    EXPECT_EQ(local::load_container_properties(folder).value().properties.name, folder.filename().string()) << folder;
  expect_state_matches_disk();
}

// A name that a user gave a container stays through every reading of its
// folder, a move and the start-up; only a rename of its folder that the
// daemon sees (reported, or found by a reconciliation under another name)
// makes the stored name follow the folder's.
TEST_F(EventBurstTest, AStoredNameFollowsItsFolderOnlyWhenTheFolderIsRenamed) {
  namespace r = fs_daemon::resource;
  struct Case {
    std::string name;
    std::function<void(EventContext&)> change;
    const char* folder;  // where the container is afterwards
    const char* stored;  // the name its record then holds
  };
  auto renamed = [this](const char* from, const char* to) {
    return [this, from, to](EventContext&) { fs::rename(data_ / from, data_ / to); };
  };
  auto reconciled = [this](const char* from, const char* to) {
    return [this, from, to](EventContext& ctx) {
      fs::rename(data_ / from, data_ / to);
      reconcile_folder(ctx, data_, ResourceId::new_v7());
    };
  };
  const std::vector<Case> cases = {
      {"a file written, then the settle pass",
       [this](EventContext& ctx) {
         write_file(data_ / "c" / "f.csv");
         process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {data_ / "c" / "f.csv"})});
         settle_touched_folders(ctx);
         reconcile_owed(ctx);
       },
       "c", "HARBOR"},
      {"its folder reconciled", [this](EventContext& ctx) { reconcile_folder(ctx, data_ / "c", ResourceId::new_v7()); },
       "c", "HARBOR"},
      {"the start-up", [](EventContext& ctx) { write_records_owed_at_start(ctx); }, "c", "HARBOR"},
      {"moved, found by a reconciliation", reconciled("c", "d/c"), "d/c", "HARBOR"},
      {"renamed, found by a reconciliation", reconciled("c", "e"), "e", "e"},
      {"moved under another name, found by a reconciliation", reconciled("c", "d/e"), "d/e", "e"},
      {"moved, reported",
       [&, this](EventContext& ctx) {
         renamed("c", "d/c")(ctx);
         process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}}, {data_ / "c", data_ / "d" / "c"})});
       },
       "d/c", "HARBOR"},
      {"moved under another name, reported",
       [&, this](EventContext& ctx) {
         renamed("c", "d/e")(ctx);
         process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}}, {data_ / "c", data_ / "d" / "e"})});
       },
       "d/e", "e"},
      {"renamed, reported",
       [&, this](EventContext& ctx) {
         renamed("c", "e")(ctx);
         process_event_batch(ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {data_ / "c", data_ / "e"})});
       },
       "e", "e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    container_at(data_);
    container_at(data_ / "c");
    container_at(data_ / "d");
    StoredProperties named = local::load_container_properties(data_ / "c").value();
    named.properties.name = "HARBOR";
    ASSERT_TRUE(local::save_container_properties(named, data_ / "c").ok());
    load();
    auto ctx = context();
    c.change(ctx);
    // What the watcher reports of a record the change wrote.
    process_event_batch(ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Properties{
                                             sr::Modified{fs_daemon::ModifiedKind::Data}}},
                                         {config_file(data_ / c.folder, local::kContainerFile)})});
    EXPECT_EQ(local::load_container_properties(data_ / c.folder).value().properties.name, c.stored);
    EXPECT_EQ(local::load_container_properties(data_ / c.folder).value().rid, named.rid);
    expect_state_matches_disk();
  }
}

// A folder without records found at the start gets a new container's only
// once the watcher has been quiet (a command may still be at work in it,
// `rm -rf` emptying it), and nothing when it went meanwhile.
TEST_F(EventBurstTest, APlainFolderFoundAtTheStartGetsItsRecordsOnceTheWatcherIsQuiet) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed meanwhile" : "still there");
    fs::remove_all(data_);
    container_at(data_);
    write_file(data_ / "p" / "q" / "f.csv");
    load();
    auto ctx = context();
    write_records_owed_at_start(ctx);
    EXPECT_FALSE(fs::exists(data_ / "p" / local::kAppDir));
    EXPECT_FALSE(fs::exists(data_ / "p" / "q" / local::kAppDir));
    if (removed) fs::remove_all(data_ / "p");
    reconcile_owed(ctx);
    if (!removed) {
      EXPECT_EQ(listed_names(data_ / "p" / "q"), std::vector<std::string>{"f.csv"});
      EXPECT_TRUE(fs::exists(local::container_file_path(data_ / "p")));
    }
    EXPECT_TRUE(state_.owed_records.empty());
    expect_state_matches_disk();
  }
}

// A rename that the watcher could not classify (its new place gone, moved
// on at once) reaches the daemon only as an error naming both places, and
// may come after changes observed after it. When the state holds the folder
// under its new name already (as an arrival that kept its ids took it in),
// only that error tells that it was renamed: its stored name follows the
// folder once the folder is read again, through the moves in the order they
// were made.
TEST_F(EventBurstTest, ARenameToldOnlyInAWatcherErrorNamesTheContainer) {
  namespace r = fs_daemon::resource;
  using Rename = std::pair<const char*, const char*>;
  struct Case {
    std::string name;
    std::vector<Rename> lost;  // made first, in this order; told in one error afterwards
    std::vector<Rename> told;  // made next; told as events before the error
    const char* at;            // where the container is then
  };
  const std::vector<Case> cases = {
      {"alone", {{"p/k", "p/r"}}, {}, "p/r"},
      {"its parent renamed after it, told first", {{"p/k", "p/r"}}, {{"p", "q"}}, "q/r"},
      {"its parent renamed twice after it, the second told first", {{"p/k", "p/r"}, {"p", "q"}}, {{"q", "s"}}, "s/r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    container_at(data_);
    container_at(data_ / "p");
    container_at(data_ / "p" / "k");
    fs_daemon::watcher_message::Err lost;
    for (const auto& [from, to] : c.lost) {
      platform::notify::Notification renamed{
          platform::notify::Modify{platform::notify::ModifySort::Name, platform::notify::RenameHalf::Both},
          {data_ / from, data_ / to}, {}, std::chrono::steady_clock::now()};
      fs::rename(data_ / from, data_ / to);
      lost.errors.push_back(fs_daemon::watcher_error::Processing{{renamed}, fs_daemon::ProcessingErrorKind::NotFound});
    }
    fs_daemon::EventBatch told;
    for (const auto& [from, to] : c.told) {
      fs::rename(data_ / from, data_ / to);
      told.push_back(make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {data_ / from, data_ / to}));
    }
    load();
    ASSERT_EQ(local::load_container_properties(data_ / c.at).value().properties.name, "k");
    auto ctx = context();
    if (!told.empty()) process_event_batch(ctx, std::move(told));
    process_watcher_message(ctx, fs_daemon::WatcherMessage{std::move(lost)});
    settle_touched_folders(ctx);
    reconcile_owed(ctx);
    EXPECT_EQ(local::load_container_properties(data_ / c.at).value().properties.name, "r");
    expect_state_matches_disk();
  }
}

// Two containers that swapped their names where the handlers did not see
// it: the reconciliation that finds them cannot move one into the place the
// other still holds and loads it anew, under its ids; both are named after
// their folders, as their renames would have them.
TEST_F(EventBurstTest, ContainersThatSwappedNamesAreNamedAfterTheirFolders) {
  const auto [a_id, b_id] = load_containers_a_and_b();
  fs::rename(data_ / "a", data_ / "t");
  fs::rename(data_ / "b", data_ / "a");
  fs::rename(data_ / "t", data_ / "b");
  auto ctx = context();
  reconcile_folder(ctx, data_, ResourceId::new_v7());
  for (const auto& [name, rid] : {std::pair{"a", b_id}, std::pair{"b", a_id}}) {
    EXPECT_EQ(local::load_container_properties(data_ / name).value().properties.name, name);
    EXPECT_EQ(local::load_container_properties(data_ / name).value().rid, rid);
  }
  expect_state_matches_disk();
}

// A container's record copied over another's, its change reported: the
// folder that came to hold an id the state held elsewhere is the copy and
// gets a new id once the watcher is quiet, however its records' ages
// compare; the container that held the id keeps it.
TEST_F(EventBurstTest, ARecordCopiedOverAnothersMakesItsFolderTheCopy) {
  const auto [a_id, b_id] = load_containers_a_and_b();
  fs::copy_file(config_file(data_ / "b", local::kContainerFile), config_file(data_ / "a", local::kContainerFile),
                fs::copy_options::overwrite_existing);
  auto ctx = context();
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Properties{
                                           sr::Modified{fs_daemon::ModifiedKind::Data}}},
                                       {config_file(data_ / "a", local::kContainerFile)})});
  EXPECT_EQ(at("/a").properties.value().rid, b_id);
  renew_copied_ids(ctx);
  EXPECT_EQ(local::load_container_properties(data_ / "b").value().rid, b_id);
  const ResourceId renewed = local::load_container_properties(data_ / "a").value().rid;
  EXPECT_NE(renewed, b_id);
  EXPECT_NE(renewed, a_id);
  EXPECT_EQ(at("/a").properties.value().rid, renewed);
  EXPECT_EQ(at("/b").properties.value().rid, b_id);
  EXPECT_TRUE(state_.ledger.claimed_ids.empty());
  expect_state_matches_disk();
}

// A folder that arrives with an archiver's placeholder file in it, listed
// as its asset, and whose placeholder the link then replaces where no
// removal names it (the watcher told it at a place the folder had left):
// once the watcher is quiet and the folder is read again, the entry goes,
// since only a file that went since the daemon listed it leaves no regular
// file behind. An entry of records that came with a tree stays.
TEST_F(EventBurstTest, AnEntryThatTheDaemonListedGoesWhenNoRegularFileIsThereOnceQuiet) {
  namespace r = fs_daemon::resource;
  container_at(data_);
  load();
  const fs::path q = data_ / "a" / "q";
  fs::create_directories(q);
  write_file(q / "r.csv");
  write_file(q / "link");
  container_at(data_ / "b", {"kept"});
  fs::create_directories(data_ / "p2");
  auto ctx = context();
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Folder{r::Created{}}, {data_ / "a"}),
                            make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / "b"})});
  ASSERT_EQ(listed_names(q), (std::vector<std::string>{"r.csv", "link"}));
  // A placeholder listed as its creation was told goes the same way.
  write_file(q / "late");
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {q / "late"})});
  ASSERT_EQ(listed_names(q), (std::vector<std::string>{"r.csv", "link", "late"}));
  for (const char* name : {"link", "late"}) {
    fs::remove(q / name);
    fs::create_symlink(data_ / "p2", q / name);
  }
  fs::create_symlink(data_ / "p2", data_ / "b" / "kept");
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Modified{}}, {q / "r.csv"}),
                            make_event(fs_daemon::event_kind::AssetFile{r::Modified{}}, {data_ / "b" / "kept"})});
  settle_touched_folders(ctx);
  EXPECT_EQ(listed_names(q), std::vector<std::string>{"r.csv"});
  EXPECT_EQ(listed_names(data_ / "b"), std::vector<std::string>{"kept"});
}

// A reconciliation that reads a container's list, and writes it back
// following the folder's files (a new file appended), keeps what was
// written into the list after it was read: a user's description of an
// entry, given while a large tree was being read, is not lost.
TEST_F(EventBurstTest, AListWrittenAfterAReconciliationReadItKeepsWhatWasWrittenMeanwhile) {
  container_at(data_);
  container_at(data_ / "a", {"f.txt"});
  write_file(data_ / "a" / "f.txt");
  load();
  write_file(data_ / "a" / "new.txt");
  reconcile_parts::Reconciliation::KeptFolder kept{data_ / "a", load_container_node(data_ / "a").value(), true, std::nullopt, {}};
  auto list = local::load_container_assets(data_ / "a").value();
  list[0].properties.description = "given meanwhile";
  ASSERT_TRUE(local::replace_container_assets(list, data_ / "a").ok());
  auto writes = reconcile_parts::Reconciliation::kept_writes(*state_.ledger.readings, kept);
  ASSERT_TRUE(writes.assets && writes.assets->ok());
  ASSERT_TRUE(local::write_file_atomically(local::assets_file_path(data_ / "a"), writes.assets->value()).ok());
  auto written = local::load_container_assets(data_ / "a").value();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].properties.description, std::optional<std::string>("given meanwhile"));
  EXPECT_EQ(written[1].path, "new.txt");
}

// A file renamed in a container that is renamed next. Read together, the
// watcher tells the file's rename where the container went, before the
// container's rename; read apart, it tells the file's rename where it was
// made, in a batch of its own, though its new name is gone with the folder.
// Either way the entry follows the file with its id and its metadata, also
// when the folder was read between the file's rename and the folder's
// (which took the file for a new one): the rename gives the entry back, or,
// told where the folder no longer is, has the reading where it went take it
// up.
TEST_F(EventBurstTest, AFileRenamedInAContainerRenamedNextKeepsItsEntry) {
  namespace r = fs_daemon::resource;
  enum class Read { Together, Apart, TogetherAfterAReading, ApartAfterAReading };
  const std::vector<std::pair<Read, const char*>> cases{{Read::Together, "k0"},
                                                        {Read::Apart, "k1"},
                                                        {Read::TogetherAfterAReading, "k2"},
                                                        {Read::ApartAfterAReading, "k3"}};
  container_at(data_);
  std::vector<AssetList> lists;
  for (const auto& [read, k] : cases) {
    container_at(data_ / k, {"a.txt"});
    write_file(data_ / k / "a.txt");
    lists.push_back(local::load_container_assets(data_ / k).value());
    lists.back()[0].properties.description = "kept";
    ASSERT_TRUE(local::replace_container_assets(lists.back(), data_ / k).ok());
  }
  load();
  auto ctx = context();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Read read = cases[i].first;
    const bool apart = read == Read::Apart || read == Read::ApartAfterAReading;
    const bool after_a_reading = read == Read::TogetherAfterAReading || read == Read::ApartAfterAReading;
    SCOPED_TRACE(cases[i].second);
    const fs::path k = data_ / cases[i].second, km = k.native() + "m";
    fs::rename(k / "a.txt", k / "b.txt");
    if (after_a_reading) {
      write_file(k / "c.txt");
      process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Created{}}, {k / "c.txt"})});
      settle_touched_folders(ctx);
      reconcile_owed(ctx);
    }
    fs::rename(k, km);
    const fs::path at = apart ? k : km;
    auto file_renamed = make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {at / "a.txt", at / "b.txt"});
    auto folder_renamed = make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}}, {k, km});
    if (apart) {
      process_event_batch(ctx, {file_renamed});
      process_event_batch(ctx, {folder_renamed});
    } else {
      process_event_batch(ctx, {file_renamed, folder_renamed});
    }
    settle_touched_folders(ctx);
    auto after = local::load_container_assets(km).value();
    auto entry = std::find_if(after.begin(), after.end(), [](const zarp::Asset& a) { return a.path == "b.txt"; });
    ASSERT_NE(entry, after.end());
    EXPECT_EQ(after.size(), after_a_reading ? 2u : 1u);
    EXPECT_EQ(entry->rid, lists[i][0].rid);
    EXPECT_EQ(entry->properties.description, std::optional<std::string>("kept"));
  }
}

// A file renamed in a container that a reading (here the reconciliation
// after a batch, then a settle pass) takes up before the rename is handled,
// a quiet period between them: the disk is ahead of the reports, and the
// reading drops the old entry, its file gone, and lists the new name as a
// new file. The rename, handled next, gives the
// old entry back under the new name, with its id and metadata; an entry of
// the new name that an edit of the list wrote stays.
TEST_F(EventBurstTest, AFileRenamedBeforeItsFolderIsReadKeepsItsEntryWhenTheRenameIsHandledAfter) {
  namespace r = fs_daemon::resource;
  container_at(data_);
  container_at(data_ / "k", {"a.txt", "b.txt"});
  for (const char* name : {"a.txt", "b.txt"}) write_file(data_ / "k" / name);
  auto list = local::load_container_assets(data_ / "k").value();
  list[0].properties.description = "kept";
  ASSERT_TRUE(local::replace_container_assets(list, data_ / "k").ok());
  load();
  auto ctx = context();
  // The work of a quiet watcher, as the main loop does it.
  auto quiet = [&] {
    settle_touched_folders(ctx);
    reconcile_owed(ctx);
  };
  const fs::path k = data_ / "k";
  // The second entry of the list is a.txt's, with its id and metadata, at
  // `name`.
  auto expect_kept_at = [&](const std::string& name) {
    auto now = local::load_container_assets(k).value();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[1].path, name);
    EXPECT_EQ(now[1].rid, list[0].rid);
    EXPECT_EQ(now[1].properties.description, std::optional<std::string>("kept"));
  };
  fs::rename(k / "a.txt", k / "c.txt");
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Modified{}}, {k / "b.txt"})});
  quiet();
  EXPECT_EQ(listed_names(k), (std::vector<std::string>{"b.txt", "c.txt"}));
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {k / "a.txt", k / "c.txt"})});
  quiet();
  expect_kept_at("c.txt");

  // The same, with the list edited to name the new file before the rename
  // is handled: the edit's entry stays.
  fs::rename(k / "b.txt", k / "d.txt");
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Modified{}}, {k / "c.txt"})});
  quiet();
  auto edited = local::load_container_assets(k).value();
  ASSERT_EQ(edited.size(), 2u);
  ASSERT_EQ(edited[1].path, "d.txt");
  edited[1].rid = ResourceId::new_v4();
  edited[1].properties.description = "the edit's";
  ASSERT_TRUE(local::replace_container_assets(edited, k).ok());
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {k / "b.txt", k / "d.txt"})});
  quiet();
  EXPECT_EQ(local::load_container_assets(k).value(), edited);

  // Renamed twice before the reading: the entry follows both renames.
  fs::rename(k / "c.txt", k / "e.txt");
  fs::rename(k / "e.txt", k / "f.txt");
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Modified{}}, {k / "d.txt"})});
  quiet();
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {k / "c.txt", k / "e.txt"}),
                            make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {k / "e.txt", k / "f.txt"})});
  quiet();
  expect_kept_at("f.txt");

  // Read between two renames, the second name listed as a new file's.
  fs::rename(k / "f.txt", k / "g.txt");
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Modified{}}, {k / "d.txt"})});
  quiet();
  fs::rename(k / "g.txt", k / "h.txt");
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {k / "f.txt", k / "g.txt"}),
                            make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {k / "g.txt", k / "h.txt"})});
  quiet();
  expect_kept_at("h.txt");

  // The reading's list not written (as when its folder moved meanwhile):
  // the entry takes the new name where it stands.
  const AssetList unread = local::load_container_assets(k).value();
  fs::rename(k / "h.txt", k / "i.txt");
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Modified{}}, {k / "d.txt"})});
  quiet();
  ASSERT_TRUE(local::replace_container_assets(unread, k).ok());
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::AssetFile{r::Renamed{}}, {k / "h.txt", k / "i.txt"})});
  quiet();
  expect_kept_at("i.txt");
}

// A container moved away, and a folder of its name made again at its old
// place and renamed there: the rename, named at the old place, is the new
// folder's; the container that moved keeps its name where it went.
TEST_F(EventBurstTest, ARenameOfAFolderMadeAgainWhereAContainerMovedFromIsThatFoldersOwn) {
  namespace r = fs_daemon::resource;
  container_at(data_);
  container_at(data_ / "p");
  container_at(data_ / "p" / "q");
  container_at(data_ / "s");
  load();
  auto ctx = context();
  fs::rename(data_ / "p", data_ / "s" / "p");
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Moved{}}, {data_ / "p", data_ / "s" / "p"})});
  // Made again with records (a copy's), renamed before its arrival is
  // handled.
  container_at(data_ / "p");
  container_at(data_ / "p" / "q");
  fs::rename(data_ / "p" / "q", data_ / "p" / "w");
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Container{ev::container::Renamed{}},
                                       {data_ / "p" / "q", data_ / "p" / "w"})});
  EXPECT_TRUE(holds_container_at(state_, data_ / "s" / "p" / "q"));
  process_event_batch(ctx, {make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / "p"})});
  settle_touched_folders(ctx);
  EXPECT_EQ(local::load_container_properties(data_ / "s" / "p" / "q").value().properties.name, "q");
  EXPECT_EQ(local::load_container_properties(data_ / "p" / "w").value().properties.name, "w");
  EXPECT_TRUE(holds_container_at(state_, data_ / "s" / "p" / "q"));
  expect_state_matches_disk();
}

}  // namespace
}  // namespace zarp::project_daemon
