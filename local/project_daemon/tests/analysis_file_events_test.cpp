/*
 * Sends file events to the analysis handlers and compares what comes back with two other places:
 * the analyses held in the state and the list stored in "analyses.json". The setting
 * config_.sync_records decides where a change shows. When it is on, the stored list is edited, no
 * update is returned, and paths in the state wait for a reload; when it is off, the stored list
 * stays as it was and the change is published as an update. The fixture's store() writes the
 * records and load() then brings the state in line with them, so a test calls them in that order.
 * Single files go straight to the handler, folders through process_event.
 */
#include "local/project_daemon/src/event/analysis_file_events.h"

#include <gtest/gtest.h>

#include <functional>

#include "local/project_daemon/src/event/process_event.h"
#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/tests/event_fixture.h"
#include "local/project_daemon/tests/fixtures.h"
#include "local/src/project/analyses.h"

namespace zarp::project_daemon {
namespace {

namespace fs = std::filesystem;
namespace res = fs_daemon::resource;
using testing::make_event;
using testing::project_payload;

class AnalysisFileEventsTest : public testing::DaemonEventTest {
 protected:
  // Scripts 1 and 2 share "run.py", so that one file event has to reach more than one analysis.
  // Script 3 names "other.r", which is not written here, so it starts out Absent. The load comes
  // last because the state takes both the list and the presence of the files from the disk.
  void SetUp() override {
    DaemonEventTest::SetUp();
    analysis_ = project_ / "analysis";
    store({testing::script_at(1, "run.py"), testing::script_at(2, "run.py"), testing::script_at(3, "other.r")});
    write_file(analysis_ / "run.py");
    load();
  }

  // Replaces the stored list instead of adding to it: it starts from a new Analyses, not from the
  // file. Entries are keyed by id, so two scripts given the same id would leave one. The assertion
  // ends only this function, not the test that called it.
  void store(std::vector<Script> scripts) {
    auto list = local::Analyses::create(project_);
    for (auto& s : scripts) list.analyses[s.rid] = AnalysisKind{s};
    ASSERT_TRUE(list.save().ok());
  }

  // The scripts of "analyses.json" as (path) in id order.
  std::vector<std::string> stored_paths() const {
    std::vector<std::string> out;
    for (const auto& [rid, a] : local::load_analyses(project_).value().analyses)
      out.push_back(analysis_file(a).string());
    return out;
  }

  // Answers from the state, not from the disk. An unknown id is recorded as a failure before
  // Absent is returned, so a test that expects Absent cannot pass because the analysis is missing.
  FileResource presence(int id) const {
    for (const auto& a : resources().analyses.value())
      if (a.properties.rid() == testing::rid(id)) return a.fs_resource;
    ADD_FAILURE() << "no analysis " << id;
    return FileResource::Absent;
  }

  // Calls the handler directly, without the dispatch by event kind that process_event does, and
  // returns its updates.
  std::vector<Update> send(fs_daemon::ResourceEvent change, std::vector<fs::path> paths) {
    auto ctx = context();
    return handle_analysis_file_event(ctx, make_event(fs_daemon::event_kind::AnalysisFile{change}, std::move(paths)));
  }

  fs::path analysis_;
};

TEST_F(AnalysisFileEventsTest, NewFilesBecomeScriptsByTheirExtension) {
  struct Case {
    const char* file;
    bool added;
  };
  const Case cases[] = {
      {"new.py", true},     {"sub/deep.r", true}, {"LOUD.PY", true},
      {"notes.txt", false}, {"book.xlsx", false}, {"Makefile", false},
  };
  // The list grows from case to case, so each one is measured against the list just before it: 3
  // scripts at first, then 4, 5 and 6 after the three files that count, and still 6 after the
  // others. The list is in id order, so a new script need not be last and is searched for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(analysis_ / c.file);
    auto before = stored_paths();
    EXPECT_TRUE(send(res::Created{}, {analysis_ / c.file}).empty());
    auto after = stored_paths();
    EXPECT_EQ(after.size(), before.size() + (c.added ? 1 : 0));
    if (c.added) {
      EXPECT_NE(std::find(after.begin(), after.end(), c.file), after.end());
    }
  }
  // The state waits for "analyses.json" to be reloaded.
  EXPECT_EQ(resources().analyses.value().size(), 3u);

  // A creation with two paths is the second one's; a file already listed
  // (its "analyses.json" not yet reloaded) is not added twice.
  write_file(analysis_ / "two.py");
  send(res::Created{}, {analysis_ / "elsewhere.py", analysis_ / "two.py"});
  send(res::Created{}, {analysis_ / "two.py"});
  auto paths = stored_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "two.py"), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "elsewhere.py"), 0);
}

TEST_F(AnalysisFileEventsTest, PresenceFollowsTheFiles) {
  // The second pass starts from what the first left behind: the records of "run.py" are gone and
  // "other.r" is on the disk. Hence the list is stored again, "other.r" removed and "run.py"
  // written before the load; otherwise script 3 would load as Present.
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync);
    config_.sync_records = sync;
    store({testing::script_at(1, "run.py"), testing::script_at(2, "run.py"), testing::script_at(3, "other.r")});
    fs::remove(analysis_ / "other.r");
    write_file(analysis_ / "run.py");
    load();
    // Re-creating the file of an Absent analysis: Present, no update.
    EXPECT_EQ(presence(3), FileResource::Absent);
    // The file is there before its creation is told, as it would be with a real event.
    write_file(analysis_ / "other.r");
    EXPECT_TRUE(send(res::Created{}, {analysis_ / "other.r"}).empty());
    EXPECT_EQ(presence(3), FileResource::Present);
    // A creation the state already knows changes nothing.
    EXPECT_TRUE(send(res::Created{}, {analysis_ / "other.r"}).empty());

    fs::remove(analysis_ / "run.py");
    // Analyses 1 and 2 both name this file. With records kept in step both entries go, which
    // leaves "other.r" alone; without, the one file gives one update, not one for each analysis,
    // and all three entries stay stored.
    auto updates = send(res::Removed{}, {analysis_ / "run.py"});
    EXPECT_EQ(presence(1), FileResource::Absent);
    if (sync) {
      EXPECT_TRUE(updates.empty());
      EXPECT_EQ(stored_paths(), std::vector<std::string>{"other.r"});  // every analysis of the file goes
    } else {
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(std::get<update::AnalysisFile::Removed>(
                    std::get<update::Project::AnalysisFile>(project_payload(updates[0]).value).value.value)
                    .value,
                analysis_ / "run.py");
      EXPECT_EQ(stored_paths().size(), 3u);
    }
    // Removing it again, or a file of no analysis, changes nothing.
    EXPECT_TRUE(send(res::Removed{}, {analysis_ / "run.py"}).empty());
    EXPECT_TRUE(send(res::Removed{}, {analysis_ / "nobody.py"}).empty());
    // A modification says nothing about whether the file is there, so neither kind gives an
    // update.
    EXPECT_TRUE(send(res::Modified{fs_daemon::ModifiedKind::Other}, {analysis_ / "other.r"}).empty());
    EXPECT_TRUE(send(res::Modified{fs_daemon::ModifiedKind::Data}, {analysis_ / "other.r"}).empty());
  }
  // Without records kept in step a new file is published by its full path.
  write_file(analysis_ / "fresh.py");
  // The setting is still false from the last pass of the loop above, so this part depends on the
  // order {true, false}.
  auto updates = send(res::Created{}, {analysis_ / "fresh.py"});
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(std::get<update::AnalysisFile::Created>(
                std::get<update::Project::AnalysisFile>(project_payload(updates[0]).value).value.value)
                .value,
            analysis_ / "fresh.py");
}

TEST_F(AnalysisFileEventsTest, RenamesGiveTheAnalysisItsNewPath) {
  using Kinds = std::vector<fs_daemon::ResourceEvent>;
  for (const auto& change : Kinds{res::Renamed{}, res::Moved{}}) {
    for (bool sync : {true, false}) {
      SCOPED_TRACE(std::to_string(change.index()) + (sync ? " sync" : " no sync"));
      config_.sync_records = sync;
      store({testing::script_at(3, "other.r")});
      // Both files are written before the load, so that the analysis loads as Present at its old
      // path. Removing the old file afterwards leaves the disk as a finished move would, and only
      // then is the event sent.
      fs::remove_all(analysis_);
      write_file(analysis_ / "new" / "other.r");
      write_file(analysis_ / "other.r");
      load();
      fs::remove(analysis_ / "other.r");
      auto updates = send(change, {analysis_ / "other.r", analysis_ / "new" / "other.r"});
      if (sync) {
        EXPECT_TRUE(updates.empty());
        EXPECT_EQ(stored_paths(), std::vector<std::string>{"new/other.r"});
        // The state keeps the old path until "analyses.json" is loaded again; only the stored list
        // has moved on.
        EXPECT_EQ(analysis_file(resources().analyses.value()[0].properties), "other.r");
      } else {
        ASSERT_EQ(updates.size(), 1u);
        const auto& moved = std::get<update::AnalysisFile::Moved>(
            std::get<update::Project::AnalysisFile>(project_payload(updates[0]).value).value.value);
        EXPECT_EQ(moved.analysis, testing::rid(3));
        // A move names the analysis by its id and gives the path relative to the analysis folder,
        // unlike creations and removals, which carry the full path.
        EXPECT_EQ(moved.path, "new/other.r");
        // The reverse of the other mode: the state takes the new path at once and the stored list
        // keeps the old one.
        EXPECT_EQ(analysis_file(resources().analyses.value()[0].properties), "new/other.r");
        EXPECT_EQ(stored_paths(), std::vector<std::string>{"other.r"});
      }
    }
  }
}

// The watcher tells a folder that arrives, moves or goes, not the scripts it
// takes along: their analyses follow the folder as they follow a file.
TEST_F(AnalysisFileEventsTest, ScriptsFollowTheFoldersThatHoldThem) {
  namespace ek = fs_daemon::event_kind;
  // What an update names: the path of a creation or a removal, the id and
  // new path of a move.
  auto named = [](const Update& u) {
    return std::visit(
        [](const auto& c) -> std::string {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, update::AnalysisFile::Moved>)
            return std::string(C::name) + " " + to_string(c.analysis) + " " + c.path.string();
          else
            return std::string(C::name) + " " + c.value.string();
        },
        std::get<update::Project::AnalysisFile>(project_payload(u).value).value.value);
  };
  struct Step {
    const char* label;
    std::function<void()> change;
    fs_daemon::EventKind kind;
    std::vector<fs::path> paths;
    std::vector<std::string> stored;     // records kept in step: "analyses.json" after the event
    std::vector<std::string> published;  // records left alone: the updates
  };
  const fs::path a = analysis_;
  const std::string four = to_string(testing::rid(4));
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "records kept in step" : "records left alone");
    config_.sync_records = sync;
    fs::remove_all(analysis_);
    store({testing::script_at(1, "run.py"), testing::script_at(4, "kept/a.py"), testing::script_at(5, "old/b.r")});
    write_file(a / "run.py");
    write_file(a / "kept" / "a.py");
    write_file(a / "old" / "b.r");
    load();
    // The steps build on each other: the folder "moved" that the third one removes exists only
    // because the second one renamed "kept". They must run in this order, from the files written
    // just above.
    const Step steps[] = {
        {"a folder made with scripts at every depth",
         [&] {
           for (const char* f : {"sub/x.py", "sub/deep/y.R", "sub/.hidden/z.py", "sub/notes.txt"}) write_file(a / f);
         },
         ek::Folder{res::Created{}},
         {a / "sub"},
         {"run.py", "kept/a.py", "old/b.r", "sub/.hidden/z.py", "sub/deep/y.R", "sub/x.py"},
         {"Created " + (a / "sub/.hidden/z.py").string(), "Created " + (a / "sub/deep/y.R").string(),
          "Created " + (a / "sub/x.py").string()}},
        {"a folder renamed: its analyses keep their ids",
         [&] { fs::rename(a / "kept", a / "moved"); },
         ek::Folder{res::Renamed{}},
         {a / "kept", a / "moved"},
         {"run.py", "moved/a.py", "old/b.r", "sub/.hidden/z.py", "sub/deep/y.R", "sub/x.py"},
         {"Moved " + four + " moved/a.py"}},
        {"a folder removed",
         [&] { fs::remove_all(a / "moved"); },
         ek::Folder{res::Removed{}},
         {a / "moved"},
         {"run.py", "old/b.r", "sub/.hidden/z.py", "sub/deep/y.R", "sub/x.py"},
         {"Removed " + (a / "moved/a.py").string()}},
        {"a folder whose removal is told by its path alone",
         [&] { fs::remove_all(a / "old"); },
         ek::AnalysisFile{res::Removed{}},
         {a / "old"},
         {"run.py", "sub/.hidden/z.py", "sub/deep/y.R", "sub/x.py"},
         {"Removed " + (a / "old/b.r").string()}},
        {"a folder moved in from the data tree",
         [&] {
           // The event for this step is of kind Removed but has two paths, the folder's old place
           // in the data tree and its new one in the analysis folder. The outcome is a creation at
           // the second path.
           write_file(data_ / "code" / "w.py");
           fs::rename(data_ / "code", a / "code");
         },
         ek::Folder{res::Removed{}},
         {data_ / "code", a / "code"},
         {"run.py", "code/w.py", "sub/.hidden/z.py", "sub/deep/y.R", "sub/x.py"},
         {"Created " + (a / "code/w.py").string()}},
    };
    // The change is made on the disk first and the event sent after it. With records kept in step,
    // the reload at the end of a step gives the state the paths that the next step's event looks
    // for; without, the handlers' own changes to the state have to do that.
    for (const Step& step : steps) {
      SCOPED_TRACE(step.label);
      step.change();
      auto ctx = context();
      auto updates = process_event(ctx, make_event(step.kind, step.paths));
      std::vector<std::string> published;
      for (const Update& u : updates) published.push_back(named(u));
      // Sorted so that the order in which a folder's scripts are found does not matter; the
      // expected updates are written in sorted order already.
      std::sort(published.begin(), published.end());
      if (sync) {
        EXPECT_TRUE(published.empty());
        auto stored = stored_paths();
        auto wanted = step.stored;
        std::sort(stored.begin(), stored.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(stored, wanted);
        // The reloaded file: every analysis present, as its file is.
        load();
        for (const auto& analysis : resources().analyses.value())
          EXPECT_EQ(analysis.fs_resource, FileResource::Present) << analysis_file(analysis.properties);
      } else {
        EXPECT_EQ(published, step.published);
        EXPECT_EQ(stored_paths().size(), 3u);
      }
    }
    // Analysis 4 was renamed with its folder and then removed with it. It is still in the state,
    // under its own id, as Absent: a removal here does not erase the analysis.
    if (!sync) {
      // The state followed the rename and the removals.
      EXPECT_EQ(presence(4), FileResource::Absent);
      EXPECT_EQ(presence(5), FileResource::Absent);
      EXPECT_EQ(presence(1), FileResource::Present);
    }
  }
}

// The first part drops events because there is no list to apply them to, the second because their
// paths do not fit although the list is good.
TEST_F(AnalysisFileEventsTest, EventsThatCannotApplyAreDropped) {
  // Analyses that do not load: a creation is dropped, and so is a removal.
  write_file(project_ / local::kAppDir / local::kAnalysesFile, "[");
  load();
  write_file(analysis_ / "new.py");
  EXPECT_TRUE(send(res::Created{}, {analysis_ / "new.py"}).empty());
  EXPECT_TRUE(send(res::Removed{}, {analysis_ / "run.py"}).empty());

  const std::vector<std::pair<fs_daemon::ResourceEvent, std::vector<fs::path>>> cases = {
      {res::Created{}, {dir_ / "outside.py"}},
      {res::Created{}, {project_ / "data" / "x.py"}},  // not in the analysis folder
      {res::Removed{}, {}},
      {res::Renamed{}, {analysis_ / "run.py"}},
  };
  // A list that loads is put back first, so that the cases below are dropped for their paths:
  // outside the project, outside the analysis folder, none at all, or a rename with only one path.
  store({testing::script_at(1, "run.py")});
  load();
  for (const auto& [change, paths] : cases) EXPECT_TRUE(send(change, paths).empty());
  EXPECT_EQ(stored_paths(), std::vector<std::string>{"run.py"});

  // An event of another kind is not dropped but throws: the caller must have sorted events by kind
  // before it calls this handler.
  auto ctx = context();
  EXPECT_THROW(handle_analysis_file_event(ctx, make_event(fs_daemon::event_kind::OutOfSync{}, {})), BrokenInvariant);
}

}  // namespace
}  // namespace zarp::project_daemon
