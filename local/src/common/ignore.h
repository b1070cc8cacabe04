// The store's gitignore-style matcher: the rules of a project's ignore file
// and the test of a path against them.
//
// Rules follow gitignore: "#" starts a comment, blank lines are skipped,
// unescaped trailing spaces are dropped, "!" negates, a trailing "/" restricts
// a pattern to folders, a "/" at the start or in the middle anchors a pattern
// at the matcher's root (otherwise it matches a name at any depth), "*" and
// "?" never cross a "/", "[...]" is a character class ("!" or "^" negates
// it), "\" escapes the next character, and "**" as a whole component matches
// any number of folders ("a/**" matches what lies inside a, not a itself).
// Other runs of "*" are a single "*". Matching is case-sensitive on every
// file system. Among the patterns that match a path, the last one decides.
//
// An IgnoreMatcher is immutable once built and may be shared read-only by
// any number of threads. Nothing here throws for bad input: malformed
// patterns and unreadable files come back as IgnoreFileError values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "local/src/common/io_error.h"
#include "platform/src/result.h"

namespace zarp::local {

// A pattern that cannot be compiled, with the pattern's text and why
// ("unclosed character class", "invalid character range", "dangling '\\'").
struct IgnorePatternError {
  std::string pattern;
  std::string message;
  bool operator==(const IgnorePatternError&) const = default;
};

// One error of an ignore file: the file's path, the 1-based line for errors
// found while reading the lines, and the cause.
struct IgnoreFileError {
  std::filesystem::path path;
  std::optional<std::size_t> line;
  std::variant<IoError, IgnorePatternError> error;
  bool operator==(const IgnoreFileError&) const = default;
};

// "<path>: line <n>: <cause>" ("line" left out when there is none).
std::string describe(const IgnoreFileError& e);

// One compiled rule. Opaque to callers; public so that the matcher stays a
// plain value.
struct IgnoreRule {
  struct Token {
    enum class Kind { Literal, AnyChar, Star, Class };
    Kind kind = Kind::Literal;
    char literal = 0;
    bool negated = false;                           // Class only
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // Class only, inclusive code points
  };
  // One "/"-separated part of the pattern; `globstar` for a bare "**".
  struct Component {
    bool globstar = false;
    std::vector<Token> tokens;
  };
  std::string text;  // the line as written, for diagnostics
  bool negated = false;
  bool folders_only = false;
  bool anchored = false;
  std::vector<Component> components;  // a single one when not anchored
};

struct IgnoreMatcher {
  // Paths are matched relative to this folder (a leading "./" removed).
  std::filesystem::path root;
  std::vector<IgnoreRule> rules;
};

// A matcher rooted at `root` without rules.
IgnoreMatcher ignore_matcher(std::filesystem::path root);

// Adds one line of an ignore file. Comments and blank lines add nothing.
// Returns the pattern error of a malformed line, which then adds nothing.
Result<void, IgnorePatternError> add_ignore_line(IgnoreMatcher& matcher, std::string_view line);

// Whether the rules exclude `path` (a folder when `is_folder`). A relative
// path is matched as given; an absolute one relative to the matcher's root,
// and one outside the root is never excluded. Only the path itself is tested,
// not its ancestors: walkers do not enter excluded folders.
bool is_ignored(const IgnoreMatcher& matcher, const std::filesystem::path& path, bool is_folder);

// Reads the ignore file `file` into a matcher rooted at `root`. Leading
// byte-order marks of the first line are dropped. Every malformed line is
// reported with its line number and reading goes on; a read error or text
// that is not UTF-8 ("stream did not contain valid UTF-8", `InvalidData`) is
// reported with its line number and ends reading; an open failure has no line.
// Returns every error found, or the matcher when there is none.
Result<IgnoreMatcher, std::vector<IgnoreFileError>> read_ignore_file(const std::filesystem::path& file,
                                                                     std::filesystem::path root);

// The ignore rules of the project folder `project`: its ".zarpignore" read
// with the project folder as root. A missing file gives no rules (nullopt);
// every other failure is returned as read_ignore_file reports it.
Result<std::optional<IgnoreMatcher>, std::vector<IgnoreFileError>> load_project_ignore(
    const std::filesystem::path& project);

}  // namespace zarp::local
