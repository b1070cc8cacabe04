// Word-at-a-time scanning of JSON string bytes, shared by the reader and the
// writers: a byte is special when it is a quote, a backslash or below U+0020.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace zarp::json::detail {

// The high bit of every byte of `v` that may be special. The lowest one
// marked is exact (the first special byte); marks above it may be false.
inline uint64_t string_special_marks(uint64_t v) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  uint64_t q = v ^ (ones * '"');
  uint64_t b = v ^ (ones * '\\');
  uint64_t t = ((q - ones) & ~q) | ((b - ones) & ~b) | ((v - ones * 0x20) & ~v);
  return t & highs;
}

inline bool has_string_special(uint64_t v) { return string_special_marks(v) != 0; }

inline bool is_string_special(uint8_t c) { return c == '"' || c == '\\' || c < 0x20; }

// The first special byte in [p, end), or end.
inline const uint8_t* scan_plain(const uint8_t* p, const uint8_t* end) {
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if (const uint64_t marks = string_special_marks(v)) {
      // In memory order the first byte is the lowest on little-endian
      // machines; elsewhere the byte loop below finds it.
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(marks) / 8;
      break;
    }
    p += 8;
  }
  while (p < end && !is_string_special(*p)) ++p;
  return p;
}

// The first byte in [p, end) that is special or not ASCII, or end. A reader
// that stops here on a quote has a plain ASCII text with nothing to decode.
inline const uint8_t* scan_plain_ascii(const uint8_t* p, const uint8_t* end) {
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    // Bytes from 0x80 up set their own high bit and borrow nothing, so the
    // lowest mark stays exact.
    if (const uint64_t marks = string_special_marks(v) | (v & 0x8080808080808080ULL)) {
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(marks) / 8;
      break;
    }
    p += 8;
  }
  while (p < end && !is_string_special(*p) && *p < 0x80) ++p;
  return p;
}

}  // namespace zarp::json::detail
