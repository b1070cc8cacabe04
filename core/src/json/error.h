// Errors of the JSON core and the texts that reach the user.
//
// A failed read or write is one `Error`: a message text and, on text reading,
// the position where the reader stood. The message texts are part of the
// system's interface (a broken project file shows its exact reader message in
// the desktop), so every text the readers produce is composed here or listed
// in `syntax`. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarp::json {

// Line counts from 1; the column counts the bytes of the line up to and
// including the byte at which the reader stood, 0 at the very start of a line.
struct Position {
  uint64_t line = 1;
  uint64_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Error {
  std::string message;
  std::optional<Position> position;  // text reading only
  int io_errno = 0;                  // nonzero: the underlying read failed

  bool is_io() const { return io_errno != 0; }
  // The message with " at line L column C" when a position is known.
  std::string text() const;
  bool operator==(const Error&) const = default;
};
std::string describe(const Error& e);

// The syntax messages of text reading.
namespace syntax {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedQuote = "expected `\"`";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kExpectedNumericKey =
    "invalid value: expected key to be a number in quotes";
inline constexpr std::string_view kFloatKeyMustBeFinite = "float key must be finite (got NaN or +/-inf)";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace syntax

// What a reader met where it expected something else, for the "found" part of
// the invalid-type and invalid-value messages.
struct Unexpected {
  enum class Kind : uint8_t {
    Null,
    Bool,
    Unsigned,
    Signed,
    Float,
    Str,
    Seq,
    Map,
    UnitVariant,
    NewtypeVariant,
    TupleVariant,
    StructVariant,
  };
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double float_value = 0;
  std::string_view str;  // Str only; must outlive the call that renders it

  static Unexpected of(Kind k) {
    Unexpected u;
    u.kind = k;
    return u;
  }
  static Unexpected null() { return of(Kind::Null); }
  static Unexpected of_bool(bool b) { auto u = of(Kind::Bool); u.boolean = b; return u; }
  static Unexpected of_unsigned(uint64_t v) { auto u = of(Kind::Unsigned); u.unsigned_value = v; return u; }
  static Unexpected of_signed(int64_t v) { auto u = of(Kind::Signed); u.signed_value = v; return u; }
  static Unexpected of_float(double v) { auto u = of(Kind::Float); u.float_value = v; return u; }
  static Unexpected of_str(std::string_view s) { auto u = of(Kind::Str); u.str = s; return u; }
  static Unexpected seq() { return of(Kind::Seq); }
  static Unexpected map() { return of(Kind::Map); }
};

// "null", "boolean `true`", "integer `5`", "floating point `1.0`",
// "string \"x\"", "sequence", "map", "unit variant", ...
std::string found_text(const Unexpected& u);

// `s` between double quotes with quotes, backslashes and control characters
// escaped, as diagnostics show texts ("a\"b" -> "\"a\\\"b\"").
std::string debug_quoted(std::string_view s);

// Record-level messages.
std::string invalid_type(const Unexpected& found, std::string_view expected);
std::string invalid_value(const Unexpected& found, std::string_view expected);
std::string invalid_length(uint64_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown field `k`, expected ..." or ", there are no fields" for none.
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
// "unknown variant `v`, expected ..." or ", there are no variants" for none.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

}  // namespace zarp::json
