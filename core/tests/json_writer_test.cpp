/*
 * Checks the text that the JSON writers produce, from single numbers and strings up to whole
 * documents. Scalars go through append_f64() and append_escaped(), while sample() supplies a
 * nested value for the layout and tree tests. write_value() replays a Value into a writer: a
 * TreeWriter gives up a sorted tree through take(), and a TextWriter appends to the string it was
 * given. The final test plays the two against each other, with the tree's text as the expected
 * result for a key-sorting TextWriter.
 */
#include "core/src/json/writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace zarp::json {
namespace {

std::string f64_text(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

TEST(FloatText, ShortestFormThatReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows pin both switches to exponent form: 0.00001 is still written out but 0.000001 becomes
  // 1e-6, and 1e15 is written out but 1e16 is not. Whole numbers written out gain ".0" so that
  // they read back as floats. NaN and the infinities have no JSON number form and become null.
  const Case cases[] = {
      {1.0, "1.0"},
      {2.0, "2.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {12.34, "12.34"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {123456789012345.6, "123456789012345.6"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.value), c.text);
}

TEST(FloatText, RandomDoublesRoundTripAndLookLikeFloats) {
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced. Random
  // bit patterns, unlike random values, spread over the whole exponent range, including very small
  // and very large numbers.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and infinity are written as null, which has no float to read back.
    if (!std::isfinite(v)) continue;
    std::string text = f64_text(v);
    // Without a point or an exponent the text would parse as an integer, and the if_float() result
    // below could not be used.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.ok()) << text;
    double back = *parsed->if_float();
    // Bytes are compared because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

TEST(StringText, EscapesOnlyWhatMustBeEscaped) {
  std::string out;
  append_escaped(out, "q\"b\\ \b\f\n\r\t\x01\x1f/\xc3\xa9\x7f");
  EXPECT_EQ(out, "\"q\\\"b\\\\ \\b\\f\\n\\r\\t\\u0001\\u001f/\xc3\xa9\x7f\"");
}

// Members are deliberately not in key order at either level, so a writer that sorts and one that
// keeps the order give different text. The empty array and object cover the forms that pretty
// layout keeps on one line.
Value sample() {
  Object inner;
  inner.push_back({"name", Value("x")});
  inner.push_back({"tags", Value(Array{})});
  inner.push_back({"metadata", Value(Object{})});
  Object root;
  root.push_back({"rid", Value("r")});
  root.push_back({"properties", Value(std::move(inner))});
  root.push_back({"list", Value(Array{Value::from_unsigned(1), Value::from_signed(-2), Value()})});
  return Value(std::move(root));
}

TEST(Layout, CompactAndPretty) {
  // Members in the order given: a record writes its fields in declaration order.
  EXPECT_EQ(to_compact(sample()),
            "{\"rid\":\"r\",\"properties\":{\"name\":\"x\",\"tags\":[],\"metadata\":{}},\"list\":[1,-2,null]}");
  EXPECT_EQ(to_pretty(sample()),
            "{\n"
            "  \"rid\": \"r\",\n"
            "  \"properties\": {\n"
            "    \"name\": \"x\",\n"
            "    \"tags\": [],\n"
            "    \"metadata\": {}\n"
            "  },\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2,\n"
            "    null\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_pretty(Value(Array{})), "[]");
  EXPECT_EQ(to_pretty(Value(Object{})), "{}");
  EXPECT_EQ(to_pretty(Value("s")), "\"s\"");
}

TEST(TreeWriter, BuildsASortedValueTree) {
  TreeWriter w;
  write_value(w, sample());
  Value tree = w.take();
  EXPECT_EQ(to_compact(tree),
            "{\"list\":[1,-2,null],\"properties\":{\"metadata\":{},\"name\":\"x\",\"tags\":[]},\"rid\":\"r\"}");
  EXPECT_EQ(tree.find("rid")->if_string()->c_str(), std::string("r"));
}

// A writer that sorts keys writes the text of the value tree of the same
// calls, in both layouts: entries in key-byte order at every depth, the last
// of repeated keys kept, keys that need escapes compared as their bytes.
TEST(SortedKeys, TextEqualsTheValueTreesText) {
  auto escaped_keys = [] {
    Object o;
    o.push_back({"b\n", Value("escaped backslash")});
    o.push_back({"b\n\"", Value("quote")});
    o.push_back({"b\x01", Value("control")});
    o.push_back({"\xc3\xa9", Value("two bytes")});
    o.push_back({"b", Value("plain")});
    o.push_back({"a", Value(Array{Value(Object{}), Value("x")})});
    return Value(std::move(o));
  };
  auto repeated = [] {
    Object o;
    o.push_back({"k", Value::from_unsigned(1)});
    o.push_back({"a", Value::from_unsigned(2)});
    o.push_back({"k", Value::from_unsigned(3)});
    return Value(std::move(o));
  };
  // Byte order puts "10" before "2", unlike numeric order. The object sits inside an array inside
  // another object, so sorting has to work again at each level.
  auto nested = [] {
    Object deep;
    deep.push_back({"z", Value::from_float(1.5)});
    deep.push_back({"y", Value::boolean(true)});
    Object mid;
    mid.push_back({"2", Value(std::move(deep))});
    mid.push_back({"10", Value()});
    Object root;
    root.push_back({"rid", Value("r")});
    root.push_back({"list", Value(Array{Value(std::move(mid)), Value::from_signed(-1)})});
    return Value(std::move(root));
  };
  const std::vector<std::pair<const char*, Value>> cases = {
      {"declaration order", sample()}, {"escaped keys", escaped_keys()}, {"repeated keys", repeated()},
      {"nested in arrays", nested()},  {"one entry", Value(Object{{"only", Value("x")}})},
      {"empty", Value(Object{})},      {"no object", Value(Array{Value::from_unsigned(1)})},
  };
  for (const auto& [what, value] : cases) {
    // The tree serves as the reference: it sorts and merges repeats while it is built, so its
    // plain text is what the sorting writer must match.
    TreeWriter tree;
    write_value(tree, value);
    const Value sorted = tree.take();
    for (const Layout layout : {Layout::Compact, Layout::Pretty}) {
      std::string text;
      TextWriter out(text, layout, KeyOrder::Sorted);
      EXPECT_TRUE(out.sorts_keys());
      write_value(out, value);
      EXPECT_EQ(text, layout == Layout::Compact ? to_compact(sorted) : to_pretty(sorted)) << what;
    }
  }
}

}  // namespace
}  // namespace zarp::json
