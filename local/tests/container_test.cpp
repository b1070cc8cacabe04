/*
 * Checks how one container is written to and read back from the three JSON files in its folder's
 * .zarp directory, through Container's own save and load and through the functions that handle a
 * single file. The tests build a Container in memory, save it below the fixture's temporary
 * folder, then compare the file bytes or the loaded value with what is expected. Errors are
 * compared by exact value, since a save reports each file on its own and a load gives one result
 * per file. The last test needs no folder and checks names, associations and the builder.
 */
#include "local/src/project/container.h"

#include <gtest/gtest.h>

#include "local/src/common/layout.h"
#include "local/tests/local_test_support.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using zarp::testing::entry_names;
using zarp::testing::golden;
using zarp::testing::read_file;

class ContainerFiles : public zarp::testing::TempDirTest {
 protected:
  // The folder need not exist, since save makes it. The asset, the association and the creator
  // give each of the three files something a bare container lacks, so a test that clears them can
  // tell a new write from the old file. EXPECT is used because ASSERT cannot stand in a function
  // that returns a value.
  Container saved_container(const fs::path& folder) {
    Container c = Container::create(folder);
    c.assets.push_back(Asset::create("a.csv"));
    c.set_analysis_association(AnalysisAssociation{ResourceId::new_v4(), true, 2});
    c.settings.creator = UserId::email("a@b.c");
    EXPECT_TRUE(c.save().ok());
    return c;
  }
};

TEST_F(ContainerFiles, ANewContainerIsWrittenAsTheGoldenFiles) {
  Container c = Container::create(dir_ / "p" / "data");
  EXPECT_EQ(c.properties, ContainerProperties::named("data"));
  EXPECT_EQ(c.base_path, dir_ / "p" / "data");
  // The id and the creation time change from run to run, so both are pinned before saving;
  // otherwise the bytes could not match the golden files.
  c.rid = zarp::testing::fixed_id();
  c.settings.created = zarp::testing::fixed_time();
  ASSERT_TRUE(c.save().ok());
  const fs::path app = dir_ / "p" / "data" / ".zarp";
  // Listing the whole folder also catches any extra file a save might leave beside the three.
  EXPECT_EQ(entry_names(app), (std::vector<std::string>{"assets.json", "container.json", "container_settings.json"}));
  for (const char* file : {"container.json", "assets.json", "container_settings.json"})
    EXPECT_EQ(read_file(app / file), golden(std::string("new_container/") + file)) << file;
  // Saving again changes nothing.
  ASSERT_TRUE(c.save().ok());
  EXPECT_EQ(read_file(app / "container.json"), golden("new_container/container.json"));
}

TEST_F(ContainerFiles, SaveLoadRoundTripThroughALink) {
  Container c = saved_container(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  auto loaded = Container::load(dir_ / "link");
  ASSERT_TRUE(loaded.ok());
  // Loading resolves the link, so the container carries the real folder's path and not the one it
  // was asked for.
  EXPECT_EQ(loaded->base_path, fs::canonical(dir_ / "real"));
  // The saved container keeps the path it was created with, which can be spelled differently if
  // the temporary folder itself lies behind a link. Taking over the loaded path lets the
  // comparison of whole containers test everything else.
  c.base_path = loaded->base_path;
  EXPECT_EQ(*loaded, c);
  EXPECT_EQ(load_container_folder(dir_ / "link").value(), c);
}

TEST_F(ContainerFiles, OneFileThatCannotBeWrittenLeavesTheOthersWritten) {
  Container c = saved_container(dir_ / "c");
  // A folder where the file should be: only that write fails.
  fs::remove(container_file_path(dir_ / "c"));
  fs::create_directory(container_file_path(dir_ / "c"));
  c.assets.clear();
  c.settings.creator.reset();
  auto r = c.save();
  ASSERT_FALSE(r.ok());
  const auto* files = std::get_if<ContainerSaveError::SaveFiles>(&r.error().value);
  ASSERT_NE(files, nullptr);
  // SaveFiles holds one optional error per file; an empty one means that file was written. The
  // failure of the first file must not stop the other two.
  ASSERT_TRUE(files->properties.has_value());
  EXPECT_EQ(files->properties->kind, ErrorKind::IsADirectory);
  EXPECT_FALSE(files->assets || files->settings);
  EXPECT_EQ(read_file(assets_file_path(dir_ / "c")), "[]");
  EXPECT_EQ(load_container_settings(dir_ / "c").value(), c.settings);
}

TEST_F(ContainerFiles, FailedWritesKeepEveryOldFile) {
  Container c = saved_container(dir_ / "c");
  const fs::path app = dir_ / "c" / ".zarp";
  const std::string before = read_file(app / "container.json") + read_file(app / "assets.json") +
                             read_file(app / "container_settings.json");
  // Without changes, a write that slipped through would put back the same bytes and the comparison
  // below would still pass.
  c.properties.name = "renamed";
  c.assets.clear();
  {
    // Writes fail for as long as this object lives, so the inner block ends before the folder is
    // checked.
    zarp::testing::FailingWrites failing;
    auto r = c.save();
    ASSERT_FALSE(r.ok());
    const auto& files = std::get<ContainerSaveError::SaveFiles>(r.error().value);
    EXPECT_TRUE(files.properties && files.assets && files.settings);
    // The single-file savers must keep the old file on failure just as save does, so they run
    // before the same comparison.
    EXPECT_FALSE(save_container_properties(StoredProperties{c.rid, c.properties, c.analyses}, dir_ / "c").ok());
    EXPECT_FALSE(save_container_assets(c.assets, dir_ / "c").ok());
  }
  EXPECT_EQ(read_file(app / "container.json") + read_file(app / "assets.json") +
                read_file(app / "container_settings.json"),
            before);
  // A half-written temporary file left behind would show up here as a fourth name.
  EXPECT_EQ(entry_names(app), (std::vector<std::string>{"assets.json", "container.json", "container_settings.json"}));
}

TEST_F(ContainerFiles, AFailedSaveOfANewContainerLeavesNoMetadataFolder) {
  // Both folders exist beforehand, because save_existing refuses a missing one. Whatever is found
  // in them afterwards can then only come from the failed saves.
  fs::create_directories(dir_ / "n");
  fs::create_directories(dir_ / "m");
  {
    zarp::testing::FailingWrites failing;
    EXPECT_FALSE(Container::create(dir_ / "n").save().ok());
    EXPECT_FALSE(Container::create(dir_ / "n").save_existing().ok());
    // The batch form returns one result per container, so each is checked separately.
    auto together = save_existing_containers({Container::create(dir_ / "n"), Container::create(dir_ / "m")});
    EXPECT_FALSE(together[0].ok() || together[1].ok());
  }
  EXPECT_EQ(entry_names(dir_ / "n"), std::vector<std::string>{});
  EXPECT_EQ(entry_names(dir_ / "m"), std::vector<std::string>{});
  // Once writes succeed again the same save makes the container.
  EXPECT_TRUE(Container::create(dir_ / "n").save().ok());
  EXPECT_TRUE(load_container_folder(dir_ / "n").ok());
}

TEST_F(ContainerFiles, TheMetadataFolderCannotBeCreated) {
  // A plain file in the place of a parent folder makes creating anything below it fail, whatever
  // permissions the test runs with.
  write("file", "x");
  auto r = Container::create(dir_ / "file" / "c").save();
  ASSERT_FALSE(r.ok());
  // A metadata folder that cannot be made is reported as CreateDir, not as SaveFiles with three
  // entries.
  const auto* create = std::get_if<ContainerSaveError::CreateDir>(&r.error().value);
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->error.kind, ErrorKind::NotADirectory);
  EXPECT_EQ(save_container_assets({}, dir_ / "file" / "c").error().kind, ErrorKind::NotADirectory);
}

TEST_F(ContainerFiles, AMetadataFolderThatIsALinkIsNeverWrittenThrough) {
  fs::create_directories(dir_ / "c");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "c" / ".zarp");
  // Both saves run while the list is built, before the first pass of the loop; the body only looks
  // at their results.
  for (const auto& saved : {Container::create(dir_ / "c").save(), Container::create(dir_ / "c").save_existing()}) {
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(std::holds_alternative<ContainerSaveError::CreateDir>(saved.error().value));
  }
  EXPECT_FALSE(save_container_assets({}, dir_ / "c").ok());
  EXPECT_EQ(entry_names(dir_ / "elsewhere"), std::vector<std::string>{});
  // The link must also survive: replacing it with a real folder would avoid writing through it but
  // would change what the user put there.
  EXPECT_TRUE(fs::is_symlink(dir_ / "c" / ".zarp"));
}

TEST_F(ContainerFiles, SingleFileSaversCreateOnlyTheMetadataFolder) {
  fs::create_directories(dir_ / "c");
  // The container folder exists but has no .zarp yet, so this saver has to make that one level
  // itself.
  ASSERT_TRUE(save_container_assets({}, dir_ / "c").ok());
  EXPECT_EQ(read_file(assets_file_path(dir_ / "c")), "[]");
  const StoredProperties props = StoredProperties::for_folder(dir_ / "c");
  ASSERT_TRUE(save_container_properties(props, dir_ / "c").ok());
  EXPECT_EQ(load_container_properties(dir_ / "c").value(), props);
  // A container folder renamed away while its file is written is not made
  // again under its old name.
  EXPECT_EQ(save_container_assets({}, dir_ / "gone").error().kind, ErrorKind::NotFound);
  EXPECT_EQ(save_container_properties(props, dir_ / "gone").error().kind, ErrorKind::NotFound);
  // Unlike save, save_existing does not make the container folder; its absence comes back as
  // CreateDir holding ENOENT.
  EXPECT_EQ(Container::create(dir_ / "gone").save_existing().error(),
            (ContainerSaveError{ContainerSaveError::CreateDir{IoError::from_os(platform::OsError{ENOENT})}}));
  EXPECT_EQ(replace_container_assets({}, dir_ / "d").error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  EXPECT_FALSE(fs::exists(dir_ / "d"));
}

TEST_F(ContainerFiles, EachFileFailsInItsOwnEntryWithItsExactText) {
  fs::create_directories(dir_ / "c" / ".zarp");
  write("c/.zarp/container.json", "");
  write("c/.zarp/assets.json", "x");
  fs::create_directory(dir_ / "c" / ".zarp" / "container_settings.json");
  // The entries stand in the order properties, assets, settings. Each file is broken differently
  // (empty, not JSON, a folder), so a swapped or shared error would be noticed, and the parser's
  // text is compared too.
  const LoadedContainerFiles expected{
      Err{IoSerde::serde("EOF while parsing a value at line 1 column 0")},
      Err{IoSerde::serde("expected value at line 1 column 1")},
      Err{IoSerde::io(ErrorKind::IsADirectory)},
  };
  EXPECT_EQ(load_container(dir_ / "c"), expected);
  EXPECT_EQ(Container::load(dir_ / "c").error(), expected);
  auto folder = load_container_folder(dir_ / "c");
  ASSERT_FALSE(folder.ok());
  // The folder loader wraps the same three results and adds the resolved path of the folder.
  EXPECT_EQ(folder.error(), (ContainerFolderError{fs::canonical(dir_ / "c"), expected}));
}

TEST_F(ContainerFiles, OnlyContainerJson) {
  fs::create_directories(dir_ / "c");
  const StoredProperties props = StoredProperties::for_folder(dir_ / "c");
  ASSERT_TRUE(save_container_properties(props, dir_ / "c").ok());
  // One good file is not enough for a load, but its value still comes back inside the error next
  // to the two failures.
  const LoadedContainerFiles expected{props, Err{IoSerde::io(ErrorKind::NotFound)},
                                      Err{IoSerde::io(ErrorKind::NotFound)}};
  EXPECT_EQ(load_container(dir_ / "c"), expected);
  EXPECT_EQ(Container::load(dir_ / "c").error(), expected);
  EXPECT_EQ(load_container_properties(dir_ / "c").value(), props);
  // The settings file is still missing here, which shows that the assets reader depends on its own
  // file alone.
  write("c/.zarp/assets.json", "[]");
  EXPECT_EQ(load_container_assets(dir_ / "c").value(), AssetList{});
}

TEST_F(ContainerFiles, FolderErrors) {
  const IoSerde missing = IoSerde::io(ErrorKind::NotFound);
  // For a missing folder, load reports NotFound once per file, while load_container_folder gives a
  // single error for the folder with the path as it was passed.
  EXPECT_EQ(Container::load(dir_ / "nope").error(), (LoadedContainerFiles{Err{missing}, Err{missing}, Err{missing}}));
  EXPECT_EQ(load_container_folder(dir_ / "nope").error(), (ContainerFolderError{dir_ / "nope", ErrorKind::NotFound}));
  write("file", "x");
  EXPECT_EQ(load_container_folder(dir_ / "file").error(),
            (ContainerFolderError{fs::canonical(dir_ / "file"), ErrorKind::NotADirectory}));
}

TEST_F(ContainerFiles, FlagsFile) {
  fs::create_directories(dir_ / ".zarp");
  const ResourceId id = zarp::testing::fixed_id();
  write(".zarp/flags.json", "{\"a.csv\": [{\"id\": \"" + to_string(id) +
                                "\", \"severity\": \"Warning\", \"message\": \"m\"}], \"\": []}");
  auto flags = load_flags_file(flags_file_path(dir_));
  ASSERT_TRUE(flags.ok());
  // A file name with an empty list stays in the map, and a flag whose JSON has only id, severity
  // and message gets no value in its fourth field.
  EXPECT_EQ(*flags, (FlagMap{{"", {}}, {"a.csv", {Flag{id, Severity::Warning, "m", std::nullopt}}}}));
  EXPECT_EQ(load_flags_file(dir_ / "none.json").error(), IoSerde::io(ErrorKind::NotFound));
}

TEST(ContainerRecord, AssociationsBuilderAndNames) {
  // The trailing slash is ignored: the name is "data", not empty.
  Container c = Container::create("/p/data/");
  EXPECT_EQ(c.properties.name, "data");
  const ResourceId a = ResourceId::new_v4(), b = ResourceId::new_v4();
  c.set_analysis_association({a, false, 1});
  c.set_analysis_association({b, false, 2});
  // Setting an id that is already there removes the old entry and appends the new one. From a(1),
  // b(2) this gives b(2), a(3), so the order changes as well as the values.
  c.set_analysis_association({a, true, 3});
  EXPECT_EQ(c.analyses, (std::vector<AnalysisAssociation>{{b, false, 2}, {a, true, 3}}));

  // The byte ff is not valid UTF-8 and becomes the replacement character U+FFFD, written as the
  // bytes ef bf bd.
  EXPECT_EQ(Container::create("/p/bad\xff").properties.name, "bad\xEF\xBF\xBD");
  // Neither "/" nor a path ending in ".." has a last part that could serve as a name, so creating
  // a container there throws.
  EXPECT_THROW((void)Container::create("/"), BrokenInvariant);
  EXPECT_THROW((void)Container::create("/p/.."), BrokenInvariant);

  // Taken before the build as a lower limit for the creation time, which build sets itself; the
  // fixed time put into the settings below is not kept.
  const Timestamp before = Timestamp::now();
  ContainerBuilder builder("/q/copy");
  builder.properties = ContainerProperties::named("source");
  builder.analyses = c.analyses;
  builder.settings = container::Settings{UserId::email("x@y.z"), zarp::testing::fixed_time(), {}};
  Container built = std::move(builder).build();
  EXPECT_EQ(built.base_path, "/q/copy");
  EXPECT_EQ(built.properties.name, "source");
  EXPECT_EQ(built.analyses, c.analyses);
  EXPECT_EQ(built.settings.creator, UserId::email("x@y.z"));
  EXPECT_GE(built.settings.created, before);
  EXPECT_NE(built.rid, c.rid);
}

}  // namespace
}  // namespace zarp::local
