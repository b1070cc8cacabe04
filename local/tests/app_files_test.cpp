/*
 * Tests the three application files against a private configuration home: their exact text, what
 * the strict and lenient loads make of missing, unopenable and malformed files, and how project
 * folders are registered and dropped. Most tests put a file or folder in place, call the static
 * loads, which find their paths through the environment, and then inspect the store folder itself.
 */
#include "local/src/system/app_files.h"

#include <gtest/gtest.h>

#include "local/tests/config_home.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using zarp::testing::read_file;

class AppFiles : public zarp::testing::ConfigHomeTest {};

TEST_F(AppFiles, GoldenTexts) {
  // Saving the configuration does not create its folder, so the store must exist first.
  make_store();
  // The lenient load fills in the path although no file exists yet, and save relies on it.
  LocalConfig config = LocalConfig::load_or_default().value();
  ASSERT_TRUE(config.save().ok());
  EXPECT_EQ(read_file(store_ / "local_config.json"), "{\n  \"user\": null\n}");
  config.config.user = zarp::testing::fixed_id();
  ASSERT_TRUE(config.save().ok());
  EXPECT_EQ(read_file(store_ / "local_config.json"), "{\n  \"user\": \"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9\"\n}");

  // Starting again without the folder shows that saving the manifest creates it, unlike saving the
  // configuration.
  fs::remove_all(store_);
  ProjectManifest manifest = ProjectManifest::load_or_default().value();
  EXPECT_TRUE(manifest.projects.empty());
  ASSERT_TRUE(manifest.save().ok());  // creates the folder
  EXPECT_EQ(read_file(store_ / "project_manifest.json"), "[]");
  manifest.push("/a/b");
  manifest.push("/a//b/");  // equal: dropped
  manifest.push("/c");
  ASSERT_TRUE(manifest.save().ok());
  EXPECT_EQ(read_file(store_ / "project_manifest.json"), "[\n  \"/a/b\",\n  \"/c\"\n]");

  UserManifest users = UserManifest::load_or_default().value();
  users.users.push_back(User{zarp::testing::fixed_id(), zarp::testing::fixed_time(), "a@b.c", std::nullopt});
  ASSERT_TRUE(users.save().ok());
  EXPECT_EQ(read_file(store_ / "users.json"),
            "[\n  {\n    \"rid\": \"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9\",\n"
            "    \"created\": \"2026-03-04T05:06:07.123Z\",\n    \"email\": \"a@b.c\",\n    \"name\": null\n  }\n]");
  EXPECT_EQ(UserManifest::load().value().users, users.users);
}

TEST_F(AppFiles, MissingFilesStrictAndLenient) {
  EXPECT_EQ(ProjectManifest::load().error(), IoSerde::io(ErrorKind::NotFound));
  EXPECT_EQ(UserManifest::load().error(), IoSerde::io(ErrorKind::NotFound));
  EXPECT_EQ(LocalConfig::load().error(), IoSerde::io(ErrorKind::NotFound));
  EXPECT_TRUE(UserManifest::load_or_default().value().users.empty());
  EXPECT_EQ(LocalConfig::load_or_default().value().config.user, std::nullopt);
  // A file that exists but cannot be opened: only the configuration
  // counts it as empty.
  fs::create_directories(store_ / "users.json");
  fs::create_directories(store_ / "local_config.json");
  EXPECT_EQ(UserManifest::load_or_default().error(), IoSerde::io(ErrorKind::IsADirectory));
  EXPECT_TRUE(LocalConfig::load_or_default().ok());
  EXPECT_EQ(LocalConfig::load().error(), IoSerde::io(ErrorKind::IsADirectory));

  // The configuration is not saved into a missing folder.
  fs::remove_all(store_);
  // Built by hand with its path, since the record has to point into a folder that is gone.
  LocalConfig config{Config{}, store_ / "local_config.json"};
  EXPECT_EQ(config.save().error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(store_));

  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no configuration folder to find. The lenient load excuses a
  // missing file, but not this.
  EXPECT_EQ(ProjectManifest::load_or_default().error(), IoSerde::io(ErrorKind::NotFound));
}

TEST_F(AppFiles, MalformedFilesAreSerde) {
  make_store();
  struct Case {
    const char* file;
    const char* text;
  };
  // In order: an object instead of an array, text after the value, a byte order mark, a number as
  // a path, a user without an address, a malformed identifier and a repeated key.
  const Case cases[] = {
      {"project_manifest.json", "{}"},
      {"project_manifest.json", "[] x"},
      {"project_manifest.json", "\xEF\xBB\xBF[]"},
      {"project_manifest.json", "[1]"},
      {"users.json", R"([{"rid": "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9", "created": "2026-03-04T05:06:07Z"}])"},
      {"local_config.json", R"({"user": "not-a-uuid"})"},
      {"local_config.json", R"({"user": null, "user": null})"},
  };
  for (const Case& c : cases) {
    write("config/zarp-local/" + std::string(c.file), c.text);
    // The lenient loads are used on purpose: they must not turn a damaged file into an empty
    // record, which a later save would write over it.
    auto tag = std::string(c.file) == "users.json"           ? UserManifest::load_or_default().error().tag
               : std::string(c.file) == "local_config.json" ? LocalConfig::load_or_default().error().tag
                                                             : ProjectManifest::load_or_default().error().tag;
    EXPECT_EQ(tag, IoSerde::Tag::Serde) << c.file << ": " << c.text;
    fs::remove(store_ / c.file);
  }
  // What the readers accept beyond the plain form.
  write("config/zarp-local/users.json",
        R"([{"rid": "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9", "created": "2026-03-04T05:06:07Z", "email": "a@b", "x": 1}])"
        " \r\n\t");
  // The absent name reads as none, the unknown key "x" is ignored, and whitespace may follow the
  // array.
  EXPECT_EQ(UserManifest::load().value().users.at(0).name, std::nullopt);
  write("config/zarp-local/local_config.json", "{}");
  EXPECT_EQ(LocalConfig::load().value().config.user, std::nullopt);
  write("config/zarp-local/project_manifest.json", R"(["relative", "relative"])");
  // Loading neither resolves paths nor drops repeats; push and insert do that only for new
  // entries.
  EXPECT_EQ(ProjectManifest::load().value().projects, (std::vector<fs::path>{"relative", "relative"}));
}

TEST_F(AppFiles, InsertRegistersTheRealPathOnce) {
  fs::create_directories(dir_ / "p" / "q");
  fs::create_directory_symlink(dir_ / "p", dir_ / "link");
  // The temporary folder may itself lie behind a link, so the expected path is resolved too.
  const fs::path real = fs::canonical(dir_ / "p");

  // Resolving the path comes first, so a folder that does not exist leaves no manifest behind.
  EXPECT_EQ(ProjectManifest::insert(dir_ / "missing").error(), IoSerde::io(ErrorKind::NotFound));
  EXPECT_FALSE(fs::exists(store_ / "project_manifest.json"));

  ASSERT_TRUE(ProjectManifest::insert(dir_ / "p").ok());
  const std::string once = read_file(store_ / "project_manifest.json");
  // Each spelling resolves to the folder already registered: "p/q/.." climbs back to "p", and
  // "link" points to it.
  for (const fs::path& spelling : {dir_ / "p/", dir_ / "p/.", dir_ / "link", dir_ / "p/q/.."})
    ASSERT_TRUE(ProjectManifest::insert(spelling).ok()) << spelling;
  EXPECT_EQ(ProjectManifest::load().value().projects, (std::vector<fs::path>{real}));
  EXPECT_EQ(read_file(store_ / "project_manifest.json"), once);

  // remove compares as given: another spelling drops nothing.
  ASSERT_TRUE(ProjectManifest::remove(dir_ / "link").ok());
  EXPECT_EQ(ProjectManifest::load().value().projects.size(), 1u);
  // A trailing slash makes no difference to the comparison, so this removes the entry that the
  // link's name could not.
  ASSERT_TRUE(ProjectManifest::remove(real.native() + "/").ok());
  EXPECT_TRUE(ProjectManifest::load().value().projects.empty());

  fs::remove_all(store_);
  // Removing uses the strict load, so it fails without a manifest and does not bring the folder
  // back.
  EXPECT_EQ(ProjectManifest::remove(real).error(), IoSerde::io(ErrorKind::NotFound));
  EXPECT_FALSE(fs::exists(store_));
}

}  // namespace
}  // namespace zarp::local
