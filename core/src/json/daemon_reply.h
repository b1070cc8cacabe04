// The first step of reading any reply of the project daemon: the whole reply
// text into a value tree, from which the reply's records are then read; and
// the check of the daemon's identity reply (a bare JSON string).
//
// Both fail with the reader's error and its position; neither returns a
// partial value. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/src/json/value.h"

namespace zarp::json {

// One JSON value (objects sorted by key, the last of repeated keys kept),
// then only blanks.
Result<Value, Error> parse_daemon_reply(std::string_view text);

// The string the identity reply holds. It must be a JSON string without
// escape sequences: any other value, or a string with an escape, fails with
// "invalid type: …, expected a borrowed string".
Result<std::string, Error> parse_daemon_identity_reply(std::string_view text);

}  // namespace zarp::json
