#include "local/src/common/ignore.h"

#include <algorithm>
#include <cstdint>

#include "core/src/json/utf8.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "platform/src/file.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using Token = IgnoreRule::Token;
using Component = IgnoreRule::Component;

// The code point at `i` and its length in bytes. A byte that does not start a
// well-formed sequence stands for itself, so names that are not UTF-8 still
// match byte by byte.
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len <= 1 || i + len > s.size() || !json::is_valid_utf8(s.substr(i, len))) return {b, 1};
  std::uint32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

IgnorePatternError pattern_error(std::string_view line, const char* message) {
  return IgnorePatternError{std::string(line), message};
}

// Parses the class that starts after the "[" at `i`; leaves `i` after "]".
Result<Token, IgnorePatternError> parse_class(std::string_view p, std::size_t& i, std::string_view line) {
  Token t;
  t.kind = Token::Kind::Class;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    t.negated = true;
    ++i;
  }
  bool first = true;
  auto member = [&]() -> Result<std::uint32_t, IgnorePatternError> {
    if (p[i] == '\\') {
      if (++i >= p.size()) return Err{pattern_error(line, "unclosed character class")};
    }
    auto [cp, len] = code_point_at(p, i);
    i += len;
    return cp;
  };
  while (true) {
    if (i >= p.size()) return Err{pattern_error(line, "unclosed character class")};
    if (p[i] == ']' && !first) break;
    first = false;
    const std::uint32_t lo = ZARP_TRY(member());
    std::uint32_t hi = lo;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      hi = ZARP_TRY(member());
      if (hi < lo) return Err{pattern_error(line, "invalid character range")};
    }
    t.ranges.emplace_back(lo, hi);
  }
  ++i;
  return t;
}

// Splits the pattern into "/"-separated components of tokens.
Result<std::vector<Component>, IgnorePatternError> compile(std::string_view p, std::string_view line) {
  std::vector<Component> out(1);
  bool only_stars = true;
  std::size_t stars = 0;
  auto close_component = [&] {
    if (only_stars && stars >= 2) {
      // "**/**" means what one "**" does; merging them keeps matching linear
      // in the number of globstars instead of exponential.
      if (out.size() >= 2 && out[out.size() - 2].globstar)
        out.pop_back();
      else
        out.back() = Component{true, {}};
    }
    only_stars = true;
    stars = 0;
  };
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '/') {
      close_component();
      out.emplace_back();
      ++i;
      continue;
    }
    std::vector<Token>& tokens = out.back().tokens;
    if (c == '*') {
      ++stars;
      if (tokens.empty() || tokens.back().kind != Token::Kind::Star) tokens.push_back(Token{Token::Kind::Star});
      ++i;
      continue;
    }
    only_stars = false;
    if (c == '?') {
      tokens.push_back(Token{Token::Kind::AnyChar});
      ++i;
    } else if (c == '[') {
      ++i;
      tokens.push_back(ZARP_TRY(parse_class(p, i, line)));
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return Err{pattern_error(line, "dangling '\\'")};
      tokens.push_back(Token{Token::Kind::Literal, p[i + 1]});
      i += 2;
    } else {
      tokens.push_back(Token{Token::Kind::Literal, c});
      ++i;
    }
  }
  close_component();
  return out;
}

bool class_matches(const Token& t, std::uint32_t cp) {
  const bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                              [&](const auto& r) { return r.first <= cp && cp <= r.second; });
  return in != t.negated;
}

// Whether the tokens match the whole name; "*" backtracks one code point at
// a time, which is enough because it is the only variable-width token.
bool name_matches(const std::vector<Token>& tokens, std::string_view name) {
  std::size_t ti = 0, ni = 0;
  std::size_t star_ti = std::string_view::npos, star_ni = 0;
  while (ni < name.size()) {
    bool advanced = false;
    if (ti < tokens.size()) {
      const Token& t = tokens[ti];
      if (t.kind == Token::Kind::Star) {
        star_ti = ti++;
        star_ni = ni;
        continue;
      }
      if (t.kind == Token::Kind::Literal) {
        if (name[ni] == t.literal) {
          ++ti;
          ++ni;
          advanced = true;
        }
      } else {
        auto [cp, len] = code_point_at(name, ni);
        if (t.kind == Token::Kind::AnyChar || class_matches(t, cp)) {
          ++ti;
          ni += len;
          advanced = true;
        }
      }
    }
    if (advanced) continue;
    if (star_ti == std::string_view::npos) return false;
    star_ni += code_point_at(name, star_ni).second;
    ni = star_ni;
    ti = star_ti + 1;
  }
  while (ti < tokens.size() && tokens[ti].kind == Token::Kind::Star) ++ti;
  return ti == tokens.size();
}

bool components_match(const std::vector<Component>& pcs, std::size_t pi, const std::vector<std::string>& names,
                      std::size_t ni) {
  if (pi == pcs.size()) return ni == names.size();
  const Component& c = pcs[pi];
  if (c.globstar) {
    // A trailing "**" stands for what lies inside, so it needs one name.
    if (pi + 1 == pcs.size()) return ni < names.size();
    for (std::size_t k = ni; k <= names.size(); ++k)
      if (components_match(pcs, pi + 1, names, k)) return true;
    return false;
  }
  return ni < names.size() && name_matches(c.tokens, names[ni]) && components_match(pcs, pi + 1, names, ni + 1);
}

bool rule_matches(const IgnoreRule& r, const std::vector<std::string>& names, bool is_folder) {
  if (names.empty() || (r.folders_only && !is_folder)) return false;
  if (r.anchored) return components_match(r.components, 0, names, 0);
  return components_match(r.components, 0, {names.back()}, 0);
}

std::vector<std::string> without_leading_dot(std::vector<std::string> c) {
  if (!c.empty() && c.front() == ".") c.erase(c.begin());
  return c;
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
  std::string_view p = line;
  if (p.empty() || p.front() == '#') return {};
  while (!p.empty() && p.back() == ' ' && !(p.size() >= 2 && p[p.size() - 2] == '\\')) p.remove_suffix(1);
  IgnoreRule rule;
  rule.text = std::string(line);
  if (p.starts_with('!')) {
    rule.negated = true;
    p.remove_prefix(1);
  }
  while (p.ends_with('/')) {
    rule.folders_only = true;
    p.remove_suffix(1);
  }
  rule.anchored = p.find('/') != std::string_view::npos;
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.empty()) return {};
  rule.components = ZARP_TRY(compile(p, line));
  matcher.rules.push_back(std::move(rule));
  return {};
}

bool is_ignored(const IgnoreMatcher& matcher, const fs::path& path, bool is_folder) {
  if (matcher.rules.empty()) return false;
  std::vector<std::string> names = without_leading_dot(path_components(path));
  const std::vector<std::string> root = without_leading_dot(path_components(matcher.root));
  if (names.size() >= 2 && !root.empty() && names.size() >= root.size() &&
      std::equal(root.begin(), root.end(), names.begin())) {
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(root.size()));
  } else if (!names.empty() && names.front() == "/") {
    return false;  // outside the root: the rules do not speak about it
  }
  for (auto it = matcher.rules.rbegin(); it != matcher.rules.rend(); ++it)
    if (rule_matches(*it, names, is_folder)) return !it->negated;
  return false;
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
