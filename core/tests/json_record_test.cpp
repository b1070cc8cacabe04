/*
 * Describes small records and enumerations to the JSON engine and checks how they are read and
 * written. Reading goes by three paths: straight from text, from a parsed value tree, and from
 * buffered content. The paths share one set of descriptions but may differ in messages, in
 * positions and in what they notice, and the case tables record those differences. A record is
 * described by a RecordInfo with its name and fields, while an enumeration with payloads has a
 * handwritten Codec. The writing tests cover field order, layouts, omitted fields and failures,
 * and read the written text back.
 */
#include "core/src/json/record.h"
#include "core/src/project/user.h"
#include "core/tests/record_test_support.h"

#include <gtest/gtest.h>

#include <variant>

namespace zarp::json {

using zarp::UserPermissions;

// The enumerators are tied to their JSON names by position alone, so the name list below must keep
// the same order.
enum class Level { Info, Warning, Error };
template <>
struct EnumInfo<Level> {
  static constexpr std::array<std::string_view, 3> names = {"Info", "Warning", "Error"};
};

// An enumeration with payloads, written by hand with the engine's helpers.
struct Owner {
  // The alternative held is the variant: a string stands for "Email", a number for "Id". The two
  // types must stay distinct, since writing picks the name by type.
  std::variant<std::string, uint32_t> who;
  bool operator==(const Owner&) const = default;
};
template <>
struct Codec<Owner> {
  // read() branches on the index into this list, so reordering the names would read an e-mail as a
  // number.
  static constexpr std::array<std::string_view, 2> names = {"Email", "Id"};
  template <class In>
  static Result<Owner, Error> read(In& in) {
    // The variant is written as an object with one key, such as {"Id":3}. read_variant takes the
    // name and gives its index; head carries what the payload reader needs to go on from there, so
    // it must be passed to exactly one of the calls below.
    auto [index, head] = ZARP_TRY(read_variant(in, names));
    if (index == 0) return Owner{ZARP_TRY(read_newtype_variant<std::string>(in, head))};
    // Taken for any index but 0, which is enough for two names; a third name would need a branch
    // of its own.
    return Owner{ZARP_TRY(read_newtype_variant<uint32_t>(in, head))};
  }
  template <class Out>
  static void write(Out& out, const Owner& o) {
    // Returns here so that std::get below runs only when the number is held; on a string it would
    // throw.
    if (auto* e = std::get_if<std::string>(&o.who)) return write_newtype_variant(out, "Email", *e);
    write_newtype_variant(out, "Id", std::get<uint32_t>(o.who));
  }
};

// An enumeration with a variant that has named fields.
struct Move {
  // Declaration order here has no effect on the JSON; the tuple in RecordInfo decides it.
  std::string from;
  std::string to;
  bool operator==(const Move&) const = default;
};
template <>
struct RecordInfo<Move> {
  // Error texts put "struct " in front of this name, which is why it begins with "variant": the
  // result reads "expected struct variant Change::Moved with 2 elements".
  static constexpr std::string_view name = "variant Change::Moved";
  // The order also gives the array form its meaning: {"Moved": ["a", "b"]} sets from to "a" and to
  // to "b".
  static constexpr auto fields = std::tuple{Field{"from", &Move::from}, Field{"to", &Move::to}};
};
using Change = std::variant<Move, std::monostate>;
// Has no write(), since the cases for Change only read.
template <>
struct Codec<Change> {
  static constexpr std::array<std::string_view, 2> names = {"Moved", "Removed"};
  template <class In>
  static Result<Change, Error> read(In& in) {
    auto [index, head] = ZARP_TRY(read_variant(in, names));
    // The payload is read as a record, so it may be an object or an array. A bare "Moved" has no
    // payload and fails with "expected struct variant".
    if (index == 0) return Change(ZARP_TRY(read_struct_variant<Move>(in, head)));
    // There is no value to take from a unit variant, but the head must still be finished, so that
    // a payload that does not belong there becomes an error and does not go unnoticed.
    ZARP_TRY(finish_unit_variant(in, head));
    return Change(std::monostate{});
  }
};

// One field of each kind the engine treats differently: plain, optional, list, enumeration,
// optional enumeration with payload, and one that may be absent. The expected columns and lengths
// in the tables depend on this set of fields.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  uint32_t count = 0;
  std::vector<std::string> tags;
  Level level = Level::Info;
  std::optional<Owner> owner;
  bool flag = true;
  bool operator==(const Sample&) const = default;
};
template <>
struct RecordInfo<Sample> {
  static constexpr std::string_view name = "Sample";
  // The tuple's order is the order of writing and of the array form. An optional field may be
  // missing from an object, but keeps its place in an array: ["a",5,...] fails because 5 stands
  // where note belongs. A field with_default() may also be missing at the end of an array, so six
  // elements are accepted, although the length error still speaks of 7.
  static constexpr auto fields = std::tuple{
      Field{"name", &Sample::name},   Field{"note", &Sample::note},       Field{"count", &Sample::count},
      Field{"tags", &Sample::tags},   Field{"level", &Sample::level},     Field{"owner", &Sample::owner},
      Field{"flag", &Sample::flag}.with_default()};
  // Runs on the finished record, not when the name is read, so the text path reports it at the
  // closing brace: column 68 in the "forbidden" case. The returned text is the message without a
  // position; nullopt accepts the record.
  static std::optional<std::string> check(const Sample& s) {
    if (s.name == "forbidden") return "invalid value: string \"forbidden\", expected a permitted name";
    return std::nullopt;
  }
};

// Both fields are required, and unlike the other records here this one refuses keys it does not
// know.
struct Quantity {
  double magnitude = 0;
  std::string unit;
};
template <>
struct RecordInfo<Quantity> {
  static constexpr std::string_view name = "Quantity";
  // Without this line an unknown key would be skipped along with its value, as "extra" is for
  // UserPermissions.
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{Field{"magnitude", &Quantity::magnitude}, Field{"unit", &Quantity::unit}};
};

struct Note {
  std::string text;
  std::optional<uint64_t> line;
};
template <>
struct RecordInfo<Note> {
  static constexpr std::string_view name = "Note";
  // The two options act on different sides: with_default() lets line be absent when reading, even
  // from the array ["t"], and omit_if_none() leaves the key out when writing. Sample::note has
  // neither and is written as null.
  static constexpr auto fields =
      std::tuple{Field{"text", &Note::text}, Field{"line", &Note::line}.with_default().omit_if_none()};
};

// A record whose default gives its nested record values of its own.
struct Preset {
  // These values differ on purpose from those of a plain Note, whose line is empty. If a nested
  // read started from the Note already in the Preset, a missing line would come out as 7.
  Note note = Note{"preset", 7};
  std::map<std::string, Note> notes;
};
template <>
struct RecordInfo<Preset> {
  static constexpr std::string_view name = "Preset";
  // note is required while notes may be left out, so a list element can be as short as {"note":
  // {"text": "b"}}.
  static constexpr auto fields =
      std::tuple{Field{"note", &Preset::note}, Field{"notes", &Preset::notes}.with_default()};
};

namespace {

using testing::PathCase;
using testing::via_buffered;
using testing::via_text;
using testing::via_tree;
// Rows give the input, then the outcome from text, from the tree and from buffered content. A row
// with only two outcomes has the tree and the buffer share the second.
template <class T>
void run_cases(const std::vector<PathCase>& cases) {
  testing::expect_on_every_path<T>(cases);
}

// The paths see different things. A tree holds each key once, so the duplicate read is gone before
// the record is decoded and only the other two paths report it. The text path meets a fourth array
// element as trailing characters, whereas the others know the full length and name it. An outcome
// starting with "parse:" failed while the text was being turned into a tree or buffer, before any
// record was read.
TEST(RecordReading, UserPermissionsOnEveryPath) {
  run_cases<UserPermissions>({
          {R"({"read": true, "write": true, "execute": true, "extra": [1, 2]})", "ok", "ok"},
          {R"({"read": true, "read": false, "write": true, "execute": true})",
           "duplicate field `read` at line 1 column 21", "ok", "duplicate field `read`"},
          {R"({"read": true, "write": true})", "missing field `execute` at line 1 column 29",
           "missing field `execute`"},
          {"{\n  \"read\": true,\n  \"write\": true\n}", "missing field `execute` at line 4 column 1",
           "missing field `execute`"},
          {"[true, true, false]", "ok", "ok"},
          {"[true, true]", "invalid length 2, expected struct UserPermissions with 3 elements at line 1 column 12",
           "invalid length 2, expected struct UserPermissions with 3 elements"},
          {"[true, true, false, true]", "trailing characters at line 1 column 21",
           "invalid length 4, expected fewer elements in array", "invalid length 4, expected 3 elements in sequence"},
          {"[true, true, false,]", "trailing comma at line 1 column 20",
           "parse: trailing comma at line 1 column 20", "parse: trailing comma at line 1 column 20"},
          {"\"yes\"", "invalid type: string \"yes\", expected struct UserPermissions at line 1 column 5",
           "invalid type: string \"yes\", expected struct UserPermissions"},
          {R"({"read": 1, "write": true, "execute": true})",
           "invalid type: integer `1`, expected a boolean at line 1 column 11",
           "invalid type: integer `1`, expected a boolean"},
          {R"({"extra": 1, "extra": 2, "read": true, "write": true, "execute": true})", "ok", "ok"},
          {R"({"read": true, "write": true, "execute": true, "extra": [1, }])",
           "expected value at line 1 column 61", "parse: expected value at line 1 column 61",
           "parse: expected value at line 1 column 61"},
      });
}

// A number must be written as an integer to fit a u32, so 1.0 is a type error, while -1 and
// 4294967296, one above the largest u32, are value errors. If several fields are missing, the
// first in declaration order is named: {"tags":[]} also lacks count and level but reports name.
TEST(RecordReading, FieldKindsOnEveryPath) {
  run_cases<Sample>({
          {R"({"name":"a","note":null,"count":5,"tags":[],"level":"Warning","owner":null})", "ok", "ok"},
          {R"({"name":"a","count":5,"tags":[],"level":"Warning","owner":{"Id":3}})", "ok", "ok"},
          {R"(["a",null,5,["x"],"Error",null])", "ok", "ok"},
          {R"(["a",null,5,["x"],"Error",null,false])", "ok", "ok"},
          {R"(["a",5,["x"],"Error",null])", "invalid type: integer `5`, expected a string at line 1 column 7",
           "invalid type: integer `5`, expected a string"},
          {R"(["a",null,5])", "invalid length 3, expected struct Sample with 7 elements at line 1 column 12",
           "invalid length 3, expected struct Sample with 7 elements"},
          {R"({"name":"a","count":-1,"tags":[],"level":"Info","owner":null})",
           "invalid value: integer `-1`, expected u32 at line 1 column 23", "invalid value: integer `-1`, expected u32"},
          {R"({"name":"a","count":4294967296,"tags":[],"level":"Info","owner":null})",
           "invalid value: integer `4294967296`, expected u32 at line 1 column 31",
           "invalid value: integer `4294967296`, expected u32"},
          {R"({"name":"a","count":1.0,"tags":[],"level":"Info","owner":null})",
           "invalid type: floating point `1.0`, expected u32 at line 1 column 24",
           "invalid type: floating point `1.0`, expected u32"},
          {R"({"name":"a","count":"5","tags":[],"level":"Info","owner":null})",
           "invalid type: string \"5\", expected u32 at line 1 column 23", "invalid type: string \"5\", expected u32"},
          {R"({"name":null,"count":1,"tags":[],"level":"Info","owner":null})",
           "invalid type: null, expected a string at line 1 column 12", "invalid type: null, expected a string"},
          {R"({"count":1,"tags":[],"level":"Info","owner":null})", "missing field `name` at line 1 column 49",
           "missing field `name`"},
          {R"({"tags":[]})", "missing field `name` at line 1 column 11", "missing field `name`"},
          // Value reading meets keys in byte order, so another fault is reported first.
          {R"({"tags":5,"count":"x","name":"a","level":"Info","owner":null})",
           "invalid type: integer `5`, expected a sequence at line 1 column 10",
           "invalid type: string \"x\", expected u32", "invalid type: integer `5`, expected a sequence"},
          {R"({"name":"forbidden","count":1,"tags":[],"level":"Info","owner":null})",
           "invalid value: string \"forbidden\", expected a permitted name at line 1 column 68",
           "invalid value: string \"forbidden\", expected a permitted name"},
      });
}

TEST(RecordReading, EnumerationsOnEveryPath) {
  // Puts level last, behind 53 fixed bytes, so the value starts at column 54 and the expected
  // columns follow from its length: "Fatal" with its quotes takes 7 bytes and ends at column 60.
  // Changing the prefix shifts every column below.
  auto with_level = [](std::string level) {
    return R"({"name":"a","count":1,"tags":[],"owner":null,"level":)" + level + "}";
  };
  // Only the text path has positions, so this suffix goes on the first outcome of a row and not on
  // the second.
  const std::string col = " at line 1 column ";
  run_cases<Sample>({
          {with_level(R"({"Warning": null})"), "ok", "ok"},
          {with_level(R"("Fatal")"), "unknown variant `Fatal`, expected one of `Info`, `Warning`, `Error`" + col + "60",
           "unknown variant `Fatal`, expected one of `Info`, `Warning`, `Error`"},
          {with_level(R"("info")"), "unknown variant `info`, expected one of `Info`, `Warning`, `Error`" + col + "59",
           "unknown variant `info`, expected one of `Info`, `Warning`, `Error`"},
          {with_level(R"({"Warning": 1})"), "invalid type: integer `1`, expected unit" + col + "67",
           "invalid type: integer `1`, expected unit"},
          {with_level("5"), "expected value" + col + "54", "invalid type: integer `5`, expected string or map"},
          {with_level("{}"), "expected value" + col + "55", "invalid value: map, expected map with a single key"},
          {with_level(R"({"Info": null, "x": 1})"), "expected value" + col + "67",
           "invalid value: map, expected map with a single key"},
      });

  // Here 55 bytes come before the value: "Email" with its quotes fills columns 56 to 62.
  auto with_owner = [](std::string owner) {
    return R"({"name":"a","count":1,"tags":[],"level":"Info","owner":)" + owner + "}";
  };
  run_cases<Sample>({
          {with_owner(R"({"Email": "a@b.c"})"), "ok", "ok"},
          {with_owner(R"("Email")"), "invalid type: unit variant, expected newtype variant" + col + "62",
           "invalid type: unit variant, expected newtype variant"},
          {with_owner(R"({"Id": "3"})"), "invalid type: string \"3\", expected u32" + col + "65",
           "invalid type: string \"3\", expected u32"},
      });

  // The struct variant is tried with an object, an array, no payload, a payload of the wrong kind
  // and one that is too short; the unit variant by its bare name.
  run_cases<Change>({
      {R"({"Moved": {"from": "a", "to": "b"}})", "ok", "ok"},
      {R"({"Moved": ["a", "b"]})", "ok", "ok"},
      {R"("Removed")", "ok", "ok"},
      {R"("Moved")", "invalid type: unit variant, expected struct variant at line 1 column 7",
       "invalid type: unit variant, expected struct variant"},
      // A payload of the wrong kind: text reading names the record, the other paths only "struct variant".
      {R"({"Moved": 1})", "invalid type: integer `1`, expected struct variant Change::Moved at line 1 column 12",
       "invalid type: integer `1`, expected struct variant"},
      {R"({"Moved": ["a"]})",
       "invalid length 1, expected struct variant Change::Moved with 2 elements at line 1 column 15",
       "invalid length 1, expected struct variant Change::Moved with 2 elements"},
  });

  // Only the buffered path takes an empty object as a unit payload.
  EXPECT_EQ(via_buffered<Sample>(with_level(R"({"Info": {}})")), "ok");
  // The tree path is the strict counterpart: for the same input it wants null as the payload and
  // refuses a map, even an empty one.
  EXPECT_EQ(via_tree<Sample>(with_level(R"({"Info": {}})")), "invalid type: map, expected unit");
}

// Covers types that are not plain records, mostly on the text path alone, where the position can
// be checked too.
TEST(RecordReading, OtherShapes) {
  run_cases<Quantity>({{R"({"magnitude": 1, "unit": "m", "x": 0})",
              "unknown field `x`, expected `magnitude` or `unit` at line 1 column 33",
              "unknown field `x`, expected `magnitude` or `unit`"}});
  using Pair = std::pair<uint32_t, std::string>;
  // A pair is an array of exactly two elements; both a shorter and a longer one are refused.
  run_cases<Pair>({{R"([1, "a"])", "ok", "ok"},
             {"[1]", "invalid length 1, expected a tuple of size 2 at line 1 column 3",
              "invalid length 1, expected a tuple of size 2"},
             {R"([1, "a", 2])", "trailing characters at line 1 column 10",
              "invalid length 3, expected fewer elements in array", "invalid length 3, expected 2 elements in sequence"}});
  using Map = std::map<std::string, uint32_t>;
  // Map keys are data and not field names, so a repeated key is no error here, unlike in a record.
  run_cases<Map>({{R"({"a": 1, "a": 2})", "ok", "ok"}, {"[]", "invalid type: sequence, expected a map at line 1 column 1",
                                                 "invalid type: sequence, expected a map"}});
  // The later of two equal keys wins.
  EXPECT_EQ(decode<Map>(R"({"a": 1, "a": 2})").value().at("a"), 2u);
  EXPECT_EQ(via_text<NonZeroUsize>("0"), "invalid value: integer `0`, expected a nonzero usize at line 1 column 1");
  EXPECT_EQ(via_text<NonZeroUsize>("-1"), "invalid value: integer `-1`, expected a nonzero usize at line 1 column 2");
  // A character is one code point and not one byte: "ab" is refused, while the two-byte "é" on the
  // next line is accepted.
  EXPECT_EQ(via_text<Character>("\"ab\""), "invalid value: string \"ab\", expected a character at line 1 column 4");
  EXPECT_EQ(decode<Character>("\"\xc3\xa9\"").value().text, "\xc3\xa9");
  // One below the smallest i32, -2147483648, so the range check itself is what fails.
  EXPECT_EQ(via_text<std::vector<int32_t>>("[1, -2147483649]"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 16");
  // An integer is accepted where a double is wanted; the reverse, 1.0 for a u32, is not.
  EXPECT_EQ(decode<double>("1").value(), 1.0);
  EXPECT_EQ(via_text<std::filesystem::path>("1"), "invalid type: integer `1`, expected path string at line 1 column 1");
}

// JSON keys are strings, so a number key stands in quotes. The text path reads the number directly
// inside the quotes and fails at the byte that breaks it: in "12x" it has 12 and wants the closing
// quote at column 5. The other paths already hold the key as a string and can only call the whole
// of it the wrong type.
TEST(RecordReading, MapsKeyedByNumbers) {
  using Counts = std::map<uint32_t, bool>;
  run_cases<Counts>({
      {R"({"1": true, "20": false})", "ok", "ok"},
      {R"({"x": true})", "invalid value: expected key to be a number in quotes at line 1 column 3",
       "invalid type: string \"x\", expected u32"},
      {R"({"12x": true})", "expected `\"` at line 1 column 5", "invalid type: string \"12x\", expected u32"},
      {R"({"-1": true})", "invalid value: integer `-1`, expected u32 at line 1 column 5",
       "invalid value: integer `-1`, expected u32"},
      {R"({1: true})", "key must be a string at line 1 column 2", "parse: key must be a string at line 1 column 2",
       "parse: key must be a string at line 1 column 2"},
  });
  EXPECT_EQ(encode_compact(Counts{{1, true}, {20, false}}).value(), R"({"1":true,"20":false})");
  using Weights = std::map<double, bool>;
  // Infinity has no JSON number form, so such a key fails the whole encoding with an error instead
  // of producing text.
  EXPECT_EQ(encode_compact(Weights{{0.5, true}}).value(), R"({"0.5":true})");
  EXPECT_EQ(encode_compact(Weights{{std::numeric_limits<double>::infinity(), true}}).error().message,
            "float key must be finite (got NaN or +/-inf)");
}

TEST(RecordReading, NestingCountsRecordsAndSkipsDoNot) {
  using Nested = std::vector<Value>;
  // The outer list counts as a level too: 1 + 125 = 126 is within the limit, while 1 + 127 = 128
  // below reaches it and fails at the 128th bracket.
  std::string ok = "[" + std::string(125, '[') + std::string(125, ']') + "]";
  EXPECT_EQ(via_text<Nested>(ok), "ok");
  std::string deep = "[" + std::string(127, '[') + std::string(127, ']') + "]";
  EXPECT_EQ(via_text<Nested>(deep), "recursion limit exceeded at line 1 column 128");
  // A value under an unknown key may nest deeper.
  std::string skipped = R"({"x": )" + std::string(500, '[') + std::string(500, ']') +
                        R"(, "read": true, "write": true, "execute": true})";
  // Unknown keys are skipped without recursion, so the 500 levels under "x" do not touch the
  // nesting budget.
  EXPECT_EQ(via_text<UserPermissions>(skipped), "ok");
}

// Text written from a record keeps the declared field order, while text written from its value
// tree has the keys sorted, so the same Sample gives two different texts. Both must read back to
// an equal record.
TEST(RecordWriting, DeclarationOrderAndLayouts) {
  Sample s{"a", std::nullopt, 5, {"x", "y"}, Level::Error, Owner{std::string("e@x")}, true};
  EXPECT_EQ(encode_compact(s).value(),
            R"({"name":"a","note":null,"count":5,"tags":["x","y"],"level":"Error","owner":{"Email":"e@x"},"flag":true})");
  EXPECT_EQ(encode_pretty(UserPermissions{true, false, true}).value(),
            "{\n  \"read\": true,\n  \"write\": false,\n  \"execute\": true\n}");
  EXPECT_EQ(to_compact(to_value(s).value()),
            R"({"count":5,"flag":true,"level":"Error","name":"a","note":null,"owner":{"Email":"e@x"},"tags":["x","y"]})");
  EXPECT_EQ(encode_compact(Note{"t", std::nullopt}).value(), R"({"text":"t"})");
  EXPECT_EQ(encode_compact(Note{"t", 4}).value(), R"({"text":"t","line":4})");
  EXPECT_EQ(decode<Note>(R"(["t"])").value().line, std::nullopt);

  // Each layout is read back twice, directly and through a parsed tree, so that neither blanks nor
  // key order can change the record.
  for (const std::string& text : {encode_compact(s).value(), encode_pretty(s).value()}) {
    EXPECT_EQ(decode<Sample>(text).value(), s);
    EXPECT_EQ(from_value<Sample>(parse(text).value()).value(), s);
  }
}

// A writer that sorts keys has records write their fields in key order
// themselves (omitted fields left out as before), so the text is the value
// tree's without objects put in order afterwards.
TEST(RecordWriting, FieldsInKeyOrderForAWriterThatSortsKeys) {
  // Declared order and key order differ for Sample (name comes first in one, count in the other),
  // so a writer that ignored KeyOrder::Sorted would fail the comparison.
  const Sample s{"a", std::nullopt, 5, {"x", "y"}, Level::Error, Owner{std::string("e@x")}, true};
  for (const Layout layout : {Layout::Compact, Layout::Pretty}) {
    std::string text;
    // The writer puts its output into text, which therefore has to be declared before it and
    // outlive it.
    TextWriter out(text, layout, KeyOrder::Sorted);
    Codec<Sample>::write(out, s);
    const Value tree = to_value(s).value();
    EXPECT_EQ(text, layout == Layout::Compact ? to_compact(tree) : to_pretty(tree));
  }
  // Covers a field that is omitted as well as sorted: with a value, line moves ahead of text;
  // without one, it must leave neither a key nor a stray comma.
  for (const Note& note : {Note{"t", std::nullopt}, Note{"t", 4}}) {
    std::string text;
    TextWriter out(text, Layout::Compact, KeyOrder::Sorted);
    Codec<Note>::write(out, note);
    EXPECT_EQ(text, note.line ? R"({"line":4,"text":"t"})" : R"({"text":"t"})");
  }
}

// The first path is good and the second holds a byte that is never valid in UTF-8. One bad element
// must fail the call as a whole, with no partial text returned, and building a tree must fail
// likewise.
TEST(RecordWriting, APathThatIsNotUtf8FailsTheWholeWrite) {
  std::vector<std::filesystem::path> paths = {"ok", std::filesystem::path("bad\xff")};
  auto r = encode_pretty(paths);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(to_value(paths).ok());
}

}  // namespace
}  // namespace zarp::json

namespace zarp::json {

// The records for the tagged union stand outside the unnamed namespace because the specializations
// of RecordInfo and Codec that go with them must be declared in a namespace enclosing the
// templates, which the nested unnamed one is not.
struct Circle {
  double r = 0;
  bool operator==(const Circle&) const = default;
};
struct Label {
  std::string text;
  // May be missing from an object but not from the array form: ["Label", "a"] fails because the
  // record expects two elements after the tag.
  std::optional<uint32_t> size;
  bool operator==(const Label&) const = default;
};
template <>
struct RecordInfo<Circle> {
  // Appears in messages as "struct Label" does for the other alternative; the tag itself is
  // matched against the names in the Codec.
  static constexpr std::string_view name = "Circle";
  static constexpr auto fields = std::tuple{Field{"r", &Circle::r}};
};
template <>
struct RecordInfo<Label> {
  static constexpr std::string_view name = "Label";
  static constexpr auto fields = std::tuple{Field{"text", &Label::text}, Field{"size", &Label::size}};
};
using Shape = std::variant<Circle, Label>;

// The variant's name is a field among the record's own fields, as in {"type":"Circle","r":2}, and
// not a key wrapped around them.
template <>
struct Codec<Shape> {
  // Must match the branches in read() by index and the literals in write() by spelling; nothing
  // else connects the three.
  static constexpr std::array<std::string_view, 2> names = {"Circle", "Label"};
  template <class In>
  static Result<Shape, Error> read(In& in) {
    // The tag may come after other fields, as in {"r": 2, "type": "Circle"}, where r is met before
    // its type is known. The remaining content is therefore handed on in rest and decoded once
    // index has settled the record. The last argument is the wording for a value that is neither
    // an object nor an array.
    auto [index, rest] = ZARP_TRY(read_internally_tagged(in, "type", names, "internally tagged enum Shape"));
    if (index == 0) return Shape(ZARP_TRY(read_tagged_variant<Circle>(in, rest)));
    return Shape(ZARP_TRY(read_tagged_variant<Label>(in, rest)));
  }
  template <class Out>
  static void write(Out& out, const Shape& s) {
    // The tag is written first, ahead of the record's own fields, wherever it stood in the text
    // that was read.
    if (auto* c = std::get_if<Circle>(&s)) return write_internally_tagged(out, "type", "Circle", *c);
    write_internally_tagged(out, "type", "Label", std::get<Label>(s));
  }
};

namespace {

// On the text path many errors stand at the end of the object and not at the value at fault, as
// the fields are decoded after the whole object has been taken in: the wrong "r" ends at column 27
// but is reported at 28. In the array form the tag is the first element and is not counted, so
// ["Circle", 1, 2] has length 2. A repeated tag passes on the tree path, where the key is held
// only once.
TEST(TaggedUnion, TagAnywhereInTheObjectOnEveryPath) {
  run_cases<Shape>({
      {R"({"r": 2, "type": "Circle"})", "ok", "ok"},
      {R"({"text": "a", "size": null, "type": "Label"})", "ok", "ok"},
      {R"(["Label", "a", 3])", "ok", "ok"},
      {R"(["Label", "a"])", "invalid length 1, expected struct Label with 2 elements at line 1 column 14",
       "invalid length 1, expected struct Label with 2 elements"},
      {R"(["Circle", 1, 2])", "invalid length 2, expected 1 element in sequence at line 1 column 16",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"r": 2})", "missing field `type` at line 1 column 8", "missing field `type`"},
      {"[]", "missing field `type` at line 1 column 2", "missing field `type`"},
      {R"({"type": "Circle", "r": 1, "type": "Circle"})", "duplicate field `type` at line 1 column 44", "ok",
       "duplicate field `type`"},
      {R"({"type": "Square"})", "unknown variant `Square`, expected `Circle` or `Label` at line 1 column 18",
       "unknown variant `Square`, expected `Circle` or `Label`"},
      {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier at line 1 column 11",
       "invalid type: integer `1`, expected variant identifier"},
      {R"("Circle")", "invalid type: string \"Circle\", expected internally tagged enum Shape at line 1 column 8",
       "invalid type: string \"Circle\", expected internally tagged enum Shape"},
      {R"({"type": "Circle", "r": "x"})", "invalid type: string \"x\", expected f64 at line 1 column 28",
       "invalid type: string \"x\", expected f64"},
  });
  EXPECT_EQ(encode_compact(Shape(Label{"a", 3})).value(), R"({"type":"Label","text":"a","size":3})");
  // Fields in reverse order with the tag last must still give the same Label.
  EXPECT_EQ(decode<Shape>(R"({"size": 3, "text": "a", "type": "Label"})").value(), Shape(Label{"a", 3}));
}

}  // namespace
}  // namespace zarp::json

namespace zarp::json {
namespace {

// Nested records and map entries are read where they end up: a nested record
// starts from its own defaults, not from the enclosing record's, and a
// repeated map key replaces the earlier entry whole.
TEST(RecordReading, NestedValuesStartFromTheirOwnDefaults) {
  const std::string text =
      R"({"note": {"text": "a"}, "notes": {"k": {"text": "x", "line": 1}, "k": {"text": "y"}}})";
  // Run on the result of each path. The size is asserted first, since at("k") would throw on an
  // empty map; the assertion leaves only this lambda and not the whole test.
  auto check = [](const Preset& p) {
    EXPECT_EQ(p.note.text, "a");
    EXPECT_EQ(p.note.line, std::nullopt);
    ASSERT_EQ(p.notes.size(), 1u);
    EXPECT_EQ(p.notes.at("k").text, "y");
    EXPECT_EQ(p.notes.at("k").line, std::nullopt);
  };
  check(decode<Preset>(text).value());
  check(from_value<Preset>(parse(text).value()).value());
  // Buffered content is decoded in two steps, first the whole value into a buffer and then the
  // record out of it.
  TextReader reader(text);
  check(from_buffered<Preset>(read_buffered(reader).value()).value());
  std::vector<Preset> list = decode<std::vector<Preset>>("[" + text + ", {\"note\": {\"text\": \"b\"}}]").value();
  ASSERT_EQ(list.size(), 2u);
  check(list[0]);
  EXPECT_EQ(list[1].note.line, std::nullopt);
  EXPECT_TRUE(list[1].notes.empty());
}

}  // namespace
}  // namespace zarp::json
