/*
 * Runs the two ways of turning a folder into a project: creating only its records, and
 * initialising, which also moves the existing content into data and analysis folders. Both enter
 * the project in the manifest of the settings store, so the tests look at the project folder and
 * the manifest together. Refused calls must leave both as they were. Initialisation is further
 * checked by loading the project, its analyses and its containers and matching them with one
 * another.
 */
#include "local/src/project/project_creation.h"

#include <gtest/gtest.h>

#include "local/src/common/layout.h"
#include "local/src/project/analyses.h"
#include "local/src/project/local_project.h"
#include "local/src/system/app_files.h"
#include "local/src/system/users.h"
#include "local/tests/config_home.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using zarp::testing::entry_names;
using zarp::testing::read_file;

class ProjectCreation : public zarp::testing::ConfigHomeTest {
 protected:
  // The base set-up must run first, as the store is made inside its configuration folder. An empty
  // manifest is written because creation fails with NotFound when there is none.
  void SetUp() override {
    ConfigHomeTest::SetUp();
    make_store();
    write("config/zarp-local/project_manifest.json", "[]");
  }
  // Reads the manifest from disk on each call, so it shows what was stored and not a cached list.
  std::vector<fs::path> registered() { return ProjectManifest::load().value().projects; }
};

TEST_F(ProjectCreation, CreateWritesTheFilesAndRegistersTheRealPath) {
  fs::create_directories(dir_ / "p");
  const ResourceId id = create_project_folder(dir_ / "p").value();
  EXPECT_EQ(entry_names(dir_ / "p"), std::vector<std::string>{".zarp"});
  EXPECT_EQ(entry_names(dir_ / "p/.zarp"),
            (std::vector<std::string>{"analyses.json", "project.json", "project_settings.json"}));
  EXPECT_EQ(read_file(dir_ / "p/.zarp/analyses.json"), "[]");
  EXPECT_EQ(load_project(dir_ / "p").value().properties.rid, id);
  EXPECT_EQ(registered(), std::vector<fs::path>{fs::canonical(dir_ / "p")});

  // Again, under any spelling: it is a registered project.
  fs::create_directory_symlink(dir_ / "p", dir_ / "link");
  fs::create_directories(dir_ / "p" / "inner");
  // The link, "." and ".." all have to be resolved before the manifest is searched. "link/inner"
  // is refused for another reason: it lies inside the registered project.
  for (const fs::path& again : {dir_ / "p", dir_ / "p/.", dir_ / "link", dir_ / "link/inner", dir_ / "p/inner/.."})
    EXPECT_EQ(create_project_folder(again).error(), CreateError{CreateError::InvalidRootPath{}}) << again;
  // The working directory belongs to the whole process, so it is put back once the relative paths
  // have been tried.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  EXPECT_EQ(create_project_folder("p").error(), CreateError{CreateError::InvalidRootPath{}});
  EXPECT_EQ(create_project_folder(".").error(), CreateError{CreateError::InvalidRootPath{}});  // contains p
  fs::current_path(cwd);
  // None of the refused attempts added a second entry.
  EXPECT_EQ(registered().size(), 1u);
}

TEST_F(ProjectCreation, CreateFailures) {
  const CreateError missing{CreateError::CreateAppDir{IoError{ErrorKind::NotFound, "No such file or directory", ENOENT}}};
  EXPECT_EQ(create_project_folder(dir_ / "missing").error(), missing);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // An existing ".zarp" folder is never taken over: creation stops with AlreadyExists, even though
  // the folder is empty and the project unregistered.
  fs::create_directories(dir_ / "has" / ".zarp");
  auto taken = create_project_folder(dir_ / "has");
  EXPECT_EQ(describe(taken.error()), R"(CreateAppDir(Os { code: 17, kind: AlreadyExists, message: "File exists" }))");

  fs::remove(store_ / "project_manifest.json");
  fs::create_directories(dir_ / "q");
  EXPECT_EQ(create_project_folder(dir_ / "q").error(),
            CreateError{CreateError::ProjectManifest{IoSerde::io(ErrorKind::NotFound)}});
  // Initialising reports the failure of the creation step wrapped in Create, with the same cause
  // inside.
  EXPECT_EQ(describe(initialize_project_folder({}, dir_ / "q").error()), "Create(ProjectManifest(Io(NotFound)))");
  // After the manifest failure not even an empty ".zarp" folder is left behind.
  EXPECT_TRUE(fs::is_empty(dir_ / "q"));
  // Initialising names a missing folder InvalidPath, where plain creation reports the failed
  // ".zarp" folder.
  EXPECT_EQ(initialize_project_folder({}, dir_ / "missing").error(), InitializeError{InitializeError::InvalidPath{}});
  // Roots that would leave the folder are refused before anything changes.
  write("config/zarp-local/project_manifest.json", "[]");
  write("q/notes.txt", "x");
  // The first pair has a data root outside the folder. In the second, "./data/" is another
  // spelling of "data", so data and scripts would share one folder.
  for (const InitOptions& refused : {InitOptions{"../elsewhere", std::nullopt}, InitOptions{"data", "./data/"}}) {
    auto r = initialize_project_folder(refused, dir_ / "q");
    EXPECT_EQ(std::get<InitializeError::FileSystem>(r.error().value).value.kind, ErrorKind::InvalidInput);
    EXPECT_EQ(fs::directory_iterator(dir_ / "q")->path().filename(), "notes.txt");
    EXPECT_EQ(read_file(store_ / "project_manifest.json"), "[]");
  }
}

TEST_F(ProjectCreation, InitialiseMovesDataAndScriptsInNestedFolders) {
  const fs::path p = dir_ / "proj";
  fs::create_directories(p / "sub" / "deeper");
  fs::create_directories(p / "data");
  // Folders already called "data" and "__tmp_data__" are ordinary content and must arrive below
  // the new data folder like the rest, without clashing with it.
  fs::create_directories(p / "__tmp_data__");
  for (const char* f : {"proj/notes.txt", "proj/top.R", "proj/.hidden.py", "proj/sub/run.py",
                        "proj/sub/deeper/fit.PY", "proj/sub/table.csv", "proj/data/old.csv"})
    write(f, "x");
  User ann = User::create("ann@x.y", std::nullopt);
  ASSERT_TRUE(add_user(ann).ok());
  // The active user has to be set before initialising, since the project takes its creator and
  // permissions from it.
  ASSERT_TRUE(set_active_user(ann.rid).ok());

  const ResourceId id = initialize_project_folder(InitOptions{}, p).value();
  EXPECT_EQ(entry_names(p), (std::vector<std::string>{".zarp", "analysis", "data"}));
  // The old "data" folder is now "data/data"; it is not merged with the new data root.
  EXPECT_EQ(entry_names(p / "data"), (std::vector<std::string>{".zarp", "__tmp_data__", "data", "notes.txt", "sub"}));
  // "deeper" stays in the data tree although its only file, a script, has moved out.
  EXPECT_EQ(entry_names(p / "data/sub"), (std::vector<std::string>{".zarp", "deeper", "table.csv"}));
  // Scripts keep their place relative to the project folder. Hidden files count, and "fit.PY"
  // below shows that the extension is matched without regard to case.
  EXPECT_EQ(entry_names(p / "analysis"), (std::vector<std::string>{".hidden.py", "sub", "top.R"}));
  EXPECT_EQ(entry_names(p / "analysis/sub"), (std::vector<std::string>{"deeper", "run.py"}));
  EXPECT_EQ(entry_names(p / "analysis/sub/deeper"), std::vector<std::string>{"fit.PY"});

  LocalProject project = load_project(p).value();
  EXPECT_EQ(project.properties.rid, id);
  EXPECT_EQ(project.properties.data_root, "data");
  EXPECT_EQ(project.properties.analysis_root, fs::path("analysis"));
  EXPECT_EQ(project.settings.creator, UserId::id(ann.rid));
  EXPECT_EQ(project.settings.permissions, (PermissionsMap{{ann.rid, UserPermissions::all()}}));

  // Each script is an analysis, associated with the container of the data
  // folder it came from.
  std::map<fs::path, ResourceId> scripts;
  // Script paths are relative to the analysis root, so "proj/sub/run.py" is found under
  // "sub/run.py".
  for (const auto& [rid, a] : load_analyses(p).value().analyses) scripts[a.if_script()->path] = rid;
  ASSERT_EQ(scripts.size(), 4u);
  // Returns the analyses linked to one folder's container, checking the default run settings on
  // the way. A set is used because the order of the associations is not part of the check.
  auto associated = [&](const fs::path& folder) {
    std::set<ResourceId> out;
    for (const AnalysisAssociation& a : Container::load(folder).value().analyses) {
      EXPECT_TRUE(a.autorun);
      EXPECT_EQ(a.priority, 0);
      out.insert(a.analysis);
    }
    return out;
  };
  EXPECT_EQ(associated(p / "data"), (std::set{scripts.at("top.R"), scripts.at(".hidden.py")}));
  EXPECT_EQ(associated(p / "data/sub"), std::set{scripts.at("sub/run.py")});
  EXPECT_EQ(associated(p / "data/sub/deeper"), std::set{scripts.at("sub/deeper/fit.PY")});
  // This folder held only a table, so its container exists without any analysis.
  EXPECT_TRUE(associated(p / "data/data").empty());

  // Every folder of the data tree is a container; the data folder's files
  // are its assets.
  for (const char* f : {"data", "data/data", "data/__tmp_data__", "data/sub", "data/sub/deeper"})
    EXPECT_TRUE(has_container_file(p / f)) << f;
  // The one asset is "notes.txt": subfolders become child containers, not assets, and the scripts
  // have moved away.
  EXPECT_EQ(Container::load(p / "data").value().assets.size(), 1u);
  EXPECT_EQ(registered(), std::vector<fs::path>{fs::canonical(p)});

  // Inside a registered project nothing can be initialised.
  EXPECT_EQ(initialize_project_folder({}, p / "data/sub").error(),
            InitializeError{InitializeError::Create{CreateError{CreateError::InvalidRootPath{}}}});
}

TEST_F(ProjectCreation, InitialiseWithoutAnalysisRootKeepsScriptsAsData) {
  const fs::path p = dir_ / "plain";
  fs::create_directories(p);
  write("plain/run.py", "x");
  // Without an analysis root no file is singled out as a script, so "run.py" moves to the data
  // folder and is recorded as an asset.
  ASSERT_TRUE(initialize_project_folder(InitOptions{"data", std::nullopt}, p).ok());
  EXPECT_EQ(entry_names(p), (std::vector<std::string>{".zarp", "data"}));
  EXPECT_EQ(read_file(p / ".zarp/analyses.json"), "[]");
  EXPECT_EQ(Container::load(p / "data").value().assets.at(0).path, "run.py");
  LocalProject project = load_project(p).value();
  // With no active user the project is still created, but with neither a creator nor any
  // permissions.
  EXPECT_EQ(project.settings.creator, std::nullopt);  // nobody logged in
  EXPECT_TRUE(project.settings.permissions.empty());
}

}  // namespace
}  // namespace zarp::local
