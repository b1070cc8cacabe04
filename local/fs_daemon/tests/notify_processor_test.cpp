#include "local/fs_daemon/src/server/notify_processor.h"

#include <gtest/gtest.h>

#include <thread>

#include "local/fs_daemon/src/server/batch_router.h"
#include "local/fs_daemon/src/server/daemon.h"
#include "local/fs_daemon/src/server/trash.h"
#include "local/fs_daemon/tests/watcher_fixture.h"
#include "local/project_daemon/tests/deep_tree.h"
#include "platform/src/thread.h"

namespace zarp::fs_daemon {
namespace {

namespace fs = std::filesystem;
using notify::ItemKind;
using notify::ModifySort;
using notify::Notification;
using notify::RenameHalf;
using Clock = std::chrono::steady_clock;

Notification create(ItemKind k, fs::path p) { return {notify::Create{k}, {std::move(p)}, {}, Clock::now()}; }
Notification remove(ItemKind k, fs::path p) { return {notify::Remove{k}, {std::move(p)}, {}, Clock::now()}; }
Notification modify(ModifySort s, fs::path p) { return {notify::Modify{s}, {std::move(p)}, {}, Clock::now()}; }
Notification rename(RenameHalf h, std::vector<fs::path> p, ItemKind item = ItemKind::Any) {
  return {notify::Modify{ModifySort::Name, h, item}, std::move(p), {}, Clock::now()};
}

// "File.Created /x", "Folder.Renamed /a -> /b", "Any /x".
std::string fs_text(const FsEventKind& kind) {
  if (auto* any = std::get_if<fs_event_kind::Any>(&kind)) return "Any " + any->path.native();
  const bool file = std::holds_alternative<fs_event_kind::File>(kind);
  const FsChange& c = file ? std::get<fs_event_kind::File>(kind).change : std::get<fs_event_kind::Folder>(kind).change;
  std::string s = file ? "File." : "Folder.";
  if (auto* x = std::get_if<fs_change::Created>(&c)) return s + "Created " + x->path.native();
  if (auto* x = std::get_if<fs_change::Removed>(&c)) return s + "Removed " + x->path.native();
  if (auto* x = std::get_if<fs_change::Renamed>(&c)) return s + "Renamed " + x->from.native() + " -> " + x->to.native();
  if (auto* x = std::get_if<fs_change::Moved>(&c)) return s + "Moved " + x->from.native() + " -> " + x->to.native();
  const auto& m = std::get<fs_change::Modified>(c);
  return s + "Modified" + (file ? (m.kind == ModifiedKind::Data ? "(Data)" : "(Other)") : "") + " " + m.path.native();
}

// The other ends of a watcher record's channels.
struct RecordEnds {
  platform::Receiver<WatcherMessage> output;
  platform::Receiver<ActorRequest> actor;
  platform::Receiver<PathWatcherMessage> path_watcher;
  platform::Sender<WatcherCommand> commands;
  platform::Sender<notify::DebouncedBatch> batches;
  platform::Sender<PathReport> reports;
};
std::pair<WatcherDaemon, RecordEnds> new_record(const WatcherConfig& config) {
  auto [o_tx, o_rx] = platform::channel<WatcherMessage>();
  auto [a_tx, a_rx] = platform::channel<ActorRequest>();
  auto [p_tx, p_rx] = platform::channel<PathWatcherMessage>();
  auto [c_tx, c_rx] = platform::channel<WatcherCommand>();
  auto [b_tx, b_rx] = platform::channel<notify::DebouncedBatch>();
  auto [r_tx, r_rx] = platform::channel<PathReport>();
  return {WatcherDaemon{std::move(o_tx), std::move(a_tx), std::move(p_tx), std::move(c_rx), std::move(b_rx),
                        std::move(r_rx), config, std::make_shared<SharedCache>(), std::make_shared<SharedRoots>()},
          RecordEnds{std::move(o_rx), std::move(a_rx), std::move(p_rx), std::move(c_tx), std::move(b_tx),
                     std::move(r_tx)}};
}

// A watcher record with live channels, for the stages that read it.
class WatcherRecordTest : public testing::LayoutTest {
 protected:
  void SetUp() override {
    LayoutTest::SetUp();
    auto [record, ends] = new_record(config);
    watcher.emplace(std::move(record));
    ends_.emplace(std::move(ends));
  }
  void remember(const fs::path& path, const fs::path& id_of) {
    watcher->cache->cache.ids[path] = platform::read_file_identifier(id_of).unwrap();
  }
  static void write(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  std::vector<WatcherMessage> sent() {
    std::vector<WatcherMessage> all;
    while (auto m = ends_->output.try_recv()) all.push_back(std::move(m).value());
    return all;
  }

  std::optional<WatcherDaemon> watcher;
  std::optional<RecordEnds> ends_;
};

std::vector<int> kept_indices(const NotificationRefs& kept, const std::vector<Notification>& list) {
  std::vector<int> out;
  for (auto* n : kept) out.push_back(static_cast<int>(n - list.data()));
  return out;
}
NotificationRefs refs(const std::vector<Notification>& list) {
  NotificationRefs r;
  for (const auto& n : list) r.push_back(&n);
  return r;
}

TEST(NotificationFilters, KeepWhatTheDaemonHandles) {
  const std::vector<Notification> temp{
      create(ItemKind::File, "/r/a"),  {notify::Access{}, {"/r/a"}, {}, {}}, modify(ModifySort::Metadata, "/r/a"),
      modify(ModifySort::Data, "/r/.DS_Store"), create(ItemKind::File, "/r/.~lock.x#"),
      create(ItemKind::File, "/r/x#"), rename(RenameHalf::Both, {"/r/.DS_Store", "/r/b"}),
      modify(ModifySort::Other, "/r/a")};
  EXPECT_EQ(kept_indices(filter_temp_files(refs(temp)), temp), (std::vector<int>{0, 5, 6}));

  const std::vector<Notification> nested{
      create(ItemKind::Folder, "/r/d"), create(ItemKind::File, "/r/d/x"), modify(ModifySort::Data, "/r/d/x"),
      rename(RenameHalf::Both, {"/r/d/y", "/r/z"}), remove(ItemKind::Any, "/r/e"), remove(ItemKind::File, "/r/e/f"),
      create(ItemKind::File, "/r/g"), create(ItemKind::Folder, "/r/d/sub"), create(ItemKind::File, "/r/dd")};
  EXPECT_EQ(kept_indices(drop_nested_notifications(refs(nested)), nested), (std::vector<int>{0, 3, 4, 6, 8}));
  // A later folder above an earlier one takes its place.
  const std::vector<Notification> outer{create(ItemKind::Folder, "/r/a/b"), create(ItemKind::Folder, "/r/a"),
                                        create(ItemKind::File, "/r/a/b/c")};
  EXPECT_EQ(kept_indices(drop_nested_notifications(refs(outer)), outer), (std::vector<int>{1}));
  // A removal below a created folder stays (the receiver may hold that
  // folder already); below a removed one it goes, whether or not the
  // folder was made again.
  const std::vector<Notification> removals{
      create(ItemKind::Folder, "/r/d"), remove(ItemKind::File, "/r/d/p"), remove(ItemKind::Folder, "/r/d/q"),
      create(ItemKind::File, "/r/d/p"), remove(ItemKind::Any, "/r/e"),    create(ItemKind::Folder, "/r/e"),
      remove(ItemKind::File, "/r/e/f"), remove(ItemKind::File, "/r/d/q/g")};
  EXPECT_EQ(kept_indices(drop_nested_notifications(refs(removals)), removals), (std::vector<int>{0, 1, 2, 4, 5}));
  // A removal or change is told by a folder made or removed above it only
  // if no rename of that folder, or of one between, separates the two: the
  // file went (or changed) in a folder that moved away from there, or in
  // one moved into the place of the removed one. A rename beside its path
  // separates nothing.
  const std::vector<Notification> moved{
      remove(ItemKind::File, "/r/s/t/a"),
      rename(RenameHalf::Both, {"/r/s/t", "/r/m"}, ItemKind::Folder),
      remove(ItemKind::File, "/r/s/v/c"),
      rename(RenameHalf::Both, {"/r/s/w", "/r/s/w2"}, ItemKind::Folder),
      modify(ModifySort::Data, "/r/e/x"),
      rename(RenameHalf::Both, {"/r/e", "/r/k"}, ItemKind::Folder),
      create(ItemKind::Folder, "/r/e"),
      remove(ItemKind::Folder, "/r/s"),
      remove(ItemKind::Folder, "/r/h"),
      rename(RenameHalf::Both, {"/r/k2", "/r/h"}, ItemKind::Folder),
      remove(ItemKind::File, "/r/h/y")};
  EXPECT_EQ(kept_indices(drop_nested_notifications(refs(moved)), moved),
            (std::vector<int>{0, 1, 3, 4, 5, 6, 7, 8, 9, 10}));

  const std::vector<Notification> created{create(ItemKind::File, "/a"), modify(ModifySort::Data, "/a"),
                                          modify(ModifySort::Any, "/a"), rename(RenameHalf::Both, {"/a", "/b"}),
                                          modify(ModifySort::Data, "/b")};
  EXPECT_EQ(kept_indices(drop_modifications_of_created(refs(created)), created), (std::vector<int>{0, 3, 4}));

  const std::vector<Notification> ignored{create(ItemKind::File, "/p/.~zarptmp.ab/x"),
                                          create(ItemKind::Folder, "/p/.~zarptmp.cd"),
                                          create(ItemKind::File, "/p/a.~zarptmp.x"),
                                          rename(RenameHalf::Both, {"/p/.~zarptmp.x", "/p/c"})};
  EXPECT_EQ(kept_indices(filter_ignored_paths(refs(ignored), {temp_name_pattern()}), ignored),
            (std::vector<int>{2, 3}));
}

TEST_F(WatcherRecordTest, SingleConversion) {
  const fs::path f = T / "f", d = T / "d", m = T / "m", moved = T / "sub/f2", gone = T / "gone";
  write(f);
  write(moved);
  fs::create_directories(d);
  fs::remove(config.user_manifest);
  // Links are entries of their own; a folder reached through a link is
  // named by its canonical path.
  const fs::path link = T / "link.txt", far = T / "host", folder_link = T / "dlink", via = T / "dlink/x";
  fs::create_symlink("f", link);
  fs::create_symlink("/etc/hostname", far);
  fs::create_directory_symlink(d, folder_link);
  write(d / "x");
  struct Row {
    Notification n;
    std::string expected;
  };
  const std::vector<Row> rows{
      {create(ItemKind::File, link), "File.Created " + link.native()},
      {create(ItemKind::File, far), "File.Created " + far.native()},
      {create(ItemKind::File, folder_link), "File.Created " + folder_link.native()},
      {create(ItemKind::Any, folder_link), "File.Created " + folder_link.native()},
      {create(ItemKind::File, via), "File.Created " + (d / "x").native()},
      {rename(RenameHalf::Both, {m, link}), "File.Renamed " + m.native() + " -> " + link.native()},
      {create(ItemKind::File, f), "File.Created " + f.native()},
      {create(ItemKind::Folder, d), "Folder.Created " + d.native()},
      {create(ItemKind::Any, m), "nothing"},
      {create(ItemKind::File, m), "nothing"},
      // Gone with its folder (a folder above it moved before the batch was
      // read): told where it was made, so that the move takes it along.
      {create(ItemKind::Folder, gone / "n"), "Folder.Created " + (gone / "n").native()},
      {create(ItemKind::File, gone / "n/x.csv"), "File.Created " + (gone / "n/x.csv").native()},
      {create(ItemKind::Any, gone / "n"), "nothing"},
      {create(ItemKind::Any, d), "Folder.Created " + d.native()},
      {remove(ItemKind::File, m), "File.Removed " + m.native()},
      {remove(ItemKind::Folder, m), "Folder.Removed " + m.native()},
      {remove(ItemKind::Any, m), "Any " + m.native()},
      {modify(ModifySort::Data, m), "error NotFound"},
      {modify(ModifySort::Data, d), "nothing"},
      {modify(ModifySort::Data, f), "File.Modified(Data) " + f.native()},
      {modify(ModifySort::Any, f), "File.Modified(Other) " + f.native()},
      {modify(ModifySort::Any, d), "Folder.Modified " + d.native()},
      {modify(ModifySort::Any, config.user_manifest), "File.Removed " + config.user_manifest.native()},
      {modify(ModifySort::Any, m), "error NotFound"},
      {rename(RenameHalf::To, {f}), "File.Created " + f.native()},
      {rename(RenameHalf::To, {m}), "nothing"},
      {rename(RenameHalf::From, {m}), "Any " + m.native()},
      {rename(RenameHalf::From, {f}), "nothing"},
      {rename(RenameHalf::Both, {m, d}), "Folder.Renamed " + m.native() + " -> " + d.native()},
      {rename(RenameHalf::Both, {m, moved}), "File.Moved " + m.native() + " -> " + moved.native()},
      {rename(RenameHalf::Both, {d, m}), "error NotFound"},
      // A file's pair whose new name is gone again (renamed once more, or a
      // folder above it moved) is told as the kernel reported it, so that
      // its entry keeps its identity; a folder's is found again by its ids.
      {rename(RenameHalf::Both, {f, m}, ItemKind::File), "File.Renamed " + f.native() + " -> " + m.native()},
      {rename(RenameHalf::Both, {f, gone / "f"}, ItemKind::File),
       "File.Moved " + f.native() + " -> " + (gone / "f").native()},
      {rename(RenameHalf::Both, {d, m}, ItemKind::Folder), "error NotFound"},
  };
  for (const auto& row : rows) {
    SingleConversion out = convert_notification(config, row.n);
    std::string text = "nothing";
    if (auto* e = std::get_if<FsEvent>(&out)) {
      text = fs_text(e->kind);
      EXPECT_EQ(e->time, row.n.time);
      EXPECT_TRUE(e->sources.empty());
    } else if (auto* k = std::get_if<ProcessingErrorKind>(&out)) {
      text = "error " + describe(*k);
    }
    EXPECT_EQ(text, row.expected);
  }
}

TEST_F(WatcherRecordTest, Pairing) {
  struct Row {
    std::string name;
    std::vector<Notification> list;
    std::string events;     // "; "-joined
    std::vector<int> aside;
  };
  const fs::path p = T / "p.txt", q = T / "q", r = T / "r.txt", b = T / "b.txt", b2 = T / "sub/b2.txt",
                 v = T / "v.txt", b3 = T / "b3.txt";
  for (const auto& file : {p, r, b, b2, v, b3}) write(file);
  fs::create_directories(q);
  const fs::path l = T / "l.txt";
  fs::create_symlink("p.txt", l);
  remember(T / "a.txt", b);
  remember(T / "a2.txt", b2);
  remember(T / "a3.txt", b3);
  const std::vector<Row> rows{
      {"replaced file", {remove(ItemKind::Any, p), create(ItemKind::File, p)}, "File.Modified(Data) " + p.native(), {}},
      {"replaced folder", {remove(ItemKind::Folder, q), create(ItemKind::Folder, q)}, "Folder.Modified " + q.native(), {}},
      // An archiver's placeholder file that its link took the place of.
      {"file replaced by a link", {remove(ItemKind::File, l), create(ItemKind::File, l)}, "", {0, 1}},
      {"replaced, kind unknown", {remove(ItemKind::Any, r), create(ItemKind::Any, r)}, "", {0, 1}},
      // A freed inode given to a new file: no move.
      {"removal and creation of one identifier", {remove(ItemKind::File, T / "a.txt"), create(ItemKind::File, b)}, "", {0, 1}},
      {"halves of a move",
       {rename(RenameHalf::From, {T / "a2.txt"}), rename(RenameHalf::To, {b2})},
       "File.Moved " + (T / "a2.txt").native() + " -> " + b2.native(),
       {}},
      {"unknown removal, unrelated creation", {remove(ItemKind::Any, T / "u.txt"), create(ItemKind::Any, v)}, "", {1, 0}},
      {"three of one identifier",
       {remove(ItemKind::Any, T / "a3.txt"), create(ItemKind::Any, b3), rename(RenameHalf::To, {b3})},
       "",
       {0, 1, 2}},
      {"creation of what is gone", {create(ItemKind::File, T / "gone")}, "", {0}},
      // Removed, made again and removed before the batch is read: the
      // creation finds nothing on the disk and is set aside, so the path's
      // group holds the two removals. Each goes to the single conversion.
      {"removed, made and removed again",
       {remove(ItemKind::File, T / "gone"), create(ItemKind::File, T / "gone"), remove(ItemKind::File, T / "gone")},
       "",
       {0, 1, 2}},
      {"removed twice", {remove(ItemKind::Folder, T / "gone"), remove(ItemKind::Folder, T / "gone")}, "", {0, 1}},
  };
  for (const auto& row : rows) {
    auto [events, aside] = convert_notify_events(*watcher, refs(row.list));
    std::string text;
    for (const auto& e : events) {
      text += (text.empty() ? "" : "; ") + fs_text(e.kind);
      ASSERT_EQ(e.sources.size(), 2u) << row.name;
      EXPECT_EQ(e.sources[0], &row.list[0]) << row.name;
      EXPECT_EQ(e.time, e.sources[1]->time) << row.name;
    }
    EXPECT_EQ(text, row.events) << row.name;
    std::vector<int> aside_at;
    for (auto* n : aside) aside_at.push_back(static_cast<int>(n - row.list.data()));
    std::sort(aside_at.begin(), aside_at.end());
    auto expected = row.aside;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(aside_at, expected) << row.name;
  }
}

TEST_F(WatcherRecordTest, BatchConversionUpdatesTheCacheAfterPairing) {
  const fs::path a = T / "p1/data/f1/a.txt", b = T / "p1/data/f1/b.txt";
  write(b);
  remember(a, b);
  // The pairing saw the cache from before the batch; afterwards it has
  // forgotten the old path and learnt the new one.
  std::vector<Notification> batch{rename(RenameHalf::From, {a}), rename(RenameHalf::To, {b}),
                                  create(ItemKind::File, T / "p1/data/.~zarptmp.x1/c")};
  auto [events, errors] = process_notify_events(*watcher, batch);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(fs_text(events[0].kind), "File.Renamed " + a.native() + " -> " + b.native());
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(watcher->cache->cache.lookup(a));
  EXPECT_TRUE(watcher->cache->cache.lookup(b));
}

// An archiver unpacking into a folder that an earlier batch reported: the
// receiver may have read the tree while the placeholder file of a link was
// there, so the batch tells the placeholder's removal, and nothing of the
// link that took its place (a link is no asset of its own).
TEST_F(WatcherRecordTest, APlaceholderReplacedByItsLinkBelowACreatedFolderIsToldAsRemoved) {
  const fs::path top = T / "p1/data/t", link = top / "p/l";
  write(top / "p/r.csv");
  fs::create_symlink("../q", link);
  std::vector<Notification> batch{create(ItemKind::Folder, top), create(ItemKind::Folder, top / "p"),
                                  create(ItemKind::File, top / "p/r.csv"), create(ItemKind::File, link),
                                  remove(ItemKind::File, link), create(ItemKind::File, link),
                                  modify(ModifySort::Data, link)};
  auto [events, errors] = process_notify_events(*watcher, batch);
  std::vector<std::string> told;
  for (const auto& e : events) told.push_back(fs_text(e.kind));
  EXPECT_EQ(told, (std::vector<std::string>{"Folder.Created " + top.native(), "File.Removed " + link.native()}));
  EXPECT_TRUE(errors.empty());
}

// A file renamed in a folder that is renamed next, in one batch: the file's
// rename is told where the folder went, as a rename, not lost because its
// new path was gone from under the folder's old name.
TEST_F(WatcherRecordTest, ARenameInAFolderRenamedAfterItIsToldWhereTheFolderWent) {
  const fs::path c = T / "p1/data/c", c2 = T / "p1/data/c2";
  write(c2 / "b.txt");
  // The last one's file went again: lost, it names the notification of the
  // batch, whose paths are those the watcher read.
  std::vector<Notification> batch{rename(RenameHalf::Both, {c / "a.txt", c / "b.txt"}),
                                  rename(RenameHalf::Both, {c / "x.txt", c / "y.txt"}),
                                  rename(RenameHalf::Both, {c, c2})};
  auto [events, errors] = process_notify_events(*watcher, batch);
  std::vector<std::string> told;
  for (const auto& e : events) told.push_back(fs_text(e.kind));
  EXPECT_EQ(told, (std::vector<std::string>{"File.Renamed " + (c2 / "a.txt").native() + " -> " + (c2 / "b.txt").native(),
                                            "Folder.Renamed " + c.native() + " -> " + c2.native()}));
  auto in_batch = [&](const Notification* n) { return n >= batch.data() && n < batch.data() + batch.size(); };
  for (const auto& e : events)
    for (const Notification* n : e.sources) EXPECT_TRUE(in_batch(n)) << fs_text(e.kind);
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_EQ(errors[0].events.size(), 1u);
  EXPECT_EQ(errors[0].events[0], &batch[1]);
}

// The paths told for the folders of a tree deeper than paths can name, each
// asked deepest first, and for folders reached through a link or below a
// folder renamed before the batch was read: canonical, a path too long to
// name not found, and one whose folder is too long to name an error of its
// canonicalisation.
TEST_F(WatcherRecordTest, DeepLinkedAndRenamedFoldersAreToldByTheirCanonicalPaths) {
  constexpr int kLevels = 900;
  const fs::path deep = T / "p1/data/deep";
  ASSERT_TRUE(zarp::testing::make_deep_tree(deep, kLevels));
  fs::create_directory_symlink(deep / "dddd", T / "deeplink");
  const fs::path renamed = T / "p1/data/r", now = T / "p1/data/r2";
  fs::create_directories(renamed / "s/t");
  write(renamed / "s/u.txt");
  fs::rename(renamed, now);

  std::vector<std::string> levels;
  for (std::string level = deep.native(); levels.size() < kLevels;) levels.push_back(level += "/dddd");
  std::vector<Notification> batch;
  std::vector<std::string> expected;
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    batch.push_back(modify(ModifySort::Any, *level));
    const std::size_t folder = level->size() - std::string_view("/dddd").size();
    expected.push_back(level->size() < PATH_MAX ? "Folder.Modified " + *level
                       : folder < PATH_MAX      ? "error NotFound"
                                                : "error Canonicalize");
  }
  const std::vector<std::pair<Notification, std::string>> rows{
      {modify(ModifySort::Any, T / "deeplink/dddd/x"), "Folder.Modified " + levels[1] + "/x"},
      {modify(ModifySort::Any, T / "deeplink"), "File.Modified(Other) " + (T / "deeplink").native()},
      {modify(ModifySort::Any, renamed / "s/t"), "error NotFound"},
      {modify(ModifySort::Any, now / "s/t"), "Folder.Modified " + (now / "s/t").native()},
      // Made before the folder above it was renamed: told where it was made.
      {create(ItemKind::File, renamed / "s/u.txt"), "File.Created " + (renamed / "s/u.txt").native()},
      {create(ItemKind::File, now / "s/u.txt"), "File.Created " + (now / "s/u.txt").native()},
  };
  for (const auto& [n, text] : rows) {
    batch.push_back(n);
    expected.push_back(text);
  }
  auto [events, errors] = process_notify_events(*watcher, batch);
  // Each notification's outcome in the batch's order: an error names its
  // notification, and the events of the others come in their order.
  std::vector<std::string> told(batch.size());
  for (const auto& error : errors)
    told.at(static_cast<std::size_t>(error.events.at(0) - batch.data())) = "error " + describe(error.kind);
  auto event = events.begin();
  for (std::string& outcome : told)
    if (outcome.empty() && event != events.end()) outcome = fs_text((event++)->kind);
  EXPECT_EQ(told, expected);
  EXPECT_EQ(event, events.end());
  fs::remove(T / "deeplink");
  zarp::testing::remove_deep_tree(deep);
}

// A path removed twice in one batch costs nothing of the batch: every other
// change in it is still told, and no path has to be read again.
TEST_F(WatcherRecordTest, APathRemovedTwiceInABatchKeepsTheRestOfTheBatch) {
  const fs::path gone = T / "p1/data/x.txt", kept = T / "p1/data/y.txt";
  write(kept);
  std::vector<Notification> batch{remove(ItemKind::File, gone), create(ItemKind::File, gone),
                                  remove(ItemKind::File, gone), create(ItemKind::File, kept)};
  auto [events, errors] = process_notify_events(*watcher, batch);
  std::vector<std::string> told;
  for (const auto& e : events) told.push_back(fs_text(e.kind));
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"File.Created " + kept.native(), "File.Removed " + gone.native(),
                                            "File.Removed " + gone.native()}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(WatcherRecordTest, RoutingSortsByTimeAndSendsOkBeforeErr) {
  const auto t0 = Clock::now();
  auto event_at = [](FsEventKind k, Clock::time_point t) {
    FsEvent e = new_fs_event(std::move(k), t);
    return e;
  };
  Notification earlier = modify(ModifySort::Any, T / "p1/x");
  std::vector<FsEvent> events;
  events.push_back(event_at(fs_event_kind::Folder{fs_change::Created{T / "p1/data/f1"}}, t0 + std::chrono::seconds(2)));
  events.push_back(event_at(fs_event_kind::Folder{fs_change::Created{T / "p1/data/c1"}}, t0 + std::chrono::seconds(1)));
  events.push_back(event_at(fs_event_kind::Folder{fs_change::Created{T / "p1/other"}}, t0 + std::chrono::seconds(1)));
  // A rename whose two sides fail differently: a failure with a text.
  FsEvent failing =
      event_at(fs_event_kind::Folder{fs_change::Renamed{T / "outside/a", T / "outside/b"}}, t0);
  failing.sources = {&earlier};
  events.push_back(std::move(failing));
  finish_notification_batch(*watcher, std::move(events), {ProcessingError{{&earlier}, ProcessingErrorKind::NotFound}});

  auto messages = sent();
  ASSERT_EQ(messages.size(), 2u);
  const auto& ok = std::get<watcher_message::Ok>(messages[0]).events;
  EXPECT_EQ(events_text(ok), "Graph.Created [T/p1/data/c1]; Folder.Created [T/p1/other]; Folder.Created [T/p1/data/f1]");
  const auto& errors = std::get<watcher_message::Err>(messages[1]).errors;
  ASSERT_EQ(errors.size(), 2u);
  const auto& first = std::get<watcher_error::Processing>(errors[0]);
  const auto& second = std::get<watcher_error::Processing>(errors[1]);
  EXPECT_EQ(first.kind, ProcessingErrorKind::NotFound);  // earlier stages first
  EXPECT_EQ(second.kind, ProcessingErrorKind::InvalidState);
  EXPECT_EQ(second.events, (std::vector<Notification>{earlier}));
  // The event that failed is named by its own paths too.
  EXPECT_EQ(second.paths, (std::vector<fs::path>{T / "outside/a", T / "outside/b"}));
  EXPECT_TRUE(first.paths.empty());

  // Nothing classified into events and no errors: nothing is sent.
  finish_path_report(*watcher, {});
  EXPECT_TRUE(sent().empty());
}

TEST_F(WatcherRecordTest, ClassificationGoesOnWhenNoThreadCanBeStarted) {
  std::vector<FsEvent> events;
  for (int i = 0; i < 32; ++i)
    events.push_back(new_fs_event(fs_event_kind::File{fs_change::Created{T / ("p1/data/f1/" + std::to_string(i))}},
                                  Clock::now()));
  platform::fail_thread_starts_for_tests(1000);
  auto [lists, errors] = process_fs_events(std::move(events), *watcher);
  platform::fail_thread_starts_for_tests(0);
  EXPECT_EQ(lists.size(), 32u);
  EXPECT_TRUE(errors.empty());
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(events_text(lists.back()), "AssetFile.Created [T/p1/data/f1/31]");
}

TEST_F(WatcherRecordTest, ProjectFolderMovedToTheTrashIsOneRemovedFolder) {
  const fs::path root = T / "p1", trash = T / "xdg/Trash/files";
  fs::create_directories(trash);
  watcher->roots->roots = {root, T / "p2"};
  watcher->cache->cache.learn(root, true);
  watcher->cache->cache.learn(T / "p2", true);
  fs::rename(root, trash / "p1");
  fs::rename(T / "p2", T / "outside/p2");  // moved, but not to the trash

  Notification gone = rename(RenameHalf::From, {root});
  std::vector<Notification> below;
  for (int i = 0; i < 5; ++i) below.push_back(modify(ModifySort::Data, root / ("data/f" + std::to_string(i))));
  Notification other = modify(ModifySort::Data, T / "p2/data/x");
  // A file's rename told below it, its new name gone with the root, goes
  // with the root's removal too.
  Notification renamed = rename(RenameHalf::Both, {root / "data/a.txt", root / "data/b.txt"}, ItemKind::File);
  std::vector<FsEvent> events;
  events.push_back(std::get<FsEvent>(convert_notification(config, gone)));
  events.push_back(std::get<FsEvent>(convert_notification(config, renamed)));
  std::vector<ProcessingError> errors;
  for (const auto& n : below) errors.push_back(ProcessingError{{&n}, ProcessingErrorKind::NotFound});
  errors.push_back(ProcessingError{{&other}, ProcessingErrorKind::NotFound});

  auto [out_events, out_errors] = process_trash_events(*watcher, std::move(events), std::move(errors));
  ASSERT_EQ(out_events.size(), 1u);
  EXPECT_EQ(fs_text(out_events[0].kind), "Folder.Removed " + root.native());
  EXPECT_EQ(out_events[0].sources.size(), below.size());
  EXPECT_EQ(out_events[0].time, std::min(gone.time, below[0].time));
  ASSERT_EQ(out_errors.size(), 1u);  // the root moved elsewhere keeps its error
  EXPECT_EQ(out_errors[0].events[0], &other);

  // The final path follows the identifier into the trash.
  auto final = final_path(*watcher, root);
  ASSERT_TRUE(final && final->ok());
  EXPECT_EQ(final->value(), trash / "p1");
  EXPECT_FALSE(final_path(*watcher, T / "never-seen"));
}

TEST_F(WatcherRecordTest, RenameWhoseNewNameVanishedIsAKeptErrorNotABrokenInvariant) {
  // A folder renamed and renamed again before the batch is looked at: the
  // pair's new name is gone, so the conversion reports NotFound for a
  // notification of two paths.
  const fs::path root = T / "p1";
  fs::create_directories(root / "data");
  watcher->roots->roots = {root};
  watcher->cache->cache.learn(root, true);
  Notification both = rename(RenameHalf::Both, {root / "data/t0", root / "data/early0"});
  auto converted = convert_notification(config, both);
  ASSERT_TRUE(std::holds_alternative<ProcessingErrorKind>(converted));
  ASSERT_EQ(std::get<ProcessingErrorKind>(converted), ProcessingErrorKind::NotFound);
  std::vector<ProcessingError> errors{ProcessingError{{&both}, ProcessingErrorKind::NotFound}};
  auto [out_events, out_errors] = process_trash_events(*watcher, {}, std::move(errors));
  EXPECT_TRUE(out_events.empty());
  ASSERT_EQ(out_errors.size(), 1u);  // the root is still in place: nothing was trashed
  EXPECT_EQ(out_errors[0].events[0], &both);
}

TEST_F(WatcherRecordTest, MainLoopServesBatchesInOrderUntilAChannelCloses) {
  auto [loop, ends] = new_record(config);
  loop.roots->roots = {T / "p1"};
  const fs::path a = T / "p1/data/f1/a.txt";
  write(a);
  Notification lost{notify::OtherChange{}, {}, {std::nullopt, true}, Clock::now()};
  // A batch with the rescan flag is not looked at: the cache relearns the
  // roots and the daemon gets one empty Ok.
  ends.batches.send(std::vector<Notification>{create(ItemKind::File, a), lost}).unwrap();
  ends.batches.send(std::vector<Notification>{create(ItemKind::File, a), create(ItemKind::File, T / "p1/data/f1/.DS_Store")})
      .unwrap();
  ends.batches.send(std::vector<notify::NotifyError>{{notify::TooManyWatches{}, {T / "p1"}}}).unwrap();
  { auto closing = std::move(ends.batches); }
  run_watcher_loop(loop);  // returns once the batch channel is drained and closed

  std::vector<WatcherMessage> messages;
  while (auto m = ends.output.try_recv()) messages.push_back(std::move(m).value());
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(std::get<watcher_message::Ok>(messages[0]).events.empty());
  EXPECT_EQ(events_text(std::get<watcher_message::Ok>(messages[1]).events), "AssetFile.Created [T/p1/data/f1/a.txt]");
  const auto& errors = std::get<watcher_message::Err>(messages[2]).errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(std::get<watcher_error::Watch>(errors[0]).error.paths, (std::vector<fs::path>{T / "p1"}));
  EXPECT_TRUE(loop.cache->cache.lookup(T / "p1/data/c1/.zarp/container.json"));  // the whole tree was learnt
}

TEST_F(WatcherRecordTest, ARootThatGoesAwayIsAwaitedAndAFailedWatchIsReported) {
  auto [loop, ends] = new_record(config);
  loop.roots->roots = {T / "p1", T / "p2"};
  // p1 renamed away, p2 removed, a file of p1 removed: the two roots are
  // handed to the path watcher, nothing else.
  ends.batches.send(std::vector<Notification>{rename(RenameHalf::From, {T / "p1"}), remove(ItemKind::Folder, T / "p2"),
                                              remove(ItemKind::File, T / "p1/data/f1/a.txt")})
      .unwrap();
  { auto closing = std::move(ends.batches); }
  run_watcher_loop(loop);
  std::vector<fs::path> awaited;
  while (auto m = ends.path_watcher.try_recv())
    if (auto* add = std::get_if<path_watcher_message::Add>(&*m)) awaited.push_back(add->path);
  EXPECT_EQ(awaited, (std::vector<fs::path>{T / "p1", T / "p2"}));

  // A watch command that meets the watch limit is answered with the error,
  // naming the path, and the path is kept as a root.
  auto [limited, limited_ends] = new_record(config);
  std::thread actor([requests = std::move(limited_ends.actor), deep = T / "p3/deep"]() mutable {
    while (auto r = requests.recv())
      if (auto* w = std::get_if<actor_request::Watch>(&*r))
        (void)w->reply.send(Err{notify::NotifyError{notify::TooManyWatches{}, {deep}}});
  });
  limited_ends.commands.send(watcher_command::Watch{T / "p3"}).unwrap();
  { auto closing = std::move(limited_ends.commands); }
  run_watcher_loop(limited);
  { auto stop = std::move(limited.actor); }
  actor.join();
  auto message = limited_ends.output.try_recv();
  ASSERT_TRUE(message.ok());
  const auto& errors = std::get<watcher_message::Err>(*message).errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(std::get<watcher_error::Watch>(errors[0]).error,
            (notify::NotifyError{notify::TooManyWatches{}, {T / "p3", T / "p3/deep"}}));
  EXPECT_EQ(limited.roots->roots, (std::vector<fs::path>{T / "p3"}));
}

}  // namespace
}  // namespace zarp::fs_daemon
