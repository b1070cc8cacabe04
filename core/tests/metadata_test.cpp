/*
 * Checks metadata values: scalars, lists, and quantities made of a magnitude and a unit, together
 * with the maps that hold them. expect_read_as() drives the successful cases, reading one text by
 * three routes and then writing it back; expect_on_every_path() covers the failures. The list
 * tests add reading by index, iteration, growth and equality, because lists keep their elements in
 * an encoded form. The last test makes sure that a quantity which JSON cannot express stops a
 * whole record from being written.
 */
#include "core/src/project/metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>

#include "platform/src/invariant.h"

#include "core/src/project/container.h"
#include "core/tests/record_test_support.h"

namespace zarp {
namespace {

using json::testing::expect_on_every_path;

// `text` read as a metadata value on each path, each result shown in its
// diagnostic form and in its compact JSON form.
void expect_read_as(const std::string& text, const std::string& debug, const std::string& compact) {
  // The three routes differ in what reaches the decoder: the text itself, a parsed tree with
  // sorted keys and repeats merged, and a buffered copy that keeps order and repeats. For valid
  // input they must agree. A failed ASSERT here leaves this helper only, so the calling test goes
  // on with its next input.
  auto from_text = json::decode<MetadataValue>(text);
  auto tree = json::parse(text);
  ASSERT_TRUE(from_text.ok()) << text << ": " << from_text.error().text();
  ASSERT_TRUE(tree.ok()) << text;
  json::TextReader reader(text);
  auto buffered = json::read_buffered(reader);
  ASSERT_TRUE(buffered.ok()) << text;
  auto from_tree = json::from_value<MetadataValue>(*tree);
  auto from_buffered = json::from_buffered<MetadataValue>(*buffered);
  ASSERT_TRUE(from_tree.ok()) << text << ": " << from_tree.error().text();
  ASSERT_TRUE(from_buffered.ok()) << text << ": " << from_buffered.error().text();
  EXPECT_EQ(*from_tree, *from_text) << text;
  EXPECT_EQ(*from_buffered, *from_text) << text;
  // The debug form is checked as well as the JSON because it shows the kind that was stored:
  // Number(Number(5)) and Number(Number(5.0)) are different values.
  EXPECT_EQ(debug_string(*from_text), debug) << text;
  EXPECT_EQ(json::encode_compact(*from_text).value(), compact) << text;
  // What is written reads back as the same value, from text and from a tree.
  EXPECT_EQ(json::decode<MetadataValue>(compact).value(), *from_text) << compact;
  EXPECT_EQ(json::from_value<MetadataValue>(json::to_value(*from_text).value()).value(), *from_text) << text;
}

TEST(MetadataValues, EveryJsonKindKeepsItsKind) {
  expect_read_as("null", "Null", "null");
  expect_read_as("true", "Bool(true)", "true");
  expect_read_as(R"("m\n")", R"(String("m\n"))", R"("m\n")");
  expect_read_as("5", "Number(Number(5))", "5");
  expect_read_as("-5", "Number(Number(-5))", "-5");
  expect_read_as("5.0", "Number(Number(5.0))", "5.0");
  expect_read_as("-0", "Number(Number(-0.0))", "-0.0");
  expect_read_as("18446744073709551615", "Number(Number(18446744073709551615))", "18446744073709551615");
  expect_read_as("18446744073709551616", "Number(Number(1.8446744073709552e19))", "1.8446744073709552e19");
  expect_read_as("-9223372036854775809", "Number(Number(-9.223372036854776e18))", "-9.223372036854776e18");
  expect_read_as("[]", "Array([])", "[]");
  // An object becomes a Quantity, not a general map. The integer 1 is stored as a floating
  // magnitude and is written back as 1.0, so the output text differs from the input although the
  // value is stable.
  expect_read_as(R"({"magnitude": 1, "unit": "m"})", R"(Quantity { magnitude: 1.0, unit: "m" })",
                 R"({"magnitude":1.0,"unit":"m"})");
  // Members are accepted in either order but written with the magnitude first, and an empty unit
  // is valid.
  expect_read_as(R"({"unit": "", "magnitude": -0.5})", R"(Quantity { magnitude: -0.5, unit: "" })",
                 R"({"magnitude":-0.5,"unit":""})");
  expect_read_as(R"([1, "a", [true, null], {"magnitude": 2, "unit": "s"}])",
                 R"(Array([Number(Number(1)), String("a"), Array([Bool(true), Null]), )"
                 R"(Quantity { magnitude: 2.0, unit: "s" }]))",
                 R"([1,"a",[true,null],{"magnitude":2.0,"unit":"s"}])");
  // Values built in code follow the reader's rules.
  EXPECT_EQ(MetadataValue::from_signed(3), MetadataValue::from_unsigned(3));
  // from_float() turns infinity into Null while building the value. In the same way,
  // from_signed(3) above ends up equal to the unsigned 3, which is the kind the reader gives to
  // "3".
  EXPECT_TRUE(MetadataValue::from_float(std::numeric_limits<double>::infinity()).is_null());
}

TEST(MetadataValues, AnObjectIsAQuantityOrAnError) {
  // Each row holds the input, the outcome of reading the text, and the outcome of reading an
  // already parsed value, which has no position left to report. A fourth entry states the buffered
  // outcome separately. In the text errors, an unknown or duplicate key is reported at its closing
  // quote and a missing field at the closing brace: {"magnitude": 1} is 16 bytes long, hence
  // column 16.
  expect_on_every_path<MetadataValue>({
      {"{}", "missing field `magnitude` at line 1 column 2", "missing field `magnitude`"},
      {R"({"magnitude": 1})", "missing field `unit` at line 1 column 16", "missing field `unit`"},
      {R"({"unit": "m"})", "missing field `magnitude` at line 1 column 13", "missing field `magnitude`"},
      {R"({"magnitude": 1, "unit": "m", "x": 0})",
       "unknown field `x`, expected `magnitude` or `unit` at line 1 column 33",
       "unknown field `x`, expected `magnitude` or `unit`"},
      {R"({"x": 0, "magnitude": 1, "unit": "m"})",
       "unknown field `x`, expected `magnitude` or `unit` at line 1 column 4",
       "unknown field `x`, expected `magnitude` or `unit`"},
      {R"({"a": 1})", "unknown field `a`, expected `magnitude` or `unit` at line 1 column 4",
       "unknown field `a`, expected `magnitude` or `unit`"},
      {R"({"magnitude": "1", "unit": "m"})", "invalid type: string \"1\", expected f64 at line 1 column 17",
       "invalid type: string \"1\", expected f64"},
      {R"({"magnitude": null, "unit": "m"})", "invalid type: null, expected f64 at line 1 column 18",
       "invalid type: null, expected f64"},
      {R"({"magnitude": true, "unit": "m"})", "invalid type: boolean `true`, expected f64 at line 1 column 18",
       "invalid type: boolean `true`, expected f64"},
      {R"({"magnitude": 1, "unit": 5})", "invalid type: integer `5`, expected a string at line 1 column 27",
       "invalid type: integer `5`, expected a string"},
      // The value tree keeps only the last magnitude.
      {R"({"magnitude": 1, "magnitude": 2, "unit": "m"})", "duplicate field `magnitude` at line 1 column 28", "ok",
       "duplicate field `magnitude`"},
      {"[1, [{}]]", "missing field `magnitude` at line 1 column 7", "missing field `magnitude`"},
      {"[1, x]", "expected value at line 1 column 5", "parse: expected value at line 1 column 5",
       "parse: expected value at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0", "parse: EOF while parsing a value at line 1 column 0",
       "parse: EOF while parsing a value at line 1 column 0"},
  });
  // By the time the tree is decoded, the first magnitude is already gone, so the duplicate cannot
  // be noticed and 2 is the result. The direct and buffered routes reject the same text.
  EXPECT_EQ(json::from_value<MetadataValue>(json::parse(R"({"magnitude": 1, "magnitude": 2, "unit": "m"})").value())
                .value(),
            MetadataValue::quantity(2, "m"));
}

TEST(MetadataValues, NestingIsBoundedByTheReader) {
  // 127 open lists are the deepest accepted nesting; the 128th bracket is refused as soon as it is
  // reached. Code that walks a value read from text can therefore count on this bound.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(json::testing::via_text<MetadataValue>(ok), "ok");
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(json::testing::via_text<MetadataValue>(deep), "recursion limit exceeded at line 1 column 128");
}

// Lists are held as bytes of their own; every kind, and every length of
// varint, must come back out as it went in.
TEST(MetadataLists, EveryKindComesBackOutOfTheListBytes) {
  // 300 does not fit in seven bits, so the string's length needs more than one varint byte, both
  // as a plain string and as a unit.
  const std::string long_text(300, 'x');
  // Lists without any scalars leave nothing but the nesting itself to recover, so a wrong end for
  // an inner list would change the shape at once.
  expect_read_as(R"([[], [[]], [[], [[[]]]]])", "Array([Array([]), Array([Array([])]), "
                 "Array([Array([]), Array([Array([Array([])])])])])",
                 "[[],[[]],[[],[[[]]]]]");
  // The values sit on both sides of size steps: 127 and 128 around seven bits, 16383 and 16384
  // around fourteen, -64 and -65 around the lowest signed seven-bit number. The two 64-bit
  // extremes need the longest encodings.
  expect_read_as("[0, 127, 128, 16383, 16384, 18446744073709551615, -1, -64, -65, -9223372036854775808]",
                 "Array([Number(Number(0)), Number(Number(127)), Number(Number(128)), Number(Number(16383)), "
                 "Number(Number(16384)), Number(Number(18446744073709551615)), Number(Number(-1)), "
                 "Number(Number(-64)), Number(Number(-65)), Number(Number(-9223372036854775808))])",
                 "[0,127,128,16383,16384,18446744073709551615,-1,-64,-65,-9223372036854775808]");
  // The sign of -0.0 has to survive storage in the list; the debug and compact texts would show
  // its loss, while the equality checks would not, since 0.0 and -0.0 compare equal.
  expect_read_as("[-0, 0.5, 1e300, -2.5e-300, 18446744073709551616]",
                 "Array([Number(Number(-0.0)), Number(Number(0.5)), Number(Number(1e300)), "
                 "Number(Number(-2.5e-300)), Number(Number(1.8446744073709552e19))])",
                 "[-0.0,0.5,1e300,-2.5e-300,1.8446744073709552e19]");
  expect_read_as("[\"" + long_text + "\", \"\", \"\\u00e9\\\"\", [false, true, null]]",
                 "Array([String(\"" + long_text + "\"), String(\"\"), String(\"\u00e9\\\"\"), "
                 "Array([Bool(false), Bool(true), Null])])",
                 "[\"" + long_text + "\",\"\",\"\u00e9\\\"\",[false,true,null]]");
  // The 1 after the nested list shows that reading resumes at the right place once an inner list
  // with a long unit has been passed.
  expect_read_as(R"([{"magnitude": -0.0, "unit": ""}, [{"unit": ")" + long_text + R"(", "magnitude": 7}], 1])",
                 R"(Array([Quantity { magnitude: -0.0, unit: "" }, Array([Quantity { magnitude: 7.0, unit: ")" +
                     long_text + R"(" }]), Number(Number(1))]))",
                 R"([{"magnitude":-0.0,"unit":""},[{"magnitude":7.0,"unit":")" + long_text + R"("}],1])");

  // Errors inside nested lists are the reader's own, at the element's place.
  expect_on_every_path<MetadataValue>({
      {R"([[1, ["a", {"magnitude": 1}]]])", "missing field `unit` at line 1 column 27", "missing field `unit`"},
      {R"([[0], [{"magnitude": 1, "unit": "m", "x": 0}]])",
       "unknown field `x`, expected `magnitude` or `unit` at line 1 column 40",
       "unknown field `x`, expected `magnitude` or `unit`"},
      {"[[0], [1,]]", "trailing comma at line 1 column 10", "parse: trailing comma at line 1 column 10",
       "parse: trailing comma at line 1 column 10"},
      {"[[0]", "EOF while parsing a list at line 1 column 4", "parse: EOF while parsing a list at line 1 column 4",
       "parse: EOF while parsing a list at line 1 column 4"},
  });

  // Lists built in code: reading out, walking and growing.
  const std::vector<MetadataValue> items = {
      MetadataValue::text(long_text), MetadataValue::list({MetadataValue::from_signed(-3), MetadataValue::list({})}),
      MetadataValue::quantity(2, "s"), MetadataValue::number(MetadataNumber{int64_t{4}}), MetadataValue::null()};
  // The items mix kinds and lengths, so stepping from one to the next takes a different distance
  // each time. The 4 is built through number() and not from_signed(), because from_signed() would
  // turn a non-negative value into an unsigned one and the kind check below would have nothing to
  // test.
  const MetadataValue built = MetadataValue::list(items);
  const MetadataList& list = *built.if_list();
  ASSERT_EQ(list.size(), items.size());
  EXPECT_EQ(list.items(), items);
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(list.at(i), items[i]) << i;
  // The index one past the end must throw, not return a value made from whatever follows the last
  // element.
  EXPECT_THROW(list.at(items.size()), BrokenInvariant);
  // A signed number that is not negative keeps its kind inside a list.
  EXPECT_NE(list.at(3).if_number()->if_signed(), nullptr);
  // A list grown one element at a time must equal the one built in a single call, so both ways of
  // building have to give the same contents.
  MetadataList grown;
  for (const MetadataValue& item : items) grown.push_back(item);
  EXPECT_EQ(grown, list);
  // The iterators must cover as many elements as size() reports. The cast avoids comparing a
  // signed distance with an unsigned count.
  EXPECT_EQ(std::distance(list.begin(), list.end()), static_cast<std::ptrdiff_t>(items.size()));
}

// Lists compare by the value rule: number kinds apart, floats as numbers,
// nesting as written.
TEST(MetadataLists, EqualityIsTheValueRule) {
  using V = MetadataValue;
  const double nan = std::nan("");
  // The rows rule out comparing stored bytes: 0.0 and -0.0 differ in their bits but are equal,
  // while a NaN is unequal to itself although its bits match. Unsigned 1, signed 1 and float 1.0
  // are three different values. [[1], 2] and [[1, 2]] hold the same numbers in the same order, so
  // the nesting must take part in the comparison too.
  const struct {
    V a, b;
    bool equal;
  } cases[] = {
      {V::list({V::from_float(0.0)}), V::list({V::from_float(-0.0)}), true},
      {V::list({V::quantity(0.0, "m")}), V::list({V::quantity(-0.0, "m")}), true},
      {V::list({V::quantity(nan, "m")}), V::list({V::quantity(nan, "m")}), false},
      {V::list({V::number(MetadataNumber{nan})}), V::list({V::number(MetadataNumber{nan})}), false},
      {V::list({V::from_unsigned(1)}), V::list({V::from_float(1.0)}), false},
      {V::list({V::from_unsigned(1)}), V::list({V::number(MetadataNumber{int64_t{1}})}), false},
      {V::list({V::list({V::from_unsigned(1)}), V::from_unsigned(2)}),
       V::list({V::list({V::from_unsigned(1), V::from_unsigned(2)})}), false},
      {V::list({}), V::list({V::null()}), false},
      {V::list({V::text("ab"), V::list({})}), V::list({V::text("ab"), V::list({})}), true},
      {V::list({V::text("ab")}), V::list({V::text("ba")}), false},
      {V::list({V::quantity(1, "m")}), V::list({V::quantity(1, "s")}), false},
      {V::list({V::boolean(true)}), V::list({V::boolean(false)}), false},
  };
  // Both directions are compared so that a rule which looks at just one side's kind or length
  // would show up. The result of == is checked against a flag because several rows expect
  // inequality.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << debug_string(c.a) << " against " << debug_string(c.b);
    EXPECT_EQ(c.b == c.a, c.equal) << debug_string(c.b) << " against " << debug_string(c.a);
  }
}

// Map keys are free, so unlike in a quantity a repeated key is accepted here, and so is an empty
// one. The freedom ends at the top level: an object used as a value is still read as a quantity,
// and its key "a" is rejected.
TEST(MetadataMaps, ReadingAndWriting) {
  expect_on_every_path<Metadata>({
      {R"({"a": 1, "a": {"magnitude": 2, "unit": "m"}, "": null})", "ok", "ok"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 1", "invalid type: sequence, expected a map"},
      {R"({"a": 1, "b": {"a": 1}})", "unknown field `a`, expected `magnitude` or `unit` at line 1 column 18",
       "unknown field `a`, expected `magnitude` or `unit`"},
  });
  Metadata m =
      json::decode<Metadata>(R"({"b": [1, {"magnitude": 5, "unit": "m"}], "a": 1, "a": "x", "": null})").value();
  // Entries come out in key order whatever the input order, with the empty key first, and "a"
  // keeps its later value "x" instead of 1.
  EXPECT_EQ(debug_string(m), R"({"": Null, "a": String("x"), "b": Array([Number(Number(1)), )"
                             R"(Quantity { magnitude: 5.0, unit: "m" }])})");
  EXPECT_EQ(json::encode_pretty(m).value(),
            "{\n"
            "  \"\": null,\n"
            "  \"a\": \"x\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"magnitude\": 5.0,\n"
            "      \"unit\": \"m\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Empty containers stay on one line even in pretty layout.
  EXPECT_EQ(json::encode_pretty(Metadata{}).value(), "{}");
  EXPECT_EQ(json::encode_pretty(MetadataValue::list({})).value(), "[]");
}

// A magnitude without a JSON number form would make a file that no reader
// takes back; the write of the whole record fails instead.
TEST(MetadataValues, ANonFiniteMagnitudeFailsTheWholeWrite) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    ContainerProperties p = ContainerProperties::named("c");
    // "ok" sorts before "z", so a valid quantity is reached before the bad one. The failure then
    // arrives after output has begun, and encode() must still return an error and not a partial
    // record.
    p.metadata["ok"] = MetadataValue::quantity(1, "m");
    // The bad quantity is placed inside a list, so the error also has to travel out of the list's
    // encoded elements and through the map to the record.
    p.metadata["z"] = MetadataValue::list({MetadataValue::quantity(bad, "m")});
    for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
      auto text = json::encode(p, layout);
      // This has to be an ASSERT because the next line reads the error, which exists only when the
      // write failed. The text is printed if the write wrongly succeeded.
      ASSERT_FALSE(text.ok()) << *text;
      EXPECT_EQ(text.error().text(), kQuantityMagnitudeNotFinite);
    }
    // Building a tree must refuse the value with the same message as writing text, so that
    // switching from one output to the other does not let it through.
    auto tree = json::to_value(p);
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().text(), kQuantityMagnitudeNotFinite);
  }
  // A float number that is not finite is written as null and reads back as Null.
  MetadataValue nan_number = MetadataValue::number(MetadataNumber::from_float(std::nan("")));
  EXPECT_EQ(json::encode_compact(nan_number).value(), "null");
  // The debug form has no such limit: it prints -inf, so a quantity that cannot be written can
  // still be shown in a message.
  EXPECT_EQ(debug_string(MetadataValue::quantity(-std::numeric_limits<double>::infinity(), "K")),
            R"(Quantity { magnitude: -inf, unit: "K" })");
}

}  // namespace
}  // namespace zarp
