// The ignore rules of a walk checked against git itself: every case is set up
// in a scratch repository and each path's verdict compared with what
// `git check-ignore --no-index` says. Skipped where git cannot be run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "local/src/common/walker.h"
#include "platform/tests/temp_dir.h"

// Asks git and the project's own ignore stack about the same paths and compares the answers. A row
// of the table names files and paths; git_oracle_write puts them on disk, git_oracle_run hands the
// paths to a git child process, and git_oracle_walk_excludes judges them within the test process.
// The fixture first points HOME and XDG_CONFIG_HOME into the temporary folder, so that the rows
// about user settings control what is found there. The child gets that environment through
// environ, so the variables must be set before git starts, and a row's files must exist before
// either side is asked.
extern char** environ;

namespace zarp::local {
namespace {

namespace fs = std::filesystem;

// Runs git in `folder` with `args`, `input` on its standard input; its
// standard output, or none when it cannot be run or fails (check-ignore
// ends with 1 when it finds nothing, which is no failure).
std::optional<std::string> git_oracle_run(const fs::path& folder, const std::vector<std::string>& args,
                                          const std::string& input = "") {
  // in carries the input to git and out carries its answer back; index 0 is the reading end and 1
  // the writing end. O_CLOEXEC keeps the original descriptors out of git. Without it the child
  // would itself hold a writing end of its standard input and would never see that input end.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1 stay open
  // in git while the originals go.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words = {"git", "-C", folder.string()};
  words.insert(words.end(), args.begin(), args.end());
  // argv points into the strings of words, so words must be complete by now: a later insertion
  // could move the strings and leave the pointers dangling. The list ends with a null pointer, as
  // exec requires.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The error comes back as the return value, not through errno, and 0 means the child was
  // started. "git" is looked up in PATH.
  const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  // After the spawn the parent gives up the two ends that git uses. If out[1] stayed open here,
  // the read loop below would never end, since a pipe reports its end only when no writing end is
  // left.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  std::string output;
  if (spawned == 0) {
    // write may take just part of the data, so at moves on by the number of bytes really taken.
    // Closing in[1] afterwards is what tells git that the list is complete.
    for (std::size_t at = 0; at < input.size();) {
      const ssize_t n = ::write(in[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  }
  ::close(in[1]);
  char buffer[4096];
  // Stops at 0, the end of the output, or at -1, an error. Without a child there is nothing to
  // read and the body is skipped.
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  // Returns only after the pipe ends are closed, and before waitpid, because without a child pid
  // names no process.
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and counts as a failure, as does a status above
  // 1; git ends with 128 on fatal errors.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return output;
}

// Whether a walk from `top` leaves out `relative` (a folder when it ends in
// "/"): the stack grows folder by folder, as a walk reads it, and an
// excluded folder hides everything inside it.
bool git_oracle_walk_excludes(const fs::path& top, const std::string& relative) {
  const bool folder = relative.ends_with('/');
  IgnoreStack stack = ignore_stack_above(top);
  add_folder_ignore_files(top, stack);
  fs::path current = top;
  // A trailing slash leaves an empty last component: "data/keep/" splits into "data", "keep" and
  // "", and the empty one is dropped below. "a/b" splits into "a" and "b" with nothing to drop.
  const fs::path rel = fs::path(relative).parent_path() / fs::path(relative).filename();
  std::vector<fs::path> names(rel.begin(), rel.end());
  if (!names.empty() && names.back().empty()) names.pop_back();
  for (std::size_t i = 0; i < names.size(); ++i) {
    current /= names[i];
    // Components before the last must be folders; the last one is a folder only if the path ended
    // in a slash. In "data/keep/x", data and keep are judged as folders and x as a file.
    const bool is_folder = folder || i + 1 < names.size();
    // Stopping at the first excluded component is what makes a negation further down useless. With
    // "data/" and "!data/keep", the walk ends at data and keep is never asked about.
    if (is_excluded(stack, current, is_folder)) return true;
    // A folder's own ignore files join the stack after the folder itself was judged, so they have
    // a say about its contents but not about the folder.
    if (is_folder) add_folder_ignore_files(current, stack);
  }
  return false;
}

// These can change which repository or which settings git uses: GIT_DIR and GIT_WORK_TREE would
// lead it away from the scratch repository, and GIT_CONFIG_GLOBAL would replace ~/.gitconfig. A
// variable added here is saved, cleared and restored along with the others.
constexpr const char* kGitOracleVariables[] = {"HOME",    "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM", "GIT_DIR",
                                               "GIT_WORK_TREE", "GIT_CONFIG_GLOBAL", "GIT_CEILING_DIRECTORIES"};

// Changes the environment of the whole test process, so what it finds at the start must be put
// back for tests that run later.
class IgnoreAgainstGit : public zarp::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The values are copied before anything is cleared, since the pointer from getenv need not
    // survive a change to the environment. Variables that are not set leave no entry.
    for (const char* name : kGitOracleVariables)
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    // Neither the user's git settings nor a repository around the test may
    // speak.
    for (const char* name : kGitOracleVariables) ::unsetenv(name);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  void TearDown() override {
    // Clearing first matters for variables that were unset before the test: they have no entry in
    // saved_ and so end up unset again.
    for (const char* name : kGitOracleVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    TempDirTest::TearDown();
  }

  std::vector<std::pair<std::string, std::string>> saved_;
};

// Creates missing parents, so a row can name "a/.gitignore" without listing "a/". An existing file
// is overwritten, and binary mode keeps "\r\n" as written. The stream closes at the end of the
// statement, so the text is on disk before git runs.
void git_oracle_write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST_F(IgnoreAgainstGit, EveryCaseAgreesWithGit) {
  // Asking for the version needs no repository, so a failure here means git itself is unusable,
  // and the test is skipped instead of failed.
  if (!git_oracle_run(dir_, {"--version"})) GTEST_SKIP() << "git cannot be run here";
  struct Case {
    const char* what;
    // Files by path in the repository; "~global" is the user's excludes file
    // ($XDG_CONFIG_HOME/git/ignore), "~gitconfig" "~/.gitconfig",
    // "~xdgconfig" "$XDG_CONFIG_HOME/git/config", "~home/x" "~/x".
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> paths;  // a trailing "/" makes a folder
  };
  // Rows hold no expected verdicts, as those come from git; a new row needs just files and paths,
  // best with some that match and some that nearly do. In the last row the global file excludes g/
  // and both/, the exclude file brings back both and excludes e/, and .gitignore brings back e, so
  // g/ alone stays ignored. No path in a row may be needed both as a file and as a folder, because
  // all of them are created in one repository.
  const std::vector<Case> cases = {
      {"folder-only names at any depth", {{".gitignore", "raw/"}}, {"raw/", "a/raw/", "b/raw", "Raw/"}},
      {"one trailing slash goes, not two", {{".gitignore", "raw//"}}, {"raw/", "a/raw/"}},
      {"anchored patterns", {{".gitignore", "/raw\ndata/tmp"}}, {"raw/", "a/raw/", "data/tmp/", "x/data/tmp/"}},
      {"a bare name at any depth", {{".gitignore", "raw"}}, {"raw", "a/raw/", "a/b/raw"}},
      {"the last match decides", {{".gitignore", "raw\n!raw\nold\n!old\nold"}}, {"raw/", "old/"}},
      {"negation inside an included folder", {{".gitignore", "data/*\n!data/keep"}},
       {"data/keep/", "data/other/", "data/keep/x", "data/other/y"}},
      {"no way back out of an excluded folder", {{".gitignore", "data/\n!data/keep\n!keep"}}, {"data/keep/"}},
      {"comments and blank lines", {{".gitignore", "# raw\n\n   \n#x\n"}}, {"# raw", "#x", "raw"}},
      {"escaped # and !", {{".gitignore", "\\#raw\n\\!keep"}}, {"#raw", "!keep", "raw", "keep"}},
      {"trailing spaces", {{".gitignore", "raw   \nold\\ \nend\\  "}}, {"raw/", "old /", "old/", "end /", "end/"}},
      {"an escaped backslash before a trailing space", {{".gitignore", "a\\\\ "}}, {"a\\/", "a/", "a\\ /"}},
      {"tabs are no spaces", {{".gitignore", "raw\t"}}, {"raw\t/", "raw/"}},
      {"carriage returns", {{".gitignore", "raw\r\nold\r\n"}}, {"raw/", "old"}},
      {"leading **/", {{".gitignore", "**/raw"}}, {"raw/", "a/b/raw/", "araw/"}},
      {"**/ in the middle", {{".gitignore", "data/**/tmp"}},
       {"data/tmp/", "data/a/b/tmp/", "other/tmp/", "data/atmp/", "xdata/tmp/"}},
      {"trailing /**", {{".gitignore", "data/**"}}, {"data/", "data/a/", "data/a/b", "datax/"}},
      {"** alone", {{".gitignore", "**"}}, {"x/", "y/z"}},
      {"**/** at the end", {{".gitignore", "data/**/**"}}, {"data/", "data/a", "data/b/c/"}},
      {"** inside a name is a *", {{".gitignore", "a**b\n/c**d"}}, {"axyb/", "a/b/", "c/d/", "cxd/"}},
      {"**/ alone", {{".gitignore", "**/"}}, {"x/", "y"}},
      {"**/a/**/b", {{".gitignore", "**/a/**/b"}}, {"a/b/", "x/a/y/z/b/", "b/", "a/xb/"}},
      {"a/**/b", {{".gitignore", "a/**/b"}}, {"a/b/", "a/x/y/b/", "ab/", "a/xb/"}},
      {"**/**/ merged", {{".gitignore", "**/**/x\na/**/**/y"}}, {"x/", "p/q/x/", "a/y/", "a/p/q/y/"}},
      {"* inside names", {{".gitignore", "*.bak"}}, {"x.bak", "d/y.bak/", "x.bak.no"}},
      {"* does not cross /", {{".gitignore", "/data*\na/*"}}, {"data/sub/", "database/", "a/b/", "a/b/c"}},
      {"a/*/c", {{".gitignore", "a/*/c"}}, {"a/b/c/", "a/b/d/c/"}},
      {"? takes one byte", {{".gitignore", "d?ta\ne??f"}}, {"data/", "d\xC3\xA4ta/", "dta/", "e\xC3\xA4" "f/"}},
      {"? and classes never match /", {{".gitignore", "/a?b\n/d[/]x"}}, {"a/b/", "d/x/"}},
      {"ranges", {{".gitignore", "[a-c]x"}}, {"bx/", "dx/"}},
      {"negated classes", {{".gitignore", "[!a-c]x\n[^x-z]y"}}, {"ax/", "dx/", "xy/", "ay/"}},
      {"] first in a class", {{".gitignore", "[]]x\n[]a]y\n[!]]z"}}, {"]x/", "ay/", "]y/", "]z/", "az/"}},
      {"- at either end of a class", {{".gitignore", "[a-]x\n[-c]y"}}, {"-x/", "ax/", "bx/", "-y/", "cy/", "by/"}},
      {"escapes in a class", {{".gitignore", "[\\]]x\n[a\\-c]y"}}, {"]x/", "-y/", "by/", "cy/"}},
      {"a class takes one byte", {{".gitignore", "[\xC3\xA4]x"}}, {"\xC3\xA4x/", "x/"}},
      {"POSIX digit", {{".gitignore", "[[:digit:]]*"}}, {"1abc/", "abc/"}},
      {"POSIX classes together", {{".gitignore", "[[:alpha:][:digit:]]x"}}, {"1x/", "ax/", "-x/"}},
      {"POSIX upper and space", {{".gitignore", "[[:upper:]]\n[[:space:]]s"}}, {"A/", "a/", " s/", "xs/"}},
      {"POSIX punct and xdigit", {{".gitignore", "[[:punct:]]p\n[[:xdigit:]]h"}}, {"-p/", "ap/", "fh/", "gh/"}},
      {"negated POSIX class", {{".gitignore", "[![:lower:]]n"}}, {"An/", "an/"}},
      {"literal wildcards", {{".gitignore", "\\*\n\\?q"}}, {"*/", "x/", "?q/", "aq/"}},
      {"folders only, files kept", {{".gitignore", "*\n!*/"}}, {"a/", "f", "a/g"}},
      {"x/**/ is for folders", {{".gitignore", "x/**/"}}, {"x/a/", "x/f", "x/"}},
      {"a deeper !name brings back a folder", {{".gitignore", "raw/"}, {"sub/.gitignore", "!raw"}},
       {"raw/", "sub/raw/", "sub/x/raw/", "other/raw/"}},
      {"a deeper file anchors at its folder", {{"a/.gitignore", "/b\nc/d"}},
       {"a/b/", "b/", "a/x/b/", "a/c/d/", "c/d/"}},
      {"a deeper file's ** stays inside it", {{"a/.gitignore", "**/x"}}, {"a/x/", "a/y/x/", "x/"}},
      {"a deeper file excludes what an upper one kept", {{".gitignore", "*.log\n!keep.log"}, {"a/.gitignore", "keep.log"}},
       {"keep.log", "a/keep.log", "a/x.log"}},
      {"the repository's exclude file", {{".git/info/exclude", "tmp/\nold"}, {".gitignore", "!old"}},
       {"tmp/", "a/tmp/", "old/"}},
      {"the global excludes file", {{"~global", "*.log\nkeep/"}, {".gitignore", "!keep"}},
       {"x.log", "a/y.log/", "keep/"}},
      {"core.excludesFile in ~/.gitconfig", {{"~gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/my-excludes\n"},
                                             {"~home/my-excludes", "cache/"}, {"~global", "never/"}},
       {"cache/", "a/cache/", "never/"}},
      {"~/.gitconfig wins over the XDG config", {{"~xdgconfig", "[core]\nexcludesfile = /nonexistent\n"},
                                                 {"~gitconfig", "[Core]\n  ExcludesFile = \"~/ex\" ; comment\n"},
                                                 {"~home/ex", "one"}},
       {"one/", "two/"}},
      {"core.excludesFile in the XDG config", {{"~xdgconfig", "[core]\n\texcludesFile = ~/xdg-ex\n"},
                                               {"~home/xdg-ex", "two"}},
       {"one/", "two/"}},
      {"a subsection is not core", {{"~gitconfig", "[core \"x\"]\n\texcludesFile = ~/sub-ex\n"},
                                    {"~home/sub-ex", "three"}, {"~global", "four"}},
       {"three/", "four/"}},
      {"the exclude file yields to .gitignore, the global file to both",
       {{"~global", "g/\nboth/"}, {".git/info/exclude", "!both\ne/"}, {".gitignore", "!e"}},
       {"g/", "both/", "e/"}},
  };
  std::size_t agreeing = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    // home and xdg are shared by all rows, so one row's .gitconfig would otherwise still apply to
    // the next. The repositories need no cleaning, being named r0, r1 and so on.
    fs::remove_all(dir_ / "home");
    fs::remove_all(dir_ / "xdg");
    fs::create_directories(dir_ / "home");
    const fs::path repo = dir_ / ("r" + std::to_string(k));
    fs::create_directories(repo);
    // The repository must exist before the row's files are written, so that a row's
    // .git/info/exclude replaces whatever init put there.
    ASSERT_TRUE(git_oracle_run(repo, {"init", "-q"})) << c.what;
    for (const auto& [name, text] : c.files) {
      fs::path file = repo / name;
      if (name == "~global") file = dir_ / "xdg/git/ignore";
      if (name == "~gitconfig") file = dir_ / "home/.gitconfig";
      if (name == "~xdgconfig") file = dir_ / "xdg/git/config";
      // substr(6) cuts off "~home/", so "~home/ex" becomes home/ex, the file that "~/ex" in a git
      // setting refers to.
      if (name.starts_with("~home/")) file = dir_ / "home" / name.substr(6);
      git_oracle_write(file, text);
    }
    std::string input;
    for (const std::string& path : c.paths) {
      if (path.ends_with('/'))
        fs::create_directories(repo / path);
      else
        git_oracle_write(repo / path, "x");
      // The slash is cut off, so git learns from the disk whether the path is a folder; that is
      // why the paths are created first. The NUL after each path fits the -z option and lets names
      // hold spaces and backslashes without quoting.
      input += path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
      input += '\0';
    }
    const std::optional<std::string> said = git_oracle_run(repo, {"check-ignore", "--no-index", "--stdin", "-z"}, input);
    ASSERT_TRUE(said) << c.what;
    std::set<std::string> ignored;
    // Splits git's answer at the NULs: "raw", NUL, "a/raw", NUL gives two names. An answer without
    // a closing NUL would still give its last name, as substr stops at the end of the text.
    for (std::size_t at = 0; at < said->size();) {
      const std::size_t end = said->find('\0', at);
      ignored.insert(said->substr(at, end - at));
      at = end == std::string::npos ? said->size() : end + 1;
    }
    bool agrees = true;
    for (const std::string& path : c.paths) {
      // git repeats a path as it was sent, without the slash, so the lookup uses that form. The
      // walk gets the original, where the slash marks a folder.
      const std::string plain = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
      const bool ours = git_oracle_walk_excludes(repo, path);
      EXPECT_EQ(ours, ignored.contains(plain)) << c.what << ": " << path;
      agrees = agrees && ours == ignored.contains(plain);
    }
    // A row counts once, and only if all its paths agreed; a mismatch is reported and the
    // remaining paths and rows still run.
    agreeing += agrees ? 1 : 0;
  }
  EXPECT_EQ(agreeing, cases.size()) << agreeing << " of " << cases.size() << " cases agree with git";
}

}  // namespace
}  // namespace zarp::local
