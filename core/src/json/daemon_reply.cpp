/*
 * Parses daemon replies: a general reply goes whole to the JSON parser, while the identity reply
 * is read token by token so that its raw text can also be checked for escapes.
 */
#include "core/src/json/daemon_reply.h"

namespace zarp::json {

namespace {

constexpr std::string_view kBorrowedString = "a borrowed string";

// Whether the string token that starts at text[open] holds an escape.
bool has_escape(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') return true;
    if (text[i] == '"') return false;
  }
  return false;
}

}  // namespace

Result<Value, Error> parse_daemon_reply(std::string_view text) { return parse(text); }

Result<std::string, Error> parse_daemon_identity_reply(std::string_view text) {
  TextReader reader(text);
  if (reader.peek_token() != '"') return Err{reader.invalid_type_here(kBorrowedString)};
  size_t open = text.find('"');
  std::string value;
  ZARP_TRY(reader.parse_string(value));
  // Checked on the raw text, since the decoded value no longer shows escapes; a malformed string
  // has already failed with its own error.
  if (has_escape(text, open)) return Err{reader.error(invalid_type(Unexpected::of_str(value), kBorrowedString))};
  ZARP_TRY(reader.finish());
  return value;
}

}  // namespace zarp::json
