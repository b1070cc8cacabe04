#include "local/src/common/ignore.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "core/src/json/utf8.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "platform/src/file.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using Token = IgnoreRule::Token;

using Set = std::array<std::uint64_t, 4>;

void set_add(Set& set, unsigned lo, unsigned hi) {
  for (unsigned b = lo; b <= hi; ++b) set[b >> 6] |= std::uint64_t{1} << (b & 63);
}
bool set_has(const Set& set, unsigned char b) { return (set[b >> 6] >> (b & 63)) & 1; }

IgnorePatternError pattern_error(std::string_view line, const char* message) {
  return IgnorePatternError{std::string(line), message};
}

// The ASCII bytes of a POSIX class name; false for an unknown name.
bool add_posix_class(Set& set, std::string_view name) {
  bool known = false;
  for (unsigned b = 0; b < 128; ++b) {
    const int c = static_cast<int>(b);
    bool in = false;
    if (name == "alnum") in = std::isalnum(c), known = true;
    else if (name == "alpha") in = std::isalpha(c), known = true;
    else if (name == "blank") in = c == ' ' || c == '\t', known = true;
    else if (name == "cntrl") in = std::iscntrl(c), known = true;
    else if (name == "digit") in = std::isdigit(c), known = true;
    else if (name == "graph") in = std::isgraph(c), known = true;
    else if (name == "lower") in = std::islower(c), known = true;
    else if (name == "print") in = std::isprint(c), known = true;
    else if (name == "punct") in = std::ispunct(c), known = true;
    else if (name == "space") in = std::isspace(c), known = true;
    else if (name == "upper") in = std::isupper(c), known = true;
    else if (name == "xdigit") in = std::isxdigit(c), known = true;
    if (!known) return false;
    if (in) set_add(set, b, b);
  }
  return true;
}

// The class that starts after the "[" at `i`; leaves `i` after its "]".
// A "]" right after the opening (and its negation) is a member; "-" between
// two members is a range; "[:name:]" adds a POSIX class; "\" escapes.
Result<Token, IgnorePatternError> parse_class(std::string_view p, std::size_t& i, std::string_view line) {
  Token t;
  t.kind = Token::Kind::Set;
  bool negated = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    ++i;
  }
  const auto unclosed = [&] { return Err{pattern_error(line, "unclosed character class")}; };
  std::optional<unsigned char> previous;  // a member that may start a range
  for (bool first = true;; first = false) {
    if (i >= p.size()) return unclosed();
    if (p[i] == ']' && !first) break;
    if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const std::size_t close = p.find(":]", i + 2);
      if (close != std::string_view::npos) {
        if (!add_posix_class(t.set, p.substr(i + 2, close - i - 2)))
          return Err{pattern_error(line, "unknown character class")};
        i = close + 2;
        previous.reset();
        continue;
      }
    }
    if (p[i] == '-' && previous && i + 1 < p.size() && p[i + 1] != ']') {
      ++i;
      if (p[i] == '\\' && ++i >= p.size()) return unclosed();
      const auto hi = static_cast<unsigned char>(p[i++]);
      if (hi < *previous) return Err{pattern_error(line, "invalid character range")};
      set_add(t.set, *previous, hi);
      previous.reset();
      continue;
    }
    if (p[i] == '\\' && ++i >= p.size()) return unclosed();
    const auto b = static_cast<unsigned char>(p[i++]);
    set_add(t.set, b, b);
    previous = b;
  }
  ++i;
  if (negated)
    for (auto& word : t.set) word = ~word;
  t.set['/' >> 6] &= ~(std::uint64_t{1} << ('/' & 63));
  return t;
}

Token byte_token(char c) { return Token{Token::Kind::Byte, static_cast<unsigned char>(c), {}, 0}; }

// The automaton of a pattern (its leading "/" already removed). A run of
// two or more "*" is a globstar when it fills a whole component: at the
// start or after "/", and at the end or before "/".
Result<std::vector<Token>, IgnorePatternError> compile(std::string_view p, std::string_view line) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      std::size_t run = i;
      while (run < p.size() && p[run] == '*') ++run;
      const bool whole = run - i >= 2 && (i == 0 || p[i - 1] == '/') && (run == p.size() || p[run] == '/');
      if (!whole) {
        if (out.empty() || out.back().kind != Token::Kind::Star) out.push_back(Token{Token::Kind::Star});
      } else if (run == p.size()) {
        out.push_back(Token{Token::Kind::AnyStar});  // "a/**", or "**" alone
      } else if (out.size() >= 3 && out.back().kind == Token::Kind::Byte && out.back().byte == '/' &&
                 out[out.size() - 3].kind == Token::Kind::Fork) {
        // "**/**/" is one "**/": the automaton stays as small as the pattern.
        ++run;
      } else {
        // "**/": nothing, or any bytes up to a "/". The way past it starts
        // before the "**" reads anything, so it never skips from inside a name.
        const std::size_t at = out.size();
        out.push_back(Token{Token::Kind::Fork});
        out.push_back(Token{Token::Kind::AnyStar});
        out.push_back(byte_token('/'));
        out[at].skip = at + 3;
        ++run;
      }
      i = run;
      continue;
    }
    if (c == '?') {
      Token t{Token::Kind::Set};
      set_add(t.set, 0, 255);
      t.set['/' >> 6] &= ~(std::uint64_t{1} << ('/' & 63));
      out.push_back(t);
      ++i;
    } else if (c == '[') {
      ++i;
      out.push_back(ZARP_TRY(parse_class(p, i, line)));
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return Err{pattern_error(line, "dangling '\\'")};
      out.push_back(byte_token(p[i + 1]));
      i += 2;
    } else {
      out.push_back(byte_token(c));
      ++i;
    }
  }
  return out;
}

// Adds `state` and what it reaches without reading a byte to `states`.
// Every such way leads forward, so one pass in order closes a set.
void close_states(const std::vector<Token>& tokens, std::vector<char>& states) {
  for (std::size_t s = 0; s < tokens.size(); ++s) {
    if (!states[s]) continue;
    const Token& t = tokens[s];
    if (t.kind == Token::Kind::Star || t.kind == Token::Kind::AnyStar || t.kind == Token::Kind::Fork) states[s + 1] = 1;
    if (t.kind == Token::Kind::Fork) states[t.skip] = 1;
  }
}

// Whether the tokens match the whole text: the states before each token
// that the text so far can reach, advanced one byte at a time.
bool tokens_match(const std::vector<Token>& tokens, std::string_view text) {
  const std::size_t n = tokens.size();
  std::vector<char> now(n + 1, 0), next(n + 1, 0);
  now[0] = 1;
  close_states(tokens, now);
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t s = 0; s < n; ++s) {
      if (!now[s]) continue;
      const Token& t = tokens[s];
      switch (t.kind) {
        case Token::Kind::Byte:
          if (b == t.byte) next[s + 1] = 1, any = true;
          break;
        case Token::Kind::Set:
          if (set_has(t.set, b)) next[s + 1] = 1, any = true;
          break;
        case Token::Kind::Star:
          if (b != '/') next[s] = 1, any = true;
          break;
        case Token::Kind::AnyStar:
          next[s] = 1, any = true;
          break;
        case Token::Kind::Fork:
          break;
      }
    }
    if (!any) return false;
    close_states(tokens, next);
    now.swap(next);
  }
  return now[n] != 0;
}

// The line with its trailing spaces removed, except a space escaped by "\"
// (a "\" escapes the byte after it, so "a\\ " loses its space).
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t keep = line.size();
  std::optional<std::size_t> spaces_from;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!spaces_from) spaces_from = i;
      continue;
    }
    if (line[i] == '\\' && ++i >= line.size()) return line;  // a dangling "\" keeps everything
    spaces_from.reset();
  }
  if (spaces_from) keep = *spaces_from;
  return line.substr(0, keep);
}

// The path a rule is asked about, relative to its matcher's root: its last
// name and its names joined by "/".
struct AskedPath {
  std::string_view last;
  std::string joined;
};

std::optional<bool> rule_verdict(const IgnoreRule& r, const AskedPath& asked, bool is_folder) {
  if (r.folders_only && !is_folder) return std::nullopt;
  if (!tokens_match(r.tokens, r.name_only ? asked.last : std::string_view(asked.joined))) return std::nullopt;
  return !r.negated;
}

// The components of `path` without a leading ".": a tree walk asks about
// every entry, each below the same long root.
std::vector<std::string_view> component_views(const fs::path& path) {
  std::vector<std::string_view> out = path_component_views(path);
  if (!out.empty() && out.front() == ".") out.erase(out.begin());
  return out;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::string describe(const IgnoreFileError& e) {
  std::string out = e.path.string() + ": ";
  if (e.line) out += "line " + std::to_string(*e.line) + ": ";
  if (const auto* io = std::get_if<IoError>(&e.error)) return out + local::describe(*io);
  const auto& p = std::get<IgnorePatternError>(e.error);
  return out + "error parsing glob '" + p.pattern + "': " + p.message;
}

IgnoreMatcher ignore_matcher(fs::path root) {
  const std::string& s = root.native();
  if (s.starts_with("./") && s.size() > 2) root = fs::path(s.substr(2));
  return IgnoreMatcher{std::move(root), {}};
}

Result<void, IgnorePatternError> add_ignore_line(IgnoreMatcher& matcher, std::string_view line) {
  if (line.empty() || line.front() == '#') return {};
  std::string_view p = trim_trailing_spaces(line);
  IgnoreRule rule;
  rule.text = std::string(line);
  if (p.starts_with('!')) {
    rule.negated = true;
    p.remove_prefix(1);
  }
  // Only one "/" goes: "raw//" names the path "raw/", which no entry has.
  if (p.ends_with('/')) {
    rule.folders_only = true;
    p.remove_suffix(1);
  }
  rule.name_only = p.find('/') == std::string_view::npos;
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.empty()) return {};
  rule.tokens = ZARP_TRY(compile(p, line));
  matcher.rules.push_back(std::move(rule));
  return {};
}

std::optional<bool> ignore_verdict(const IgnoreMatcher& matcher, const fs::path& path, bool is_folder) {
  if (matcher.rules.empty()) return std::nullopt;
  std::vector<std::string_view> names = component_views(path);
  const std::vector<std::string_view> root = component_views(matcher.root);
  size_t from = 0;
  if (names.size() >= 2 && !root.empty() && names.size() >= root.size() &&
      std::equal(root.begin(), root.end(), names.begin())) {
    from = root.size();
  } else if (!names.empty() && names.front() == "/") {
    return std::nullopt;  // outside the root: the rules do not speak about it
  }
  if (from == names.size()) return std::nullopt;  // the root itself
  AskedPath asked{names.back(), {}};
  for (size_t i = from; i < names.size(); ++i) {
    if (i > from) asked.joined += '/';
    asked.joined += names[i];
  }
  for (auto it = matcher.rules.rbegin(); it != matcher.rules.rend(); ++it)
    if (auto verdict = rule_verdict(*it, asked, is_folder)) return verdict;
  return std::nullopt;
}

bool is_ignored(const IgnoreMatcher& matcher, const fs::path& path, bool is_folder) {
  return ignore_verdict(matcher, path, is_folder).value_or(false);
}

Result<IgnoreMatcher, std::vector<IgnoreFileError>> read_ignore_file(const fs::path& file, fs::path root) {
  std::vector<IgnoreFileError> errors;
  auto opened = platform::ReadableFile::open(file.string());
  if (!opened.ok()) return Err{std::vector{IgnoreFileError{file, std::nullopt, IoError::from_os(opened.error())}}};
  platform::ReadableFile in = std::move(opened).value();
  std::string text;
  std::optional<IoError> read_error;
  std::uint8_t buf[8192];
  while (true) {
    auto n = in.read(buf, sizeof buf);
    if (!n.ok()) {
      read_error = IoError::from_os(n.error());
      break;
    }
    if (n.value() == 0) break;
    text.append(reinterpret_cast<const char*>(buf), n.value());
  }
  // After a read error only the complete lines count; the error belongs to
  // the line being read.
  if (read_error) text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);

  IgnoreMatcher matcher = ignore_matcher(std::move(root));
  std::string_view rest = text;
  std::size_t line_no = 0;
  while (!rest.empty()) {
    ++line_no;
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line_no == 1)
      while (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    if (!json::is_valid_utf8(line)) {
      errors.push_back(IgnoreFileError{
          file, line_no, IoError{ErrorKind::InvalidData, "stream did not contain valid UTF-8"}});
      read_error.reset();
      break;
    }
    if (auto added = add_ignore_line(matcher, line); !added.ok())
      errors.push_back(IgnoreFileError{file, line_no, std::move(added).error()});
  }
  if (read_error) errors.push_back(IgnoreFileError{file, line_no + 1, std::move(*read_error)});
  if (!errors.empty()) return Err{std::move(errors)};
  return matcher;
}

Result<std::optional<IgnoreMatcher>, std::vector<IgnoreFileError>> load_project_ignore(const fs::path& project) {
  auto read = read_ignore_file(project / kIgnoreFile, project);
  if (read.ok()) return std::optional<IgnoreMatcher>(std::move(read).value());
  std::vector<IgnoreFileError> errors = std::move(read).error();
  if (errors.size() == 1 && !errors.front().line) {
    const auto* io = std::get_if<IoError>(&errors.front().error);
    if (io && io->kind == ErrorKind::NotFound) return std::optional<IgnoreMatcher>();
  }
  return Err{std::move(errors)};
}

}  // namespace zarp::local
