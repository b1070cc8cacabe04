// The three reading paths, behind one interface that record readers use.
//
// * TextIn: straight from JSON text, through the pull reader; errors carry the
//   reader's position.
// * TreeIn<Path::Tree>: from a value tree (objects sorted, one entry per key);
//   errors carry no position.
// * TreeIn<Path::Buffered>: from a buffered copy (objects in text order with
//   repeats); errors carry no position.
//
// Each In stands at one JSON value. Codecs ask what kind of value it is, read
// scalars, or open a sequence, a map or an enumeration and get an In for each
// element. The paths differ only where the system's texts differ: surplus
// array elements, enumerations of the wrong shape, and positions.
//
// Not thread-safe; an In lives only during one read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/json/error.h"
#include "core/src/json/reader.h"
#include "core/src/json/value.h"
#include "platform/src/result.h"

namespace zarp::json {

enum class Path : uint8_t { Text, Tree, Buffered };
enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object, Invalid };

// The head of an enumeration value: its variant name, and whether a payload
// follows (object form) or not (a bare name).
struct EnumHead {
  // Read in place: valid only until the input is read on (text) or as long
  // as the tree.
  std::string_view name;
  bool has_payload = false;
};

class TextIn {
  // The kind of value that a byte starts.
  static constexpr std::array<Kind, 256> kKindOfByte = [] {
    std::array<Kind, 256> kinds{};
    kinds.fill(Kind::Invalid);
    kinds['n'] = Kind::Null;
    kinds['t'] = kinds['f'] = Kind::Bool;
    kinds['-'] = Kind::Number;
    for (int d = '0'; d <= '9'; ++d) kinds[d] = Kind::Number;
    kinds['"'] = Kind::String;
    kinds['['] = Kind::Array;
    kinds['{'] = Kind::Object;
    return kinds;
  }();

 public:
  static constexpr Path path = Path::Text;
  explicit TextIn(TextReader& reader) : r_(&reader) {}
  TextReader& reader() { return *r_; }

  // Inline: record readers ask before every value.
  Kind peek() {
    const int c = r_->peek_token();
    return c == TextReader::kEof ? Kind::Invalid : kKindOfByte[static_cast<uint8_t>(c)];
  }
  Error error(std::string_view message) const { return r_->error(message); }
  Error invalid_type(std::string_view expected) { return r_->invalid_type_here(expected); }

  // Each fails with the invalid-type message for `expected` when the value is
  // of another kind.
  Result<void, Error> null(std::string_view expected);
  Result<bool, Error> boolean(std::string_view expected);
  Result<Number, Error> number(std::string_view expected);
  Result<std::string, Error> string(std::string_view expected);
  // As string, without a copy of its own: valid until the next string_view.
  Result<std::string_view, Error> string_view(std::string_view expected);
  // As string, decoded into `out`.
  Result<void, Error> string_into(std::string& out, std::string_view expected);
  Result<void, Error> skip() { return r_->skip_value(); }
  Result<Value, Error> tree() { return read_value(*r_); }
  Result<Value, Error> buffered() { return read_buffered(*r_); }

  class Seq {
   public:
    explicit Seq(TextReader& r) : r_(&r) {}
    // True when another element follows; element() then reads it.
    Result<bool, Error> next();
    TextIn element() { return TextIn(*r_); }
    size_t count() const { return count_; }
    // After next() returned false.
    Result<void, Error> end() { return r_->end_array(); }
    // After reading a fixed number of elements: surplus elements fail.
    Result<void, Error> end_fixed(size_t) { return r_->end_array(); }

   private:
    TextReader* r_;
    bool first_ = true;
    size_t count_ = 0;
  };
  Result<Seq, Error> seq(std::string_view expected);

  class Map {
   public:
    explicit Map(TextReader& r) : r_(&r) {}
    Result<bool, Error> next() { return r_->next_key(first_, key_); }
    Result<bool, Error> next_numeric(Number& key) { return r_->next_numeric_key(first_, key); }
    // The key just read, in place: valid only until the entry's value is read.
    std::string_view key() const { return key_; }
    std::string take_key() { return std::string(key_); }
    Result<TextIn, Error> value();
    Result<void, Error> skip_value();
    Result<void, Error> end() { return r_->end_object(); }

   private:
    TextReader* r_;
    bool first_ = true;
    std::string_view key_;
  };
  Result<Map, Error> map(std::string_view expected);

  // A string (no payload) or a one-entry object (payload follows). In the
  // object form a key that is not a string fails expecting `identifier`.
  Result<EnumHead, Error> enum_head(std::string_view identifier = "variant identifier");
  Result<TextIn, Error> enum_payload();
  Result<void, Error> enum_end(const EnumHead& head);
  // A unit variant given in object form: the payload must be null.
  Result<void, Error> unit_payload();

 private:
  TextReader* r_;
};

template <Path P>
class TreeIn {
 public:
  static constexpr Path path = P;
  explicit TreeIn(const Value& v) : v_(&v) {}

  Kind peek() const;
  Error error(std::string_view message) const { return Error{std::string(message), std::nullopt, 0}; }
  Error invalid_type(std::string_view expected) const { return error(json::invalid_type(v_->unexpected(), expected)); }

  Result<void, Error> null(std::string_view expected);
  Result<bool, Error> boolean(std::string_view expected);
  Result<Number, Error> number(std::string_view expected);
  Result<std::string, Error> string(std::string_view expected);
  // The string held by the tree, valid as long as the tree.
  Result<std::string_view, Error> string_view(std::string_view expected);
  Result<void, Error> skip() { return {}; }
  Result<Value, Error> tree() { return *v_; }
  Result<Value, Error> buffered() { return *v_; }

  class Seq {
   public:
    explicit Seq(const Array& a) : a_(&a) {}
    Result<bool, Error> next() { return at_ < a_->size(); }
    TreeIn element() { return TreeIn((*a_)[at_++]); }
    size_t count() const { return at_; }
    Result<void, Error> end() { return {}; }
    Result<void, Error> end_fixed(size_t fields);

   private:
    const Array* a_;
    size_t at_ = 0;
  };
  Result<Seq, Error> seq(std::string_view expected);

  class Map {
   public:
    explicit Map(const Object& o) : o_(&o) {}
    Result<bool, Error> next() {
      if (started_) ++at_;
      started_ = true;
      return at_ < o_->size();
    }
    const std::string& key() const { return (*o_)[at_].key; }
    std::string take_key() { return (*o_)[at_].key; }
    Result<TreeIn, Error> value() { return TreeIn((*o_)[at_].value); }
    Result<void, Error> skip_value() { return {}; }
    Result<void, Error> end() { return {}; }

   private:
    const Object* o_;
    size_t at_ = 0;
    bool started_ = false;
  };
  Result<Map, Error> map(std::string_view expected);

  Result<EnumHead, Error> enum_head(std::string_view identifier = "variant identifier");
  Result<TreeIn, Error> enum_payload() { return TreeIn(*payload_); }
  Result<void, Error> enum_end(const EnumHead&) { return {}; }
  Result<void, Error> unit_payload();

 private:
  const Value* v_;
  const Value* payload_ = nullptr;
};

using ValueIn = TreeIn<Path::Tree>;
using BufferedIn = TreeIn<Path::Buffered>;

extern template class TreeIn<Path::Tree>;
extern template class TreeIn<Path::Buffered>;

}  // namespace zarp::json
