/*
 * Checks ignore patterns first in memory and then as .zarpignore files on disk. The in-memory
 * tests add lines to a matcher one at a time and ask is_ignored about single paths. The file tests
 * write a file and load it with load_project_ignore, which gives a matcher, nothing when the file
 * is missing, or a list of errors with their lines. The last test replaces the platform's read
 * call to make reading fail partway.
 */
#include "local/src/common/ignore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "local/tests/local_test_support.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;

// Adds the lines in order, which matters because a later match overrides an earlier one. The text
// must be well formed, since a rejected line fails the calling test. Text that ends in a newline
// adds an empty last line.
IgnoreMatcher matcher_of(const std::string& text, fs::path root = "/p") {
  IgnoreMatcher m = ignore_matcher(std::move(root));
  std::string_view rest = text;
  while (true) {
    const size_t end = rest.find('\n');
    EXPECT_TRUE(add_ignore_line(m, rest.substr(0, end)).ok()) << rest.substr(0, end);
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return m;
}

TEST(IgnoreRules, Table) {
  struct Case {
    std::string rules;
    std::string path;  // relative to the root "/p"
    bool folder;
    bool ignored;
  };
  const Case cases[] = {
      // Folder-only patterns match a name at any depth, case-sensitively.
      {"raw/", "data/raw", true, true},
      {"raw/", "data/a/b/raw", true, true},
      {"raw/", "data/raw", false, false},
      {"Raw/", "data/raw", true, false},
      {"raw/", "raw", true, true},
      // A "/" anchors the pattern at the root.
      {"data/raw", "data/raw", true, true},
      {"data/raw", "data/a/raw", true, false},
      {"/raw", "raw", true, true},
      {"/raw", "data/raw", true, false},
      {"raw", "data/raw", false, true},
      // The last matching pattern decides.
      {"raw\n!raw", "data/raw", true, false},
      {"!raw\nraw", "data/raw", true, true},
      {"data/*\n!data/keep", "data/keep", true, false},
      {"data/*\n!data/keep", "data/other", true, true},
      {"!raw", "data/raw", true, false},
      // Comments, blanks, escapes and trailing spaces.
      {"# raw\n\n   ", "data/# raw", true, false},
      {"#raw", "data/#raw", true, false},
      {"\\#raw", "data/#raw", true, true},
      {"\\!keep", "data/!keep", true, true},
      {"raw   ", "data/raw", true, true},
      {"raw\\ ", "data/raw ", true, true},
      {"raw\\ ", "data/raw", true, false},
      {"raw\\\\ ", "data/raw\\", true, true},  // an escaped "\" escapes no space
      {"raw//", "data/raw", true, false},    // one "/" goes; "raw/" names no entry
      {"/", "data", true, false},
      {"!", "data", true, false},
      // "**" as a whole component.
      {"**/raw", "raw", true, true},
      {"**/raw", "data/a/raw", true, true},
      {"data/**/tmp", "data/tmp", true, true},
      {"data/**/tmp", "data/a/b/tmp", true, true},
      {"data/**/tmp", "other/tmp", true, false},
      {"data/**", "data", true, false},
      {"data/**", "data/a/b", true, true},
      {"**", "data", true, true},
      {"data/**/**", "data/a", true, true},
      {"data/**/**", "data", true, false},
      {"**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/x", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/y", true, false},
      {"a**b", "axyb", true, true},
      {"/a**b", "a/b", true, false},
      // Wildcards and classes never cross a "/"; "?" takes one character.
      {"*.bak", "data/x.bak", true, true},
      {"/data*", "data/sub", true, false},
      {"d?ta", "data", true, true},
      {"d?ta", "d\xC3\xA4ta", true, false},  // "?" takes one byte, as git's does
      {"d??ta", "d\xC3\xA4ta", true, true},
      {"d?ta", "dta", true, false},
      {"[a-c]x", "bx", true, true},
      {"[a-c]x", "dx", true, false},
      {"[!a-c]x", "dx", true, true},
      {"[^a-c]x", "ax", true, false},
      {"[]]x", "]x", true, true},
      {"[\xC3\xA4]x", "\xC3\xA4x", true, false},  // so does a class
      {"[[:digit:]]x", "1x", true, true},
      {"[[:digit:]]x", "ax", true, false},
      {"/d[/]x", "d/x", true, false},
  };
  for (const Case& c : cases) {
    // A fresh matcher for each row keeps the rules of one row from deciding another.
    const IgnoreMatcher m = matcher_of(c.rules);
    EXPECT_EQ(is_ignored(m, fs::path("/p") / c.path, c.folder), c.ignored) << c.rules << " / " << c.path;
  }
}

TEST(IgnoreRules, PathsRelativeToTheRoot) {
  // The root is stored without its leading "./", and the paths asked about below match with or
  // without it.
  const IgnoreMatcher m = matcher_of("data/raw", "./p");
  EXPECT_EQ(m.root, fs::path("p"));
  EXPECT_TRUE(is_ignored(m, "./p/data/raw", true));
  EXPECT_TRUE(is_ignored(m, "p/data/raw", true));
  EXPECT_FALSE(is_ignored(m, "/p/data/raw", true));  // absolute, not below the relative root
  EXPECT_FALSE(is_ignored(m, "p", true));
  // An absolute path outside the root is never ignored, even when its last name fits a pattern.
  EXPECT_FALSE(is_ignored(matcher_of("raw"), "/q/raw", true));
  EXPECT_FALSE(is_ignored(matcher_of("raw"), "/p", true));
  EXPECT_TRUE(is_ignored(matcher_of("raw", "."), "raw", true));
  EXPECT_TRUE(is_ignored(matcher_of("raw"), "raw", true));  // a bare name is relative
}

TEST(IgnoreRules, MalformedPatterns) {
  const std::pair<std::string, std::string> cases[] = {
      {"[abc", "unclosed character class"},
      {"x[", "unclosed character class"},
      {"[a\\", "unclosed character class"},
      {"[z-a]", "invalid character range"},
      {"abc\\", "dangling '\\'"},
      {"[[:word:]]", "unknown character class"},
  };
  // In the third row the text is "[a" and a backslash: inside an open class the missing bracket is
  // reported, not the dangling backslash.
  for (const auto& [line, message] : cases) {
    IgnoreMatcher m = ignore_matcher("/p");
    auto r = add_ignore_line(m, line);
    ASSERT_FALSE(r.ok()) << line;
    EXPECT_EQ(r.error(), (IgnorePatternError{line, message}));
    // A rejected line must leave no rule behind, so a caller can go on to the next line with the
    // matcher unchanged.
    EXPECT_TRUE(m.rules.empty());
  }
}

class IgnoreFile : public zarp::testing::TempDirTest {};

TEST_F(IgnoreFile, ByteOrderMarksAndLineEnds) {
  // Both marks at the start are dropped, and so is the "\r" before a line end; if it stayed, the
  // first pattern would match only a name ending in "\r".
  write(".zarpignore", "\xEF\xBB\xBF\xEF\xBB\xBFraw\r\ntmp/\r\n\xEF\xBB\xBFodd");
  auto r = load_project_ignore(dir_);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().has_value());
  const IgnoreMatcher& m = *r.value();
  EXPECT_EQ(m.root, dir_);
  EXPECT_TRUE(is_ignored(m, dir_ / "data/raw", true));
  EXPECT_TRUE(is_ignored(m, dir_ / "data/tmp", true));
  EXPECT_TRUE(is_ignored(m, dir_ / "data/\xEF\xBB\xBFodd", true));  // only the first line loses its marks
  EXPECT_FALSE(is_ignored(m, dir_ / "data/odd", true));
}

TEST_F(IgnoreFile, EveryMalformedLineIsReported) {
  const fs::path file = write(".zarpignore", "raw\n# [comment\n[abc\nok/\n\\\n");
  auto r = load_project_ignore(dir_);
  ASSERT_FALSE(r.ok());
  const std::vector<IgnoreFileError> expected = {
      {file, 3, IgnorePatternError{"[abc", "unclosed character class"}},
      {file, 5, IgnorePatternError{"\\", "dangling '\\'"}},
  };
  EXPECT_EQ(r.error(), expected);
  EXPECT_EQ(describe(r.error()[0]), file.string() + ": line 3: error parsing glob '[abc': unclosed character class");
}

TEST_F(IgnoreFile, TextThatIsNotUtf8EndsReading) {
  const fs::path file = write(".zarpignore", "[x\nraw\xFF\n[y\n");
  auto r = load_project_ignore(dir_);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().size(), 2u);
  EXPECT_EQ(r.error()[0].line, 1u);
  EXPECT_EQ(r.error()[1], (IgnoreFileError{file, 2, IoError{ErrorKind::InvalidData, "stream did not contain valid UTF-8"}}));
}

TEST_F(IgnoreFile, MissingAndUnreadableFiles) {
  auto missing = load_project_ignore(dir_);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());

  // The strict reader reports the missing file itself.
  auto strict = read_ignore_file(dir_ / ".zarpignore", dir_);
  // Here the missing file is an error, while load_project_ignore above took it as a project
  // without rules.
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(std::get<IoError>(strict.error().at(0).error).kind, ErrorKind::NotFound);

  // A folder in the file's place does not count as missing: the load fails, and the error carries
  // no line number.
  fs::create_directory(dir_ / ".zarpignore");
  auto folder = load_project_ignore(dir_);
  ASSERT_FALSE(folder.ok());
  ASSERT_EQ(folder.error().size(), 1u);
  EXPECT_EQ(folder.error()[0].path, dir_ / ".zarpignore");
  EXPECT_FALSE(folder.error()[0].line.has_value());
  EXPECT_EQ(std::get<IoError>(folder.error()[0].error).kind, ErrorKind::IsADirectory);
}

TEST_F(IgnoreFile, ReadFailureNamesTheLineBeingRead) {
  const fs::path file = write(".zarpignore", "raw\n[x\n");
  // Static because the replacement must be a plain function pointer, and a lambda that captures a
  // local variable does not convert to one. The reset lets the test be repeated in one process.
  static int calls;
  calls = 0;
  platform::ScopedFileCall<ssize_t (*)(int, void*, size_t)> guard(
      &platform::FileCalls::read, +[](int fd, void* buf, size_t n) -> ssize_t {
        if (calls++ == 0) {
          const ssize_t got = ::read(fd, buf, n < 6 ? n : 6);  // "raw\n[x"
          return got;
        }
        // The replacement must report failure as the real read does, with -1 and the reason in
        // errno.
        errno = EIO;
        return -1;
      });
  auto r = load_project_ignore(dir_);
  ASSERT_FALSE(r.ok());
  // The half-read "[x" is not also reported as an unclosed class; the read failure is the one
  // error.
  ASSERT_EQ(r.error().size(), 1u);
  EXPECT_EQ(r.error()[0].path, file);
  EXPECT_EQ(r.error()[0].line, 2u);
  EXPECT_TRUE(std::holds_alternative<IoError>(r.error()[0].error));
}

}  // namespace
}  // namespace zarp::local
