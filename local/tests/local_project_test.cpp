/*
 * Follows a project's two records, properties and settings, through creation, saving and loading,
 * and then the saving of a whole container tree. Exact text is compared with golden files, while
 * round trips compare whole values. The failure tests check that the old text survives a failed
 * save and that a failed load reports the outcome of each record separately. Identifiers and
 * creation times differ from run to run, so tests overwrite or align them before comparing.
 */
#include "local/src/project/local_project.h"

#include <gtest/gtest.h>

#include "local/src/common/layout.h"
#include "local/tests/local_test_support.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using zarp::testing::entry_names;
using zarp::testing::golden;
using zarp::testing::read_file;

class ProjectFiles : public zarp::testing::TempDirTest {};

TEST_F(ProjectFiles, ANewProjectIsWrittenAsTheGoldenFiles) {
  // Neither "new" nor "My Project" exists yet, so the save has to create the parents as well.
  const fs::path folder = dir_ / "new" / "My Project";
  LocalProject p = LocalProject::create(folder).value();
  EXPECT_EQ(p.base_path, folder);
  EXPECT_EQ(p.properties.name, "My Project");
  // The identifier and the creation time are the parts that change with each run; with them fixed,
  // the text can match the golden files byte for byte.
  p.properties.rid = zarp::testing::fixed_id();
  p.settings.created = zarp::testing::fixed_time();
  ASSERT_TRUE(p.save().ok());
  EXPECT_EQ(entry_names(folder / ".zarp"), (std::vector<std::string>{"project.json", "project_settings.json"}));
  EXPECT_EQ(read_file(project_file_path(folder)), golden("new_project/project.json"));
  EXPECT_EQ(read_file(project_settings_file_path(folder)), golden("new_project/project_settings.json"));
  // Saving over existing files must work too and give the same text.
  ASSERT_TRUE(p.save().ok());
  EXPECT_EQ(read_file(project_file_path(folder)), golden("new_project/project.json"));
}

TEST_F(ProjectFiles, SaveLoadRoundTrip) {
  LocalProject p = LocalProject::create(dir_ / "real").value();
  // The quotes and the line feed have to be escaped in the JSON text and come back unchanged.
  p.properties.description = "about \"it\"\n";
  p.properties.analysis_root = "analysis";
  p.properties.meta_level = 3;
  p.settings.creator = UserId::email("a@b.c");
  p.settings.permissions[ResourceId::new_v4()] = UserPermissions{true, false, true};
  ASSERT_TRUE(p.save().ok());
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");

  auto loaded = load_project(dir_ / "link");
  ASSERT_TRUE(loaded.ok()) << describe(loaded.error());
  // Loading resolves the link, so base_path is the real folder and not the path that was passed
  // in.
  EXPECT_EQ(loaded->base_path, fs::canonical(dir_ / "real"));
  // p still holds the path it was created with. Taking over the resolved one lets the next line
  // compare all the rest as one value.
  p.base_path = loaded->base_path;
  EXPECT_EQ(*loaded, p);
  EXPECT_EQ(loaded->data_root_path().value(), p.base_path / "data");
  EXPECT_EQ(loaded->analysis_root_path().value(), p.base_path / "analysis");
  EXPECT_EQ(load_project_properties(dir_ / "link").value(), p.properties);
  EXPECT_EQ(load_project_settings(dir_ / "link").value(), p.settings);

  // The single-file savers write what the loaders read.
  p.properties.name = "renamed";
  // Clearing the creator checks that an absent value overwrites a stored one.
  p.settings.creator.reset();
  ASSERT_TRUE(save_project_properties(dir_ / "real", p.properties).ok());
  // The two savers take their arguments in opposite order: folder first for properties, folder
  // last for settings.
  ASSERT_TRUE(save_project_settings(p.settings, dir_ / "real").ok());
  EXPECT_EQ(load_project(dir_ / "real").value(), p);
}

TEST_F(ProjectFiles, AFailedSaveLeavesTheOldFilesIntact) {
  LocalProject p = LocalProject::create(dir_ / "p").value();
  ASSERT_TRUE(p.save().ok());
  const std::string properties = read_file(project_file_path(dir_ / "p"));
  const std::string settings = read_file(project_settings_file_path(dir_ / "p"));
  // Both records differ from what is stored, so a change that got through to either file would
  // show in the comparisons below.
  LocalProject changed = p;
  changed.properties.name = "a much longer name than before, to be sure";
  changed.settings.creator = UserId::email("a@b.c");
  {
    // The guard covers the joint save and both single-file savers, then ends before the files are
    // examined.
    zarp::testing::FailingWrites failing;
    auto r = changed.save();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::StorageFull);
    EXPECT_FALSE(save_project_properties(dir_ / "p", changed.properties).ok());
    EXPECT_FALSE(save_project_settings(changed.settings, dir_ / "p").ok());
  }
  EXPECT_EQ(read_file(project_file_path(dir_ / "p")), properties);
  EXPECT_EQ(read_file(project_settings_file_path(dir_ / "p")), settings);
  // Exactly the two records remain, so none of the three failed attempts left a temporary.
  EXPECT_EQ(entry_names(dir_ / "p" / ".zarp"), (std::vector<std::string>{"project.json", "project_settings.json"}));
  EXPECT_EQ(load_project(dir_ / "p").value().properties, p.properties);

  // "project.json" is a folder: the save fails before the settings are written.
  fs::remove(project_file_path(dir_ / "p"));
  // A directory under the record's name makes the properties fail without any injected error.
  fs::create_directory(project_file_path(dir_ / "p"));
  EXPECT_EQ(changed.save().error().kind, ErrorKind::IsADirectory);
  // The changed settings carry a creator, so they would differ from the old text had they been
  // written. This fixes the order: properties first, settings only after they succeed.
  EXPECT_EQ(read_file(project_settings_file_path(dir_ / "p")), settings);
}

// "p" has a metadata folder but no record, and "q" does not exist at all. Both give NotFound and
// neither gains an entry, so saving properties alone can never start a new project.
TEST_F(ProjectFiles, SavePropertiesOnlyRewritesAnExistingFile) {
  fs::create_directories(dir_ / "p" / ".zarp");
  const Project props = Project::create("p");
  EXPECT_EQ(save_project_properties(dir_ / "p", props).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(save_project_properties(dir_ / "q", props).error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(entry_names(dir_ / "p" / ".zarp").empty());
  EXPECT_FALSE(fs::exists(dir_ / "q"));
}

TEST_F(ProjectFiles, LoadErrors) {
  const IoSerde missing = IoSerde::io(ErrorKind::NotFound);
  // A LoadError holds one result per record, so a missing folder shows up as two separate errors.
  EXPECT_EQ(load_project(dir_ / "nope").error(), (LoadError{Err{missing}, Err{missing}}));
  EXPECT_EQ(load_project_properties(dir_ / "nope").error(), missing);
  EXPECT_EQ(load_project_settings(dir_ / "nope").error(), missing);

  // One file missing: the other is kept in the error.
  const Project props = Project::create("p");
  fs::create_directories(dir_ / "p" / ".zarp");
  write("p/.zarp/project.json", json::encode_pretty(props).value());
  auto r = load_project(dir_ / "p");
  ASSERT_FALSE(r.ok());
  // The properties that did load travel inside the error, so a caller can still use them when only
  // the settings are missing.
  EXPECT_EQ(r.error(), (LoadError{props, Err{missing}}));
  // Only the start and the end are compared, because the identifier after "rid" is new on each
  // run.
  EXPECT_TRUE(describe(r.error()).starts_with("LoadError { properties: Ok({\"rid\":"));
  EXPECT_TRUE(describe(r.error()).ends_with(", settings: Err(Io(NotFound)) }"));

  struct Case {
    std::string text;
    IoSerde expected;
  };
  const Case cases[] = {
      {"", IoSerde::serde("EOF while parsing a value at line 1 column 0")},
      {"x", IoSerde::serde("expected value at line 1 column 1")},
      {json::encode_pretty(props).value() + "\n{}", IoSerde::serde("trailing characters at line 9 column 1")},
  };
  for (const Case& c : cases) {
    write("p/.zarp/project.json", c.text);
    EXPECT_EQ(load_project_properties(dir_ / "p").error(), c.expected) << c.text;
  }
  fs::remove(dir_ / "p" / ".zarp" / "project.json");
  fs::create_directory(dir_ / "p" / ".zarp" / "project.json");
  // A record that cannot be read is an Io error, distinct from the Serde errors of text that
  // cannot be parsed.
  EXPECT_EQ(load_project_properties(dir_ / "p").error(), IoSerde::io(ErrorKind::IsADirectory));
}

TEST(ProjectRecord, NewProjectsAndTheBuilder) {
  // The project's name comes from the last component of its path, and neither "/" nor a path
  // ending in ".." has one.
  const IoError no_name{ErrorKind::InvalidFilename, "file name could not be extracted from path"};
  EXPECT_EQ(LocalProject::create("/").error(), no_name);
  EXPECT_EQ(LocalProject::create("/a/..").error(), no_name);
  // Here a last component exists, but its bytes are not UTF-8, which gives a different message of
  // the same kind.
  EXPECT_EQ(LocalProject::create("/a/bad\xff").error(),
            (IoError{ErrorKind::InvalidFilename, "file name could not be converted to string"}));

  LocalProject built = LocalProjectBuilder("/work/p - Copy").build().value();
  EXPECT_EQ(built.properties.name, "p - Copy");
  EXPECT_EQ(built.properties.data_root, "data");
  EXPECT_EQ(built.properties.analysis_root, std::nullopt);
  EXPECT_EQ(built.properties.meta_level, 0);
  EXPECT_EQ(built.settings.local_format_version, "0.11.1");
  EXPECT_EQ(built.base_path, "/work/p - Copy");

  Project source = Project::create("source");
  source.analysis_root = "scripts";
  source.meta_level = 2;
  // Given properties are kept except for the identifier, and the name stays "source" although the
  // folder is "other". The settings do not carry over: format "0.1" becomes "0.11.1" and the
  // creator is dropped.
  LocalProjectBuilder from_source("/elsewhere/other");
  from_source.properties = source;
  from_source.settings = project::Settings{"0.1", zarp::testing::fixed_time(), UserId::email("x@y.z"), {}};
  LocalProject copy = std::move(from_source).build().value();
  EXPECT_NE(copy.properties.rid, source.rid);
  // Aligning the identifier, already shown to differ, lets the next line compare the remaining
  // properties at once.
  copy.properties.rid = source.rid;
  EXPECT_EQ(copy.properties, source);
  EXPECT_EQ(copy.settings.local_format_version, "0.11.1");
  EXPECT_EQ(copy.settings.creator, std::nullopt);

  // A name in the given properties does not help: the path must still end in one.
  LocalProjectBuilder at_root("/");
  at_root.properties = source;
  EXPECT_EQ(std::move(at_root).build().error(), no_name);
  // Two builds for the same path are two projects, each with its own identifier.
  EXPECT_NE(LocalProjectBuilder("/p").build()->properties.rid, LocalProjectBuilder("/p").build()->properties.rid);
}

class ContainerTree : public zarp::testing::TempDirTest {};

// root -> [first, second, third], first -> [grandchild]; second cannot be
// written: the walk stops there.
TEST_F(ContainerTree, SavesPreOrderAndStopsAtTheFirstFailure) {
  // A regular file where a folder is needed: "blocker/second" cannot be created while it exists.
  write("blocker", "x");
  Container root = Container::create(dir_ / "data");
  Container first = Container::create(dir_ / "data" / "first");
  Container grandchild = Container::create(dir_ / "data" / "first" / "g");
  Container second = Container::create(dir_ / "blocker" / "second");
  Container third = Container::create(dir_ / "data" / "third");
  std::unordered_map<ResourceId, Container> nodes;
  // The map receives copies, so the five local containers stay usable for the checks after the map
  // is moved into the tree.
  for (const Container* c : {&root, &first, &grandchild, &second, &third}) nodes.emplace(c->rid, *c);
  // Every node has an entry, with an empty list for a leaf. The order of the children is the order
  // in which they are saved.
  std::unordered_map<ResourceId, ChildIds> edges{{root.rid, {first.rid, second.rid, third.rid}},
                                                 {first.rid, {grandchild.rid}},
                                                 {grandchild.rid, {}},
                                                 {second.rid, {}},
                                                 {third.rid, {}}};
  auto tree = build_resource_tree(std::move(nodes), std::move(edges)).value();
  auto r = save_container_tree(tree);
  ASSERT_FALSE(r.ok());
  // The error pairs the folder that failed with the cause, here the creation of that folder.
  EXPECT_EQ(r.error().first, second.base_path);
  EXPECT_TRUE(std::holds_alternative<ContainerSaveError::CreateDir>(r.error().second.value));
  EXPECT_TRUE(has_container_file(root.base_path));
  EXPECT_TRUE(has_container_file(first.base_path));
  // This is what shows the walk goes depth first: level by level, "second" would have failed
  // before the grandchild was reached.
  EXPECT_TRUE(has_container_file(grandchild.base_path));
  EXPECT_FALSE(fs::exists(third.base_path));

  // With the obstacle gone the same tree saves completely, over the containers already written by
  // the first attempt.
  fs::remove(dir_ / "blocker");
  ASSERT_TRUE(save_container_tree(tree).ok());
  EXPECT_TRUE(has_container_file(third.base_path));
  EXPECT_EQ(Container::load(second.base_path).value().rid, second.rid);
}

}  // namespace
}  // namespace zarp::local
