/*
 * Validates, encodes and repairs UTF-8. scan_utf8 walks a text and reports where well-formed input
 * stops, and is_valid_utf8 reduces that report to a yes or no. to_utf8_lossy makes its own walk
 * with sequence_length, copying good sequences and putting U+FFFD for the rest. The second-byte
 * limits after E0, ED, F0 and F4 are spelled out in each of these walks, so a change to one has to
 * be repeated in the others.
 */
#include "core/src/json/utf8.h"

#include <cstring>

namespace zarp::json {

namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is
// ill-formed.
size_t sequence_length(const unsigned char* s, size_t n, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // gives 0 here.
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 1 >= n) return 0;
    unsigned char d = s[i + 1];
    if (c == 0xE0 && d < 0xA0) return 0;  // overlong
    if (c == 0xED && d > 0x9F) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 1 >= n) return 0;
    unsigned char d = s[i + 1];
    if (c == 0xF0 && d < 0x90) return 0;  // overlong
    if (c == 0xF4 && d > 0x8F) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

Utf8Scan scan_utf8(std::string_view str, size_t from) {
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  size_t n = str.size();
  size_t i = from;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t v;
      std::memcpy(&v, s + i, 8);
      // No high bit in eight bytes means eight ASCII bytes, whatever the machine's byte order.
      // Otherwise the code below advances by one character and the word test is tried again.
      if ((v & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0) return {i, i};
    for (size_t k = 1; k < len; ++k) {
      // Running out of text is not an error: E2 82 at the end gives bad = npos, while E2 41 gives
      // bad = i + 1.
      if (i + k >= n) return {i, std::string_view::npos};
      unsigned char d = s[i + k];
      bool fits = (d & 0xC0) == 0x80;
      if (k == 1) {
        if (c == 0xE0) fits = fits && d >= 0xA0;  // overlong
        if (c == 0xED) fits = fits && d <= 0x9F;  // surrogates
        if (c == 0xF0) fits = fits && d >= 0x90;  // overlong
        if (c == 0xF4) fits = fits && d <= 0x8F;  // above U+10FFFF
      }
      if (!fits) return {i, i + k};
    }
    i += len;
  }
  return {n, std::string_view::npos};
}

bool is_valid_utf8(std::string_view s) {
  Utf8Scan scan = scan_utf8(s, 0);
  // Both tests are needed, because a truncated last sequence leaves bad at npos but complete short
  // of the size.
  return scan.bad == std::string_view::npos && scan.complete == s.size();
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_utf8_lossy(std::string_view str) {
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  size_t n = str.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    size_t len = sequence_length(s, n, i);
    if (len) {
      out.append(str.substr(i, len));
      i += len;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skip the maximal prefix of a valid sequence as one replacement.
    size_t skip = 1;
    unsigned char c = s[i];
    size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
    // E2 82 41 skips two bytes for one U+FFFD and then copies the 41. ED A0 80 stops at once, so
    // each of its three bytes gets its own replacement.
    while (skip < want && i + skip < n && (s[i + skip] & 0xC0) == 0x80) {
      // Only continuation bytes that could still belong to this sequence.
      if (skip == 1) {
        unsigned char d = s[i + 1];
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
            (c == 0xF4 && d > 0x8F))
          break;
      }
      ++skip;
    }
    i += skip;
  }
  return out;
}

}  // namespace zarp::json
