// Reading and writing timestamps.
//
// The reader takes the text from left to right against one fixed form:
//
//   text   = date sep time ws* offset ws*
//   date   = YYYY ws* "-" ws* MM ws* "-" ws* DD
//   sep    = "T" | "t" | " "                 (exactly one character)
//   time   = hh ws* ":" ws* mm ws* ":" ws* ss [ "." digit+ ]
//   offset = "Z" | "z" | "UTC" (any letter case) | sign hh [":"] mm
//   sign   = "+" | "-" | U+2212
//
// Numbers are ASCII digits, exactly as many as shown; `ws` is any Unicode
// white-space character. The first fault met on the way decides the message,
// so a text with several faults is reported by its leftmost one:
//
//   "premature end of input"        the text ends where more is needed: it
//                                   is the beginning of a valid text (empty
//                                   text, a date alone, a missing separator
//                                   or offset at the end, "+02:" ...)
//   "input contains invalid characters"
//                                   a character that cannot stand where it
//                                   is: a letter in a number, a wrong
//                                   separator, a missing offset followed by
//                                   something else, a byte that is not UTF-8
//   "input is out of range"         a field outside the values it can ever
//                                   take (month 13, day 00 or 32, hour 24,
//                                   minute 60, second 61, offset hours above
//                                   23 or minutes above 59), or an instant
//                                   whose UTC year is outside 0000 to 9999
//                                   (our text form has four-digit years)
//   "no possible date and time matching input"
//                                   a day past the end of its month
//                                   (2023-02-29, 2024-04-31)
//   "trailing input"                anything but white space after a whole
//                                   offset
//
// "input is not enough for unique date and time" and "bad or unsupported
// format string" belong to the same family of messages but never arise here:
// the form is fixed and asks for every field. A fraction of any length is
// read; digits past the ninth are below our nanosecond precision and are
// dropped, not rounded, so a text never reads as a later second. Second 60 is
// read as a leap second in any minute (the offset may move it off 23:59) and
// written back as 60; no table of real leap seconds is consulted.
#include "core/src/time/timestamp.h"

#include <array>

namespace zarp {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kImpossible = "no possible date and time matching input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

constexpr sys_days civil(int y, unsigned m, unsigned d) {
  return sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
}
// The instants that have a four-digit UTC year, leap second of the last
// minute included.
constexpr sys_seconds kFirstSecond{civil(0, 1, 1)};
constexpr sys_seconds kLastSecond{civil(9999, 12, 31) + days{1} - seconds{1}};

// Unicode white space beyond ASCII, as UTF-8: U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> kWideWhiteSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};
constexpr std::string_view kMinusSign = "\xE2\x88\x92";  // U+2212

// A cursor over the text. Each step returns nullptr when it succeeds, else
// the message of the fault at the cursor.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return text_[pos_]; }

  // The fault of a required piece missing at the cursor.
  const char* missing() const { return at_end() ? kTooShort : kInvalid; }

  bool take(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }
  bool take(std::string_view bytes) {
    if (text_.substr(pos_).starts_with(bytes)) {
      pos_ += bytes.size();
      return true;
    }
    return false;
  }
  // Takes `upper` or its ASCII lower-case form.
  bool take_letter(char upper) { return take(upper) || take(static_cast<char>(upper - 'A' + 'a')); }

  void skip_white_space() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++pos_;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80) return;
      bool wide = false;
      for (std::string_view space : kWideWhiteSpace) wide = wide || take(space);
      if (!wide) return;
    }
  }

  // Reads exactly `width` decimal digits into `value`.
  const char* number(int width, int& value) {
    value = 0;
    for (int i = 0; i < width; ++i) {
      if (at_end() || peek() < '0' || peek() > '9') return missing();
      value = value * 10 + (peek() - '0');
      ++pos_;
    }
    return nullptr;
  }
  // A number that must lie in [low, high] whatever the other fields say.
  const char* field(int width, int low, int high, int& value) {
    if (const char* fault = number(width, value)) return fault;
    return value < low || value > high ? kOutOfRange : nullptr;
  }
  // The "-" or ":" between two parts, with white space on either side.
  const char* separator(char c) {
    skip_white_space();
    if (!take(c)) return missing();
    skip_white_space();
    return nullptr;
  }

  // After the ".": one digit or more; the first nine give the nanoseconds.
  const char* fraction(std::uint32_t& nanos) {
    if (at_end() || peek() < '0' || peek() > '9') return missing();
    nanos = 0;
    std::uint32_t scale = kNanosPerSecond;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      if (scale > 1) {
        scale /= 10;
        nanos += static_cast<std::uint32_t>(peek() - '0') * scale;
      }
      ++pos_;
    }
    return nullptr;
  }

  // The offset east of UTC.
  const char* offset(seconds& east) {
    if (take_letter('Z')) {
      east = seconds{0};
      return nullptr;
    }
    if (take_letter('U')) {
      if (!take_letter('T') || !take_letter('C')) return missing();
      east = seconds{0};
      return nullptr;
    }
    int sign = 1;
    if (take('-') || take(kMinusSign)) {
      sign = -1;
    } else if (!take('+')) {
      return missing();
    }
    int h = 0, m = 0;
    if (const char* fault = field(2, 0, 23, h)) return fault;
    take(':');
    if (const char* fault = field(2, 0, 59, m)) return fault;
    east = sign * (hours{h} + minutes{m});
    return nullptr;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

const char* read(std::string_view text, Timestamp& out) {
  Reader r(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
#define ZARP_STEP(...)                                   \
  do {                                                   \
    if (const char* fault = (__VA_ARGS__)) return fault; \
  } while (0)
  ZARP_STEP(r.number(4, year));
  ZARP_STEP(r.separator('-'));
  ZARP_STEP(r.field(2, 1, 12, month));
  ZARP_STEP(r.separator('-'));
  ZARP_STEP(r.field(2, 1, 31, day));
  auto date = std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
              std::chrono::day{static_cast<unsigned>(day)};
  if (!date.ok()) return kImpossible;

  if (!(r.take_letter('T') || r.take(' '))) return r.missing();

  ZARP_STEP(r.field(2, 0, 23, hour));
  ZARP_STEP(r.separator(':'));
  ZARP_STEP(r.field(2, 0, 59, minute));
  ZARP_STEP(r.separator(':'));
  ZARP_STEP(r.field(2, 0, 60, second));
  std::uint32_t nanos = 0;
  if (r.take('.')) ZARP_STEP(r.fraction(nanos));

  r.skip_white_space();
  seconds east{0};
  ZARP_STEP(r.offset(east));
#undef ZARP_STEP

  // A leap second is held as the second 59 before it plus a whole second of
  // nanoseconds; the offset moves both together.
  bool leap = second == 60;
  sys_seconds local = sys_days{date} + hours{hour} + minutes{minute} + seconds{leap ? 59 : second};
  sys_seconds utc = local - east;
  if (utc < kFirstSecond || utc > kLastSecond) return kOutOfRange;

  r.skip_white_space();
  if (!r.at_end()) return kTooLong;

  out = Timestamp{utc, leap ? nanos + kNanosPerSecond : nanos};
  return nullptr;
}

void append_digits(std::string& out, std::int64_t value, int width) {
  char buf[16];
  for (int i = width - 1; i >= 0; --i, value /= 10) buf[i] = static_cast<char>('0' + value % 10);
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

Timestamp Timestamp::now() {
  return from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Timestamp Timestamp::from_sys_time(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  // Integer division, not chrono::floor: floor compares in nanoseconds and
  // overflows at the earliest representable instant.
  std::int64_t count = time.time_since_epoch().count();
  std::int64_t whole = count / kNanosPerSecond;
  std::int64_t rest = count % kNanosPerSecond;
  if (rest < 0) {
    whole -= 1;
    rest += kNanosPerSecond;
  }
  return Timestamp{sys_seconds{std::chrono::seconds{whole}}, static_cast<std::uint32_t>(rest)};
}

Result<Timestamp, std::string> parse_timestamp(std::string_view text) {
  Timestamp out;
  if (const char* fault = read(text, out)) return Err{std::string(fault)};
  return out;
}

std::string format_timestamp(const Timestamp& time) {
  ZARP_ASSERT(time.seconds >= kFirstSecond && time.seconds <= kLastSecond);
  ZARP_ASSERT(time.nanoseconds < 2 * kNanosPerSecond);
  sys_days day = std::chrono::floor<days>(time.seconds);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss<seconds> clock{time.seconds - day};
  std::int64_t second = clock.seconds().count();
  std::uint32_t fraction = time.nanoseconds;
  if (fraction >= kNanosPerSecond) {
    ZARP_ASSERT(second == 59);  // a leap second follows a second 59
    second = 60;
    fraction -= kNanosPerSecond;
  }

  std::string out;
  out.reserve(30);
  append_digits(out, static_cast<int>(date.year()), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_digits(out, clock.hours().count(), 2);
  out += ':';
  append_digits(out, clock.minutes().count(), 2);
  out += ':';
  append_digits(out, second, 2);
  if (fraction != 0) {
    out += '.';
    if (fraction % 1'000'000 == 0) {
      append_digits(out, fraction / 1'000'000, 3);
    } else if (fraction % 1'000 == 0) {
      append_digits(out, fraction / 1'000, 6);
    } else {
      append_digits(out, fraction, 9);
    }
  }
  out += 'Z';
  return out;
}

}  // namespace zarp
