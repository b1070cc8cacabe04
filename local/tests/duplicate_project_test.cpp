/*
 * Copies a complete sample project and checks what the copy keeps, renews and leaves out, then
 * checks that failed copies leave nothing behind. SetUp builds the source with analyses and nested
 * containers and remembers its ids, so that the tests can show they were replaced.
 * duplicate_project_folder needs a destination that does not exist, while
 * duplicate_project_folder_into takes a folder already made for the copy, as long as it is empty.
 * Failures are checked by listing the parent folder before and after, where a leftover temporary
 * folder would show.
 */
#include "local/src/project/duplicate_project.h"

#include <gtest/gtest.h>

#include <functional>

#include "local/src/common/layout.h"
#include "local/src/project/analyses.h"
#include "local/src/project/container.h"
#include "local/src/project/local_project.h"
#include "local/tests/local_test_support.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using zarp::testing::entry_names;
using zarp::testing::read_file;
using Dup = DuplicateProjectError;

class Duplication : public zarp::testing::TempDirTest {
 protected:
  // Survey/ with data/ (root), data/a, data/a/b, an ignored data/skip and a
  // hidden data/.h, each a container; analyses/ with a script and a
  // template; one association to a missing analysis.
  void SetUp() override {
    // This comes first because the paths below are built on the temporary folder it provides.
    TempDirTest::SetUp();
    src_ = dir_ / "Survey";
    LocalProject project = LocalProject::create(src_).value();
    // These three values are set so that their arrival in the copy can be checked.
    project.properties.description = "d";
    project.properties.analysis_root = "analyses";
    project.properties.meta_level = 2;
    ASSERT_TRUE(project.save().ok());
    project_id_ = project.properties.rid;

    Analyses analyses = Analyses::create(src_);
    Script script = new_script_for_path("run.py").value();
    script_ = script.rid;
    ASSERT_TRUE(analyses.insert(script).ok());
    ExcelTemplate sheet;
    sheet.rid = ResourceId::new_v4();
    sheet.name = "sheet";
    template_ = sheet.rid;
    // The template goes straight into the map, so the key has to be the sheet's own id; the copy
    // is later checked for the same match between key and id.
    analyses.analyses.emplace(template_, AnalysisKind{sheet});
    ASSERT_TRUE(analyses.save().ok());
    // The empty folder shows that the analysis folder is copied by structure and not only file by
    // file.
    fs::create_directories(src_ / "analyses" / "lib" / "empty");
    write("Survey/analyses/run.py", "print(1)");
    write("Survey/analyses/lib/m.py", "m");
    // The pattern is relative to the project folder, so it names data/skip although the containers
    // start at data.
    write("Survey/.zarpignore", "data/skip/\n");

    for (const char* sub : {"", "a", "a/b", "skip", ".h"}) {
      Container c = Container::create(src_ / "data" / sub);
      c.assets.push_back(Asset::create("x.csv"));
      // Each container gets its own tag, such as "ta/b" for a/b, so properties copied to the wrong
      // folder would be noticed.
      c.properties.tags = {std::string("t") + sub};
      c.settings.creator = UserId::email("a@b.c");
      if (std::string(sub) == "a") {
        c.set_analysis_association(AnalysisAssociation{script_, true, 4});
        // This id belongs to no analysis and stands between the two real ones, so dropping it also
        // tests that the others keep their order.
        c.set_analysis_association(AnalysisAssociation{ResourceId::new_v4(), false, 1});
        c.set_analysis_association(AnalysisAssociation{template_, false, 2});
      }
      ASSERT_TRUE(c.save().ok());
    }
    // This is the only real data file; the other containers merely list x.csv. The copy must leave
    // it out.
    write("Survey/data/a/x.csv", "1,2");
  }
  fs::path src_;
  ResourceId project_id_, script_, template_;
};

TEST_F(Duplication, TheCopyHasTheRecordsAndStructureButNoData) {
  const fs::path dst = dir_ / "Survey (1)";
  ASSERT_TRUE(duplicate_project_folder(src_, dst).ok());
  // With only the source and the copy in the list, the temporary folder is known to be gone.
  EXPECT_EQ(entry_names(dir_), (std::vector<std::string>{"Survey", "Survey (1)"}));

  LocalProject copy = load_project(dst).value();
  EXPECT_NE(copy.properties.rid, project_id_);
  EXPECT_EQ(copy.properties.name, "Survey - Copy");
  EXPECT_EQ(copy.properties.description, std::optional<std::string>("d"));
  EXPECT_EQ(copy.properties.analysis_root, std::optional<fs::path>("analyses"));
  EXPECT_EQ(copy.properties.meta_level, 2);
  EXPECT_EQ(copy.settings.creator, std::nullopt);
  // Only the project's own records are in its metadata folder.
  EXPECT_EQ(entry_names(app_dir_path(dst)),
            (std::vector<std::string>{"analyses.json", "project.json", "project_settings.json"}));
  // The ignore file is not copied, although its rule decided which containers were.
  EXPECT_FALSE(fs::exists(dst / ".zarpignore"));

  Analyses analyses = load_analyses(dst).value();
  ASSERT_EQ(analyses.analyses.size(), 2U);
  // The new ids cannot be known beforehand, so the copies are told apart by kind; the source has
  // exactly one script and one template.
  std::optional<ResourceId> new_script, new_template;
  for (const auto& [id, a] : analyses.analyses) {
    EXPECT_NE(id, script_);
    EXPECT_NE(id, template_);
    // The map key and the id inside the analysis must be renewed together.
    EXPECT_EQ(a.rid(), id);
    (a.if_script() ? new_script : new_template) = id;
  }
  ASSERT_TRUE(new_script && new_template);
  // The stored path is relative to the analysis folder, so it stays the same and leads to the
  // copied script.
  EXPECT_EQ(analyses.analyses.at(*new_script).if_script()->path, fs::path("run.py"));
  EXPECT_EQ(read_file(dst / "analyses" / "run.py"), "print(1)");
  EXPECT_EQ(read_file(dst / "analyses" / "lib" / "m.py"), "m");
  EXPECT_TRUE(fs::is_empty(dst / "analyses" / "lib" / "empty"));

  // Containers: data, a, a/b; not the ignored or hidden ones; no data files.
  EXPECT_EQ(entry_names(dst / "data"), (std::vector<std::string>{".zarp", "a"}));
  EXPECT_EQ(entry_names(dst / "data" / "a"), (std::vector<std::string>{".zarp", "b"}));
  EXPECT_EQ(entry_names(dst / "data" / "a" / "b"), (std::vector<std::string>{".zarp"}));
  for (const char* sub : {"", "a", "a/b"}) {
    const fs::path folder = dst / "data" / sub;
    Container c = load_container_folder(folder).value();
    Container s = load_container_folder(src_ / "data" / sub).value();
    EXPECT_NE(c.rid, s.rid) << sub;
    // Container properties, the name included, are taken over unchanged; only the project's name
    // gets " - Copy".
    EXPECT_EQ(c.properties, s.properties) << sub;
    EXPECT_EQ(c.settings.creator, s.settings.creator) << sub;
    // Each source container lists one asset, so an empty list shows that the records were cleared
    // along with the files.
    EXPECT_EQ(read_file(assets_file_path(folder)), "[]") << sub;
    EXPECT_FALSE(fs::exists(flags_file_path(folder))) << sub;
  }
  // The dangling association is dropped; the others point at the copies.
  EXPECT_EQ(load_container_properties(dst / "data" / "a").value().analyses,
            (std::vector<AnalysisAssociation>{{*new_script, true, 4}, {*new_template, false, 2}}));
}

TEST_F(Duplication, FailuresBeforeTheCopyLeaveNothing) {
  fs::create_directories(dir_ / "plain");
  // This source has project.json but no settings file, so its properties load and its settings do
  // not.
  fs::create_directories(dir_ / "half" / ".zarp");
  fs::copy_file(project_file_path(src_), project_file_path(dir_ / "half"));
  fs::create_directories(dir_ / "taken");
  struct Case {
    fs::path source, destination;
    Dup expected;
  };
  const IoSerde not_found = IoSerde::io(ErrorKind::NotFound);
  // In each case one thing is wrong. The last uses the good source, so only the existing
  // destination can be the cause.
  for (const Case& c : std::vector<Case>{
           {dir_ / "missing", dir_ / "d1", Dup{Dup::SourceDoesNotExist{}}},
           {dir_ / "plain", dir_ / "d2", Dup{Dup::InvalidSourceProperties{not_found}}},
           {dir_ / "half", dir_ / "d3", Dup{Dup::InvalidSourceSettings{not_found}}},
           {src_, dir_ / "taken", Dup{Dup::DestinationAlreadyExists{}}},
       }) {
    // Comparing names before and after shows that neither the destination nor a temporary folder
    // was left.
    auto before = entry_names(dir_);
    auto r = duplicate_project_folder(c.source, c.destination);
    ASSERT_FALSE(r.ok()) << c.source;
    EXPECT_EQ(r.error(), c.expected) << c.source;
    EXPECT_EQ(entry_names(dir_), before) << c.source;
  }
}

// Failures once the temporary folder is made: it goes again with what was
// written into it, and nothing else beside the destination changes.
TEST_F(Duplication, AFailedCopyLeavesNoTemporaryFolder) {
  fs::create_directories(dir_ / "filled");
  write("filled/keep.txt", "k");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool into_claimed;
    fs::path destination;
    // A function and not a value, because the first case resolves a path that exists only after
    // its prepare has run.
    std::function<Dup()> expected;
  };
  // The cases run in this order on one shared source. Each prepare first undoes the damage of the
  // case before, so moving or removing a case means adjusting its neighbours.
  for (const Case& c : std::vector<Case>{
           {"a folder that fails to load",
            [&] { fs::create_directories(src_ / "data" / "a" / "bare"); }, false, dir_ / "Copy",
            [&] {
              // The folder bare has no container files, so loading it gives NotFound, reported
              // under its resolved path.
              return Dup{Dup::LoadGraph{{PathError{fs::canonical(src_ / "data" / "a" / "bare"),
                                                   IoErrorKind{ErrorKind::NotFound}}}}};
            }},
           {"a refused analysis root",
            [&] {
              fs::remove_all(src_ / "data" / "a" / "bare");
              LocalProject project = load_project(src_).value();
              // This root leads out of the project folder and is refused as InvalidInput, with the
              // source project as the failing path.
              project.properties.analysis_root = "../elsewhere";
              ASSERT_TRUE(project.save().ok());
            },
            false, dir_ / "Copy",
            [&] { return Dup{Dup::DuplicateAnalyses{{PathError{src_, IoErrorKind{ErrorKind::InvalidInput}}}}}; }},
           {"a claimed folder filled meanwhile",
            [&] {
              LocalProject project = load_project(src_).value();
              project.properties.analysis_root = "analyses";
              // A failed ASSERT leaves only this lambda; the loop would still go on to the copy.
              ASSERT_TRUE(project.save().ok());
            },
            true, dir_ / "filled",
            [] { return Dup{Dup::RenameDestination{IoErrorKind{ErrorKind::DirectoryNotEmpty}}}; }},
       }) {
    SCOPED_TRACE(c.what);
    c.prepare();
    const auto before = entry_names(dir_);
    // The plain form would refuse the existing folder at once, so the last case uses the other
    // one, which gets as far as the final rename and fails there with DirectoryNotEmpty.
    auto r = c.into_claimed ? duplicate_project_folder_into(src_, c.destination)
                            : duplicate_project_folder(src_, c.destination);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected());
    EXPECT_EQ(entry_names(dir_), before);
  }
  // Something put into the claimed folder meanwhile stays as it was.
  EXPECT_EQ(entry_names(dir_ / "filled"), (std::vector<std::string>{"keep.txt"}));
}

TEST_F(Duplication, IntoAClaimedFolderReplacesItOnlyWhileItIsEmpty) {
  fs::create_directories(dir_ / "claimed");
  // duplicate_project_folder would answer DestinationAlreadyExists for this same folder, even
  // though it is empty.
  ASSERT_TRUE(duplicate_project_folder_into(src_, dir_ / "claimed").ok());
  EXPECT_EQ(load_project_properties(dir_ / "claimed").value().name, "Survey - Copy");

}

TEST(DuplicationTempFolder, NameFromDestinationAndTime) {
  using namespace std::chrono;
  // 2024-03-05 07:08:09.1239 UTC: the fraction is cut, not rounded.
  const auto t = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + microseconds{123900};
  // The folder lies beside the destination, so putting it in place is a rename within one parent.
  // Its name is a dot, the destination's name, then date and time down to milliseconds: 123900
  // microseconds become 123.
  EXPECT_EQ(duplication_temp_folder("/p/Survey (1)", t), fs::path("/p/.Survey (1).20240305070809123.tmp"));
  // A byte that is not valid UTF-8 is replaced by U+FFFD here too, as in container names.
  EXPECT_EQ(duplication_temp_folder("/p/a\xff", t), fs::path("/p/.a\xEF\xBF\xBD.20240305070809123.tmp"));
}

}  // namespace
}  // namespace zarp::local
