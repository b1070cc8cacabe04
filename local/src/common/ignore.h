// The store's gitignore-style matcher: the rules of one ignore file and the
// test of a path against them.
//
// Rules are read as git reads them: "#" starts a comment, blank lines are
// skipped, trailing spaces are dropped unless escaped ("a\\ " keeps no
// space: the "\\" is an escaped backslash), "!" negates, one trailing "/"
// restricts a pattern to folders, a pattern without any other "/" matches a
// name at any depth and one with a "/" is anchored at the matcher's root
// (a leading "/" only anchors). "*", "?" and "[...]" never match a "/"; "?"
// and a class take one byte; a class may be negated with "!" or "^" and may
// hold ranges and the POSIX classes "[:alnum:]", "[:alpha:]", "[:blank:]",
// "[:cntrl:]", "[:digit:]", "[:graph:]", "[:lower:]", "[:print:]",
// "[:punct:]", "[:space:]", "[:upper:]" and "[:xdigit:]"; "\\" escapes the
// next byte. "**" between separators (or at either end) spans any number of
// folders: "**/a" matches a at any depth, "a/**/b" also a/b, and "a/**" what
// lies inside a, not a itself; any other run of "*" is a single "*".
// Matching is case-sensitive on every file system and takes time linear in
// the path's length for a given pattern (a simulation of the pattern's
// automaton, no backtracking). Among the patterns that match a path, the
// last one decides.
//
// An IgnoreMatcher is immutable once built and may be shared read-only by
// any number of threads. Nothing here throws for bad input: malformed
// patterns and unreadable files come back as IgnoreFileError values.
#pragma once

#include <array>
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
// ("unclosed character class", "invalid character range", "unknown character
// class", "dangling '\\'").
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
  // One step of the pattern's automaton.
  struct Token {
    enum class Kind {
      Byte,     // the byte `byte`
      Set,      // a byte of `set` ("?" and classes; never "/")
      Star,     // any bytes but "/", as often as they come
      AnyStar,  // any bytes, "/" included ("**" spanning folders)
      Fork,     // reads nothing: goes on to the next token, or to `skip`
    };
    Kind kind = Kind::Byte;
    unsigned char byte = 0;
    std::array<std::uint64_t, 4> set{};  // Set only: bit b set for byte b
    std::size_t skip = 0;  // Fork only: the token after a "**/" that may match no folder
  };
  std::string text;  // the line as written, for diagnostics
  bool negated = false;
  bool folders_only = false;
  bool name_only = false;  // no "/" in the pattern: matched against the last name
  std::vector<Token> tokens;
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

// What the rules say about `path` (a folder when `is_folder`): true when the
// last matching pattern excludes it, false when it is a negated one (the path
// is kept), none when no pattern matches or the path lies outside the root.
// Paths are read as is_ignored reads them.
std::optional<bool> ignore_verdict(const IgnoreMatcher& matcher, const std::filesystem::path& path, bool is_folder);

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
