/*
 * Runs the loaders against real files in a temporary directory and the helpers beside them against
 * values built in memory. The file tests write a good, broken or absent file and check either the
 * value or the exact error, because callers tell a file that is not there from one that cannot be
 * parsed. Removal from the project manifest goes through the configuration directory, which is
 * redirected for that test. The remaining tests compare analysis ids, count path components and
 * build updates, and touch no files.
 */
#include "local/project_daemon/src/load/resource_loaders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "local/project_daemon/src/load/update_constructors.h"
#include "local/project_daemon/tests/fixtures.h"
#include "local/src/common/layout.h"
#include "local/src/system/app_files.h"
#include "platform/tests/temp_dir.h"

namespace zarp {
namespace {

namespace fs = std::filesystem;

class ResourceLoadersTest : public testing::TempDirTest {
 protected:
  // Creates the parent folders first, since an output stream does not. The stream is a temporary
  // that closes at the end of its statement, so a loader called next reads the full text; an
  // existing file is replaced.
  void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(ResourceLoadersTest, ApplicationFilesGiveTheirValueOrTheLoadError) {
  put(dir_ / "users.json", "[]");
  put(dir_ / "project_manifest.json", R"(["/a", "/b"])");
  put(dir_ / "local_config.json", R"({"user": null})");
  EXPECT_EQ(load_user_manifest(dir_ / "users.json").value(), std::vector<User>{});
  EXPECT_EQ(load_project_manifest(dir_ / "project_manifest.json").value(),
            (std::vector<fs::path>{"/a", "/b"}));
  EXPECT_EQ(load_local_config(dir_ / "local_config.json").value(), Config{});

  // A file that does not exist gives the not_loaded() error, whereas text that is not JSON gives
  // one that is not an I/O error.
  EXPECT_EQ(load_user_manifest(dir_ / "none.json").error(), not_loaded());
  put(dir_ / "bad.json", "{");
  EXPECT_FALSE(load_project_manifest(dir_ / "bad.json").error().is_io());
  // The path names the directory itself, so the I/O error kind has to come through unchanged.
  EXPECT_EQ(load_local_config(dir_).error(), IoSerde::io(ErrorKind::IsADirectory));
}

TEST_F(ResourceLoadersTest, ProjectFilesLoadEachOnItsOwn) {
  // Canonical because the loader reports the canonical folder, and a temporary directory may be
  // reached through a symbolic link.
  fs::path p = fs::canonical(dir_);
  put(local::project_file_path(p), "[");
  // An empty object is valid JSON but not valid settings, so this error comes from the content,
  // while the one for the properties comes from the syntax.
  put(local::project_settings_file_path(p), "{}");
  ProjectFiles files = load_project_properties_and_settings(p);
  EXPECT_EQ(files.canonical, p);
  EXPECT_FALSE(files.properties.error().is_io());
  EXPECT_FALSE(files.settings.ok());

  // Without a folder there is no canonical path, and both files report not_loaded() instead of the
  // call failing as a whole.
  ProjectFiles gone = load_project_properties_and_settings(dir_ / "gone");
  EXPECT_FALSE(gone.canonical);
  EXPECT_EQ(gone.properties.error(), not_loaded());
  EXPECT_EQ(gone.settings.error(), not_loaded());
  // A regular file used as a folder gives NotADirectory, which must not be folded into the error
  // for a missing file.
  put(dir_ / "file", "");
  EXPECT_EQ(load_project_properties_resource(dir_ / "file" / "x").error(), IoSerde::io(ErrorKind::NotADirectory));
}

TEST_F(ResourceLoadersTest, AnalysesAreKeyedByIdTheLaterWins) {
  // Two records with the same rid and different paths: the map keeps one entry, and it holds
  // second.py, the later of the two.
  put(local::analyses_file_path(dir_), R"([
    {"type": "Script", "rid": "00000000-0000-4000-8000-000000000001", "path": "first.py",
     "name": null, "description": null, "env": {"language": "Python", "cmd": "python3", "args": [], "env": {}},
     "creator": null, "created": "2024-01-02T12:00:00Z"},
    {"type": "Script", "rid": "00000000-0000-4000-8000-000000000001", "path": "second.py",
     "name": null, "description": null, "env": {"language": "Python", "cmd": "python3", "args": [], "env": {}},
     "creator": null, "created": "2024-01-02T12:00:00Z"}])");
  auto loaded = load_project_analyses(dir_);
  ASSERT_TRUE(loaded.ok()) << describe(loaded.error());
  ASSERT_EQ(loaded->analyses.size(), 1u);
  EXPECT_EQ(loaded->analyses.begin()->second.if_script()->path, "second.py");
  EXPECT_EQ(load_project_analyses(dir_ / "none").error(), not_loaded());
}

// XDG_CONFIG_HOME points the manifest into the temporary directory, so the test does not touch the
// manifest of the user who runs it. The variable belongs to the whole process and is unset at the
// end.
TEST_F(ResourceLoadersTest, RemovingAProjectFromTheManifest) {
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  // A missing manifest reads as empty and is written.
  ASSERT_TRUE(remove_project_from_manifest("/p").ok());
  EXPECT_TRUE(local::ProjectManifest::load().value().projects.empty());

  auto manifest = local::ProjectManifest::load().value();
  // Comparison is by path and exact case: removing "/p" also takes "/p/", which differs only in
  // its trailing separator, but leaves "/P". Two of the four entries remain, in their order.
  manifest.projects = {"/p", "/q", "/p/", "/P"};
  ASSERT_TRUE(manifest.save().ok());
  ASSERT_TRUE(remove_project_from_manifest("/p").ok());
  EXPECT_EQ(local::ProjectManifest::load().value().projects, (std::vector<fs::path>{"/q", "/P"}));

  // The path is read from the loaded manifest before put overwrites the file. A manifest that
  // cannot be parsed makes the removal fail.
  put(local::ProjectManifest::load().value().path, "{");
  EXPECT_FALSE(remove_project_from_manifest("/q").ok());
  ::unsetenv("XDG_CONFIG_HOME");
}

// Sets nothing but the id, as the comparisons below go by id.
Script script_with(int id) {
  Script s;
  s.rid = testing::rid(id);
  return s;
}

TEST(SharedHandlerOperations, AnalysisIdsAddedAndRemoved) {
  std::vector<state::Analysis> states{{AnalysisKind{script_with(1)}, FileResource::Present},
                                      {AnalysisKind{script_with(2)}, FileResource::Absent}};
  // The same ids in another order count as no change in either direction.
  std::vector<AnalysisKind> same_reordered{AnalysisKind{script_with(2)}, AnalysisKind{script_with(1)}};
  EXPECT_TRUE(added_analysis_ids(same_reordered, states).empty());
  EXPECT_TRUE(collect_removed_analysis_ids(states, same_reordered).empty());

  // Against the stored ids 1 and 2, the new list 3, 2, 3 adds 3 twice, because repeats are not
  // collapsed, and removes 1. The two functions take their arguments in opposite order: added
  // takes the new list first, removed the stored states first.
  std::vector<AnalysisKind> changed{AnalysisKind{script_with(3)}, AnalysisKind{script_with(2)},
                                    AnalysisKind{script_with(3)}};
  EXPECT_EQ(added_analysis_ids(changed, states), (std::vector<ResourceId>{testing::rid(3), testing::rid(3)}));
  EXPECT_EQ(collect_removed_analysis_ids(states, changed), std::vector<ResourceId>{testing::rid(1)});
}

TEST(SharedHandlerOperations, AppDirComponents) {
  struct Case {
    const char* path;
    size_t count;
  };
  // Only a whole component spelled exactly .zarp counts, so a.zarp and .ZARP give 0. The path is
  // taken as written: "./.zarp/../a" gives 1 although the ".." leads out of that folder again.
  const Case cases[] = {{"/p/.zarp", 1}, {"/p/.zarp/x/.zarp/y", 2}, {"/p/a.zarp", 0}, {"/p/.ZARP", 0}, {"/", 0},
                        {"./.zarp/../a", 1}};
  for (const auto& c : cases) EXPECT_EQ(count_app_dir_components(c.path), c.count) << c.path;
}

TEST(SharedHandlerOperations, UpdatesOfOneEventShareTheParentAndSortByCreation) {
  ResourceId event = ResourceId::new_v7();
  update::Project payload{update::Project::FolderRemoved{}};
  Update first = make_update::project("/p", payload, event);
  Update second = make_update::project_with_id(testing::rid(1), "/p", payload, event);
  EXPECT_EQ(first.parent, event);
  EXPECT_EQ(second.parent, event);
  EXPECT_EQ(first.id.version(), 7);
  // Version 7 ids begin with a timestamp, so sorting by id sorts by creation. The order must hold
  // strictly even for two updates made within the same millisecond.
  EXPECT_LT(first.id, second.id);
  // The variant without an id leaves the project empty, for callers that know only the path.
  EXPECT_EQ(std::get<UpdateKind::Project>(first.kind.value).project, std::nullopt);
  EXPECT_EQ(std::get<UpdateKind::Project>(second.kind.value).project, testing::rid(1));

  Update app = make_update::project_manifest(update::ProjectManifest{update::ProjectManifest::Repaired{}}, event);
  EXPECT_TRUE(std::holds_alternative<UpdateKind::App>(app.kind.value));

  // The paths come back in the order of the states; "/b" before "/a" would reveal sorting.
  std::vector<ProjectState> projects(2);
  projects[0].path = "/b";
  projects[1].path = "/a";
  EXPECT_EQ(project_folder_paths(projects), (std::vector<fs::path>{"/b", "/a"}));
}

}  // namespace
}  // namespace zarp
