/*
 * Turns JSON bytes into tokens, keys and decoded texts through one moving window: buf_begin_, cur_
 * and end_ bound the bytes at hand, and refill() replaces them when they run out. Callers look
 * with peek_token(), then call the method that fits the byte seen. Containers go begin, next until
 * it returns false, then end, with the caller's `first` flag carrying the comma state. Errors take
 * their position from the cursor and peeked_, so what was consumed or peeked before a failure
 * decides the reported line and column. A failed source read surfaces as kEof, and error() turns
 * it into the I/O error.
 */
#include "core/src/json/reader.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/src/json/string_scan.h"
#include "core/src/json/utf8.h"

namespace zarp::json {

using namespace syntax;

// The final return is reached only if kind holds a value outside the enumeration.
Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::Unsigned: return Unexpected::of_unsigned(u);
    case Kind::Signed: return Unexpected::of_signed(i);
    case Kind::Float: return Unexpected::of_float(f);
  }
  return Unexpected::null();
}

// The whole text is the window from the start. exhausted_ is set at once so that refill() returns
// before it touches source_, which stays null here.
TextReader::TextReader(std::string_view text) {
  buf_begin_ = cur_ = reinterpret_cast<const uint8_t*>(text.data());
  end_ = cur_ + text.size();
  exhausted_ = true;
  reserve_budget_ = text.size();
}

// All three pointers meet, so the window is empty and the first look at a byte triggers the first
// read.
TextReader::TextReader(ByteSource& source) : source_(&source) {
  buf_begin_ = cur_ = end_ = buffer_;
}

// Call only with the window used up, since the old bytes are dropped and buffer_ is overwritten.
// False covers both the end of input and a failed read; either one sets exhausted_, so the source
// is not asked again.
bool TextReader::refill() {
  if (exhausted_) return false;
  // Must run before the pointers are reset. Adding the old window's length keeps offset()
  // continuous: after one full buffer base_ is 8192 while cur_ - buf_begin_ starts again at 0.
  base_ += static_cast<uint64_t>(end_ - buf_begin_);
  buf_begin_ = cur_ = end_ = buffer_;
  auto got = source_->read(buffer_, kBufferSize);
  if (!got.ok()) {
    // io_errno_ doubles as the failure flag, so an error whose code is 0 is stored as EIO to stay
    // visible.
    io_errno_ = got.error().code ? got.error().code : EIO;
    exhausted_ = true;
    return false;
  }
  if (*got == 0) {
    exhausted_ = true;
    return false;
  }
  end_ = cur_ + *got;
  return true;
}

// Setting peeked_ moves the reported position onto this byte although cur_ has not advanced.
inline int TextReader::peek_byte() {
  if (cur_ == end_ && !refill()) return kEof;
  peeked_ = true;
  return *cur_;
}

// The byte is consumed before newline() runs, because newline() takes the current offset as the
// start of the next line.
inline int TextReader::next_byte() {
  int c = peek_byte();
  if (c != kEof) {
    consume();
    if (c == '\n') newline();
  }
  return c;
}

// Gives the same answer for a byte that was peeked and one that was consumed. In `ab`, peeking at
// b gives column 1 + 1 - 0 = 2, and consuming it gives 2 - 0 = 2. A peeked line feed likewise
// already counts as the next line, column 0.
Position TextReader::position() const {
  uint64_t off = offset();
  if (peeked_ && cur_ < end_) {
    if (*cur_ == '\n') return {line_ + 1, 0};
    return {line_, off + 1 - line_start_};
  }
  return {line_, off - line_start_};
}

Error TextReader::error(std::string_view message) const {
  // A pending read failure replaces whatever message the caller chose, which is why the parse
  // methods can treat kEof as a plain end of input.
  if (io_errno_) return Error{std::strerror(io_errno_), std::nullopt, io_errno_};
  return Error{std::string(message), position(), 0};
}

// Advances cur_ directly rather than through consume(), so peeked_ can be stale inside the loop.
// It is set again on the way out: true on a token, false when the window runs out.
int TextReader::skip_blanks() {
  for (;;) {
    while (cur_ < end_) {
      uint8_t c = *cur_;
      if (c == ' ') {
        // Indentation comes in long runs of spaces: pass them 8 at a time.
        ++cur_;
        while (end_ - cur_ >= 8) {
          uint64_t v;
          std::memcpy(&v, cur_, 8);
          const uint64_t other = v ^ 0x2020202020202020ULL;  // non-zero bytes: not a space
          // The first nonzero byte in memory order is the first non-space, and counting zero bits
          // from that end finds it. With four spaces and then a quote on a little-endian machine,
          // byte 4 is 0x22 ^ 0x20 = 0x02, so 33 zero bits precede it and 33 / 8 = 4 bytes are
          // passed.
          if (other != 0) {
            if constexpr (std::endian::native == std::endian::little)
              cur_ += std::countr_zero(other) / 8;
            else
              cur_ += std::countl_zero(other) / 8;
            break;
          }
          cur_ += 8;
        }
      } else if (c == '\t' || c == '\r') {
        ++cur_;
      } else if (c == '\n') {
        ++cur_;
        newline();
      } else {
        peeked_ = true;
        return c;
      }
    }
    peeked_ = false;
    if (!refill()) return kEof;
  }
}

// Checks the letters after the first one, which the caller has already consumed. A mismatching
// byte is consumed too, so `nulx` is reported at column 4.
Result<void, Error> TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = next_byte();
    if (c == kEof) return Err{error(kEofValue)};
    if (c != static_cast<unsigned char>(expected)) return Err{error(kExpectedIdent)};
  }
  return {};
}

Result<void, Error> TextReader::parse_null() {
  consume();
  return parse_ident("ull");
}

Result<bool, Error> TextReader::parse_bool() {
  // Reads through cur_ without a bounds check, relying on the earlier peek_token() to have put a
  // byte there.
  bool value = *cur_ == 't';
  consume();
  ZARP_TRY(parse_ident(value ? "rue" : "alse"));
  return value;
}

// ---------------------------------------------------------------- numbers

Result<Number, Error> TextReader::parse_number() {
  bool negative = false;
  if (peek_byte() == '-') {
    consume();
    negative = true;
  }
  int c = next_byte();
  if (c == kEof) return Err{error(kEofValue)};
  uint64_t significand = 0;
  if (c == '0') {
    int p = peek_byte();
    // A leading zero must stand alone: `01` fails with the position on the 1, which is only
    // peeked.
    if (p >= '0' && p <= '9') return Err{error(kInvalidNumber)};
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<uint64_t>(c - '0');
    for (;;) {
      int p = peek_byte();
      if (p < '0' || p > '9') break;
      uint64_t digit = static_cast<uint64_t>(p - '0');
      // Tests for overflow before multiplying. The maximum is 18446744073709551615: with
      // significand 1844674407370955161 a digit 5 still fits, while for 6 the bound drops to
      // 1844674407370955160 and the number goes the float way.
      if (significand > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        // Too large for 64 bits: the number becomes a float.
        number_ = std::to_string(significand);
        while ((p = peek_byte()) >= '0' && p <= '9') {
          number_ += static_cast<char>(p);
          consume();
        }
        return finish_float(negative, true);
      }
      consume();
      significand = significand * 10 + digit;
    }
  } else {
    return Err{error(kInvalidNumber)};
  }

  int p = peek_byte();
  if (p == '.' || p == 'e' || p == 'E') {
    number_ = std::to_string(significand);
    // significand is 0 here only for a single leading `0`, as in 0.05; finish_float() then looks
    // for the first nonzero digit in the fraction.
    return finish_float(negative, significand != 0);
  }
  Number n;
  if (!negative) {
    n.kind = Number::Kind::Unsigned;
    n.u = significand;
  } else if (significand == 0) {
    n.kind = Number::Kind::Float;  // -0 is the float negative zero
    n.f = -0.0;
  } else if (significand <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    n.kind = Number::Kind::Signed;
    // The magnitude may be 2^63, one more than a positive int64_t holds. Subtracting in unsigned
    // arithmetic avoids signed overflow, so 9223372036854775808 ends up as the smallest int64_t.
    n.i = static_cast<int64_t>(0 - significand);
  } else {
    n.kind = Number::Kind::Float;
    n.f = -static_cast<double>(significand);
  }
  return n;
}

// number_ holds the integer digits; reads the fraction and exponent that
// follow and converts the whole, correctly rounded.
Result<Number, Error> TextReader::finish_float(bool negative, bool integer_part_nonzero) {
  // Decimal order of the number before its exponent, needed later to tell overflow from underflow.
  // It is the count of integer digits, or minus the count of zeros right after the point: 123.4
  // gives 3, 0.001 gives -2.
  int64_t magnitude = integer_part_nonzero ? static_cast<int64_t>(number_.size()) : 0;
  bool fraction_nonzero = false;
  int p = peek_byte();
  if (p == '.') {
    consume();
    number_ += '.';
    bool any = false;
    while ((p = peek_byte()) >= '0' && p <= '9') {
      consume();
      number_ += static_cast<char>(p);
      if (!integer_part_nonzero && !fraction_nonzero) {
        if (p == '0')
          --magnitude;
        else
          fraction_nonzero = true;
      }
      any = true;
    }
    // A point needs at least one digit: `1.` at the end of input is an EOF error, `1.x` an invalid
    // number.
    if (!any) return Err{error(p == kEof ? kEofValue : kInvalidNumber)};
  }
  int64_t exponent = 0;
  if (p == 'e' || p == 'E') {
    consume();
    bool exponent_negative = false;
    p = peek_byte();
    if (p == '+' || p == '-') {
      consume();
      exponent_negative = p == '-';
    }
    int c = next_byte();
    if (c == kEof) return Err{error(kEofValue)};
    if (c < '0' || c > '9') return Err{error(kInvalidNumber)};
    exponent = c - '0';
    while ((p = peek_byte()) >= '0' && p <= '9') {
      consume();
      // Saturate: far beyond any double's range either way.
      if (exponent < 1000000000) exponent = exponent * 10 + (p - '0');
    }
    if (exponent_negative) exponent = -exponent;
    // The exponent is written back in plain form, without a plus sign or leading zeros: `E+05`
    // becomes `e5`.
    number_ += 'e';
    number_ += std::to_string(exponent);
  }

  double value = 0;
  auto [ptr, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), value);
  (void)ptr;
  // from_chars reports too large and too small with the same code, so the decimal order decides.
  // 1e400 gives 1 + 400 > 0 and fails; 1e-400 gives 1 - 400 and becomes zero. A number whose
  // digits are all zero never fails, whatever its exponent.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(value))) {
    bool nonzero = integer_part_nonzero || fraction_nonzero;
    if (nonzero && magnitude + exponent > 0) return Err{error(kNumberOutOfRange)};
    value = 0.0;  // underflow reads as zero
  } else if (ec != std::errc()) {
    return Err{error(kInvalidNumber)};
  }
  Number n;
  n.kind = Number::Kind::Float;
  // number_ holds no sign, so it is applied here; `-0.0` thus keeps its negative zero.
  n.f = negative ? -value : value;
  return n;
}

// The syntax of parse_number, with its texts at the same positions, without
// building the number. Precondition: peek_token() returned '-' or a digit.
Result<void, Error> TextReader::skip_number() {
  // No digits are collected and the size is not judged: 1e999 passes here, although parse_number()
  // reports it as out of range.
  if (peek_byte() == '-') consume();
  int c = next_byte();
  if (c == kEof) return Err{error(kEofValue)};
  if (c == '0') {
    int p = peek_byte();
    if (p >= '0' && p <= '9') return Err{error(kInvalidNumber)};
  } else if (c >= '1' && c <= '9') {
    while (peek_byte() >= '0' && peek_byte() <= '9') consume();
  } else {
    return Err{error(kInvalidNumber)};
  }
  int p = peek_byte();
  if (p == '.') {
    consume();
    bool any = false;
    while ((p = peek_byte()) >= '0' && p <= '9') {
      consume();
      any = true;
    }
    if (!any) return Err{error(p == kEof ? kEofValue : kInvalidNumber)};
  }
  if (p == 'e' || p == 'E') {
    consume();
    p = peek_byte();
    if (p == '+' || p == '-') consume();
    c = next_byte();
    if (c == kEof) return Err{error(kEofValue)};
    if (c < '0' || c > '9') return Err{error(kInvalidNumber)};
    while ((p = peek_byte()) >= '0' && p <= '9') consume();
  }
  return {};
}

// ---------------------------------------------------------------- strings

namespace {

inline int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// All four bytes are taken before any is judged. Input that ends within them is therefore an EOF
// error even after a bad digit, and an invalid escape is reported at the fourth byte. `00e9`
// yields 14 * 16 + 9 = 233.
Result<uint16_t, Error> TextReader::parse_hex4() {
  int digits[4];
  for (int& d : digits) {
    d = next_byte();
    if (d == kEof) return Err{error(kEofString)};
  }
  unsigned value = 0;
  for (int d : digits) {
    int h = hex_value(d);
    if (h < 0) return Err{error(kInvalidEscape)};
    value = value * 16 + static_cast<unsigned>(h);
  }
  return static_cast<uint16_t>(value);
}

// Expects the backslash to be consumed already, and appends to `out` without touching what it
// holds.
Result<void, Error> TextReader::parse_escape(std::string& out) {
  int c = next_byte();
  switch (c) {
    case kEof: return Err{error(kEofString)};
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return Err{error(kInvalidEscape)};
  }
  uint32_t n = ZARP_TRY(parse_hex4());
  if (n >= 0xDC00 && n <= 0xDFFF) return Err{error(kLoneLeadingSurrogate)};
  if (n >= 0xD800 && n <= 0xDBFF) {
    // A leading surrogate must be followed by the escape of a trailing one.
    int p = peek_byte();
    if (p == kEof) return Err{error(kEofString)};
    // Consumed before it is judged, through next_byte(), so that a line feed standing here still
    // advances the line count.
    next_byte();
    if (p != '\\') return Err{error(kUnexpectedEndOfHexEscape)};
    p = peek_byte();
    if (p == kEof) return Err{error(kEofString)};
    next_byte();
    if (p != 'u') return Err{error(kUnexpectedEndOfHexEscape)};
    uint32_t n2 = ZARP_TRY(parse_hex4());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return Err{error(kLoneLeadingSurrogate)};
    // Each half carries ten bits. For D83D DE00: 0x3D << 10 is 0xF400, joined with 0x200 is
    // 0xF600, plus 0x10000 is 0x1F600.
    n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  }
  append_utf8(out, n);
  return {};
}

// UTF-8 is checked as the bytes arrive, so that an ill-formed sequence is
// reported at the byte that makes it so: a byte that cannot start a
// sequence, or the byte (an escape's backslash, the closing quote included)
// that breaks an unfinished one.
Result<void, Error> TextReader::parse_string(std::string& out) {
  out.clear();
  consume();  // opening quote
  {
    // The common case: plain ASCII up to the closing quote, all in the
    // buffer. Nothing to decode or check beyond the scan.
    const uint8_t* stop = detail::scan_plain_ascii(cur_, end_);
    // If this misses, cur_ has not moved, and the loop below scans the same bytes again with the
    // UTF-8 check.
    if (stop < end_ && *stop == '"') {
      out.append(reinterpret_cast<const char*>(cur_), static_cast<size_t>(stop - cur_));
      cur_ = stop + 1;
      peeked_ = false;
      return {};
    }
  }
  size_t checked = 0;  // out[0, checked) is complete, well-formed UTF-8
  for (;;) {
    // Kept with appended_at to map an index in `out` back to a place in the window, since this run
    // was copied from here to there.
    const uint8_t* begin = cur_;
    const uint8_t* stop = detail::scan_plain(cur_, end_);
    size_t appended_at = out.size();
    out.append(reinterpret_cast<const char*>(cur_), static_cast<size_t>(stop - cur_));
    cur_ = stop;
    peeked_ = false;
    if (out.size() != checked) {
      // Starts at `checked`, not at the new run, so a sequence split between two buffers is judged
      // as a whole: its first bytes wait in `out` as an unfinished tail until the next run
      // completes or breaks it.
      Utf8Scan scan = scan_utf8(out, checked);
      if (scan.bad != std::string_view::npos) {
        // Earlier bytes were complete or an unfinished tail, so the byte at
        // fault lies in this run.
        if (scan.bad >= appended_at) {
          // Puts the cursor back on the offending byte and marks it peeked, so that the column
          // includes it.
          cur_ = begin + (scan.bad - appended_at);
          peeked_ = true;
        }
        return Err{error(kInvalidUnicode)};
      }
      checked = scan.complete;
    }
    if (cur_ == end_) {
      // Refilling is possible here because the run has already been copied to `out`.
      if (!refill()) return Err{error(kEofString)};
      continue;
    }
    uint8_t c = *cur_;
    consume();
    if (c < 0x20) {
      if (c == '\n') newline();
      return Err{error(kControlCharacter)};
    }
    // An unfinished tail cannot continue past a quote or backslash. The control character test
    // comes first and so wins when both apply.
    if (checked != out.size()) return Err{error(kInvalidUnicode)};
    if (c == '"') return {};
    ZARP_TRY(parse_escape(out));  // c is a backslash
    // An escape appends whole characters only, so the next check can start after them.
    checked = out.size();
  }
}

Result<std::string_view, Error> TextReader::parse_string_view() {
  // Plain ASCII up to the closing quote, all in the buffer: the text is the
  // input's own bytes.
  const uint8_t* begin = cur_ + 1;
  const uint8_t* stop = detail::scan_plain_ascii(begin, end_);
  if (stop < end_ && *stop == '"') {
    cur_ = stop + 1;
    peeked_ = false;
    return std::string_view(reinterpret_cast<const char*>(begin), static_cast<size_t>(stop - begin));
  }
  // Also taken when the text runs past the end of the buffer. Only the local pointers have moved,
  // so cur_ still stands on the opening quote as parse_string() needs. The next text that comes
  // this way overwrites scratch_.
  ZARP_TRY(parse_string(scratch_));
  return std::string_view(scratch_);
}

Result<void, Error> TextReader::skip_string() {
  consume();  // opening quote
  for (;;) {
    cur_ = detail::scan_plain(cur_, end_);
    peeked_ = false;
    if (cur_ == end_) {
      if (!refill()) return Err{error(kEofString)};
      continue;
    }
    uint8_t c = *cur_;
    consume();
    if (c == '"') return {};
    if (c == '\\') {
      int e = next_byte();
      switch (e) {
        case kEof: return Err{error(kEofString)};
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': ZARP_TRY(parse_hex4()); break;
        default: return Err{error(kInvalidEscape)};
      }
      continue;
    }
    if (c == '\n') newline();
    return Err{error(kControlCharacter)};
  }
}

// ---------------------------------------------------------------- structure

Result<void, Error> TextReader::take_level() {
  // The budget starts at 128, so 127 open levels leave 1 and the next one reaches 0 and fails. The
  // matching end call gives the level back; siblings therefore do not add up, only depth does.
  if (--budget_ == 0) return Err{error(kRecursionLimit)};
  return {};
}

Result<void, Error> TextReader::begin_array() {
  ZARP_TRY(take_level());
  consume();
  return {};
}

// In `[1,2]` the first call clears `first` and stands on 1, the second consumes the comma and
// stands on 2, the third sees `]` and leaves it for end_array(). For `[,` it returns true with the
// comma unread, leaving the value read to reject it.
Result<bool, Error> TextReader::next_element(bool& first) {
  int p = peek_token();
  if (p == ']') return false;
  if (p == ',' && !first) {
    consume();
    p = peek_token();
  } else if (p == kEof) {
    // Input ending where a comma or bracket is due is an EOF in the list; ending after a comma, it
    // is an EOF in a value, reported further down.
    return Err{error(kEofList)};
  } else if (first) {
    first = false;
  } else {
    return Err{error(kExpectedListCommaOrEnd)};
  }
  // Only reached with `]` after a comma was consumed, since a bracket seen at once has already
  // returned false.
  if (p == ']') return Err{error(kTrailingComma)};
  if (p == kEof) return Err{error(kEofValue)};
  return true;
}

// Right after next_element() returned false the bracket is certain. The other branches serve
// callers that read a fixed number of elements and stop without asking for more.
Result<void, Error> TextReader::end_array() {
  int p = peek_token();
  if (p == ']') {
    consume();
    ++budget_;
    return {};
  }
  if (p == ',') {
    consume();
    int q = peek_token();
    // The end of the input is never a surplus element.
    if (q == kEof) return Err{error(kEofValue)};
    return Err{error(q == ']' ? kTrailingComma : kTrailingCharacters)};
  }
  if (p == kEof) return Err{error(kEofList)};
  return Err{error(kTrailingCharacters)};
}

Result<void, Error> TextReader::begin_object() {
  ZARP_TRY(take_level());
  consume();
  return {};
}

// Moves to the next entry of an object; returns the byte that starts its key
// (a quote), or '}' when the object ends.
Result<int, Error> TextReader::next_entry(bool& first) {
  // Follows the comma rules of next_element(), but also insists on a quote: `{,` and `{1` both
  // fail as a key that is not a string.
  int p = peek_token();
  if (p == '}') return p;
  if (p == ',' && !first) {
    consume();
    p = peek_token();
  } else if (p == kEof) {
    return Err{error(kEofObject)};
  } else if (first) {
    first = false;
  } else {
    return Err{error(kExpectedObjectCommaOrEnd)};
  }
  if (p == '"') return p;
  if (p == '}') return Err{error(kTrailingComma)};
  if (p == kEof) return Err{error(kEofValue)};
  return Err{error(kKeyMustBeAString)};
}

// The closing brace is left unread, so end_object() must still be called after false.
Result<bool, Error> TextReader::next_key(bool& first, std::string& key) {
  if (ZARP_TRY(next_entry(first)) == '}') return false;
  ZARP_TRY(parse_string(key));
  return true;
}

Result<bool, Error> TextReader::next_key(bool& first, std::string_view& key) {
  if (ZARP_TRY(next_entry(first)) == '}') return false;
  key = ZARP_TRY(parse_string_view());
  return true;
}

Result<bool, Error> TextReader::next_numeric_key(bool& first, Number& key) {
  if (ZARP_TRY(next_entry(first)) == '}') return false;
  consume();  // opening quote
  // peek_byte(), not peek_token(): blanks inside the quotes are not skipped, so both `" 1"` and
  // `"1 "` are rejected.
  int p = peek_byte();
  if (p != '-' && (p < '0' || p > '9')) return Err{error(kExpectedNumericKey)};
  key = ZARP_TRY(parse_number());
  if (peek_byte() != '"') return Err{error(kExpectedQuote)};
  consume();
  return true;
}

Result<void, Error> TextReader::object_colon() {
  int p = peek_token();
  if (p == ':') {
    consume();
    return {};
  }
  return Err{error(p == kEof ? kEofObject : kExpectedColon)};
}

Result<void, Error> TextReader::end_object() {
  int p = peek_token();
  if (p == '}') {
    consume();
    ++budget_;
    return {};
  }
  if (p == ',') return Err{error(kTrailingComma)};
  if (p == kEof) return Err{error(kEofObject)};
  return Err{error(kTrailingCharacters)};
}

Result<void, Error> TextReader::begin_enum_object() { return begin_object(); }

// A comma gets no message of its own here, unlike in end_object(): a second entry after the
// variant fails as an expected value.
Result<void, Error> TextReader::end_enum_object() {
  int p = peek_token();
  if (p == '}') {
    consume();
    ++budget_;
    return {};
  }
  return Err{error(p == kEof ? kEofObject : kExpectedValue)};
}

// Walks the value with the same entry rules as reading (next_element,
// next_entry, object_colon), so a skipped value fails with the text and at the
// position that reading it would give. Open containers live on skip_stack_,
// not on the call stack, and take nothing of the nesting budget.
Result<void, Error> TextReader::skip_value() {
  // The opening characters are ASCII, so the top bit is free to carry the `first` flag and one
  // byte describes an open container.
  constexpr uint8_t kFirst = 0x80;  // no entry of the container read yet
  // An earlier call that failed may have left entries behind.
  skip_stack_.clear();
  for (;;) {
    switch (peek_token()) {
      case kEof: return Err{error(kEofValue)};
      case 'n': consume(); ZARP_TRY(parse_ident("ull")); break;
      case 't': consume(); ZARP_TRY(parse_ident("rue")); break;
      case 'f': consume(); ZARP_TRY(parse_ident("alse")); break;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': ZARP_TRY(skip_number()); break;
      case '"': ZARP_TRY(skip_string()); break;
      case '[': consume(); skip_stack_.push_back('[' | kFirst); break;
      case '{': consume(); skip_stack_.push_back('{' | kFirst); break;
      default: return Err{error(kExpectedValue)};
    }
    // Move to the next value to skip, closing finished containers.
    for (;;) {
      if (skip_stack_.empty()) return {};
      // This reference stays valid because nothing is pushed before the inner loop is left.
      uint8_t& top = skip_stack_.back();
      bool first = (top & kFirst) != 0;
      bool list = (top & ~kFirst) == '[';
      if (list) {
        bool more = ZARP_TRY(next_element(first));
        // Writes the flag back, since next_element() changed only the local copy.
        top = '[' | (first ? kFirst : 0);
        if (more) break;
        consume();  // ']'
      } else {
        int c = ZARP_TRY(next_entry(first));
        top = '{' | (first ? kFirst : 0);
        if (c != '}') {
          ZARP_TRY(skip_string());
          ZARP_TRY(object_colon());
          break;
        }
        consume();  // '}'
      }
      // The closed container was itself a value of its parent, so the loop goes on with the
      // parent. In `[[1],2]` closing the inner list leads straight to the outer comma and then to
      // 2.
      skip_stack_.pop_back();
    }
  }
}

Result<void, Error> TextReader::finish() {
  if (peek_token() != kEof) return Err{error(kTrailingCharacters)};
  // A failed read also looks like kEof, so it must be ruled out before success is reported. The
  // empty message is never shown, as error() substitutes the I/O text.
  if (io_errno_) return Err{error("")};
  return {};
}

Error TextReader::invalid_type_here(std::string_view expected) {
  switch (peek_token()) {
    case kEof: return error(kEofValue);
    case 'n': {
      auto r = parse_null();
      if (!r.ok()) return std::move(r).error();
      return error(invalid_type(Unexpected::null(), expected));
    }
    case 't':
    case 'f': {
      auto r = parse_bool();
      if (!r.ok()) return std::move(r).error();
      return error(invalid_type(Unexpected::of_bool(*r), expected));
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      // Reading a number peeks at the byte after it, and the position includes that byte: `12,` is
      // reported at column 3, `12` at the end of the input at column 2.
      auto r = parse_number();
      if (!r.ok()) return std::move(r).error();
      return error(invalid_type(r->unexpected(), expected));
    }
    case '"': {
      std::string s;
      auto r = parse_string(s);
      if (!r.ok()) return std::move(r).error();
      // The Unexpected only views `s`; the message is built into its own string before `s` goes
      // away.
      return error(invalid_type(Unexpected::of_str(s), expected));
    }
    case '[': return error(invalid_type(Unexpected::seq(), expected));
    case '{': return error(invalid_type(Unexpected::map(), expected));
    default: return error(kExpectedValue);
  }
}

}  // namespace zarp::json
