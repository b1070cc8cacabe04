#include "local/project_daemon/src/query/search_matching.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "local/src/common/path_components.h"

namespace zarp::project_daemon {

namespace {

// The length of the white-space character at the front of `s` (0 when the
// front is not white space): ASCII blanks and the Unicode White_Space set.
size_t matching_white_space_length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::vector<std::string_view> matching_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    size_t blank = matching_white_space_length(s.substr(i));
    if (blank > 0) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += blank;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

bool matching_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
         });
}

// A decimal number in the usual notation: an optional sign, digits with an
// optional fraction (at least one digit in all) and an optional exponent; or
// inf, infinity or nan in any letter case. None when the word is not one.
std::optional<double> matching_parse_number(std::string_view word) {
  bool negative = false;
  std::string_view body = word;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (matching_iequals(body, "inf") || matching_iequals(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (matching_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  size_t digits = 0;
  while (i < body.size() && digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < body.size() && digit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity and too small zero, as the notation means.
    std::string copy(body);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

double matching_as_double(const MetadataNumber& n) {
  if (const auto* u = n.if_unsigned()) return static_cast<double>(*u);
  if (const auto* i = n.if_signed()) return static_cast<double>(*i);
  return *n.if_float();
}

// The same kind and equal; arrays element by element with this rule alone.
bool matching_same_value(const MetadataValue& a, const MetadataValue& b) {
  if (a.kind() != b.kind()) return false;
  if (const auto* q = a.if_quantity()) {
    const auto* r = b.if_quantity();
    return q->magnitude == r->magnitude && q->unit == r->unit;
  }
  // Lists element by element with this same rule, which for lists is their
  // own equality: one walk over both, no element decoded.
  if (const auto* list = a.if_list()) return *list == *b.if_list();
  return a == b;
}

bool matching_text_condition(const TextCondition& condition, const std::optional<std::string>& property) {
  if (!condition) return true;
  return *condition == property;
}

bool matching_tags(const std::vector<std::string>& wanted, const std::vector<std::string>& tags) {
  return std::all_of(wanted.begin(), wanted.end(),
                     [&](const std::string& t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); });
}

bool matching_metadata(const std::vector<Metadatum>& wanted, const Metadata& metadata) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const Metadatum& m) {
    auto it = metadata.find(m.key);
    return it != metadata.end() && metadatum_matches(m.value, it->second);
  });
}

}  // namespace

bool metadatum_matches(const MetadataValue& filter, const MetadataValue& stored) {
  const auto* quantity = stored.if_quantity();
  const auto* text = filter.if_text();
  if (quantity != nullptr && text != nullptr) {
    auto words = matching_words(*text);
    if (words.size() != 2) return false;
    auto magnitude = matching_parse_number(words[0]);
    return magnitude && *magnitude == quantity->magnitude && words[1] == quantity->unit;
  }
  const auto* a = filter.if_number();
  const auto* b = stored.if_number();
  if (a != nullptr && b != nullptr) return matching_as_double(*a) == matching_as_double(*b);  // NaN never equals
  return matching_same_value(filter, stored);
}

bool container_query_matches(const ContainerQuery& query, const ContainerProperties& properties) {
  if (query.name && *query.name != properties.name) return false;
  if (!matching_text_condition(query.kind, properties.kind)) return false;
  return matching_tags(query.tags, properties.tags) && matching_metadata(query.metadata, properties.metadata);
}

bool asset_query_matches(const AssetQuery& query, const Asset& asset) {
  if (query.path && !local::same_path(*query.path, asset.path)) return false;
  if (!matching_text_condition(query.name, asset.properties.name)) return false;
  if (!matching_text_condition(query.kind, asset.properties.kind)) return false;
  return matching_tags(query.tags, asset.properties.tags) && matching_metadata(query.metadata, asset.properties.metadata);
}

}  // namespace zarp::project_daemon
