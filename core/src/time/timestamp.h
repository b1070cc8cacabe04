// Timestamps: the UTC instants that records carry (when a project, container
// or user was made), and their one text form.
//
// A `Timestamp` is a plain value: a count of whole UTC seconds and the
// nanoseconds past it, compared as an instant. It covers every instant whose
// text has a four-digit year (0000-01-01T00:00:00Z to 9999-12-31T23:59:60.999
// 999999Z) and can hold a leap second, so every text the reader accepts is
// written back as the same instant. Text is written in one form (RFC 3339 in
// UTC with "Z") and read leniently, since people edit these files by hand and
// other programs write offsets other than UTC.
//
// All functions are pure and thread-safe. A text that is not a date and time
// is an error value holding one fixed message (listed in timestamp.cpp), which
// reaches users inside the reader errors of project files; the caller adds
// any position.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/src/result.h"

namespace zarp {

struct Timestamp {
  // Whole seconds since 1970-01-01T00:00:00Z, leap seconds not counted.
  std::chrono::sys_seconds seconds{};
  // Nanoseconds past `seconds`. Below 1'000'000'000, except during a leap
  // second: then `seconds` is a second 59 of its minute and this holds
  // 1'000'000'000 plus the nanoseconds into the leap second (written as
  // second 60). So the pair orders leap seconds between :59 and the next
  // minute, as clocks that show them do.
  std::uint32_t nanoseconds = 0;

  // The current time of the system clock, to the clock's precision.
  static Timestamp now();
  // The instant `time` (never a leap second). Every such instant lies within
  // the years that the text form can write.
  static Timestamp from_sys_time(std::chrono::sys_time<std::chrono::nanoseconds> time);

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend std::strong_ordering operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Reads an RFC 3339 date and time with an offset and converts it to UTC.
// Lenient where hand-written texts differ: "T", "t" or one space between the
// date and the time; white space around the "-" and ":" of the date and the
// time, before the offset and at the end; the offset "Z", "z", "UTC" in any
// letter case, or a sign ("+", "-" or U+2212) with hours and minutes, with or
// without ":" between them; a fraction of a second of any length (digits past
// the ninth are dropped); second 60 as a leap second.
// On failure returns one of the messages listed at the top of timestamp.cpp,
// without position.
Result<Timestamp, std::string> parse_timestamp(std::string_view text);

// Writes `time` as RFC 3339 in UTC: "YYYY-MM-DDThh:mm:ss", then "." and 3, 6
// or 9 digits (the fewest that hold the sub-second part exactly) unless it is
// zero, then "Z". A leap second is written with second 60. Never fails.
// REQUIRES: `time` keeps the invariants above and lies within years 0000 to
// 9999 (true of every value from parse_timestamp, now() and from_sys_time);
// otherwise throws BrokenInvariant.
std::string format_timestamp(const Timestamp& time);

}  // namespace zarp
