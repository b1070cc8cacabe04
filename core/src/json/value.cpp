/*
 * Reads, normalizes, searches and compares JSON values. Both kinds of tree come from read_any,
 * which chooses a branch by the next token and calls itself for elements and members. Its template
 * flag decides whether an object goes through normalize_object once its members are read, and find
 * depends on the order this leaves. parse and parse_buffered add a reader of their own and the
 * check that nothing but blanks follows the value.
 */
#include "core/src/json/value.h"

#include <algorithm>

namespace zarp::json {

using namespace syntax;

Value Value::from_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return from_unsigned(n.u);
    // Stored as it comes, without the move to unsigned that from_signed makes for non-negative
    // numbers.
    case Number::Kind::Signed: return Value(Inner(n.i));
    case Number::Kind::Float: return from_float(n.f);
  }
  return Value();
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  if (!o) return nullptr;
  auto it = std::lower_bound(o->begin(), o->end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
  // lower_bound gives the first key not less than the one sought, which may be a different key or
  // the end.
  if (it == o->end() || it->key != key) return nullptr;
  return &it->value;
}

Unexpected Value::unexpected() const {
  switch (type()) {
    case Type::Null: return Unexpected::null();
    case Type::Bool: return Unexpected::of_bool(*if_bool());
    case Type::Unsigned: return Unexpected::of_unsigned(*if_unsigned());
    case Type::Signed: return Unexpected::of_signed(*if_signed());
    case Type::Float: return Unexpected::of_float(*if_float());
    case Type::String: return Unexpected::of_str(*if_string());
    case Type::Array: return Unexpected::seq();
    case Type::Object: return Unexpected::map();
  }
  return Unexpected::null();
}

// Variants are equal only when they hold the same alternative, so unsigned 1 differs from float
// 1.0. Objects compare member by member in stored order, so a buffered copy can differ from the
// tree of the same text.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

void normalize_object(Object& members) {
  auto less = [](const Member& x, const Member& y) { return std::string_view(x.key) < std::string_view(y.key); };
  bool sorted_unique = true;
  for (size_t i = 1; i < members.size(); ++i) {
    // The comparison is strict, so two equal neighbours also count as unsorted and reach the step
    // that drops repeats. Members already in order cost only this pass.
    if (!less(members[i - 1], members[i])) {
      sorted_unique = false;
      break;
    }
  }
  if (sorted_unique) return;
  std::stable_sort(members.begin(), members.end(), less);
  // Of each run of equal keys keep the last, which the stable sort left last.
  size_t out = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    // Keys a, b, a sort to a, a, b: the first a is skipped, the second moves to slot 0, b to slot
    // 1, and the size becomes 2. Since out never passes i, the member compared at i + 1 has not
    // been moved from yet.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

namespace {

template <bool kTree>
Result<Value, Error> read_any(TextReader& r) {
  switch (r.peek_token()) {
    case TextReader::kEof: return Err{r.error(kEofValue)};
    case 'n': ZARP_TRY(r.parse_null()); return Value();
    case 't':
    case 'f': return Value::boolean(ZARP_TRY(r.parse_bool()));
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return Value::from_number(ZARP_TRY(r.parse_number()));
    case '"': {
      std::string s;
      ZARP_TRY(r.parse_string(s));
      return Value(std::move(s));
    }
    case '[': {
      ZARP_TRY(r.begin_array());
      Array items;
      bool first = true;
      while (ZARP_TRY(r.next_element(first))) items.push_back(ZARP_TRY(read_any<kTree>(r)));
      ZARP_TRY(r.end_array());
      return Value(std::move(items));
    }
    case '{': {
      ZARP_TRY(r.begin_object());
      Object members;
      bool first = true;
      std::string key;
      while (ZARP_TRY(r.next_key(first, key))) {
        ZARP_TRY(r.object_colon());
        Value v = ZARP_TRY(read_any<kTree>(r));
        members.push_back(Member{std::move(key), std::move(v)});
      }
      ZARP_TRY(r.end_object());
      // This waits until all members are in, as a later repeat must replace an earlier one. Nested
      // objects were already normalized by their own calls, which carry the same flag.
      if constexpr (kTree) normalize_object(members);
      return Value(std::move(members));
    }
    default: return Err{r.error(kExpectedValue)};
  }
}

}  // namespace

Result<Value, Error> read_value(TextReader& reader) { return read_any<true>(reader); }
Result<Value, Error> read_buffered(TextReader& reader) { return read_any<false>(reader); }

Result<Value, Error> parse(std::string_view text) {
  TextReader reader(text);
  Value v = ZARP_TRY(read_value(reader));
  // A failure here drops the value already built, so text after a complete value makes the whole
  // parse fail.
  ZARP_TRY(reader.finish());
  return v;
}

Result<Value, Error> parse_buffered(std::string_view text) {
  TextReader reader(text);
  Value v = ZARP_TRY(read_buffered(reader));
  ZARP_TRY(reader.finish());
  return v;
}

}  // namespace zarp::json
