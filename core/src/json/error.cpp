/*
 * Composes the wording of JSON reading errors. The builders for a wrong type or value describe
 * what was found through found_text, which escapes strings and limits their length; those for
 * unknown names list the accepted ones through one_of. Error::text adds the line and column last,
 * and only when the error carries a position.
 */
#include "core/src/json/error.h"

#include <cstdio>

#include "core/src/json/writer.h"

namespace zarp::json {

std::string Error::text() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

std::string describe(const Error& e) { return e.text(); }

namespace {

// Renders a string the way diagnostics show it: between double quotes, with
// quotes, backslashes and control characters escaped so the text stays on one
// line and unambiguous.
void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // The continue statements in this switch advance the byte loop, so a character with a short
      // escape never reaches the control check or the plain copy below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    unsigned code = 0;
    bool control = false;
    if (c < 0x20 || c == 0x7f) {
      code = c;
      control = true;
    } else if (c == 0xc2 && i + 1 < s.size()) {
      // U+0080..U+009F, the C1 controls, encode as C2 80..C2 9F.
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) {
        code = d;
        control = true;
        ++i;
      }
    }
    if (control) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", code);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out;
  append_debug_string(out, s);
  return out;
}

namespace {
// The most of a string that a diagnostic shows.
constexpr size_t kFoundTextShown = 100;
}  // namespace

std::string found_text(const Unexpected& u) {
  using K = Unexpected::Kind;
  switch (u.kind) {
    case K::Null: return "null";
    case K::Bool: return u.boolean ? "boolean `true`" : "boolean `false`";
    case K::Unsigned: return "integer `" + std::to_string(u.unsigned_value) + "`";
    case K::Signed: return "integer `" + std::to_string(u.signed_value) + "`";
    case K::Float: {
      std::string s = "floating point `";
      append_f64(s, u.float_value);
      return s + "`";
    }
    case K::Str: {
      // A diagnostic shows the beginning of a long text, never the whole of
      // it: a value of many megabytes would otherwise come back in every
      // message about it.
      std::string s = "string ";
      if (u.str.size() <= kFoundTextShown) {
        append_debug_string(s, u.str);
        return s;
      }
      // Longer than the limit here, so str[cut] is a valid index. Stepping back over continuation
      // bytes keeps a character from being split: if a three-byte character fills bytes 99 to 101,
      // cut drops from 100 to 99 and the message says "the first 99 of".
      size_t cut = kFoundTextShown;
      while (cut > 0 && (static_cast<unsigned char>(u.str[cut]) & 0xC0) == 0x80) --cut;  // a whole character
      // Escaping follows the cut, so the quoted part may exceed 100 bytes; both counts in the
      // message refer to the unescaped text.
      append_debug_string(s, u.str.substr(0, cut));
      return s + "... (the first " + std::to_string(cut) + " of " + std::to_string(u.str.size()) + " bytes)";
    }
    case K::Seq: return "sequence";
    case K::Map: return "map";
    case K::UnitVariant: return "unit variant";
    case K::NewtypeVariant: return "newtype variant";
    case K::TupleVariant: return "tuple variant";
    case K::StructVariant: return "struct variant";
  }
  // Reached only if kind holds a value outside the cases above.
  return "";
}

std::string invalid_type(const Unexpected& found, std::string_view expected) {
  return "invalid type: " + found_text(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Unexpected& found, std::string_view expected) {
  return "invalid value: " + found_text(found) + ", expected " + std::string(expected);
}

std::string invalid_length(uint64_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// Names the choices according to their number: `a`, then `a` or `b`, then one of `a`, `b`, `c`. An
// empty span would leave "one of " with nothing after it, so both callers below handle that case
// first.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  std::string out = "unknown field `" + std::string(key) + "`";
  if (keys.empty()) return out + ", there are no fields";
  return out + ", expected " + one_of(keys);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `" + std::string(name) + "`";
  if (variants.empty()) return out + ", there are no variants";
  return out + ", expected " + one_of(variants);
}

}  // namespace zarp::json
