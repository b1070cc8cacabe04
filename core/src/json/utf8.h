// UTF-8 helpers shared by the JSON reader and writers. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarp::json {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, no
// code point above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 encoding of `code_point` (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, uint32_t code_point);

// `s` with every ill-formed sequence replaced by U+FFFD; never fails.
std::string to_utf8_lossy(std::string_view s);

}  // namespace zarp::json
