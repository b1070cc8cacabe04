/*
 * Drives the daemon's handling of project events end to end: a test changes the files on disk,
 * sends the matching event with its paths, and checks both the updates that come back and the
 * state held afterwards. The disk must change first, since the handlers are checked against what a
 * fresh load of the project finds at that moment. The fixture starts from a loaded project with
 * three listed analyses, and many tests run several events in a row, so a step builds on the state
 * and files the one before it left. Repeated or unfitting events are expected to yield no update.
 * Some tests switch `config_.sync_records`, which decides whether a handler also rewrites records
 * on disk.
 */
#include "local/project_daemon/src/event/project_events.h"

#include <gtest/gtest.h>

#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/tests/dispatch_fixture.h"
#include "local/project_daemon/tests/fixtures.h"
#include "local/src/project/analyses.h"
#include "local/src/system/app_files.h"

namespace zarp::project_daemon {
namespace {

namespace fs = std::filesystem;
using namespace zarp::testing;

// Wraps a project event in the outer kind that `send` takes, so the tests only spell out the inner
// event.
fs_daemon::EventKind project_kind(ev::Project sub) { return ek::Project{std::move(sub)}; }

// Adds to the dispatch fixture a project whose analysis list and analysis folder disagree on
// purpose of the presence checks: "three.r" is listed but has no file.
class ProjectEventsTest : public DispatchTest {
 protected:
  // The base set-up must run first because `project_` is used right after it. The load comes last
  // so that the held state starts equal to the disk: analyses 1 and 2 present, 3 absent.
  void SetUp() override {
    DispatchTest::SetUp();
    analysis_ = project_ / "analysis";
    store_scripts({testing::script_at(1, "one.py"), testing::script_at(2, "two.py"), testing::script_at(3, "three.r")});
    write_file(analysis_ / "one.py");
    write_file(analysis_ / "two.py");
    load();
  }

  // Replaces the whole stored list and does not add to it, so a script left out of `scripts` is
  // gone from "analyses.json". Entries are keyed by id, so of two scripts with one id the later
  // wins. The state is untouched until an event or `load()`. A failed assertion here ends only
  // this helper, not the calling test.
  void store_scripts(const std::vector<Script>& scripts) {
    auto list = local::Analyses::create(project_);
    for (const auto& s : scripts) list.analyses[s.rid] = AnalysisKind{s};
    ASSERT_TRUE(list.save().ok());
  }

  // Reads the file anew at each call and not the held state. The file has to be valid, since the
  // result is unwrapped without a check.
  Project properties_on_disk() const { return local::load_project_properties(project_).value(); }
  fs::path properties_file() const { return config_file(project_, "project.json"); }
  fs::path settings_file() const { return config_file(project_, "project_settings.json"); }
  fs::path analyses_file() const { return config_file(project_, "analyses.json"); }

  // Presence marks in the order the state lists the analyses, which the tests compare as one, two,
  // three. The held analyses must be loaded, not in error.
  std::vector<FileResource> presences() const {
    std::vector<FileResource> out;
    for (const auto& a : resources().analyses.value()) out.push_back(a.fs_resource);
    return out;
  }

  // Path the folder has at the start. Tests that rename the folder keep using this value as the
  // old path.
  fs::path analysis_;
};

// Walks "project.json" through one chain of changes. The steps are not independent: each expects
// the state the previous one left, so reordering them changes the right answers.
TEST_F(ProjectEventsTest, PropertiesFollowTheFile) {
  Project renamed = properties_on_disk();
  renamed.name = "renamed";
  const std::string renamed_text = json::encode_pretty(renamed).value();
  const std::string original_text = json::encode_pretty(properties_on_disk()).value();
  using Id = std::optional<ResourceId>;
  // One change of the file, the event reported for it and what must come back.
  struct Step {
    const char* label;
    std::optional<std::string> text;  // none: removed
    fs_daemon::StaticResourceEvent event;
    std::vector<std::string> updates;
    // Compared with the first update only, and not at all when no update is expected.
    Id id;  // of the one update
    // The event then carries two paths, a temporary file's first and the real file's second, as a
    // save by rename reports it.
    bool renamed_into_place = false;
  };
  // The id tells where it was taken from. "made invalid" still has it from the properties held
  // until then, while "invalid again" has neither held nor readable properties and so carries
  // none. "repaired" and "created" have it from the file just read. A step that leaves the held
  // value as it was, such as "removed again", yields nothing.
  const Step steps[] = {
      {"rewritten unchanged", original_text, sr::Modified{fs_daemon::ModifiedKind::Data}, {}, {}},
      // The graph and the analyses' presence follow the properties as a
      // fresh load has them: no graph and no analysis folder while they do
      // not load.
      {"made invalid", "{", sr::Modified{fs_daemon::ModifiedKind::Data},
       {"Properties.Corrupted", "Analyses.Modified", "Graph.Removed"}, project_id_},
      {"invalid again", "[", sr::Modified{fs_daemon::ModifiedKind::Other}, {"Properties.Corrupted"}, std::nullopt},
      {"repaired", original_text, sr::Modified{}, {"Properties.Repaired", "Analyses.Modified", "Graph.Created"},
       project_id_},
      {"saved by renaming into place", renamed_text, sr::Created{}, {"Properties.Modified"}, project_id_, true},
      {"removed", std::nullopt, sr::Removed{}, {"Properties.Removed", "Analyses.Modified", "Graph.Removed"},
       project_id_},
      {"removed again", std::nullopt, sr::Removed{}, {}, {}},
      {"modified while missing", std::nullopt, sr::Modified{}, {}, {}},
      {"created", original_text, sr::Created{}, {"Properties.Created", "Analyses.Modified", "Graph.Created"},
       project_id_},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    // Removing a file that is already gone is no error for `fs::remove`, so the two steps that run
    // on a missing file need no special case.
    if (step.text)
      write_file(properties_file(), *step.text);
    else
      fs::remove(properties_file());
    // The real file stays last in the list when the temporary path is put in front of it.
    std::vector<fs::path> paths{properties_file()};
    if (step.renamed_into_place) paths.insert(paths.begin(), properties_file().parent_path() / ".~zarptmp.p");
    auto updates = send(project_kind(ev::project::Properties{step.event}), paths);
    EXPECT_EQ(update_names(updates), step.updates);
    // Steps without updates have no first element to look at.
    if (!updates.empty()) {
      EXPECT_EQ(update_project_id(updates[0]), step.id);
    }
    // Checked after every step, also the silent ones: the held properties, error included, are
    // what loading the file now would give.
    EXPECT_EQ(resources().properties, load_project_properties_resource(project_));
    // Graph and properties come and go together here because the data folder itself is never
    // touched.
    EXPECT_EQ(resources().graph.present.has_value(), resources().properties.ok());
    EXPECT_EQ(resources().analyses, load_project_state(project_).fs_resource.present->analyses);
  }
}

// The project id is known only through the properties, so once they are gone the settings' updates
// have to do without it.
TEST_F(ProjectEventsTest, SettingsWithoutPropertiesCarryNoProjectId) {
  // Taken while the settings are still held, to write the same content back after the file is
  // removed.
  const std::string settings_text = json::encode_pretty(resources().settings.value()).value();
  fs::remove(properties_file());
  auto removed = send(project_kind(ev::project::Properties{sr::Removed{}}), {properties_file()});
  // Asserted and not just expected, since the next line indexes into the updates.
  ASSERT_EQ(update_names(removed),
            (std::vector<std::string>{"Properties.Removed", "Analyses.Modified", "Graph.Removed"}));
  // The removal itself still names the project, by the id held before the properties were dropped.
  EXPECT_EQ(update_project_id(removed[0]), project_id_);

  // From here on neither the state nor the disk can supply an id.
  fs::remove(settings_file());
  auto gone = send(project_kind(ev::project::Settings{sr::Removed{}}), {settings_file()});
  ASSERT_EQ(update_names(gone), std::vector<std::string>{"Settings.Removed"});
  EXPECT_EQ(update_project_id(gone[0]), std::nullopt);

  write_file(settings_file(), settings_text);
  auto created = send(project_kind(ev::project::Settings{sr::Created{}}), {settings_file()});
  ASSERT_EQ(update_names(created), std::vector<std::string>{"Settings.Created"});
  EXPECT_EQ(update_project_id(created[0]), std::nullopt);
  EXPECT_TRUE(resources().settings.ok());
}

// Covers the list being reordered, broken and repaired, with the presence marks recomputed at the
// repair.
TEST_F(ProjectEventsTest, AnalysesReloadedWithTheirPresence) {
  // The event says only that the file changed; what it means is decided by the file's content at
  // the time of the call.
  auto modified = [&] { return send(project_kind(ev::project::Analyses{sr::Modified{}}), {analyses_file()}); };
  // Another order of the same entries is no change.
  write_file(analyses_file(), "[" + json::encode_compact(AnalysisKind{testing::script_at(3, "three.r")}).value() + "," +
                                  json::encode_compact(AnalysisKind{testing::script_at(1, "one.py")}).value() + "," +
                                  json::encode_compact(AnalysisKind{testing::script_at(2, "two.py")}).value() + "]");
  EXPECT_TRUE(modified().empty());

  // Unparsable text, which must be reported as corruption and not as an empty list.
  write_file(analyses_file(), "{");
  EXPECT_EQ(update_names(modified()), std::vector<std::string>{"Analyses.Corrupted"});
  // The repaired list also lacks analysis 2. Coming from an error, the change is still reported as
  // one repair and not as a modification.
  store_scripts({testing::script_at(1, "one.py"), testing::script_at(3, "three.r")});
  EXPECT_EQ(update_names(modified()), std::vector<std::string>{"Analyses.Repaired"});
  // Each analysis present exactly when its file is in the analysis folder.
  auto expected = analysis_states(analysis_, analysis_list(load_project_analyses(project_).value().analyses));
  // `expected` is built from the disk: "one.py" is present and "three.r" absent.
  EXPECT_EQ(resources().analyses.value(), expected);
  expect_state_matches_disk();
}

// Dropping an analysis from the list reaches into the containers' records only when records are
// kept in step. Both settings run through the same steps.
TEST_F(ProjectEventsTest, AnalysisThatDisappearsLosesItsAssociations) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "records kept in step" : "records left alone");
    config_.sync_records = sync;
    // Puts analysis 2 back for the second pass, as the first one ended with it removed from the
    // list.
    store_scripts({testing::script_at(1, "one.py"), testing::script_at(2, "two.py"), testing::script_at(3, "three.r")});
    // "a" associates the analysis that goes and one that stays; "b" is
    // broken and left alone.
    container_at(data_ / "a");
    container_at(data_ / "b");
    // Two associations with different flags and numbers, so that the survivor can be recognised by
    // all its values.
    auto a = local::load_container_properties(data_ / "a").value();
    a.analyses = {AnalysisAssociation{testing::rid(2), true, 1}, AnalysisAssociation{testing::rid(1), false, 2}};
    ASSERT_TRUE(local::save_container_properties(a, data_ / "a").ok());
    write_file(config_file(data_ / "b", "container.json"), "{");
    // Without this load the state would not know the associations just written, and the event
    // would not find analysis 2 as one that goes.
    load();

    // Analysis 2 is the one missing now; "a" is associated with 2 and 1.
    store_scripts({testing::script_at(1, "one.py"), testing::script_at(3, "three.r")});
    auto updates = send(project_kind(ev::project::Analyses{sr::Modified{fs_daemon::ModifiedKind::Data}}),
                        {analyses_file()});
    EXPECT_EQ(update_names(updates), std::vector<std::string>{"Analyses.Modified"});
    // Read from disk, since the record is what the setting affects.
    auto stored = local::load_container_properties(data_ / "a").value().analyses;
    // With syncing only the association of analysis 2 is taken out, and that of analysis 1 keeps
    // its `false` and 2. Without it both stay.
    if (sync) {
      EXPECT_EQ(stored, (std::vector<AnalysisAssociation>{AnalysisAssociation{testing::rid(1), false, 2}}));
    } else {
      EXPECT_EQ(stored.size(), 2u);
    }
    // The broken record must still be broken: a handler that replaced it with a fresh one would
    // destroy what the user had in it.
    EXPECT_FALSE(local::load_container_properties(data_ / "b").ok());
    // The state's container changes when "container.json" is reloaded.
    EXPECT_EQ(at("/a").properties.value().analyses.size(), 2u);
  }
}

// The folder stays on disk throughout. Only the events say that it went, which is why the later
// `Created` event can load everything again.
TEST_F(ProjectEventsTest, ProjectFolderRemoved) {
  auto manifest = local::ProjectManifest::load_or_default().value();
  // A second entry shows that only the removed project's line is taken out.
  manifest.projects = {project_, dir_ / "other"};
  ASSERT_TRUE(manifest.save().ok());

  // With the records kept in step the manifest loses the folder and the
  // state waits for the manifest's event.
  auto updates = send(project_kind(ev::project::FolderRemoved{}), {project_});
  EXPECT_TRUE(updates.empty());
  EXPECT_EQ(local::ProjectManifest::load().value().projects, std::vector<fs::path>{dir_ / "other"});
  // The event was answered by writing the manifest alone, so the resources are still held.
  EXPECT_TRUE(state_.projects[0].fs_resource.present);

  // With syncing off nothing will change the manifest, so the same event now has to drop the
  // resources from the state itself.
  config_.sync_records = false;
  updates = send(project_kind(ev::project::FolderRemoved{}), {project_});
  ASSERT_EQ(update_names(updates), std::vector<std::string>{"FolderRemoved"});
  EXPECT_EQ(update_project_id(updates[0]), project_id_);
  EXPECT_FALSE(state_.projects[0].fs_resource.present);
  // The project is already held as absent, so a repeated event has nothing to report.
  EXPECT_TRUE(send(project_kind(ev::project::FolderRemoved{}), {project_}).empty());

  // Its folder appearing again brings its resources back.
  updates = send(project_kind(ev::project::Created{}), {project_});
  EXPECT_EQ(update_names(updates), (std::vector<std::string>{"Properties.Created", "Settings.Created",
                                                             "Analyses.Created", "Graph.Created"}));
  expect_state_matches_disk();
}

// Losing or regaining the ".zarp" folder acts on properties, settings, analyses and graph in one
// event.
TEST_F(ProjectEventsTest, MetadataFolderRemovedAndCreated) {
  const fs::path zarp_dir = project_ / ".zarp";
  // The folder is moved here and not deleted, because each case below copies its files back from
  // it.
  const fs::path kept = dir_ / "kept-zarp";
  fs::rename(zarp_dir, kept);
  auto removed = send(project_kind(ev::project::ConfigDir{sr::Removed{}}), {zarp_dir});
  // The analyses get no update of their own here, though the state does hold them as missing
  // afterwards.
  EXPECT_EQ(update_names(removed),
            (std::vector<std::string>{"Properties.Removed", "Settings.Removed", "Graph.Removed"}));
  // All updates of the event carry the id, also those listed after the removal of the properties
  // that supplied it.
  for (const auto& u : removed) EXPECT_EQ(update_project_id(u), project_id_);
  EXPECT_TRUE(held_missing(resources().properties) && held_missing(resources().settings) &&
              held_missing(resources().analyses));
  // Without properties there is no graph, as a fresh load has it.
  EXPECT_FALSE(resources().graph.present);
  EXPECT_TRUE(send(project_kind(ev::project::ConfigDir{sr::Removed{}}), {zarp_dir}).empty());

  // Which files the folder comes back with, and the updates that must follow.
  struct Case {
    const char* label;
    bool properties;  // "project.json" valid (else unparsable)
    bool settings;    // "project_settings.json" there
    std::vector<std::string> updates;
    // False when the properties cannot be read, as then there is no id to give.
    bool with_id;
  };
  // A file that is missing causes no update, while a broken one counts as created: "broken
  // properties" lists "Properties.Created" but no graph.
  const Case cases[] = {
      {"both files", true, true, {"Properties.Created", "Settings.Created", "Analyses.Created", "Graph.Created"}, true},
      {"only the properties", true, false, {"Properties.Created", "Analyses.Created", "Graph.Created"}, true},
      {"broken properties", false, true, {"Properties.Created", "Settings.Created", "Analyses.Created"}, false},
  };
  // Each case starts from the files set aside. The old folder has to go first, since `fs::copy`
  // without options fails on files that already exist. The `Removed` event then clears what the
  // previous case loaded, so that `Created` always meets a state with nothing held.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(zarp_dir);
    fs::copy(kept, zarp_dir);
    if (!c.settings) fs::remove(settings_file());
    if (!c.properties) write_file(properties_file(), "{");
    (void)send(project_kind(ev::project::ConfigDir{sr::Removed{}}), {zarp_dir});
    auto created = send(project_kind(ev::project::ConfigDir{sr::Created{}}), {zarp_dir});
    EXPECT_EQ(update_names(created), c.updates);
    for (const auto& u : created)
      EXPECT_EQ(update_project_id(u), c.with_id ? std::optional<ResourceId>(project_id_) : std::nullopt);
    // The graph as a fresh load has it: none without properties.
    EXPECT_EQ(to_project_data(resources()), to_project_data(*load_project_state(project_).fs_resource.present));
    // Valid properties are the only thing that differs here between a graph and none, as the data
    // folder is there in all cases.
    EXPECT_EQ(resources().graph.present.has_value(), c.properties);
  }
}

// Follows the data folder away, back and to a new name, with one container below the root.
TEST_F(ProjectEventsTest, DataFolderRemovedCreatedAndRenamed) {
  container_at(data_ / "a");
  // The state was loaded before "a" existed, so it has to be loaded again to hold both nodes.
  load();
  fs::rename(data_, dir_ / "away");
  EXPECT_EQ(update_names(send(project_kind(ev::project::DataDir{rs::Removed{}}), {data_})),
            std::vector<std::string>{"Graph.Removed"});
  EXPECT_FALSE(resources().graph.present);
  // With no graph held, a second removal changes nothing.
  EXPECT_TRUE(send(project_kind(ev::project::DataDir{rs::Removed{}}), {data_}).empty());

  fs::rename(dir_ / "away", data_);
  auto created = send(project_kind(ev::project::DataDir{rs::Created{}}), {data_});
  ASSERT_EQ(update_names(created), std::vector<std::string>{"Graph.Created"});
  // The update is nested variants, and `std::get` throws if any level holds another kind, so these
  // lines check the shape as well.
  const auto& graph_created = std::get<update::Graph::Created>(
      std::get<update::Project::Graph>(project_payload(created[0]).value).value.value);
  // The root and "a": the update brings the whole tree and not just its root.
  EXPECT_EQ(graph_created.value.nodes.size(), 2u);
  // The folder is reported as modified but its tree is the same, so nothing comes of it.
  EXPECT_TRUE(send(project_kind(ev::project::DataDir{rs::Modified{fs_daemon::ModifiedKind::Other}}), {data_}).empty());
  expect_state_matches_disk();

  // Renamed: the root container follows the folder's name, and with the
  // records kept in step so do "project.json" and the root's record.
  fs::rename(data_, project_ / "records");
  // A rename carries the old path first and the new one second.
  auto renamed = send(project_kind(ev::project::DataDir{rs::Renamed{}}), {data_, project_ / "records"});
  ASSERT_EQ(update_names(renamed), std::vector<std::string>{"Subgraph.Renamed"});
  const auto& subgraph = std::get<update::Project::Subgraph>(project_payload(renamed[0]).value).value;
  // The root is addressed as "/" whatever its folder is called; only the name in the update
  // changes.
  EXPECT_EQ(std::get<update::Renamed>(subgraph.value), (update::Renamed{"/", OsString{"records"}}));
  EXPECT_EQ(at("/").name, OsString{"records"});
  // The stored data root is relative to the project, so it is the bare new name.
  EXPECT_EQ(properties_on_disk().data_root, fs::path("records"));
  EXPECT_EQ(local::load_container_properties(project_ / "records").value().properties.name, "records");
}

// The analyses stay listed through all of this; what changes is whether their files are found.
TEST_F(ProjectEventsTest, AnalysisFolderRemovedCreatedAndRenamed) {
  const fs::path away = dir_ / "away";
  fs::rename(analysis_, away);
  auto removed = send(project_kind(ev::project::AnalysisDir{rs::Removed{}}), {analysis_});
  ASSERT_EQ(update_names(removed), std::vector<std::string>{"Analyses.Modified"});
  // Only the two that were present, each now absent.
  const auto& list = std::get<update::DataResource<update::AnalysisStates>::Modified>(
      std::get<update::Project::Analyses>(project_payload(removed[0]).value).value.value);
  // "three.r" was absent before, so it is no change and is left out of the update.
  ASSERT_EQ(list.value.size(), 2u);
  for (const auto& a : list.value) EXPECT_EQ(a.fs_resource, FileResource::Absent);
  EXPECT_EQ(presences(), std::vector<FileResource>(3, FileResource::Absent));
  // All three are absent by now, so there is nothing left to change.
  EXPECT_TRUE(send(project_kind(ev::project::AnalysisDir{rs::Removed{}}), {analysis_}).empty());

  // Created empty: nothing to find; created with the files: they are back,
  // and a script that came with them and no analysis names is registered.
  fs::create_directories(analysis_);
  EXPECT_TRUE(send(project_kind(ev::project::AnalysisDir{rs::Created{}}), {analysis_}).empty());
  fs::remove(analysis_);
  // Put one folder down, so that the search for new scripts has to go below the top level.
  write_file(away / "brought" / "new.py");
  fs::rename(away, analysis_);
  EXPECT_EQ(update_names(send(project_kind(ev::project::AnalysisDir{rs::Created{}}), {analysis_})),
            std::vector<std::string>{"Analyses.Modified"});
  auto listed = local::load_analyses(project_).value().analyses;
  // The three listed before and "new.py".
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [](const auto& a) { return analysis_file(a.second) == fs::path("brought/new.py"); }));
  // Goes back to the three listed analyses, so that the checks on `presences()` below can count on
  // three entries.
  store_scripts({testing::script_at(1, "one.py"), testing::script_at(2, "two.py"), testing::script_at(3, "three.r")});
  (void)send(project_kind(ev::project::Analyses{sr::Modified{}}), {analyses_file()});
  expect_state_matches_disk();

  // Renamed: absent until "project.json" names the new folder, then found
  // there as a fresh load finds them.
  fs::rename(analysis_, project_ / "scripts");
  // Only the folder has moved at this point. The handler writes the new name to "project.json",
  // but finding the files is left to that file's own event.
  auto renamed = send(project_kind(ev::project::AnalysisDir{rs::Renamed{}}), {analysis_, project_ / "scripts"});
  EXPECT_EQ(update_names(renamed), std::vector<std::string>{"Analyses.Removed"});
  EXPECT_EQ(presences(), std::vector<FileResource>(3, FileResource::Absent));
  EXPECT_EQ(properties_on_disk().analysis_root, fs::path("scripts"));
  // Stands for the event that the handler's own write to "project.json" causes.
  auto written = send(project_kind(ev::project::Properties{sr::Modified{fs_daemon::ModifiedKind::Data}}),
                      {properties_file()});
  // The properties come first, so the analyses' update is at index 1.
  ASSERT_EQ(update_names(written), (std::vector<std::string>{"Properties.Modified", "Analyses.Modified"}));
  const auto& found = std::get<update::DataResource<update::AnalysisStates>::Modified>(
      std::get<update::Project::Analyses>(project_payload(written[1]).value).value.value);
  // Here the update holds the complete list, also "three.r" which did not change, unlike the
  // removal above that listed only the changed entries.
  EXPECT_EQ(found.value, resources().analyses.value());
  EXPECT_EQ(presences(),
            (std::vector<FileResource>{FileResource::Present, FileResource::Present, FileResource::Absent}));
  expect_state_matches_disk();
}

// Another folder renamed into the analysis folder's place, or the folder
// removed and made again at once: the analyses are found in what it holds,
// and its scripts that no analysis names are registered.
TEST_F(ProjectEventsTest, AnalysisFolderReplacedByAnotherFolder) {
  // Differs from the old folder in each way that matters: it lacks "two.py", has the missing
  // "three.r" and brings the unlisted "new.py".
  const fs::path scripts = project_ / "scripts";
  write_file(scripts / "one.py");
  write_file(scripts / "three.r");
  write_file(scripts / "new.py");
  fs::remove_all(analysis_);
  fs::rename(scripts, analysis_);
  // Reported as a modification of the folder, with the path it came from in front of the analysis
  // folder's.
  auto updates = send(project_kind(ev::project::AnalysisDir{rs::Modified{fs_daemon::ModifiedKind::Other}}),
                      {scripts, analysis_});
  EXPECT_EQ(update_names(updates), std::vector<std::string>{"Analyses.Modified"});
  // Still three entries: the new script is so far registered on disk only, and the state takes it
  // in with the list's own event.
  EXPECT_EQ(presences(),
            (std::vector<FileResource>{FileResource::Present, FileResource::Absent, FileResource::Present}));
  // The three listed ones and "new.py". "two.py" keeps its entry although its file is gone.
  EXPECT_EQ(local::load_analyses(project_).value().analyses.size(), 4u);
  (void)send(project_kind(ev::project::Analyses{sr::Modified{}}), {analyses_file()});
  expect_state_matches_disk();
}

// An event whose paths match nothing held, or that lacks a path it needs, must neither yield an
// update nor alter the state.
TEST_F(ProjectEventsTest, EventsThatDoNotFitTheStateAreDropped) {
  // An event and the paths sent with it.
  struct Case {
    const char* label;
    ev::Project sub;
    std::vector<fs::path> paths;
  };
  // The middle cases use the known project, so it is the folder or the number of paths that does
  // not fit: a rename needs both an old and a new path.
  const Case cases[] = {
      {"an unknown project", ev::project::FolderRemoved{}, {dir_ / "unknown"}},
      {"a data folder event for another folder", ev::project::DataDir{rs::Removed{}}, {project_ / "elsewhere"}},
      {"an analysis folder event for another folder", ev::project::AnalysisDir{rs::Removed{}}, {data_}},
      {"a rename with one path", ev::project::DataDir{rs::Renamed{}}, {data_}},
      {"a moved project", ev::project::Moved{}, {project_, dir_ / "q"}},
      {"a file of an unknown project", ev::project::Properties{sr::Modified{}}, {dir_ / "u/.zarp/project.json"}},
  };
  // One snapshot serves all cases, since none of them may change the state.
  const auto before = to_project_data(resources());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(send(project_kind(c.sub), c.paths).empty());
    EXPECT_EQ(to_project_data(resources()), before);
  }
}

}  // namespace
}  // namespace zarp::project_daemon
