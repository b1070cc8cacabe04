// Metadata: the typed values that users attach to containers and assets.
//
// A `MetadataValue` is null, a boolean, a text, a number that keeps the kind
// it was read with (unsigned, negative integer or float), a `Quantity` (a
// float magnitude with a free-text unit) or a list of values. There is no map
// variant: every JSON object read as a metadata value is a quantity, and an
// object that is not exactly {"magnitude", "unit"} fails the read (unknown
// keys are refused, never skipped). `Metadata` maps text keys to values; it is
// held sorted, so it is written sorted by key.
//
// A list is held as one compact byte string (`MetadataList`), not as a node
// per element: a request whose value is a long list of short lists takes
// about its text's size in memory, where nodes took over thirty times that.
// Its elements are read out by value, decoded on the way.
//
// The JSON form is the plain value on every reading path. A quantity's
// magnitude is always written as a float ("5.0"). A magnitude that is not a
// finite number has no JSON form: writing it fails the whole write (encode
// and to_value return kQuantityMagnitudeNotFinite and no text), so no file is
// ever produced that cannot be read back. A float number that is not finite
// cannot be read and is written as null, which reads back as Null.
//
// Plain values: copyable, comparable, safe to share read-only between threads.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/json/record.h"

namespace zarp {

struct Quantity {
  double magnitude = 0;
  std::string unit;
  bool operator==(const Quantity&) const = default;
};

// A JSON number with its kind: unsigned for non-negative integers, signed for
// negative integers only, float for anything written with a fraction or an
// exponent, for -0, and for integers beyond both 64-bit ranges.
struct MetadataNumber {
  std::variant<uint64_t, int64_t, double> value;

  static MetadataNumber from_unsigned(uint64_t u) { return MetadataNumber{u}; }
  // A non-negative integer is held as unsigned, as the reader holds it.
  static MetadataNumber from_signed(int64_t i) {
    return i >= 0 ? MetadataNumber{static_cast<uint64_t>(i)} : MetadataNumber{i};
  }
  // REQUIRES: `f` is finite (MetadataValue::from_float maps the others to Null).
  static MetadataNumber from_float(double f) { return MetadataNumber{f}; }

  const uint64_t* if_unsigned() const { return std::get_if<uint64_t>(&value); }
  const int64_t* if_signed() const { return std::get_if<int64_t>(&value); }
  const double* if_float() const { return std::get_if<double>(&value); }
  bool operator==(const MetadataNumber&) const = default;
};

struct MetadataValue;

// A list of metadata values in one byte string: each element is a tag byte
// and its payload, a nested list is its elements between a begin and an end
// tag. A list, nested lists included, is one allocation (none when empty).
// Counted with the comma that follows each, elements other than floats take
// no more bytes than their text; a float takes nine.
//
// Elements are decoded when read out (operator*, at, items), so a nested list
// read out is a copy of its bytes. Comparison walks both lists once, without
// decoding into values.
class MetadataList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = MetadataValue;
    using difference_type = std::ptrdiff_t;
    using reference = MetadataValue;
    using pointer = void;

    const_iterator() = default;
    MetadataValue operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class MetadataList;
    explicit const_iterator(const unsigned char* at) : at_(at) {}
    const unsigned char* at_ = nullptr;
  };
  using iterator = const_iterator;

  MetadataList() = default;
  explicit MetadataList(const std::vector<MetadataValue>& items);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return const_iterator(bytes_.data()); }
  const_iterator end() const { return const_iterator(bytes_.data() + bytes_.size()); }
  // The element at `i`, found by walking the list. Throws BrokenInvariant
  // when i >= size().
  MetadataValue at(size_t i) const;
  std::vector<MetadataValue> items() const;
  void push_back(const MetadataValue& item);
  // The bytes the list holds room for, nested lists included.
  size_t bytes_held() const { return bytes_.capacity(); }

  friend bool operator==(const MetadataList& a, const MetadataList& b);

 private:
  friend struct MetadataListCoding;
  std::vector<unsigned char> bytes_;
  size_t count_ = 0;
};

struct MetadataValue {
  // The variants in their fixed order; Kind names the index.
  enum class Kind : uint8_t { Null, Bool, String, Number, Quantity, Array };
  std::variant<std::monostate, bool, std::string, MetadataNumber, Quantity, MetadataList> value;

  static MetadataValue null() { return MetadataValue{}; }
  static MetadataValue boolean(bool b) { return MetadataValue{b}; }
  static MetadataValue text(std::string s) { return MetadataValue{std::move(s)}; }
  static MetadataValue number(MetadataNumber n) { return MetadataValue{n}; }
  static MetadataValue from_unsigned(uint64_t u) { return number(MetadataNumber::from_unsigned(u)); }
  static MetadataValue from_signed(int64_t i) { return number(MetadataNumber::from_signed(i)); }
  // A float that is not finite has no number form and gives Null.
  static MetadataValue from_float(double f);
  static MetadataValue quantity(double magnitude, std::string unit) {
    return MetadataValue{Quantity{magnitude, std::move(unit)}};
  }
  static MetadataValue list(const std::vector<MetadataValue>& items) { return MetadataValue{MetadataList(items)}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const bool* if_bool() const { return std::get_if<bool>(&value); }
  const std::string* if_text() const { return std::get_if<std::string>(&value); }
  const MetadataNumber* if_number() const { return std::get_if<MetadataNumber>(&value); }
  const Quantity* if_quantity() const { return std::get_if<Quantity>(&value); }
  const MetadataList* if_list() const { return std::get_if<MetadataList>(&value); }

  friend bool operator==(const MetadataValue& a, const MetadataValue& b);
};

using Metadata = std::map<std::string, MetadataValue>;

// The message of a write that met a quantity whose magnitude is NaN or infinite.
inline constexpr std::string_view kQuantityMagnitudeNotFinite = "quantity magnitude is not a finite number";

// Text forms for diagnostic messages: `Null`, `Bool(true)`, `String("m")`,
// `Number(Number(5))`, `Quantity { magnitude: 5.0, unit: "m" }`,
// `Array([Null, Bool(false)])`; metadata as `{"key": Value, ...}`. Never fail.
std::string debug_string(const MetadataNumber& n);
std::string debug_string(const Quantity& q);
std::string debug_string(const MetadataValue& v);
std::string debug_string(const Metadata& m);

}  // namespace zarp

namespace zarp::json {

ZARP_JSON_CODEC(zarp::Quantity);

ZARP_JSON_CODEC(MetadataNumber);

ZARP_JSON_CODEC(MetadataValue);

ZARP_JSON_CODEC(Metadata);

}  // namespace zarp::json
