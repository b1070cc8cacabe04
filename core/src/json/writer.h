// JSON writers: compact text, pretty text, and value trees.
//
// `TextWriter` appends to a caller's buffer. Compact text has no whitespace
// between tokens; pretty text puts every entry on its own line indented by two
// spaces per level, a colon and one space after a key, "{}" and "[]" for empty
// containers and no line feed after the last bracket (files are written
// exactly so). `TreeWriter` takes the same calls and builds a `Value` whose
// objects are sorted by key, as every value tree is, or, asked for
// `Members::AsWritten`, keep their members in the order written, as a
// buffered copy does (for a value that is only ever written out again, such
// as a record sent in declaration order). Record writers are written once
// against these calls and serve all three outputs.
//
// A TextWriter made with `KeyOrder::Sorted` writes every object with its
// entries sorted by key bytes, the last of repeated keys kept: the same text
// as writing the value tree of the same calls. Record writers that know the
// order write it directly (`sorts_keys()`, begin_object_in_key_order); an
// object whose keys still came out of order is put in order when it closes,
// at the cost of one copy of its text.
//
// Strings are escaped minimally: quote and backslash, \b \f \n \r \t, other
// control characters as \u00xx in lower case; everything else, "/" and all
// non-ASCII text included, is written unchanged. Floats use the shortest text
// that reads back to the same number ("1.0", "0.0001", "1e16", "1.5e-7"); a
// float that is not finite is written as null.
//
// A value that cannot be written (a path that is not UTF-8) is reported with
// fail(): the writer keeps the first failure, and the caller drops the text.
// The writers do not check the sequence of calls beyond ZARP_ASSERTs; a
// caller that opens a container must close it. Not thread-safe per object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/value.h"

namespace zarp::json {

// Appends `s` as a JSON string (with its quotes).
void append_escaped(std::string& out, std::string_view s);
// Appends the shortest round-trip text of `v`, or "null" when it is not finite.
void append_f64(std::string& out, double v);

enum class Layout : uint8_t { Compact, Pretty };
enum class KeyOrder : uint8_t { Declared, Sorted };

class TextWriter {
 public:
  TextWriter(std::string& out, Layout layout, KeyOrder order = KeyOrder::Declared)
      : out_(out), pretty_(layout == Layout::Pretty), sorted_(order == KeyOrder::Sorted) {}

  // Whether objects come out sorted by key (KeyOrder::Sorted).
  bool sorts_keys() const { return sorted_; }

  void begin_object() { open('{', sorted_); }
  // As begin_object, for a caller that writes the object's keys in
  // ascending byte order, each once (a record's fields, a map of texts): a
  // sorting writer takes them without checking.
  void begin_object_in_key_order() { open('{', false); }
  void end_object() { close('}'); }
  void begin_array() { open('[', false); }
  void end_array() { close(']'); }
  // The key of the next object entry; the entry's value follows.
  void key(std::string_view k);

  void write_null() { before_value(), out_ += "null"; }
  void write_bool(bool b) { before_value(), out_ += b ? "true" : "false"; }
  void write_u64(uint64_t v);
  void write_i64(int64_t v);
  void write_f64(double v) { before_value(), append_f64(out_, v); }
  void write_string(std::string_view s) { before_value(), append_escaped(out_, s); }

  // Marks the output as unusable; the first message is kept.
  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // `checked`: an object whose keys a sorting writer checks.
  void open(char bracket, bool checked);
  // Whether the innermost open container is a checked object.
  bool in_checked_object() const { return !objects_.empty() && objects_.back().depth == has_entries_.size(); }
  void close(char bracket);
  void before_value();
  void entry_prefix();
  [[gnu::cold]] void put_entries_in_order();

  // An open object whose keys a sorting writer checks: how many containers
  // are open with it, where its entries start in the output (`starts_` from
  // `first_start` on), the size of the last key and whether it was written
  // without escapes, and whether a key came that does not follow the last.
  struct SortedObject {
    size_t depth = 0;
    size_t first_start = 0;
    size_t last_key_size = 0;
    bool last_key_plain = false;
    bool out_of_order = false;
  };

  std::string& out_;
  bool pretty_;
  bool sorted_ = false;
  bool after_key_ = false;
  std::vector<bool> has_entries_;       // per open container
  std::vector<SortedObject> objects_;   // the checked objects open, innermost last
  std::vector<size_t> starts_;          // entry offsets of the open objects, innermost last
  std::optional<std::string> failure_;
};

// How a TreeWriter holds the members of the objects it builds.
enum class Members : uint8_t { Sorted, AsWritten };

class TreeWriter {
 public:
  explicit TreeWriter(Members members = Members::Sorted) : sorted_(members == Members::Sorted) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void write_null() { put(Value()); }
  void write_bool(bool b) { put(Value::boolean(b)); }
  void write_u64(uint64_t v) { put(Value::from_unsigned(v)); }
  void write_i64(int64_t v) { put(Value::from_signed(v)); }
  void write_f64(double v) { put(Value::from_float(v)); }
  void write_string(std::string_view s) { put(Value(std::string(s))); }
  // A value built already, taken over whole (no copy of its members).
  void write_tree(Value v) { put(std::move(v)); }

  // Marks the output as unusable; the first message is kept.
  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
  }
  const std::optional<std::string>& failure() const { return failure_; }

  // The finished value. REQUIRES: every container has been closed.
  Value take();

 private:
  void put(Value v);
  struct Open {
    Value value;
    std::string key;  // pending key of an object
  };
  std::vector<Open> open_;
  Value result_;
  std::optional<std::string> failure_;
  bool sorted_;
};

// Writes a value with any of the writers above.
template <class W>
void write_value(W& w, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: w.write_null(); return;
    case Value::Type::Bool: w.write_bool(*v.if_bool()); return;
    case Value::Type::Unsigned: w.write_u64(*v.if_unsigned()); return;
    case Value::Type::Signed: w.write_i64(*v.if_signed()); return;
    case Value::Type::Float: w.write_f64(*v.if_float()); return;
    case Value::Type::String: w.write_string(*v.if_string()); return;
    case Value::Type::Array:
      w.begin_array();
      for (const Value& item : *v.if_array()) write_value(w, item);
      w.end_array();
      return;
    case Value::Type::Object:
      w.begin_object();
      for (const Member& m : *v.if_object()) {
        w.key(m.key);
        write_value(w, m.value);
      }
      w.end_object();
      return;
  }
}

std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace zarp::json
