// UTF-8 helpers shared by the JSON reader and writers. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarp::json {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, no
// code point above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Where a text stops being well-formed UTF-8, scanning from `from` (which
// must start a sequence): `complete` is the end of the last complete
// sequence, `bad` the index of the first byte that makes the text ill-formed
// (a byte that cannot start a sequence, or the byte that breaks one), or
// npos. A sequence cut short by the end of the text is not bad: it ends
// `complete`, and more bytes may still complete it.
struct Utf8Scan {
  size_t complete = 0;
  size_t bad = std::string_view::npos;
};
Utf8Scan scan_utf8(std::string_view s, size_t from);

// Appends the UTF-8 encoding of `code_point` (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, uint32_t code_point);

// `s` with every ill-formed sequence replaced by U+FFFD; never fails.
std::string to_utf8_lossy(std::string_view s);

}  // namespace zarp::json
