/*
 * Checks reading and writing of timestamps as text and the value between the two. Parsing accepts
 * several spellings with any offset and reduces them to one UTC instant; formatting writes that
 * instant in a single form ending in Z. A Timestamp holds whole seconds plus nanoseconds, and a
 * leap second is kept as second 59 with a nanosecond count of a billion or more. The tests cover
 * accepted forms, the error text for each kind of fault, the digits of a fraction, the limits of
 * the writable range, round trips and ordering.
 */
#include "core/src/time/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace zarp {

// Must stay outside the unnamed namespace: GoogleTest finds it by argument-dependent lookup in the
// namespace of Timestamp. It prints the raw fields instead of calling format_timestamp, which
// throws for values that have no text form.
void PrintTo(const Timestamp& t, std::ostream* os) {
  *os << "Timestamp{" << t.seconds.time_since_epoch().count() << "s, " << t.nanoseconds << "ns}";
}

namespace {

using namespace std::chrono;

// Used both for a field beyond its fixed limits, such as month 13 or day 32, and for an instant
// whose UTC year leaves 0000 to 9999. A day from 1 to 31 that the given month lacks gets the next
// text instead.
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kImpossible = "no possible date and time matching input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

// The sum is a count of nanoseconds, which in 64 bits reaches about 292 years either side of 1970.
// Dates further out, such as years 0 and 9999, are therefore built below directly from seconds and
// nanoseconds.
Timestamp at(sys_days day, nanoseconds since_midnight) {
  return Timestamp::from_sys_time(day + since_midnight);
}

struct ReadCase {
  std::string text;
  std::string utc;  // expected written form
};

// ---- reading ---------------------------------------------------------------

TEST(TimestampParse, AcceptedFormsAsUtc) {
  const ReadCase cases[] = {
      // The same instant in the forms people and other programs write.
      {"2024-05-17T08:30:00Z", "2024-05-17T08:30:00Z"},
      {"2024-05-17T10:30:00+02:00", "2024-05-17T08:30:00Z"},
      {"2024-05-17 08:30:00Z", "2024-05-17T08:30:00Z"},
      {"2024-05-17t08:30:00z", "2024-05-17T08:30:00Z"},
      {"2024-05-17T08:30:00 UTC", "2024-05-17T08:30:00Z"},
      {"2024-05-17T08:30:00utc", "2024-05-17T08:30:00Z"},
      {"2024-05-17T08:30:00 uTc", "2024-05-17T08:30:00Z"},
      {"2024-05-17T10:30:00+0200", "2024-05-17T08:30:00Z"},
      {"2024-05-17T06:30:00-02:00", "2024-05-17T08:30:00Z"},
      {"2024-05-17T06:30:00\u221202:00", "2024-05-17T08:30:00Z"},
      {"2024-05-17T08:30:00-00:00", "2024-05-17T08:30:00Z"},
      {"2024-05-17T14:00:00+05:30", "2024-05-17T08:30:00Z"},
      {"2024-05-01 12:00:00+02:00", "2024-05-01T10:00:00Z"},
      // White space around the separators, before the offset, at the end.
      {"2024 - 05 - 17T08 : 30 : 00Z", "2024-05-17T08:30:00Z"},
      {"2024-05-17T08:30:00\t +02:00 \r\n", "2024-05-17T06:30:00Z"},
      {"2024-05-17T08:30:00\u00a0\u2003Z\u3000", "2024-05-17T08:30:00Z"},
      // Offsets that move the date, across month, year and leap day.
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"2024-02-28T23:00:00-01:00", "2024-02-29T00:00:00Z"},
      {"2023-02-28T23:00:00-01:00", "2023-03-01T00:00:00Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      // Fractions of any length; past nine digits they are dropped, never
      // rounded up into the next second.
      {"2024-05-17T08:30:00.5Z", "2024-05-17T08:30:00.500Z"},
      {"2024-05-17T08:30:00.000Z", "2024-05-17T08:30:00Z"},
      {"2024-05-17T08:30:00.0000001Z", "2024-05-17T08:30:00.000000100Z"},
      {"2024-05-17T08:30:00.123456789Z", "2024-05-17T08:30:00.123456789Z"},
      {"2024-05-17T08:30:59.99999999999Z", "2024-05-17T08:30:59.999999999Z"},
      {"1969-12-31T23:59:59.75Z", "1969-12-31T23:59:59.750Z"},
      // Leap seconds, also when the offset moves them off 23:59.
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2017-01-01T00:59:60.5+01:00", "2016-12-31T23:59:60.500Z"},
      // The ends of the four-digit years, also reached through an offset.
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0000-01-01T00:30:00+00:30", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:60.999999999Z", "9999-12-31T23:59:60.999999999Z"},
      {"9999-12-31T22:59:59-01:00", "9999-12-31T23:59:59Z"},
  };
  for (const ReadCase& c : cases) {
    auto parsed = parse_timestamp(c.text);
    // Stops the test on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(format_timestamp(*parsed), c.utc) << c.text;
  }
}

TEST(TimestampParse, ReadsTheInstantNotTheText) {
  // The table above compares text with text, so equal mistakes in reading and writing could cancel
  // out. Here the expected instants come from chrono and do not pass through the formatter.
  Timestamp expected = at(2024y / May / 17, 8h + 30min);
  EXPECT_EQ(parse_timestamp("2024-05-17T10:30:00+02:00").value(), expected);
  EXPECT_EQ(parse_timestamp("2024-05-17T08:30:00.25Z").value(),
            at(2024y / May / 17, 8h + 30min + 250ms));
  // One nanosecond before the epoch: the count is negative, so rounding the seconds toward zero
  // would give the wrong second.
  EXPECT_EQ(parse_timestamp("1969-12-31T23:59:59.999999999Z").value(),
            Timestamp::from_sys_time(sys_days{1970y / January / 1} - 1ns));
  Timestamp leap = parse_timestamp("2016-12-31T23:59:60.25Z").value();
  // Second 60 is stored as second 59 plus one extra billion: 60.25 becomes 59 s and 1,250,000,000
  // ns.
  EXPECT_EQ(leap.seconds, sys_days{2016y / December / 31} + 23h + 59min + 59s);
  EXPECT_EQ(leap.nanoseconds, 1'250'000'000u);
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(TimestampParse, ErrorTexts) {
  // The fault furthest to the left decides, so the checks have to run while reading and not after
  // it. 2023-02-29T08:30 is reported as an impossible date although the text also ends too early,
  // and month 13 wins over the missing offset. A range error can also come from the offset alone:
  // 0000-01-01T00:00:00+00:01 is a valid local time, but one minute earlier in UTC falls before
  // year 0. A cut-off multi-byte minus sign counts as an invalid character, not as a text that
  // ends early.
  const ErrorCase cases[] = {
      // The text stops where more is needed.
      {"", kTooShort},
      {"2024", kTooShort},
      {"2024-05-1", kTooShort},
      {"2024-05-17", kTooShort},
      {"2024-05-17T08:30", kTooShort},
      {"2024-05-17T08:30:00", kTooShort},
      {"2024-05-17T08:30:00 \t", kTooShort},
      {"2024-05-17T08:30:00.", kTooShort},
      {"2024-05-17T08:30:00+02", kTooShort},
      {"2024-05-17T08:30:00+02:", kTooShort},
      {"2024-05-17T08:30:00\u2212", kTooShort},
      {"2024-05-17T08:30:00UT", kTooShort},
      // A character where another is needed.
      {" 2024-05-17T08:30:00Z", kInvalid},
      {"2024/05/17T08:30:00Z", kInvalid},
      {"2024-5-17T08:30:00Z", kInvalid},
      {"20245-05-17T08:30:00Z", kInvalid},
      {"2024-05-17X08:30:00Z", kInvalid},
      {"2024-05-17  08:30:00Z", kInvalid},
      {"2024-05-17 T08:30:00Z", kInvalid},
      {"2024-05-17T8:30:00Z", kInvalid},
      {"2024-05-17T08:30:00Q", kInvalid},
      {"2024-05-17T08:30:00.Z", kInvalid},
      {"2024-05-17T08:30:00 .5Z", kInvalid},
      {"2024-05-17T08:30:00+2:00", kInvalid},
      {"2024-05-17T08:30:00+02 00", kInvalid},
      {"2024-05-17T08:30:00+02:0x", kInvalid},
      {"2024-05-17T08:30:00UTX", kInvalid},
      {"2024-05-17T08:30:00\xE2\x88", kInvalid},
      {"2024-05-17T08:30:00\xFF", kInvalid},
      // A field outside anything it can hold.
      {"2024-00-17T08:30:00Z", kOutOfRange},
      {"2024-13-17T08:30:00Z", kOutOfRange},
      {"2024-05-00T08:30:00Z", kOutOfRange},
      {"2024-02-32T08:30:00Z", kOutOfRange},
      {"2024-05-17T24:00:00Z", kOutOfRange},
      {"2024-05-17T08:60:00Z", kOutOfRange},
      {"2024-05-17T08:30:61Z", kOutOfRange},
      {"2024-05-17T08:30:00+24:00", kOutOfRange},
      {"2024-05-17T08:30:00-02:60", kOutOfRange},
      // An instant without a four-digit year in UTC.
      {"0000-01-01T00:00:00+00:01", kOutOfRange},
      {"0000-01-01T00:00:60+00:01", kOutOfRange},
      {"9999-12-31T23:59:59-00:01", kOutOfRange},
      // A day its month does not have.
      {"2023-02-29T08:30:00Z", kImpossible},
      {"1900-02-29T08:30:00Z", kImpossible},
      {"2024-04-31T08:30:00Z", kImpossible},
      // Anything after the offset.
      {"2024-05-17T08:30:00Zx", kTooLong},
      {"2024-05-17T08:30:00Z Z", kTooLong},
      {"2024-05-17T08:30:00+02:000", kTooLong},
      {"2024-05-17T08:30:00+02:00:00", kTooLong},
      {"2024-05-17T08:30:00 UTC.", kTooLong},
      {"2024-05-17T08:30:00Z\xC2", kTooLong},
      // The leftmost fault decides.
      {"2024-13-17T08:30:00", kOutOfRange},
      {"2023-02-29T08:30", kImpossible},
      {"2024-05-17T08:30:00Z 2024-05-17T08:30:00Z", kTooLong},
  };
  for (const ErrorCase& c : cases) {
    auto parsed = parse_timestamp(c.text);
    // A text that is wrongly accepted has no error to compare, so the case is reported and
    // skipped, and the remaining ones still run.
    if (parsed.ok()) {
      ADD_FAILURE() << c.text << " read as " << format_timestamp(*parsed);
      continue;
    }
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// ---- writing ---------------------------------------------------------------

TEST(TimestampFormat, FractionHasFewestOfThreeSixOrNineDigits) {
  // The digit count is the smallest of 0, 3, 6 or 9 that loses nothing, padded with zeros: 10 ms
  // gives .010, 1001 us needs six digits as .001001, and 100 ns needs nine as .000000100.
  const sys_days day = 2024y / May / 1;
  const struct {
    nanoseconds sub_second;
    std::string text;
  } cases[] = {
      {0ns, "2024-05-01T09:30:00Z"},
      {250ms, "2024-05-01T09:30:00.250Z"},
      {10ms, "2024-05-01T09:30:00.010Z"},
      {999ms, "2024-05-01T09:30:00.999Z"},
      {1us, "2024-05-01T09:30:00.000001Z"},
      {123456us, "2024-05-01T09:30:00.123456Z"},
      {1001us, "2024-05-01T09:30:00.001001Z"},
      {100ns, "2024-05-01T09:30:00.000000100Z"},
      {1ns, "2024-05-01T09:30:00.000000001Z"},
      {999999999ns, "2024-05-01T09:30:00.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(at(day, 9h + 30min + c.sub_second)), c.text) << c.sub_second.count();
  }
}

TEST(TimestampFormat, WholeRangeOfDatesAndLeapSeconds) {
  EXPECT_EQ(format_timestamp(Timestamp{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_timestamp(Timestamp::from_sys_time(sys_days{1970y / January / 1} - 1ns)),
            "1969-12-31T23:59:59.999999999Z");
  // Year 0 is too far back for a 64-bit nanosecond count, so this value is given as whole seconds
  // and a separate fraction.
  EXPECT_EQ(format_timestamp(Timestamp{sys_days{0y / January / 1}, 0}), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_timestamp(Timestamp{sys_days{1y / March / 4} + 5h + 6min + 7s, 8'000'000}),
            "0001-03-04T05:06:07.008Z");
  // Exactly one billion nanoseconds is the start of the leap second: it is written as :60 with no
  // fraction, and one more nanosecond gives :60.000000001.
  EXPECT_EQ(format_timestamp(Timestamp{sys_days{2016y / December / 31} + 23h + 59min + 59s,
                                       1'000'000'000}),
            "2016-12-31T23:59:60Z");
  EXPECT_EQ(format_timestamp(Timestamp{sys_days{2016y / December / 31} + 23h + 59min + 59s,
                                       1'000'000'001}),
            "2016-12-31T23:59:60.000000001Z");
}

TEST(TimestampFormat, ValuesWithoutATextFormAreBrokenInvariants) {
  // Noon has second 0, so a billion nanoseconds on it would be a leap second in the wrong place.
  const sys_seconds noon = sys_days{2024y / May / 1} + 12h;
  // A leap second must follow a second 59.
  EXPECT_THROW(format_timestamp(Timestamp{noon, 1'000'000'000}), BrokenInvariant);
  // Adding 59 s makes the second a valid one for a leap second, so only the nanosecond count, one
  // past the highest allowed 1,999,999,999, can cause the throw.
  EXPECT_THROW(format_timestamp(Timestamp{noon + 59s, 2'000'000'000}), BrokenInvariant);
  // The first day after and the last day before the four-digit years 0000 to 9999.
  EXPECT_THROW(format_timestamp(Timestamp{sys_days{10000y / January / 1}, 0}), BrokenInvariant);
  EXPECT_THROW(format_timestamp(Timestamp{sys_days{-1y / December / 31}, 0}), BrokenInvariant);
}

// ---- values ----------------------------------------------------------------

TEST(TimestampValue, WrittenTextReadsBackAsTheSameInstant) {
  // The values sit at edges where splitting or writing can go wrong. The earliest nanosecond count
  // is not a whole second, and with 64 bits its second rounded down lies below what nanoseconds
  // can hold, so converting that second back to nanoseconds would overflow. The leap second values
  // use the highest fraction, 1,999,999,999.
  std::vector<Timestamp> values = {
      Timestamp{},
      Timestamp::now(),
      at(2024y / May / 17, 8h + 30min + 1ns),
      at(2024y / May / 17, 8h + 30min + 7us),
      Timestamp::from_sys_time(sys_days{1970y / January / 1} - 1ns),
      Timestamp::from_sys_time(time_point<system_clock, nanoseconds>::min()),
      Timestamp::from_sys_time(time_point<system_clock, nanoseconds>::max()),
      Timestamp{sys_days{2016y / December / 31} + 23h + 59min + 59s, 1'999'999'999},
      Timestamp{sys_days{0y / January / 1}, 0},
      Timestamp{sys_days{9999y / December / 31} + 23h + 59min + 59s, 1'999'999'999},
  };
  for (const Timestamp& t : values) {
    std::string text = format_timestamp(t);
    auto back = parse_timestamp(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    // Compares whole values, so a lost nanosecond or a leap second read back as an ordinary one
    // fails here.
    EXPECT_EQ(*back, t) << text;
  }
}

TEST(TimestampValue, OrdersAsInstantsWithLeapSecondBeforeNextMinute) {
  // In time order; different offsets on purpose.
  const char* texts[] = {
      "1969-12-31T23:59:59.999999999Z",
      "1970-01-01T00:00:00Z",
      "2016-12-31T23:59:59.999999999Z",
      "2016-12-31T23:59:60Z",
      "2017-01-01T00:59:60.999999999+01:00",
      "2017-01-01T00:00:00Z",
      "2017-01-01T01:00:00.000000001+01:00",
  };
  // Order follows seconds first and then nanoseconds. The leap second shares its second with
  // 23:59:59, but its count starts at a billion, so it sorts after 59.999999999 and before
  // midnight. Going by the text would fail: 00:59:60.999999999+01:00 is an earlier instant than
  // the 00:00:00Z that follows it.
  std::vector<Timestamp> values;
  for (const char* text : texts) values.push_back(parse_timestamp(text).value());
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    EXPECT_LT(values[i], values[i + 1]) << texts[i] << " < " << texts[i + 1];
    EXPECT_NE(values[i], values[i + 1]) << texts[i];
  }
  // Offset, separator and letter case leave no trace in the value.
  EXPECT_EQ(parse_timestamp("2024-05-17T10:30:00+02:00").value(),
            parse_timestamp("2024-05-17 08:30:00 utc").value());
}

}  // namespace
}  // namespace zarp
