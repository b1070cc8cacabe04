// Word-at-a-time scanning of JSON string bytes, shared by the reader and the
// writers: a byte is special when it is a quote, a backslash or below U+0020.
#pragma once

#include <cstdint>
#include <cstring>

namespace zarp::json::detail {

inline bool has_string_special(uint64_t v) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  uint64_t q = v ^ (ones * '"');
  uint64_t b = v ^ (ones * '\\');
  uint64_t t = ((q - ones) & ~q) | ((b - ones) & ~b) | ((v - ones * 0x20) & ~v);
  return (t & highs) != 0;
}

inline bool is_string_special(uint8_t c) { return c == '"' || c == '\\' || c < 0x20; }

// The first special byte in [p, end), or end.
inline const uint8_t* scan_plain(const uint8_t* p, const uint8_t* end) {
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if (has_string_special(v)) break;
    p += 8;
  }
  while (p < end && !is_string_special(*p)) ++p;
  return p;
}

}  // namespace zarp::json::detail
