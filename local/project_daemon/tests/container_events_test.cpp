/*
 * Checks that container events from the file watcher bring the project state in memory in line
 * with the disk and publish the right updates. The fixture writes a small tree of containers and
 * loads it; a test then changes the disk first and sends the matching event second, because the
 * handler reads the files when the event arrives. The state lives on between sends, so what one
 * event publishes depends on those before it. A test that needs a new starting point changes the
 * disk and calls load() again, which publishes nothing to the test.
 */
#include "local/project_daemon/src/event/container_events.h"
#include "local/project_daemon/src/event/process_event.h"

#include <gtest/gtest.h>

#include "local/project_daemon/tests/event_fixture.h"
#include "local/project_daemon/tests/fixtures.h"

namespace zarp::project_daemon {
namespace {

namespace fs = std::filesystem;
namespace ev = fs_daemon::event;
namespace sr = fs_daemon::static_resource;
using testing::make_event;
using testing::project_payload;

fs_daemon::EventKind container_kind(ev::Container sub) { return fs_daemon::event_kind::Container{std::move(sub)}; }

// The update must hold a container change, otherwise std::get throws and the test fails. The
// result is a reference, so the update has to outlive it; the graph path is copied out.
const update::Container& container_change(const Update& u, fs::path* graph_path = nullptr) {
  const auto& c = std::get<update::Project::Container>(project_payload(u).value);
  if (graph_path != nullptr) *graph_path = c.path;
  return c.update;
}

// The variant name of a container update's data-resource change
// ("Created", "Removed", ...), whichever file it names.
std::string change_name(const Update& u) {
  // The outer visit picks the file the update is about, the inner one the change made to it. This
  // compiles only while every kind of change has a member called name.
  return std::visit(
      [](const auto& arm) { return std::visit([](const auto& c) { return std::string(c.name); }, arm.value.value); },
      container_change(u).value);
}

// Indexed by the position of the alternative in the update's variant, so this list must keep the
// same order as the variant's alternatives.
std::string file_name_of(const Update& u) {
  static const char* names[] = {"container.json", "container_settings.json", "assets.json", "flags.json"};
  return names[container_change(u).value.index()];
}

// Builds the text of a "flags.json" with all flags under the one key "a.csv". The comma goes
// before each flag but the first, so an empty list gives {"a.csv": []}, which is still valid JSON.
std::string flags_text(const std::vector<Flag>& flags) {
  std::string text = "{\"a.csv\": [";
  for (size_t i = 0; i < flags.size(); ++i) text += (i ? "," : "") + json::encode_compact(flags[i]).value();
  return text + "]}";
}

// Starts each test with the containers "/a", which lists the asset "a.csv", and "/a/b" below it.
class ContainerEventsTest : public testing::DaemonEventTest {
 protected:
  // The base class goes first, since the paths used here are its members. load() goes last, so
  // that the state is read from the finished tree and "a.csv" is there when its asset is looked
  // up.
  void SetUp() override {
    DaemonEventTest::SetUp();
    fs::create_directories(data_ / "a" / "b");
    container_at(data_ / "a", {"a.csv"});
    container_at(data_ / "a" / "b");
    write_file(data_ / "a" / "a.csv");
    load();
  }

  // Calls the handler directly, without process_event_batch, so the result holds just what this
  // one event gave. A context is made for each call, which lets a test change config_ between
  // calls.
  std::vector<Update> send(ev::Container sub, std::vector<fs::path> paths) {
    auto ctx = context();
    return handle_container_event(ctx, make_event(container_kind(std::move(sub)), std::move(paths)));
  }

  // Any name not listed falls through to Flags, so a misspelt name would test the wrong file
  // instead of failing here.
  static ev::Container file_event(const std::string& name, fs_daemon::StaticResourceEvent change) {
    if (name == "container.json") return ev::container::Properties{change};
    if (name == "container_settings.json") return ev::container::Settings{change};
    if (name == "assets.json") return ev::container::Assets{change};
    return ev::container::Flags{change};
  }
};

TEST_F(ContainerEventsTest, RenameFollowsTheFolderInStateAndFile) {
  struct Case {
    const char* label;
    bool sync_records;
    std::string new_name;
    std::string stored_name;  // the name "container.json" holds afterwards
  };
  // In the last case the folder name holds the byte 0xFF, which is not valid UTF-8. The state
  // keeps the raw byte, but the JSON record gets the replacement character U+FFFD, which is EF BF
  // BD in UTF-8.
  const Case cases[] = {
      {"records kept in step", true, "renamed", "renamed"},
      {"records left alone", false, "renamed", "a"},
      {"name that is not UTF-8", true, "bad\xff", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The case before has renamed "a" away, so the tree is built and loaded anew for each case.
    fs::remove_all(data_);
    fs::create_directories(data_ / "a" / "b");
    container_at(data_);
    container_at(data_ / "a");
    container_at(data_ / "a" / "b");
    load();
    config_.sync_records = c.sync_records;
    fs::rename(data_ / "a", data_ / c.new_name);

    // The folder already has its new name on disk at this point, which the handler needs in order
    // to rewrite the "container.json" inside it.
    auto updates = send(ev::container::Renamed{}, {data_ / "a", data_ / c.new_name});
    ASSERT_EQ(updates.size(), 1u);
    const auto& renamed =
        std::get<update::Renamed>(std::get<update::Project::Subgraph>(project_payload(updates[0]).value).value.value);
    EXPECT_EQ(renamed.from, "/a");
    // Compares raw bytes, since the name need not be valid text.
    EXPECT_EQ(renamed.to.bytes, c.new_name);
    EXPECT_EQ(std::get<UpdateKind::Project>(updates[0].kind.value).project, project_id_);
    EXPECT_FALSE(has_node("/a"));
    // The child moves with its parent: it is found below the new name and keeps its own.
    EXPECT_EQ(at(fs::path("/") / c.new_name / "b").name.bytes, "b");
    EXPECT_EQ(local::load_container_properties(data_ / c.new_name).value().properties.name, c.stored_name);
  }
}

// A rename that the watcher reports after the rename of a folder above it
// was handled, naming the old place: made where that rename took it, name
// saved.
TEST_F(ContainerEventsTest, ARenameReportedAfterTheRenameOfItsParentIsMadeWhereTheParentWent) {
  // Both renames are on disk before either is reported. After the first batch the state therefore
  // has "/c/b", while the disk already has "c/d".
  fs::rename(data_ / "a", data_ / "c");
  fs::rename(data_ / "c" / "b", data_ / "c" / "d");
  auto ctx = context();
  process_event_batch(ctx, {make_event(container_kind(ev::container::Renamed{}), {data_ / "a", data_ / "c"})});
  // Neither path of this event exists any more. With "a" known to have become "c", it has to be
  // taken as a rename of "c/b" to "c/d".
  process_event_batch(ctx, {make_event(container_kind(ev::container::Renamed{}), {data_ / "a" / "b", data_ / "a" / "d"})});
  EXPECT_TRUE(has_node("/c/d"));
  EXPECT_FALSE(has_node("/c/b"));
  EXPECT_EQ(local::load_container_properties(data_ / "c" / "d").value().properties.name, "d");
}

// The disk keeps the folder "a" throughout; only the reported paths vary. The checks after the
// loop show that none of the events left a partial change in the state.
TEST_F(ContainerEventsTest, RenamesThatCannotApplyAreDropped) {
  write_file(dir_ / "elsewhere" / "x");
  const std::vector<std::vector<fs::path>> cases = {
      {data_ / "a", data_ / "other" / "a"},  // not within one folder
      {data_ / "zz", data_ / "yy"},          // no such container
      {dir_ / "elsewhere", dir_ / "moved"},  // no project
      {data_ / "a"},                         // one path
      {data_, project_ / "data2"},           // the data folder itself
  };
  for (const auto& paths : cases) {
    SCOPED_TRACE(paths.front());
    EXPECT_TRUE(send(ev::container::Renamed{}, paths).empty());
  }
  EXPECT_TRUE(has_node("/a/b"));
  EXPECT_EQ(at("/a").name.bytes, "a");
}

TEST_F(ContainerEventsTest, RenameOverAnEmptySiblingReplacesItsNode) {
  // The folder gets no files at all, because a rename may replace a directory only if it is empty.
  // Loading still gives it a node.
  fs::create_directories(data_ / "empty");
  load();
  ASSERT_TRUE(has_node("/empty"));
  fs::rename(data_ / "a", data_ / "empty");
  auto updates = send(ev::container::Renamed{}, {data_ / "a", data_ / "empty"});
  // The removal of the old "/empty" comes first, which frees the path before the rename puts
  // another node there.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(std::get<update::Subgraph::Removed>(
                std::get<update::Project::Subgraph>(project_payload(updates[0]).value).value.value)
                .value,
            "/empty");
  EXPECT_TRUE(has_node("/empty/b"));
  // The rewritten name comes back as a change of its own.
  fs::path stored = config_file(data_ / "empty", "container.json");
  // The rename wrote the new name to the file, but the state still holds the old record until this
  // event. That is why the comparison with the disk comes only afterwards.
  EXPECT_EQ(send(ev::container::Properties{sr::Modified{fs_daemon::ModifiedKind::Data}}, {stored}).size(), 1u);
  expect_state_matches_disk();
  // The same name again changes nothing.
  EXPECT_TRUE(send(ev::container::Renamed{}, {data_ / "empty", data_ / "empty"}).empty());
  EXPECT_TRUE(has_node("/empty/b"));
}

TEST_F(ContainerEventsTest, EachFileCreatedAndRemovedEndsEqualToTheDisk) {
  const fs::path folder = data_ / "a" / "b";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"container.json", "{\"rid\": \"" + to_string(testing::rid(7)) +
                             "\", \"properties\": {\"name\": \"n\", \"kind\": "
                             "null, \"description\": null, \"tags\": [], "
                             "\"metadata\": {}}, \"analyses\": []}"},
      {"container_settings.json",
       "{\"creator\": null, \"created\": \"2024-01-02T12:00:00Z\", "
       "\"permissions\": {}}"},
      {"assets.json", "[]"},
      {"flags.json", flags_text({testing::flag(1, "m")})},
  };
  // Every round walks one file through missing, created, broken and removed, with the other files
  // of the folder left as they are.
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    fs::path file = config_file(folder, name);
    fs::remove(file);
    // The count is not checked here. fs::remove reports no error for a file that was never there,
    // so the round starts from "missing" whether or not the setup wrote this file.
    auto removed = send(file_event(name, sr::Removed{}), {file});
    expect_state_matches_disk();
    // A second removal of a file held as missing changes nothing.
    EXPECT_TRUE(send(file_event(name, sr::Removed{}), {file}).empty());

    // Reported created but gone again before it was read.
    EXPECT_TRUE(send(file_event(name, sr::Created{}), {file}).empty());

    write_file(file, text);
    auto created = send(file_event(name, sr::Created{}), {file});
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(change_name(created[0]), "Created");
    EXPECT_EQ(file_name_of(created[0]), name);
    fs::path graph_path;
    container_change(created[0], &graph_path);
    EXPECT_EQ(graph_path, "/a/b");
    expect_state_matches_disk();

    // A broken file is stored and published as its error.
    write_file(file, "{");
    // The file is already held with a good value, yet a second Created event still gives one
    // update because the content now differs.
    created = send(file_event(name, sr::Created{}), {file});
    ASSERT_EQ(created.size(), 1u);
    expect_state_matches_disk();

    fs::remove(file);
    removed = send(file_event(name, sr::Removed{}), {file});
    ASSERT_EQ(removed.size(), 1u);
    // A file held as an error is published as "Removed" when it goes, just like one with a good
    // value.
    EXPECT_EQ(change_name(removed[0]), "Removed");
    expect_state_matches_disk();
  }
}

TEST_F(ContainerEventsTest, ModificationsFollowTheTransitionTable) {
  const fs::path folder = data_ / "a";
  const fs::path file = config_file(folder, "container.json");
  auto stored = local::load_container_properties(folder).value();
  // Copies the stored record and replaces only its tags, so that steps differ in nothing else.
  auto with_tags = [&](std::vector<std::string> tags) {
    auto p = stored;
    p.properties.tags = std::move(tags);
    return json::encode_pretty(p).value();
  };
  struct Step {
    const char* label;
    std::optional<std::string> text;  // none: the file is removed
    const char* expected;             // the change published, "" for none
  };
  // The steps build on each other, so their order can't be changed freely. For example "{" and
  // "[1" fail with different errors and both give "Corrupted", while the same "{" twice gives
  // nothing. Going back to the tags held before the damage is still "Repaired". The event is
  // Modified throughout, so "Removed" and "Created" come from comparing the disk with the state,
  // not from the kind of event.
  const Step steps[] = {
      {"same content", json::encode_pretty(stored).value(), ""},
      {"tags changed", with_tags({"x", "y"}), "Modified"},
      {"tag order changed", with_tags({"y", "x"}), "Modified"},
      {"broken", std::string("{"), "Corrupted"},
      {"broken the same way", std::string("{"), ""},
      {"broken otherwise", std::string("[1"), "Corrupted"},
      {"mended with the old value", with_tags({"y", "x"}), "Repaired"},
      {"gone when read", std::nullopt, "Removed"},
      {"still gone", std::nullopt, ""},
      {"back while held as missing", with_tags({}), "Created"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    if (step.text)
      write_file(file, *step.text);
    else
      fs::remove(file);
    // The file is not touched between the two reports. The first brings the state up to date, so
    // the second finds no difference.
    for (auto kind : {fs_daemon::ModifiedKind::Data, fs_daemon::ModifiedKind::Other}) {
      auto updates = send(ev::container::Properties{sr::Modified{kind}}, {file});
      if (kind == fs_daemon::ModifiedKind::Other) {
        EXPECT_TRUE(updates.empty());  // the second report of one change adds nothing
        continue;
      }
      if (std::string(step.expected).empty()) {
        EXPECT_TRUE(updates.empty());
      } else {
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(change_name(updates[0]), step.expected);
      }
    }
    expect_state_matches_disk();
  }
}

// Presence on disk is part of an asset's state, so assets can change while "assets.json" stays the
// same. The order of flags, in contrast, carries no meaning.
TEST_F(ContainerEventsTest, AssetPresenceAndFlagOrder) {
  const fs::path folder = data_ / "a";
  // One listed file exists, one does not: Present and Absent in file order.
  ASSERT_TRUE(
      local::save_container_assets({zarp::Asset::create("a.csv"), zarp::Asset::create("missing.csv")}, folder).ok());
  fs::path assets = config_file(folder, "assets.json");
  auto updates = send(ev::container::Assets{sr::Created{}}, {assets});
  ASSERT_EQ(updates.size(), 1u);
  const auto& created = std::get<update::DataResource<update::AssetStates>::Created>(
      std::get<update::Container::Assets>(container_change(updates[0]).value).value.value);
  // Must stop the test on a wrong size, as the next lines index both entries.
  ASSERT_EQ(created.value.value().size(), 2u);
  EXPECT_EQ(created.value.value()[0].fs_resource, FileResource::Present);
  EXPECT_EQ(created.value.value()[1].fs_resource, FileResource::Absent);

  // The same list after its file vanished is a change.
  fs::remove(folder / "a.csv");
  // "assets.json" is unchanged here; the difference is that "a.csv" went from Present to Absent.
  updates = send(ev::container::Assets{sr::Modified{fs_daemon::ModifiedKind::Data}}, {assets});
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(change_name(updates[0]), "Modified");

  // Flags: a created event with two paths reads the second; the same flags
  // in another order are no change.
  fs::path flags = config_file(folder, "flags.json");
  write_file(flags, flags_text({testing::flag(1, "one"), testing::flag(2, "two")}));
  // The first path belongs to "/a/b" and the second to "/a", so the graph path checked below shows
  // which one was used.
  updates = send(ev::container::Flags{sr::Created{}}, {config_file(data_ / "a" / "b", "flags.json"), flags});
  ASSERT_EQ(updates.size(), 1u);
  fs::path graph_path;
  container_change(updates[0], &graph_path);
  EXPECT_EQ(graph_path, "/a");
  write_file(flags, flags_text({testing::flag(2, "two"), testing::flag(1, "one")}));
  EXPECT_TRUE(send(ev::container::Flags{sr::Modified{fs_daemon::ModifiedKind::Data}}, {flags}).empty());
}

TEST_F(ContainerEventsTest, ConfigFolderCreatedAndRemoved) {
  const fs::path folder = data_ / "a" / "b";
  fs::path flags = config_file(folder, "flags.json");
  write_file(flags, flags_text({testing::flag(1, "kept")}));
  load();
  // Taken after the load, so it holds the flag just written and the later comparison isn't between
  // two empty values.
  auto before = at("/a/b").flags;

  fs::remove_all(folder / local::kAppDir);
  auto updates = send(ev::container::ConfigDir{sr::Removed{}}, {folder / local::kAppDir});
  // Three updates and not four: the flags file went with the folder too, but no change is
  // published for it.
  ASSERT_EQ(updates.size(), 3u);
  const char* order[] = {"container.json", "container_settings.json", "assets.json"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(file_name_of(updates[i]), order[i]);
    EXPECT_EQ(change_name(updates[i]), "Removed");
  }
  // State and disk differ from here on, since the flags are gone from the disk. A full comparison
  // with the disk would fail at this point.
  EXPECT_EQ(at("/a/b").flags, before);  // flags keep their value
  EXPECT_FALSE(at("/a/b").properties.ok());

  // A ".zarp" folder holding only "container.json": one update.
  auto c = local::Container::create(folder);
  ASSERT_TRUE(local::save_container_properties(StoredProperties{c.rid, c.properties, {}}, folder).ok());
  updates = send(ev::container::ConfigDir{sr::Created{}}, {folder / local::kAppDir});
  // The settings and assets files are still missing and are already held as missing, so only the
  // file that came back is published.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(file_name_of(updates[0]), "container.json");
  EXPECT_EQ(at("/a/b").properties.value().rid, c.rid);
  // What the state holds already as the disk does (read again by a
  // reconciliation, or a second report of the same creation) is published
  // once: the folder's and its file's reports find nothing new.
  EXPECT_TRUE(send(ev::container::ConfigDir{sr::Created{}}, {folder / local::kAppDir}).empty());
  EXPECT_TRUE(send(ev::container::Properties{sr::Created{}}, {local::container_file_path(folder)}).empty());

  EXPECT_TRUE(
      send(ev::container::ConfigDir{sr::Modified{fs_daemon::ModifiedKind::Other}}, {folder / local::kAppDir}).empty());
}

// Only the end state is checked, not the updates, because their number depends on how the steps
// were reported.
TEST_F(ContainerEventsTest, EditorSavesEndEqualToTheDisk) {
  // An editor's save removes the file and writes it anew; the watcher may
  // report the two steps in one batch or two, or fold them into one change.
  const fs::path file = config_file(data_ / "a", "container.json");
  auto stored = local::load_container_properties(data_ / "a").value();
  stored.properties.description = "saved";
  using Sequence = std::vector<fs_daemon::StaticResourceEvent>;
  const Sequence sequences[] = {
      {sr::Removed{}, sr::Created{}},
      {sr::Removed{}, sr::Modified{fs_daemon::ModifiedKind::Data}},
      {sr::Modified{fs_daemon::ModifiedKind::Data}},
      {sr::Created{}},
  };
  int n = 0;
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(n);
    // Gives each round new content, "0", "1" and so on. With the same tags again, the state would
    // match the file before any event was sent, and the round would prove nothing.
    stored.properties.tags = {std::to_string(n++)};
    fs::remove(file);
    write_file(file, json::encode_pretty(stored).value());
    // The file is already rewritten when the first event arrives, so a Removed event here meets a
    // file that exists.
    for (const auto& change : sequence) send(ev::container::Properties{change}, {file});
    expect_state_matches_disk();
  }
}

TEST_F(ContainerEventsTest, EventsThatCannotApplyAreDropped) {
  // The root container's files give the graph path "/".
  fs::path root_file = config_file(data_, "container.json");
  fs::remove(root_file);
  auto updates = send(ev::container::Properties{sr::Removed{}}, {root_file});
  ASSERT_EQ(updates.size(), 1u);
  fs::path graph_path;
  container_change(updates[0], &graph_path);
  EXPECT_EQ(graph_path, "/");

  // Covers folders that are no container, paths outside the data folder, and wrong numbers of
  // paths. Two paths are too many for a Modified event, even if they are equal, although a Created
  // event accepts two.
  const std::vector<std::pair<ev::Container, std::vector<fs::path>>> dropped = {
      {ev::container::Properties{sr::Created{}}, {config_file(data_ / "nope", "container.json")}},
      {ev::container::Properties{sr::Created{}}, {config_file(dir_ / "outside", "container.json")}},
      {ev::container::Properties{sr::Created{}}, {config_file(project_ / "analysis", "container.json")}},
      {ev::container::Settings{sr::Removed{}}, {}},
      {ev::container::Assets{sr::Modified{fs_daemon::ModifiedKind::Data}},
       {config_file(data_ / "a", "assets.json"), config_file(data_ / "a", "assets.json")}},
      {ev::container::ConfigDir{sr::Removed{}}, {data_ / "nope" / local::kAppDir}},
  };
  for (const auto& [sub, paths] : dropped) EXPECT_TRUE(send(sub, paths).empty());

  // A project whose "project.json" does not parse has no data folder.
  write_file(project_ / local::kAppDir / local::kProjectFile, "{");
  // The state must be loaded again to take in the broken project file. Without a data folder, the
  // path of "a" can't be turned into a graph path and the event is dropped.
  load();
  fs::path file = config_file(data_ / "a", "container.json");
  EXPECT_TRUE(send(ev::container::Properties{sr::Modified{fs_daemon::ModifiedKind::Data}}, {file}).empty());

  auto ctx = context();
  // An event of another kind is a mistake of the caller and not of the watcher's timing, so it
  // throws where the cases above return an empty list.
  EXPECT_THROW(handle_container_event(ctx, make_event(fs_daemon::event_kind::OutOfSync{}, {})), BrokenInvariant);
}

}  // namespace
}  // namespace zarp::project_daemon
