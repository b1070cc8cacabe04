// The three-state edit of an optional text property, as the bulk property
// commands receive it: leave the property as it is (JSON null), clear it
// (the empty string), or set it to a text (any other string, escapes decoded,
// taken exactly: no trimming). The key of such an edit must be present; null
// is the way to leave the property unchanged.
//
// Any other JSON type fails with "invalid type: ..., expected an optional
// string". Plain values; pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "core/src/json/record.h"

namespace zarp::desktop {

struct OptionalTextEdit {
  enum class State : uint8_t { Leave, Clear, Set };
  State state = State::Leave;
  std::string text;  // Set only; never empty

  static OptionalTextEdit leave() { return {}; }
  static OptionalTextEdit clear() { return {State::Clear, {}}; }
  // An empty `text` is a clear: an empty text is never set.
  static OptionalTextEdit set(std::string text);
  bool operator==(const OptionalTextEdit&) const = default;
};

// `property` after `edit`: unchanged, absent, or the edit's text.
void apply_edit(std::optional<std::string>& property, const OptionalTextEdit& edit);

// Reads the string form of an edit at the reader's position (the record
// readers have already taken the literal null): none for the empty string,
// else the decoded text. Consumes the blanks before the value and the string
// itself, nothing more. Fails with the reader's string errors, or with the
// invalid-type error expecting "an optional string" for any other value.
Result<std::optional<std::string>, json::Error> optional_text_from_json(json::TextReader& reader);

}  // namespace zarp::desktop

namespace zarp::json {

// Written as null, "" or the text.
ZARP_JSON_CODEC(desktop::OptionalTextEdit);

}  // namespace zarp::json
