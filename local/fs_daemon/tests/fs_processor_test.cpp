/*
 * Checks, mostly by tables, how one file-system event is classified into the daemon's events, and
 * the lookups that tell what a path is. `run` wraps a change in an event, has it classified
 * against the watched roots and the configuration, and returns the outcome as text for comparison.
 * The outcome depends on the change and also on what lies on the disk at that moment, so a test
 * that needs another layout alters the disk or `config` before it calls `run`. The lookups are
 * also asked directly, with and without a shared memo, which must change no answer.
 */
#include "local/fs_daemon/src/server/fs_processor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "local/fs_daemon/src/server/project_paths.h"
#include "local/fs_daemon/tests/watcher_fixture.h"
#include "local/project_daemon/tests/deep_tree.h"

namespace zarp::fs_daemon {
namespace {

using testing::LayoutTest;
namespace fs = std::filesystem;

class FsProcessorTest : public LayoutTest {
 protected:
  void SetUp() override {
    LayoutTest::SetUp();
    // `outside` is a root that holds no project, while `p3` is not listed at all. Being listed
    // matters: a folder removed at `p2` can be told as Project.FolderRemoved, but at `p3` it is a
    // plain Folder.Removed.
    roots.roots = {T / "p1", T / "p2", T / "outside"};
  }

  // Returns the events joined with "; ", each as its kind followed by its paths in brackets. A
  // failure gives "error", with the message after a colon if there is one; success without events
  // gives the empty string, so the two stay distinct.
  std::string run(FsEventKind kind, std::vector<const notify::Notification*> sources = {}) {
    FsEvent e = new_fs_event(std::move(kind), std::chrono::steady_clock::now());
    // The event holds bare pointers, so the notifications passed in must live until this call
    // returns.
    e.sources = std::move(sources);
    auto out = process_fs_event(config, roots, e);
    if (!out) return "error" + (out.error().message ? ": " + shorten(*out.error().message) : std::string());
    for (const auto& ev : *out) {
      // Each resulting event must name the file-system event as its parent and carry its time, so
      // every row that yields events checks this as well.
      EXPECT_EQ(ev.parent, EventParent{event_parent::Fs{e.id}});
      EXPECT_EQ(ev.time, e.time);
    }
    return events_text(*out);
  }

  struct TwoPaths {
    const char* from;
    const char* to;
    const char* expected;
  };
  // Runs all rows as the same sort of change: `folder` picks Folder or File, `move` picks Moved or
  // Renamed. With true and false, the row p1/data to p1/data2 becomes a Folder event holding
  // Renamed{T/p1/data, T/p1/data2}. The paths are only named; nothing is renamed on the disk.
  void check_table(const std::vector<TwoPaths>& rows, bool folder, bool move) {
    for (const auto& row : rows) {
      fs::path from = T / row.from, to = T / row.to;
      FsChange change = move ? FsChange(fs_change::Moved{from, to}) : FsChange(fs_change::Renamed{from, to});
      FsEventKind kind = folder ? FsEventKind(fs_event_kind::Folder{change}) : FsEventKind(fs_event_kind::File{change});
      EXPECT_EQ(run(kind), row.expected) << row.from << " -> " << row.to;
    }
  }

  SharedRoots roots;
};

// A rename is told as one event with both paths or as one event for each side: p1/data to
// p1/analysis removes the data folder and modifies the analysis folder. Two names in `outside`
// fail although both are NotInProject, since each error names its own path and the two therefore
// differ.
TEST_F(FsProcessorTest, FolderRenames) {
  check_table(
      {
          {"broken/x", "broken/y", "Folder.Renamed [T/broken/x, T/broken/y]"},
          {"outside/a", "outside/b",
           "error: rename errors differ. from: Error { path: \"T/outside/a\", kind: NotInProject }. to: Error { path: "
           "\"T/outside/b\", kind: NotInProject }."},
          {"p1old", "p1", "Project.Moved [T/p1old, T/p1]"},
          {"config/old", "config/zarp-local",
           "error: rename errors differ. from: Error { path: \"T/config/old\", kind: NotInProject }. to: Ok."},
          {"p1", "p1new", "Project.Modified [T/p1]; Project.Modified [T/p1new]"},
          {"config/zarp-local", "config/other",
           "error: rename errors differ. from: Ok. to: Error { path: \"T/config/other\", kind: NotInProject }."},
          {"p1/other", "p1/other_b", "Folder.Renamed [T/p1/other, T/p1/other_b]"},
          {"p1/analysis_old", "p1/analysis", "Project.AnalysisDir.Modified(Other) [T/p1/analysis_old, T/p1/analysis]"},
          {"p1/data", "p1/data2", "Project.DataDir.Renamed [T/p1/data, T/p1/data2]"},
          {"p1/analysis", "p1/analysis2", "Project.AnalysisDir.Renamed [T/p1/analysis, T/p1/analysis2]"},
          {"p1/.zarp", "p1/zarp2", "Project.ConfigDir.Removed [T/p1/.zarp, T/p1/zarp2]"},
          {"p1", "p2", "Project.Moved []; Project.Modified []"},
          {"p1/np", "p1/.zarp", "error: renaming project resulted in Config. \"T/p1/np\" -> \"T/p1/.zarp\""},
          {"p1/.zarp", "p1/np", "error: renaming Config resulted in project. \"T/p1/.zarp\" -> \"T/p1/np\""},
          {"p1/data/c1old", "p1/data/c1", "Container.Renamed [T/p1/data/c1old, T/p1/data/c1]"},
          {"p1/data/f1old", "p1/data/f1", "Folder.Renamed [T/p1/data/f1old, T/p1/data/f1]"},
          {"p1/data/c1/zz", "p1/data/c1/.zarp",
           "Folder.Removed [T/p1/data/c1/zz]; Container.ConfigDir.Created [T/p1/data/c1/.zarp]"},
          {"p1/data/.zarp", "p1/data/c1", "Container.ConfigDir.Removed [T/p1/data/.zarp]; Graph.Created [T/p1/data/c1]"},
          {"p1/data/.zarp", "p1/data/f1", "Container.ConfigDir.Removed [T/p1/data/.zarp]; Folder.Created [T/p1/data/f1]"},
          {"p1/data", "p1/analysis",
           "Project.DataDir.Removed [T/p1/data]; Project.AnalysisDir.Modified(Other) [T/p1/analysis]"},
          // A plain folder renamed onto a nested project.
          {"p1/data/f1", "p1/data/np2", "Folder.Removed [T/p1/data/f1]; Project.Modified [T/p1/data/np2]"},
          // A source that is a container again: the disk changed before classification.
          {"p1/data/c1", "p1/data/c1b", "error: renamed folder is a container at its old place: \"T/p1/data/c1\""},
      },
      true, false);
}

// Two places outside any project give a plain Folder.Moved here, where the rename table expects an
// error. Within one project, p1/other/x to p1/data/f1 stays one move; from p2/other/x to the same
// target it becomes a removal and a creation, each naming only its own path.
TEST_F(FsProcessorTest, FolderMoves) {
  check_table(
      {
          {"outside/a", "outside/sub/b", "Folder.Moved [T/outside/a, T/outside/sub/b]"},
          {"p1", "outside/p1", "Project.Moved [T/p1, T/outside/p1]; Project.Modified [T/p1]"},
          {"p1/data/f1", "broken/f1", "Folder.Moved [T/p1/data/f1, T/broken/f1]"},
          {"p1/data", "outside/data", "Project.DataDir.Removed [T/p1/data, T/outside/data]"},
          {"outside/p2", "p2", "Project.Moved [T/outside/p2, T/p2]"},
          {"broken/x", "p1/data/f1", "Folder.Moved [T/broken/x, T/p1/data/f1]"},
          {"outside/c", "p1/data/c1", "Graph.Created [T/outside/c, T/p1/data/c1]"},
          {"outside/f", "p1/data/f1", "Folder.Created [T/outside/f, T/p1/data/f1]"},
          {"outside/zarp-local", "config/zarp-local", "Config.Modified(Other) [T/outside/zarp-local, T/config/zarp-local]"},
          {"p1/other/x", "p1/y", "Folder.Moved [T/p1/other/x, T/p1/y]"},
          {"p1/other/x", "p1/data/f1", "Folder.Moved [T/p1/other/x, T/p1/data/f1]"},
          {"p2/other/x", "p1/data/f1", "Folder.Removed [T/p2/other/x]; Folder.Created [T/p1/data/f1]"},
          {"p1/other/analysis", "p1/analysis", "Project.AnalysisDir.Modified(Other) [T/p1/other/analysis, T/p1/analysis]"},
          {"p1/data", "p1/other/data", "Project.DataDir.Moved [T/p1/data, T/p1/other/data]"},
          {"p1", "p1/np", "Project.Moved [T/p1, T/p1/np]"},
          {"p1", "dup/p1", "error: project exists in two locations: \"T/p1\" -> \"T/dup/p1\""},
          {"p1/data/f1/c", "p1/data/c1", "Graph.Moved [T/p1/data/f1/c, T/p1/data/c1]"},
          {"p2/data/f2/c", "p1/data/c1", "Graph.Removed [T/p2/data/f2/c]; Graph.Created [T/p1/data/c1]"},
          {"p1/data/f1/x", "p1/data/c1/x", "Folder.Moved [T/p1/data/f1/x, T/p1/data/c1/x]"},
          {"p2/data/f2/x", "p1/data/f1", "Folder.Removed [T/p2/data/f2/x]; Folder.Created [T/p1/data/f1]"},
          {"p1/data/f1/x", "p1/data/c1/.zarp", "Folder.Removed [T/p1/data/f1/x]; Folder.Modified(Other) [T/p1/data/c1/.zarp]"},
          {"p1/data/c1", "p1/data/f1/c1", "error: moved folder is a container at its old place: \"T/p1/data/c1\""},
      },
      true, true);
}

// A record is judged by the name it came from. container.json renamed from `notes` is Created,
// with both paths in the event; renamed from a name that starts with `.~zarptmp.` it is
// Modified(Data), with only the final path.
TEST_F(FsProcessorTest, FileRenamesAndMoves) {
  check_table(
      {
          {"p1/data/f1/a.txt", "p1/data/f1/b.txt", "AssetFile.Renamed [T/p1/data/f1/a.txt, T/p1/data/f1/b.txt]"},
          {"p1/data/c1/.zarp/notes", "p1/data/c1/.zarp/container.json",
           "Container.Properties.Created [T/p1/data/c1/.zarp/notes, T/p1/data/c1/.zarp/container.json]"},
          {"p1/data/c1/.zarp/container.json", "p1/data/c1/.zarp/assets.json",
           "Container.Properties.Removed [T/p1/data/c1/.zarp/container.json]; Container.Assets.Modified(Other) "
           "[T/p1/data/c1/.zarp/assets.json]"},
          // An atomic write of a record is a modification of the record.
          {"p1/data/c1/.zarp/.~zarptmp.ab12Cd", "p1/data/c1/.zarp/container.json",
           "Container.Properties.Modified(Data) [T/p1/data/c1/.zarp/container.json]"},
          {"p1/.zarp/.~zarptmp.x9", "p1/.zarp/project.json", "Project.Properties.Modified(Data) [T/p1/.zarp/project.json]"},
          {"p1/data/f1/x.txt", "p1/data/f1/.zarp", "error: asset file renaming should not affect resource kind"},
          {"outside/a", "outside/b",
           "error: rename errors differ. from: Error { path: \"T/outside/a\", kind: NotInProject }. to: Error { path: "
           "\"T/outside/b\", kind: NotInProject }."},
          // The application files' own atomic saves, and other renames onto
          // or away from them.
          {"config/zarp-local/.~zarptmp.q1", "config/zarp-local/project_manifest.json",
           "Config.ProjectManifest.Modified(Data) [T/config/zarp-local/project_manifest.json]"},
          {"config/zarp-local/users.json.new", "config/zarp-local/users.json",
           "Config.UserManifest.Created [T/config/zarp-local/users.json.new, T/config/zarp-local/users.json]"},
          {"config/zarp-local/users.json", "config/zarp-local/users.json.bak",
           "Config.UserManifest.Removed [T/config/zarp-local/users.json, T/config/zarp-local/users.json.bak]"},
      },
      false, false);
  // A file that crosses from p1 to p2 stays one MovedProject event, whereas a folder crossing
  // projects is split in two. From p1/other into the data folder it is told as Modified(Other),
  // and from the data folder to `outside` as Removed.
  check_table(
      {
          {"p1/data/f1/a.txt", "p2/data/f2/a.txt", "AssetFile.MovedProject [T/p1/data/f1/a.txt, T/p2/data/f2/a.txt]"},
          {"p1/data/f1/a.txt", "p1/data/c1/a.txt", "AssetFile.Moved [T/p1/data/f1/a.txt, T/p1/data/c1/a.txt]"},
          {"p1/other/a.py", "p1/data/f1/a.py", "AssetFile.Modified(Other) [T/p1/other/a.py, T/p1/data/f1/a.py]"},
          {"p1/data/f1/a.txt", "outside/a.txt", "AssetFile.Removed [T/p1/data/f1/a.txt, T/outside/a.txt]"},
          {"outside/a.txt", "p1/other/a.txt", "File.Moved [T/outside/a.txt, T/p1/other/a.txt]"},
      },
      false, true);
}

TEST_F(FsProcessorTest, MovedFileArrivesNewWhenItsSecondNotificationIsACreation) {
  // Without sources such a move, p1/other/a.py to p1/data/f1/a.py, is told as Modified(Other); the
  // Create in second place makes it Created. The notifications' own times can stay unset, because
  // `run` compares with the time of the event it builds.
  notify::Notification removal{notify::Remove{notify::ItemKind::Any}, {T / "p1/other/a"}, {}, {}};
  notify::Notification creation{notify::Create{notify::ItemKind::Any}, {T / "p1/data/f1/a"}, {}, {}};
  EXPECT_EQ(run(fs_event_kind::File{fs_change::Moved{T / "p1/other/a", T / "p1/data/f1/a"}}, {&removal, &creation}),
            "AssetFile.Created [T/p1/other/a, T/p1/data/f1/a]");
}

TEST_F(FsProcessorTest, SinglePathChanges) {
  // A `.zarp` folder without a project.json does not make `outside` a project: outside/a.txt stays
  // a plain File event, although analyses.json inside `.zarp` is already told as a project file.
  fs::create_directories(T / "outside/.zarp");
  struct Row {
    FsEventKind kind;
    const char* expected;
  };
  auto file = [](FsChange c) { return FsEventKind(fs_event_kind::File{std::move(c)}); };
  auto folder = [](FsChange c) { return FsEventKind(fs_event_kind::Folder{std::move(c)}); };
  // An Any event is a vanished path of unknown kind, so its place decides: below the data folder
  // GraphResource, a script in the analysis folder AnalysisFile, elsewhere in the project
  // Nonresource, outside projects Any. An empty expected text means success with no event.
  const std::vector<Row> rows{
      {file(fs_change::Created{T / "p1/.zarp/project_settings.json"}), "Project.Settings.Created [T/p1/.zarp/project_settings.json]"},
      {file(fs_change::Removed{T / "p1/data/c1/.zarp/flags.json"}), "Container.Flags.Removed [T/p1/data/c1/.zarp/flags.json]"},
      {file(fs_change::Created{T / "p1/analysis/run.R"}), "AnalysisFile.Created [T/p1/analysis/run.R]"},
      // A watched root that is no project yet gets its project files.
      {file(fs_change::Created{T / "outside/.zarp/analyses.json"}), "Project.Analyses.Created [T/outside/.zarp/analyses.json]"},
      {file(fs_change::Created{T / "outside/a.txt"}), "File.Created [T/outside/a.txt]"},
      {file(fs_change::Modified{T / "broken/data/a.txt", ModifiedKind::Data}), "File.Modified(Data) [T/broken/data/a.txt]"},
      {file(fs_change::Modified{config.user_manifest, ModifiedKind::Other}),
       "Config.UserManifest.Modified(Other) [T/config/zarp-local/users.json]"},
      {folder(fs_change::Created{T / "p1/data/c1"}), "Graph.Created [T/p1/data/c1]"},
      {folder(fs_change::Created{T / "p1/data/f1"}), "Folder.Created [T/p1/data/f1]"},
      {folder(fs_change::Created{T / "p1/data/c1/.zarp"}), "Container.ConfigDir.Created [T/p1/data/c1/.zarp]"},
      {folder(fs_change::Removed{T / "p1/data/gone"}), "Folder.Removed [T/p1/data/gone]"},
      {folder(fs_change::Removed{T / "p3"}), "Folder.Removed [T/p3]"},
      {folder(fs_change::Modified{T / "p1/data/c1", ModifiedKind::Other}), "Folder.Modified(Other) [T/p1/data/c1]"},
      {fs_event_kind::Any{T / "p1/data/gone"}, "GraphResource.Removed [T/p1/data/gone]"},
      {fs_event_kind::Any{T / "p1/other/gone"}, "Nonresource.Removed [T/p1/other/gone]"},
      {fs_event_kind::Any{T / "p1/analysis/gone.py"}, "AnalysisFile.Removed [T/p1/analysis/gone.py]"},
      {fs_event_kind::Any{T / "outside/gone"}, "Any.Removed [T/outside/gone]"},
      // Back again before classification: nothing vanished.
      {fs_event_kind::Any{T / "p1/data/f1"}, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(run(row.kind), row.expected) << row.expected;
}

TEST_F(FsProcessorTest, ListedProjectFolderThatReappearsOrVanishes) {
  // p2 listed in the manifest but not (or no longer) a project.
  fs::remove_all(T / "p2");
  // Only `.zarp` is made again, with no project.json in it, so p2 is a listed root that holds no
  // project.
  fs::create_directories(T / "p2/.zarp");
  EXPECT_EQ(run(fs_event_kind::Folder{fs_change::Created{T / "p2"}}), "Project.Created [T/p2]");
  EXPECT_EQ(run(fs_event_kind::Folder{fs_change::Created{T / "p2/.zarp"}}), "Project.ConfigDir.Created [T/p2/.zarp]");
  // p2 and its `.zarp` are still on the disk at this point; the removal is told all the same.
  EXPECT_EQ(run(fs_event_kind::Folder{fs_change::Removed{T / "p2"}}), "Project.FolderRemoved [T/p2]");
  EXPECT_EQ(run(fs_event_kind::Folder{fs_change::Removed{T / "p2/.zarp"}}), "Project.ConfigDir.Removed [T/p2/.zarp]");
  // Renamed away, it is only heard as a vanished path of unknown kind, and
  // stays one: it may come back, so it is not taken for a deleted project.
  fs::remove_all(T / "p2");
  EXPECT_EQ(run(fs_event_kind::Any{T / "p2"}), "Any.Removed [T/p2]");
}

TEST_F(FsProcessorTest, ApplicationFilesReachedThroughALinkedConfigurationFolder) {
  // The configured paths go through a link; events name the folder resolved.
  fs::create_directory_symlink(T / "config", T / "dotfiles");
  const fs::path store = T / "dotfiles/zarp-local";
  // `store` and `real` are one folder under two names. The configuration uses the first and the
  // events below use the second, so comparing the path texts alone would match no application
  // file. A match is reported under its configured name, through `dotfiles`; other.json matches
  // nothing and keeps the path of its event.
  config = WatcherConfig{store / "users.json", store / "project_manifest.json", store / "local_config.json", {}};
  const fs::path real = T / "config/zarp-local";
  EXPECT_EQ(run(fs_event_kind::File{fs_change::Modified{real / "users.json", ModifiedKind::Data}}),
            "Config.UserManifest.Modified(Data) [T/dotfiles/zarp-local/users.json]");
  EXPECT_EQ(run(fs_event_kind::File{fs_change::Renamed{real / ".~zarptmp.a", real / "project_manifest.json"}}),
            "Config.ProjectManifest.Modified(Data) [T/dotfiles/zarp-local/project_manifest.json]");
  EXPECT_EQ(run(fs_event_kind::File{fs_change::Removed{real / "local_config.json"}}),
            "Config.LocalConfig.Removed [T/dotfiles/zarp-local/local_config.json]");
  EXPECT_EQ(run(fs_event_kind::File{fs_change::Created{real / "other.json"}}), "File.Created [T/config/zarp-local/other.json]");
}

// ---------------------------------------------------------------- project paths

std::string file_kind_text(const Result<FileKind, ClassifyError>& k) {
  using namespace file_kind_of;
  if (!k) return std::holds_alternative<classify_error::NotInProject>(k.error().kind) ? "NotInProject" : "LoadProject";
  // Indexed by the position of the alternative in FileKind, so the names must follow the order of
  // that variant, one for each; an alternative added without a name would read past the end of the
  // array.
  static const char* names[] = {"AppFile", "ProjectFile", "ContainerFile", "DataFile", "AnalysisScript", "Nonresource"};
  std::string s = names[k->index()];
  // The number is the value of the `kind` enumerator: the user manifest reads AppFile.1 and
  // analyses.json ProjectFile.2. Reordering those enums changes the expected texts below.
  if (auto* c = std::get_if<ContainerFile>(&*k)) s += "." + std::to_string(static_cast<int>(c->kind));
  if (auto* p = std::get_if<ProjectFile>(&*k)) s += "." + std::to_string(static_cast<int>(p->kind));
  if (auto* a = std::get_if<AppFile>(&*k)) s += "." + std::to_string(static_cast<int>(a->kind));
  return s;
}

TEST_F(FsProcessorTest, FileKinds) {
  struct Row {
    fs::path path;
    const char* expected;
  };
  // A file in `.zarp` counts only under a known name and directly in that folder: assets.json is
  // ContainerFile.2, but runner_settings.json and .zarp/sub/x.json are Nonresource. In `broken`
  // the project file itself is still classified, while a data file fails with LoadProject.
  const std::vector<Row> rows{
      {config.user_manifest, "AppFile.1"},
      {T / "p1/.zarp/runner_settings.json", "Nonresource"},
      {T / "p1/.zarp/analyses.json", "ProjectFile.2"},
      {T / "p1/data/a/.zarp/assets.json", "ContainerFile.2"},
      {T / "p1/data/a/.zarp/sub/x.json", "Nonresource"},
      {T / "p1/data/a/report.pdf", "DataFile"},
      {T / "p1/data/.zarp/container.json", "ContainerFile.0"},
      {T / "p1/data/a/.zarp", "Nonresource"},
      {T / "p1/data", "Nonresource"},
      {T / "p1/analysis/run.PY", "AnalysisScript"},
      {T / "p1/analysis/tools/run", "AnalysisScript"},
      {T / "p1/analysis/notes.txt", "Nonresource"},
      {T / "p1/.zarpignore", "Nonresource"},
      {T / "p1/np/data/x", "DataFile"},  // the nearest project owns it
      {T / "broken/.zarp/project.json", "ProjectFile.0"},
      {T / "broken/data/x", "LoadProject"},
      {T / "outside/x", "NotInProject"},
  };
  for (const auto& row : rows) EXPECT_EQ(file_kind_text(file_kind(row.path, config)), row.expected) << row.path;
  // One memo for all the rows, as for the events of a batch.
  ProjectLookupMemo memo;
  // Many rows share ancestors such as p1/data, so later rows meet what earlier ones left in the
  // memo; the answers must be the same as without it.
  for (const auto& row : rows)
    EXPECT_EQ(file_kind_text(file_kind(row.path, config, &memo)), row.expected) << row.path << " (with a memo)";
  auto broken = file_kind(T / "broken/data/x", config);
  ASSERT_FALSE(broken.ok());
  // The error names the project folder that could not be loaded, not the file that was asked
  // about.
  EXPECT_EQ(broken.error().path, T / "broken");
}

TEST_F(FsProcessorTest, DirKinds) {
  struct Row {
    const char* path;
    std::optional<DirKindTag> expected;  // none: NotInProject
  };
  using T_ = DirKindTag;
  const std::vector<Row> rows{
      {"p1", T_::ProjectRoot},          {"p1/data", T_::DataRoot},
      {"p1/analysis", T_::AnalysisRoot}, {"p1/.zarp", T_::ProjectConfig},
      {"p1/data/c1", T_::Container},     {"p1/data/f1", T_::Folder},
      {"p1/data/c1/.zarp", T_::ContainerConfig}, {"p1/data/c1/.zarp/x", T_::Nonresource},
      {"p1/other", T_::Nonresource},     {"p1/analysis/sub", T_::Nonresource},
      {"config/zarp-local", T_::AppConfig}, {"outside", std::nullopt},
  };
  for (const auto& row : rows) {
    auto k = dir_kind(T / row.path);
    if (!row.expected) {
      EXPECT_FALSE(k.ok()) << row.path;
      continue;
    }
    // Stops the test before `k->tag` would read the value of a failed lookup.
    ASSERT_TRUE(k.ok()) << row.path;
    EXPECT_EQ(k->tag, *row.expected) << row.path;
  }
  EXPECT_EQ(dir_kind(T / "p1/data/c1")->project, p1);
  // c1 has a `.zarp` folder too, but only a project.json ends the search, so the walk passes c1
  // and data and stops at p1.
  EXPECT_EQ(find_project_root(T / "p1/data/c1/x"), T / "p1");
  EXPECT_EQ(find_project_root(T / "p1/.zarp/project.json"), T / "p1");
  EXPECT_EQ(find_project_root(T / "outside/x"), std::nullopt);
}

// The nearest folder whose project file stat(2) finds by its path: through
// links, past a file, and in a tree deeper than paths can name, where a
// project file whose own path is too long does not count.
TEST_F(FsProcessorTest, FindProjectRootAnswersAsItsPathsWould) {
  // The answers keep the name by which the path was asked: below `p1link` the root is T/p1link,
  // not T/p1. `p2link` lies inside p1 but leads to a project of its own, which is the nearer one.
  fs::create_directory_symlink(T / "p1", T / "p1link");
  fs::create_directory_symlink(T / "p2", T / "p1/data/p2link");
  // Each level adds the five bytes of "/dddd", so 1,000 levels make 5,000 bytes, more than the
  // 4,096 of PATH_MAX on Linux.
  constexpr int kLevels = 1'000;
  const fs::path deep = T / "p1/data/deep";
  ASSERT_TRUE(zarp::testing::make_deep_tree(deep, kLevels));
  // Project files at two depths: one whose path fits in PATH_MAX, one whose
  // path does not.
  std::string near = deep.native(), far;
  {
    // Goes down by descriptor, one level at a time, since the paths of the lower levels are too
    // long for a single open. If a step fails, `fd` becomes -1 and one of the checks in or after
    // the loop fails the test.
    int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 1; fd >= 0 && level <= 900; ++level) {
      const int next = ::openat(fd, "dddd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
      (level <= 100 ? near : far) += "/dddd";
      // By level 100 `near` has grown by 500 bytes. By level 900 `far` holds the 4,000 bytes of
      // levels 101 to 900, still without the part in front of them.
      if (level == 100 || level == 900) {
        ASSERT_EQ(::mkdirat(fd, ".zarp", 0755), 0);
        // The file is left empty, as the lookup asks only whether it exists.
        const int file = ::openat(fd, ".zarp/project.json", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ::close(file);
      }
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  far = near + far;
  // PATH_MAX counts the terminating null byte, so a path fits only if its length is smaller. The
  // far path has 4,500 bytes of levels plus 19 of "/.zarp/project.json", too long wherever the
  // tree lies; whether the near one fits depends on the length of `T`.
  ASSERT_LT((near + "/.zarp/project.json").size(), size_t{PATH_MAX});
  ASSERT_GE((far + "/.zarp/project.json").size(), size_t{PATH_MAX});
  std::string deepest = deep.native();
  for (int level = 0; level < kLevels; ++level) deepest += "/dddd";

  struct Row {
    fs::path path;
    std::optional<fs::path> expected;
  };
  // The walks from `far` and `deepest` must pass over the project file at level 900 and end at the
  // one at level 100. T/p1/data/deep itself lies above both and so belongs to p1.
  const std::vector<Row> rows{
      {T / "p1/data/c1/x", T / "p1"},
      {T / "p1/.zarp/project.json", T / "p1"},
      {T / "p1/data/c1/.zarp/container.json/below", T / "p1"},
      {T / "p1/np/data/x", T / "p1/np"},
      {T / "p1link/data/c1", T / "p1link"},
      {T / "p1/data/p2link/data", T / "p1/data/p2link"},
      {T / "outside/x", std::nullopt},
      {T / "outside/x/", std::nullopt},
      {T / "p1/data/./c1", T / "p1"},
      {T / "p1/data/deep", T / "p1"},
      {fs::path(near) / "x", fs::path(near)},
      {fs::path(far), fs::path(near)},
      {fs::path(deepest) / ".zarp" / "container.json", fs::path(near)},
  };
  // On a failure this prints the length of the path, since its text can run to thousands of bytes.
  for (const auto& row : rows) EXPECT_EQ(find_project_root(row.path), row.expected) << row.path.native().size();
  // With one memo for all the rows, in either order, each walk starts from
  // what the walks before it saw: the same answers.
  for (const bool reversed : {false, true}) {
    // Each direction gets a new memo; otherwise the second pass would start with everything the
    // first had learnt.
    ProjectLookupMemo memo;
    for (size_t i = 0; i < rows.size(); ++i) {
      // With 13 rows the reversed pass starts at index 12, the deepest path, so the short paths
      // are asked after the long ones.
      const Row& row = rows[reversed ? rows.size() - 1 - i : i];
      EXPECT_EQ(find_project_root(row.path, &memo), row.expected) << row.path.native().size() << " (with a memo)";
    }
  }
  // The lowest folders have paths too long to be handed to the system whole, hence the special
  // helper.
  zarp::testing::remove_deep_tree(deep);
}

// The whole extension must match, so a.pyc and a.rs are refused although they begin like .py and
// .r. As std::filesystem counts, ".hidden" has no extension and passes like "run", while "a." has
// the extension "." and does not.
TEST(IsScriptPath, ExtensionsInAnyCaseAndNoExtension) {
  for (const char* yes : {"a.py", "a.PY", "a.r", "a.R", "run", ".hidden"}) EXPECT_TRUE(is_script_path(yes)) << yes;
  for (const char* no : {"a.txt", "a.pyc", "a.", "a.rs"}) EXPECT_FALSE(is_script_path(no)) << no;
}

}  // namespace
}  // namespace zarp::fs_daemon
