// The JSON value tree, and the buffered copy.
//
// A `Value` is null, a boolean, a number that keeps its kind (unsigned for
// non-negative integers, signed for negative ones, float for anything written
// with a fraction or exponent), a string, an array or an object.
//
// Two kinds of tree are built from text, with one node type:
// * the value tree (read_value, parse): every object holds each key once, the
//   last occurrence winning, and keeps its members sorted by key bytes;
// * the buffered copy (read_buffered): every object keeps its members in the
//   order of the text, repeated keys included, so a record read from it can
//   still report "duplicate field".
// Values are plain data: copyable, movable, safe to share read-only between
// threads. Readers return the reader's first error and no partial value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/json/error.h"
#include "core/src/json/reader.h"
#include "platform/src/result.h"

namespace zarp::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Type : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  // The bodies stand after Member, which must be complete for them.
  Value();
  Value(std::nullptr_t);
  Value(std::string s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  static Value boolean(bool b);
  static Value from_unsigned(uint64_t u);
  // A non-negative integer is held as unsigned, as the reader holds it.
  static Value from_signed(int64_t i);
  static Value from_float(double d);
  static Value from_number(const Number& n);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }

  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const uint64_t* if_unsigned() const { return std::get_if<uint64_t>(&v_); }
  const int64_t* if_signed() const { return std::get_if<int64_t>(&v_); }
  const double* if_float() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // The member named `key` of an object of a value tree (binary search; the
  // members must be sorted), or nullptr.
  const Value* find(std::string_view key) const;

  // What this value is, for error messages.
  Unexpected unexpected() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  using Inner = std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object>;
  explicit Value(Inner v);
  Inner v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline Value::Value(Inner v) : v_(std::move(v)) {}
inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value Value::boolean(bool b) { return Value(Inner(b)); }
inline Value Value::from_unsigned(uint64_t u) { return Value(Inner(u)); }
inline Value Value::from_signed(int64_t i) {
  return i >= 0 ? Value(Inner(static_cast<uint64_t>(i))) : Value(Inner(i));
}
inline Value Value::from_float(double d) { return Value(Inner(d)); }

// Orders members by key bytes and keeps only the last of repeated keys.
void normalize_object(Object& members);

// Reads one value as a value tree, continuing the reader's position and
// nesting budget.
Result<Value, Error> read_value(TextReader& reader);
// Reads one value as a buffered copy (objects in text order, repeats kept).
Result<Value, Error> read_buffered(TextReader& reader);
// A whole text as a value tree: one value, then only blanks.
Result<Value, Error> parse(std::string_view text);
// A whole text as a buffered copy: one value, then only blanks.
Result<Value, Error> parse_buffered(std::string_view text);

}  // namespace zarp::json
