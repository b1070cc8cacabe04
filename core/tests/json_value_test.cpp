/*
 * Checks how JSON text turns into values, and how errors and daemon replies are worded. The value
 * tests run a round trip: parse() builds a tree, the test looks at types or members, and
 * to_compact() or to_pretty() gives text to compare. read_buffered() is the contrast, keeping the
 * source order and repeats that the tree drops. The wording tests call the message functions
 * directly, without parsing. The last two tests pass whole replies through the daemon entry points
 * and compare errors with their line and column.
 */
#include "core/src/json/daemon_reply.h"
#include "core/src/json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/src/json/writer.h"

namespace zarp::json {
namespace {

TEST(ValueTree, ObjectsAreSortedByKeyBytesAndTheLastRepeatWins) {
  // Keys compare as raw bytes, so "B" (0x42) comes before "a" (0x61), and the two-byte key
  // starting with 0xc3 comes last. The second "a" replaces the first, leaving 5 and not 2.
  auto v = parse("{\"b\":1,\"a\":2,\"\xc3\xa9\":3,\"B\":4,\"a\":5}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_compact(*v), "{\"B\":4,\"a\":5,\"b\":1,\"\xc3\xa9\":3}");
  EXPECT_EQ(*v->find("a")->if_unsigned(), 5u);
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(BufferedCopy, KeepsTextOrderAndRepeatedKeys) {
  TextReader reader("{\"type\":\"Script\",\"b\":1,\"a\":2,\"b\":3}");
  auto v = read_buffered(reader);
  ASSERT_TRUE(v.ok());
  // The repeated "b" must survive at index 3 with its own value, so code that reads from this copy
  // can still see a duplicate that the tree would have merged away.
  const Object& members = *v->if_object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "type");
  EXPECT_EQ(members[1].key, "b");
  EXPECT_EQ(members[3].key, "b");
  EXPECT_EQ(*members[3].value.if_unsigned(), 3u);
}

TEST(ValueTree, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value::Type type;
    std::string written;
  };
  // The kind follows from spelling and range. 18446744073709551615 is the largest unsigned 64-bit
  // value, so one more falls over to Float; -9223372036854775808 is the lowest signed one, with
  // the same step below it. "-0" becomes Float because an integer cannot hold the sign, and
  // "1e-400" underflows to zero instead of failing.
  const Case cases[] = {
      {"0", Value::Type::Unsigned, "0"},
      {"18446744073709551615", Value::Type::Unsigned, "18446744073709551615"},
      {"18446744073709551616", Value::Type::Float, "1.8446744073709552e19"},
      {"-1", Value::Type::Signed, "-1"},
      {"-9223372036854775808", Value::Type::Signed, "-9223372036854775808"},
      {"-9223372036854775809", Value::Type::Float, "-9.223372036854776e18"},
      {"-0", Value::Type::Float, "-0.0"},
      {"1.0", Value::Type::Float, "1.0"},
      {"1e3", Value::Type::Float, "1000.0"},
      {"2.5E-3", Value::Type::Float, "0.0025"},
      {"1e-400", Value::Type::Float, "0.0"},
      {"0.1", Value::Type::Float, "0.1"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
    EXPECT_EQ(to_compact(*v), c.written) << c.text;
  }
  // The sign bit is tested on its own because -0.0 == 0.0 holds, so a plain comparison would miss
  // a lost sign.
  EXPECT_TRUE(std::signbit(*parse("-0").value().if_float()));
}

TEST(ValueTree, FloatsAreCorrectlyRounded) {
  // Cases where a naive digit-times-power conversion is one unit off.
  const char* cases[] = {"2.2250738585072011e-308", "9007199254740993", "0.1e1", "1.7976931348623157e308",
                         "4.9406564584124654e-324", "123456789012345678901234567890e-10"};
  for (const char* text : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v.ok()) << text;
    // 9007199254740993 is 2^53 + 1 and has no fraction or exponent, so it parses as Unsigned; the
    // cast to double then does the rounding that strtod does on the text.
    double ours = v->type() == Value::Type::Float ? *v->if_float() : static_cast<double>(*v->if_unsigned());
    EXPECT_EQ(ours, std::strtod(text, nullptr)) << text;
  }
}

TEST(ValueTree, AgreesWithAnIndependentParserOnARichDocument) {
  const std::string text = R"({
    "rid": "6f1c2b8e-1d3a-4c5b-9e7f-0a1b2c3d4e5f",
    "tags": ["a", "b\u00e9", "\ud83d\ude00", "tab\there"],
    "metadata": {"n": -12, "f": 0.000125, "q": {"magnitude": 1.5e10, "unit": "m"}, "z": null, "t": true},
    "nested": [[[]], {}, [{"x": [1, 2, {"y": "z"}]}]]
  })";
  auto ours = parse(text);
  ASSERT_TRUE(ours.ok()) << ours.error().text();
  // The other parser reads both our output and the source text, so the comparison ignores member
  // order and spacing but catches a wrongly decoded escape or surrogate pair.
  EXPECT_EQ(nlohmann::json::parse(to_compact(*ours)), nlohmann::json::parse(text));
  // And both writers read back to the same tree.
  EXPECT_EQ(parse(to_compact(*ours)).value(), *ours);
  EXPECT_EQ(parse(to_pretty(*ours)).value(), *ours);
}

TEST(FoundText, RendersWhatWasMet) {
  struct Case {
    Unexpected found;
    std::string text;
  };
  const Case cases[] = {
      {Unexpected::null(), "null"},
      {Unexpected::of_bool(false), "boolean `false`"},
      {Unexpected::of_unsigned(7), "integer `7`"},
      {Unexpected::of_signed(-7), "integer `-7`"},
      {Unexpected::of_float(1.0), "floating point `1.0`"},
      {Unexpected::of_float(1e16), "floating point `1e16`"},
      {Unexpected::of_str("a\"b\\c\nd\re\tf"), "string \"a\\\"b\\\\c\\nd\\re\\tf\""},
      {Unexpected::of_str(std::string_view("\0\x01\x1b\x7f\xc2\x85\xc3\xa9", 8)),
       "string \"\\0\\u{1}\\u{1b}\\u{7f}\\u{85}\xc3\xa9\""},
      {Unexpected::seq(), "sequence"},
      {Unexpected::map(), "map"},
      {Unexpected::of(Unexpected::Kind::UnitVariant), "unit variant"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_text(c.found), c.text);

  // A long text shows its first 100 bytes, in whole characters.
  const std::string hundred(100, 'a'), ninety_nine(99, 'a');
  // The two-byte character occupies bytes 100 and 101, so a cut at 100 would split it. The text
  // shown therefore stops at 99 of the 99 + 2 + 500 = 601 bytes.
  const std::string over = ninety_nine + "\xc3\xa9" + std::string(500, 'b');
  const std::vector<std::pair<std::string, std::string>> long_texts = {
      {hundred, "string \"" + hundred + "\""},
      {hundred + "b", "string \"" + hundred + "\"... (the first 100 of 101 bytes)"},
      {over, "string \"" + ninety_nine + "\"... (the first 99 of 601 bytes)"},
  };
  for (const auto& [text, shown] : long_texts) EXPECT_EQ(found_text(Unexpected::of_str(text)), shown);
}

// The list of expected names changes its wording with its length: none gives "there are no", one
// stands alone, two are joined by "or", and three are introduced by "one of".
TEST(RecordMessages, ComposeAsUsersSeeThem) {
  std::string_view keys1[] = {"magnitude"};
  std::string_view keys2[] = {"magnitude", "unit"};
  std::string_view keys3[] = {"Info", "Warning", "Error"};
  EXPECT_EQ(invalid_type(Unexpected::of_str("yes"), "struct UserPermissions"),
            "invalid type: string \"yes\", expected struct UserPermissions");
  EXPECT_EQ(invalid_value(Unexpected::of_signed(-1), "u32"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(invalid_length(2, "struct UserPermissions with 3 elements"),
            "invalid length 2, expected struct UserPermissions with 3 elements");
  EXPECT_EQ(missing_field("execute"), "missing field `execute`");
  EXPECT_EQ(duplicate_field("read"), "duplicate field `read`");
  EXPECT_EQ(unknown_field("x", keys2), "unknown field `x`, expected `magnitude` or `unit`");
  EXPECT_EQ(unknown_field("x", keys1), "unknown field `x`, expected `magnitude`");
  EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_variant("Fatal", keys3), "unknown variant `Fatal`, expected one of `Info`, `Warning`, `Error`");
  EXPECT_EQ(unknown_variant("A", {}), "unknown variant `A`, there are no variants");
}

}  // namespace
}  // namespace zarp::json

namespace zarp::json {
namespace {

TEST(DaemonReply, WholeReplyBecomesOneValueTree) {
  auto tree = parse_daemon_reply(R"( {"b":1,"a":2,"b":3} )");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(to_compact(*tree), R"({"a":2,"b":3})");
  EXPECT_EQ(parse_daemon_reply("[1] x").error().text(), "trailing characters at line 1 column 5");
  // The error falls on the 128th opening bracket, before any closing bracket is read, so the limit
  // is on open nesting and not on the length of the reply.
  EXPECT_EQ(parse_daemon_reply(std::string(128, '[') + std::string(128, ']')).error().text(),
            "recursion limit exceeded at line 1 column 128");
}

TEST(DaemonReply, IdentityReplyIsAStringWithoutEscapes) {
  struct Case {
    std::string input;
    std::string expected;  // the string, or the error text
  };
  const Case cases[] = {
      {"  \"zarp local project daemon\" \n", "zarp local project daemon"},
      {"\"zarp local project d\\u0061emon\"",
       "invalid type: string \"zarp local project daemon\", expected a borrowed string at line 1 column 32"},
      {"\"a\\nb\"", "invalid type: string \"a\\nb\", expected a borrowed string at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected a borrowed string at line 1 column 1"},
      {"{}", "invalid type: map, expected a borrowed string at line 1 column 1"},
      {"\"x\" 1", "trailing characters at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto r = parse_daemon_identity_reply(c.input);
    EXPECT_EQ(r.ok() ? *r : r.error().text(), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace zarp::json
