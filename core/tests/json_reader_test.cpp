/*
 * Runs JSON texts through the reader and compares the whole error text, position included, so
 * wording and columns are both pinned down. The syntax table sends each input through three kinds
 * of source, because a fault must not be reported differently when a token is split between two
 * reads. Skipping is checked against ordinary reading: both must fail at the same byte, except for
 * the contents of strings, which skipping does not decode. The remaining tests cover the nesting
 * limit, tokens across the buffer's end in a real file, read failures, and the message for a value
 * of the wrong type.
 */
#include "core/src/json/reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/src/json/value.h"
#include "core/tests/json_test_support.h"
#include "platform/tests/temp_dir.h"

namespace zarp::json {
namespace {

using testing::ChunkSource;

// InPlace hands the reader the text itself; the other two go through a ChunkSource, so the reader
// has to refill.
enum class Via { InPlace, OneByteChunks, Buffered8K };

// Folds success and failure into one string, so that a table row needs a single expected value.
std::string outcome(const Result<Value, Error>& r) { return r.ok() ? "ok" : r.error().text(); }

// Reads `text` as a whole value tree the way a file or message is read.
std::string read_tree(std::string_view text, Via via) {
  // Reading a value stops at its end, so finish() is needed to catch what follows: "{} x" yields a
  // good value and fails only there, with "trailing characters".
  auto run = [](TextReader& reader) -> Result<Value, Error> {
    Value v = ZARP_TRY(read_value(reader));
    ZARP_TRY(reader.finish());
    return v;
  };
  // This reader gets the text directly, with no source to refill from.
  if (via == Via::InPlace) {
    TextReader reader(text);
    return outcome(run(reader));
  }
  // With one-byte chunks every byte is a refill boundary, so each escape, number and literal gets
  // split at every possible place.
  ChunkSource source(text, via == Via::OneByteChunks ? 1 : TextReader::kBufferSize);
  TextReader reader(source);
  return outcome(run(reader));
}

// Columns count bytes from 1, and a newline moves to the next line at column 0. At the end of
// input the position is that of the last byte read, so "[1," fails at column 3.
struct SyntaxCase {
  std::string input;
  std::string expected;  // "ok" or the full error text
};

// GoogleTest finds this overload through the argument's namespace and uses it to name a failing
// case by its input, with control bytes escaped.
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

// The fixture holds no state; it only ties the test body to the parameter type.
class SyntaxTable : public ::testing::TestWithParam<SyntaxCase> {};

// A row has one expected text for all three sources, so a message or column that depends on
// chunking fails here.
TEST_P(SyntaxTable, SameOutcomeOnEverySource) {
  const auto& c = GetParam();
  EXPECT_EQ(read_tree(c.input, Via::InPlace), c.expected) << c.input;
  EXPECT_EQ(read_tree(c.input, Via::OneByteChunks), c.expected) << c.input;
  EXPECT_EQ(read_tree(c.input, Via::Buffered8K), c.expected) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SyntaxTable,
    ::testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"  \n", "EOF while parsing a value at line 2 column 0"},
        SyntaxCase{"x", "expected value at line 1 column 1"},
        SyntaxCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        SyntaxCase{"{}\n  \t\r\n", "ok"},
        SyntaxCase{"{} x", "trailing characters at line 1 column 4"},
        SyntaxCase{"{\n  \"a\": 1\n}\n x", "trailing characters at line 4 column 2"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[1,2\n,3\n", "EOF while parsing a list at line 3 column 0"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"nulx", "expected ident at line 1 column 4"},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"fals3", "expected ident at line 1 column 5"},
        SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        SyntaxCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        SyntaxCase{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"\\ud83d\\ude00\"", "ok"},
        SyntaxCase{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        // Reported at the byte at fault: one that cannot start a sequence, or
        // the one that breaks a sequence (the closing quote and an escape too).
        SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"ab\xff" "cdef\"", "invalid unicode code point at line 1 column 4"},
        SyntaxCase{"\"\xc3\xa9\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        SyntaxCase{"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"\"\xe2\x82\\n\"", "invalid unicode code point at line 1 column 4"},
        SyntaxCase{"\"\xc3\xa9\"", "ok"},
        SyntaxCase{"\"caf\xc3\xa9\"", "ok"},
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-x", "invalid number at line 1 column 2"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.x", "invalid number at line 1 column 3"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+x", "invalid number at line 1 column 4"},
        SyntaxCase{"1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"[1e400]", "number out of range at line 1 column 7"},
        SyntaxCase{"-1e999999999999999999", "number out of range at line 1 column 21"},
        SyntaxCase{"1e-400", "ok"},
        SyntaxCase{"[+1]", "expected value at line 1 column 2"}));

// The limit trips on the opening bracket of level 128, before anything inside it is read, so 127
// levels are the deepest that pass.
TEST(Nesting, The128thLevelFails) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(read_tree(ok, Via::InPlace), "ok");
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(read_tree(deep, Via::InPlace), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays share the budget.
  std::string mixed;
  // Each round adds two levels in six bytes, so the 128th level is opened by the last "[" at 64 *
  // 6 = 384. Nothing is closed, as the limit must be hit before the end of input is.
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_EQ(read_tree(mixed, Via::InPlace), "recursion limit exceeded at line 1 column 384");
}

TEST(Skipping, DeepValuesAreSkippedWithoutRecursion) {
  // A million levels would overflow any recursive reader's stack.
  const size_t depth = 1'000'000;
  // The object in the middle makes the skipper keep track of which kind of bracket it is in, not
  // just of a depth count.
  std::string deep = std::string(depth, '[') + "{\"k\":[1,\"s\",null]}" + std::string(depth, ']');
  TextReader reader(deep);
  ASSERT_EQ(reader.peek_token(), '[');
  auto r = reader.skip_value();
  EXPECT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(reader.finish().ok());

  // The end of input is reached with every list still open; the column equals the number of
  // brackets read.
  std::string unclosed = std::string(depth, '[');
  TextReader reader2(unclosed);
  EXPECT_EQ(reader2.skip_value().error().text(), "EOF while parsing a list at line 1 column 1000000");
}

// A skipped value obeys the syntax of a read one: the same text at the same
// position. Only its strings are scanned rather than decoded.
TEST(Skipping, SkippedValuesFailLikeReadValues) {
  // Strings with bad UTF-8 or lone surrogates are left out on purpose: reading rejects them and
  // skipping does not, so they have a test of their own below.
  const std::string cases[] = {
      "{\"a\":[1,{\"b\":\"c\"}],\"d\":-2.5e3}",
      "\"\\q\"",
      "\"a\x01\"",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1 2}",
      "{1:1}",
      "[1,]",
      "{\"a\":1,}",
      "[,1]",
      "{,}",
      "[01]",
      "[1.]",
      "[1.x]",
      "[1ex]",
      "-",
      "1.",
      "1e",
      "1e+",
      "[-",
      "{\"a\":",
      "{\"a\":1",
      "{\"a\":1,",
      "[1,",
      "[[1,2],[3,]]",
      "{\"a\":{\"b\":1,}}",
      "tru",
      "nul",
      "x",
  };
  for (const std::string& input : cases) {
    TextReader skipping(input);
    auto skipped = skipping.skip_value();
    // parse() also rejects text after the value, so the skipping side needs finish() for a fair
    // comparison. It runs only after a successful skip, to keep the first error.
    if (skipped.ok()) skipped = skipping.finish();
    auto read = parse(input);
    EXPECT_EQ(skipped.ok() ? "ok" : skipped.error().text(), read.ok() ? "ok" : read.error().text()) << input;
  }
}

// Both inputs fail when read, the first with "invalid unicode code point" and the second with
// "unexpected end of hex escape". A skipped string is only searched for its end, so they pass
// here.
TEST(Skipping, StringsAreScannedNotDecoded) {
  for (const std::string input : {"\"\xff\"", "\"\\ud800\""}) {
    TextReader reader(input);
    EXPECT_TRUE(reader.skip_value().ok()) << input;
  }
}

// Supplies a temporary directory, so the text is read from an actual file and not from a
// ChunkSource.
class RealFile : public zarp::testing::TempDirTest {};

TEST_F(RealFile, TokensStraddlingThe8KBoundary) {
  // Place a string, a number and a literal across byte 8192 in turn.
  for (size_t shift = 0; shift < 12; ++shift) {
    // The opening quote lands at offset 8187 - shift. With shift 0 the first buffer ends between
    // the two bytes of the "é"; with shift 2 it ends between the backslash and the "u" of the
    // escape; with shift 11 it ends after the first digit of the number.
    std::string text = "[" + std::string(TextReader::kBufferSize - 6 - shift, ' ') +
                       "\"caf\xc3\xa9\\u00e9\", 123456.5e-2, true, null]";
    auto path = write("f.json", text);
    auto file = platform::ReadableFile::open(path.string());
    ASSERT_TRUE(file.ok());
    FileSource source(*file);
    TextReader reader(source);
    auto v = read_value(reader);
    ASSERT_TRUE(v.ok()) << v.error().text();
    ASSERT_TRUE(reader.finish().ok());
    const Array& items = *v->if_array();
    EXPECT_EQ(*items[0].if_string(), "caf\xc3\xa9\xc3\xa9");
    // Compared exactly, not within a tolerance: a number put together from two buffers must round
    // to the same double as the literal.
    EXPECT_EQ(*items[1].if_float(), 1234.565);
    EXPECT_EQ(*items[2].if_bool(), true);
  }
}

TEST(Buffering, AnIoErrorEndsTheReadAsAnIoError) {
  std::string text = "[1, 2, 3, 4, 5, 6, 7]";
  ChunkSource source(text, 4);
  // Two chunks arrive, "[1, 2, 3", and the read after them fails while the list is still open. The
  // result must be the I/O error, not "EOF while parsing a list".
  source.fail_after(8);
  TextReader reader(source);
  auto r = read_value(reader);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(r.error().io_errno, 5);
  // The fault lies in the source and not in the text, so no line and column are given.
  EXPECT_FALSE(r.error().position.has_value());

  // A failure after a complete value shows up at the end check.
  std::string done = "[1]   ";
  // The first chunk is exactly "[1]", so the value is complete before the failure. finish() has to
  // look for trailing characters, which needs the next chunk and brings the error out.
  ChunkSource late(done, 3);
  late.fail_after(3);
  TextReader reader2(late);
  ASSERT_TRUE(read_value(reader2).ok());
  EXPECT_TRUE(reader2.finish().error().is_io());
}

// Scalars are read in full, so that the message can quote them, and the position is where that
// reading stopped; for a list or an object only the opening bracket is looked at. Text that starts
// no valid value gives the syntax error instead of a type error.
TEST(InvalidTypeHere, DescribesWhatStandsAtTheReader) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"12,", "invalid type: integer `12`, expected a string at line 1 column 3"},
      {"-3", "invalid type: integer `-3`, expected a string at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected a string at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected a string at line 1 column 3"},
      {"\"a\\\"\\n\"", "invalid type: string \"a\\\"\\n\", expected u32 at line 1 column 7"},
      {"[1]", "invalid type: sequence, expected a string at line 1 column 1"},
      {"{}", "invalid type: map, expected a string at line 1 column 1"},
      {"nope", "expected ident at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    TextReader reader(c.input);
    // A string is not a type error where a string is expected, so string inputs ask for another
    // type. The expectation is quoted in the message as given.
    std::string expected = c.input.starts_with("\"") ? "u32" : "a string";
    EXPECT_EQ(reader.invalid_type_here(expected).text(), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace zarp::json
