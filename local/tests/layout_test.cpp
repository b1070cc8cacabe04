/*
 * Fixes the relative names of the store's files, the settings paths taken from the environment,
 * and the rules for comparing, joining and confining paths. Nearly all of it works on path text
 * alone; only the container file check creates entries on disk. The environment test changes
 * variables of the whole process, so it saves them first and sets them again at its end.
 */
#include "local/src/common/layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "local/src/common/confined_path.h"
#include "local/src/common/path_components.h"
#include "local/tests/local_test_support.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;

TEST(Layout, PathFunctions) {
  EXPECT_EQ(project_file_path(), ".zarp/project.json");
  EXPECT_EQ(project_settings_file_path(), ".zarp/project_settings.json");
  EXPECT_EQ(analyses_file_path(), ".zarp/analyses.json");
  EXPECT_EQ(container_file_path(), ".zarp/container.json");
  EXPECT_EQ(container_settings_file_path(), ".zarp/container_settings.json");
  EXPECT_EQ(assets_file_path(), ".zarp/assets.json");
  // Unlike the record files, this one is a bare name outside the ".zarp" folder.
  EXPECT_EQ(ignore_file_name(), ".zarpignore");
  EXPECT_EQ(container_file_path("/p/data"), "/p/data/.zarp/container.json");
  EXPECT_EQ(flags_file_path("/p/data"), "/p/data/.zarp/flags.json");
  // A trailing separator on the folder must not be doubled in the result.
  EXPECT_EQ(assets_file_path("/p/data/"), "/p/data/.zarp/assets.json");
  EXPECT_EQ(runner_settings_file_path("/p"), "/p/.zarp/runner_settings.json");
  EXPECT_EQ(desktop_settings_file_path("/p"), "/p/.zarp/desktop_settings.json");
  // An empty folder gives the relative form.
  EXPECT_EQ(container_file_path(""), container_file_path());
}

class HasContainerFile : public zarp::testing::TempDirTest {};

// Only the presence of the entry matters: a directory of that name counts, and so does a file
// whose text is not JSON.
TEST_F(HasContainerFile, AnyEntryCountsAndFailuresAreFalse) {
  EXPECT_FALSE(has_container_file(dir_));
  fs::create_directories(dir_ / ".zarp" / "container.json");
  EXPECT_TRUE(has_container_file(dir_));
  fs::create_directories(dir_ / "b" / ".zarp");
  write("b/.zarp/container.json", "x");
  EXPECT_TRUE(has_container_file(dir_ / "b"));
  write("file", "x");
  // Looking below a regular file is an error for the file system, and it must come back as false.
  EXPECT_FALSE(has_container_file(dir_ / "file"));
}

TEST(ConfigFiles, FollowTheEnvironment) {
  // The values are copied into strings before the first setenv, because a later change to the
  // environment may invalidate the pointer getenv returned. Unset and empty both become "".
  const std::string saved_xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  const std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(system_config_dir().value(), "/cfg/zarp-local");
  EXPECT_EQ(project_manifest_path().value(), "/cfg/zarp-local/project_manifest.json");
  EXPECT_EQ(users_file_path().value(), "/cfg/zarp-local/users.json");
  EXPECT_EQ(local_config_path().value(), "/cfg/zarp-local/local_config.json");
  EXPECT_EQ(user_settings_dir().value(), "/cfg/zarp-local/settings");

  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With both variables gone there is no base folder, and the paths built on it pass the same
  // error on unchanged.
  const IoError missing{ErrorKind::NotFound, "system settings directory not found"};
  EXPECT_EQ(system_config_dir().error(), missing);
  EXPECT_EQ(users_file_path().error(), missing);
  EXPECT_EQ(user_settings_dir().error(), missing);

  // EXPECT checks do not leave the test, so a failed comparison above still reaches these lines.
  // An ASSERT would return early and leave the changed environment to later tests.
  saved_xdg.empty() ? ::unsetenv("XDG_CONFIG_HOME") : ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  saved_home.empty() ? ::unsetenv("HOME") : ::setenv("HOME", saved_home.c_str(), 1);
}

// Repeated and trailing separators and an inner "." disappear, but a leading "." remains a
// component: "a/./b.py" equals "a/b.py", while "./a" differs from "a".
TEST(PathComponents, EqualityIgnoresSeparatorsNotCase) {
  EXPECT_EQ(path_components("//"), std::vector<std::string>{"/"});
  // Each pair, and whether it is one path; the set key agrees with it.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"a/b.py", "a//b.py/", true},
      {"a/./b.py", "a/b.py", true},
      {"/a", "//a", true},
      {"x", "x/", true},
      {".", "./", true},
      {"a/B.py", "a/b.py", false},
      {"/a", "a", false},
      {"./a", "a", false},
      {"a", ".", false},
      {"ab", "a/b", false},
      // "\" is a name character on Linux.
      {"a\\b", "a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " " << c.b;
    // The key must agree in both directions: equal keys for different paths would merge them in a
    // set, and different keys for one path would keep it twice.
    EXPECT_EQ(same_path_key(c.a) == same_path_key(c.b), c.same) << c.a << " " << c.b;
  }
}

TEST(PathComponents, NormalizeAndJoin) {
  EXPECT_EQ(normalize_separators("/a//b/"), "/a/b");
  EXPECT_EQ(normalize_separators("a/./b"), "a/b");
  // ".." is not resolved but treated as a broken invariant, which arrives as an exception; getting
  // past the call is therefore the failure.
  try {
    (void)normalize_separators("/a/../b");
    ADD_FAILURE() << "no refusal";
  } catch (const BrokenInvariant& e) {
    EXPECT_EQ(e.report(), "invalid path component");
  }
  EXPECT_EQ(join_by_components("/a", "b//c/"), "/a/b/c");
  // A rooted second path replaces the base instead of being appended.
  EXPECT_EQ(join_by_components("/a", "/b"), "/b");
  // Joining drops the "." but keeps "..", so the result alone says nothing about staying below the
  // base.
  EXPECT_EQ(join_by_components("/a", "./b/../c"), "/a/b/../c");
  EXPECT_EQ(join_by_components("", "b"), "b");
}

TEST(ConfinedPaths, RefuseWhatLeavesTheFolder) {
  const fs::path base = "/p/data";
  // Asset paths: relative, no "..".
  EXPECT_EQ(join_asset_path(base, "raw/x.csv").value(), "/p/data/raw/x.csv");
  EXPECT_EQ(join_asset_path(base, "./raw//x.csv").value(), "/p/data/raw/x.csv");
  EXPECT_EQ(join_asset_path(base, "/etc/passwd").error(), PathRefusal::Absolute);
  EXPECT_EQ(join_asset_path(base, "raw/../../x").error(), PathRefusal::ParentComponent);
  EXPECT_EQ(join_asset_path(base, "").error(), PathRefusal::Empty);
  // Once the "." is dropped no component is left, so this is the same refusal as for "".
  EXPECT_EQ(join_asset_path(base, "./").error(), PathRefusal::Empty);
  // The explicit length keeps the NUL inside the string; without it the string would end after "a"
  // and be an acceptable name.
  EXPECT_EQ(join_asset_path(base, std::string("a\0b", 3)).error(), PathRefusal::NulCharacter);
  // Container paths: rooted, then names only.
  EXPECT_EQ(join_container_path(base, "/").value(), "/p/data");
  EXPECT_EQ(join_container_path(base, "/a//b/").value(), "/p/data/a/b");
  EXPECT_EQ(join_container_path(base, "a/b").error(), PathRefusal::NotRooted);
  EXPECT_EQ(join_container_path(base, "/a/../../x").error(), PathRefusal::ParentComponent);
  // Container paths refuse a "." that asset paths simply drop.
  EXPECT_EQ(join_container_path(base, "/a/./b").error(), PathRefusal::DotComponent);
  // New names: one component.
  EXPECT_EQ(join_new_name(base, "x (1).csv").value(), "/p/data/x (1).csv");
  EXPECT_EQ(join_new_name(base, "a\\b").value(), "/p/data/a\\b");
  EXPECT_EQ(join_new_name(base, "a/b").error(), PathRefusal::Separator);
  // For a new name a leading slash is a separator like any other, not the Absolute refusal of
  // asset paths.
  EXPECT_EQ(join_new_name(base, "/x").error(), PathRefusal::Separator);
  EXPECT_EQ(join_new_name(base, "..").error(), PathRefusal::ParentComponent);
  EXPECT_EQ(join_new_name(base, ".").error(), PathRefusal::DotComponent);
  EXPECT_EQ(join_new_name(base, "").error(), PathRefusal::Empty);
}

}  // namespace
}  // namespace zarp::local
