// The record engine: one declaration per record drives its readers on every
// path (text, value tree, buffered copy) and its writers (compact, pretty,
// value tree).
//
// Every JSON-crossing type T has a `Codec<T>` with
//   template <class In>  static Result<T, Error> read(In& in);
//   template <class Out> static void write(Out& out, const T& value);
// where In is TextIn, ValueIn or BufferedIn (source.h) and Out is TextWriter
// or TreeWriter (writer.h). Codecs for scalars, optional values, lists, sets,
// maps, pairs and triples are here; a record gets its codec from a
// `RecordInfo<R>` declaration, a plain enumeration from an `EnumInfo<E>`:
//
//   // user.h: only the declaration, so that users of the record compile
//   // nothing of the engine for it
//   ZARP_JSON_CODEC(UserPermissions);
//
//   // user.cpp: the one place its readers and writers are compiled
//   template <> struct RecordInfo<UserPermissions> {
//     static constexpr std::string_view name = "UserPermissions";
//     static constexpr auto fields = std::tuple{
//         Field{"read", &UserPermissions::read}, Field{"write", &UserPermissions::write},
//         Field{"execute", &UserPermissions::execute}};
//   };
//   ZARP_JSON_DEFINE_RECORD(UserPermissions)
//
// The field-by-field reading itself is not a template of the record: it is
// compiled once per path in record.cpp and driven by a table built from the
// declaration, so a record costs one small reader per field.
//
// Records read in object form (keys matched exactly, unknown keys skipped,
// repeated keys refused, missing keys refused unless optional or defaulted)
// and in array form (one element per field in declaration order; defaulted
// trailing fields may be left off). A field of type std::optional is
// optional; `.with_default()` lets a missing key or trailing element keep the
// value the record's default constructor gives it; `.omit_if_none()` leaves an
// empty optional out when writing. A declaration may add
// `static constexpr bool deny_unknown = true;` and
// `static std::optional<std::string> check(const R&)` (an error message, or
// nothing when the record is sound).
//
// Writers emit every field in declaration order, none as null. Maps are held
// in std::map, so they are written sorted by key.
//
// Reading returns the first error and no partial record. Writing fails only
// through Out::fail (for example a path that is not UTF-8); encode() and
// to_value() then return that error and no text.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/json/source.h"
#include "core/src/json/utf8.h"
#include "core/src/json/writer.h"

namespace zarp::json {

template <class T>
struct Codec;

// ------------------------------------------------------------------ helpers

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T, class Out>
void write_as(Out& out, const T& v) {
  Codec<T>::write(out, v);
}

inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

// ------------------------------------------------------------------ scalars

template <>
struct Codec<bool> {
  template <class In>
  static Result<bool, Error> read(In& in) {
    return in.boolean("a boolean");
  }
  template <class Out>
  static void write(Out& out, bool v) {
    out.write_bool(v);
  }
};

template <>
struct Codec<std::string> {
  template <class In>
  static Result<std::string, Error> read(In& in) {
    return in.string("a string");
  }
  template <class Out>
  static void write(Out& out, const std::string& v) {
    out.write_string(v);
  }
};

template <class I>
constexpr std::string_view integer_expecting() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, uint64_t>) return "usize";
  else if constexpr (std::is_same_v<I, int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else return "i64";
}

// Reads a JSON integer into I; other numbers are of the wrong type and
// integers outside I's range of the wrong value.
template <class I, class In>
Result<I, Error> read_integer(In& in, std::string_view expected) {
  Number n = ZARP_TRY(in.number(expected));
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return Err{in.error(invalid_value(Unexpected::of_unsigned(n.u), expected))};
      return static_cast<I>(n.u);
    case Number::Kind::Signed:
      if constexpr (std::is_unsigned_v<I>) {
        return Err{in.error(invalid_value(Unexpected::of_signed(n.i), expected))};
      } else {
        if (n.i < static_cast<int64_t>(std::numeric_limits<I>::min()))
          return Err{in.error(invalid_value(Unexpected::of_signed(n.i), expected))};
        return static_cast<I>(n.i);
      }
    case Number::Kind::Float: break;
  }
  return Err{in.error(invalid_type(Unexpected::of_float(n.f), expected))};
}

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  template <class In>
  static Result<I, Error> read(In& in) {
    return read_integer<I>(in, integer_expecting<I>());
  }
  template <class Out>
  static void write(Out& out, I v) {
    if constexpr (std::is_unsigned_v<I>)
      out.write_u64(v);
    else
      out.write_i64(v);
  }
};

template <>
struct Codec<double> {
  template <class In>
  static Result<double, Error> read(In& in) {
    Number n = ZARP_TRY(in.number("f64"));
    switch (n.kind) {
      case Number::Kind::Unsigned: return static_cast<double>(n.u);
      case Number::Kind::Signed: return static_cast<double>(n.i);
      case Number::Kind::Float: return n.f;
    }
    return n.f;
  }
  template <class Out>
  static void write(Out& out, double v) {
    out.write_f64(v);
  }
};

// A count that is never zero (`max_tasks`).
struct NonZeroUsize {
  uint64_t value = 1;
  bool operator==(const NonZeroUsize&) const = default;
};

template <>
struct Codec<NonZeroUsize> {
  template <class In>
  static Result<NonZeroUsize, Error> read(In& in) {
    constexpr std::string_view expected = "a nonzero usize";
    uint64_t v = ZARP_TRY(read_integer<uint64_t>(in, expected));
    if (v == 0) return Err{in.error(invalid_value(Unexpected::of_unsigned(0), expected))};
    return NonZeroUsize{v};
  }
  template <class Out>
  static void write(Out& out, NonZeroUsize v) {
    out.write_u64(v.value);
  }
};

// One Unicode character, held as its UTF-8 text.
struct Character {
  std::string text;
  bool operator==(const Character&) const = default;
};

template <>
struct Codec<Character> {
  template <class In>
  static Result<Character, Error> read(In& in) {
    constexpr std::string_view expected = "a character";
    std::string s = ZARP_TRY(in.string(expected));
    size_t len = 0;
    if (!s.empty()) {
      unsigned char c = static_cast<unsigned char>(s[0]);
      len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    if (s.empty() || len != s.size()) return Err{in.error(invalid_value(Unexpected::of_str(s), expected))};
    return Character{std::move(s)};
  }
  template <class Out>
  static void write(Out& out, const Character& v) {
    out.write_string(v.text);
  }
};

template <>
struct Codec<std::filesystem::path> {
  template <class In>
  static Result<std::filesystem::path, Error> read(In& in) {
    return std::filesystem::path(ZARP_TRY(in.string("path string")));
  }
  template <class Out>
  static void write(Out& out, const std::filesystem::path& p) {
    if (!is_valid_utf8(p.native())) {
      out.fail(std::string(kPathNotUtf8));
      out.write_null();
      return;
    }
    out.write_string(p.native());
  }
};

template <>
struct Codec<Value> {
  template <class In>
  static Result<Value, Error> read(In& in) {
    if constexpr (In::path == Path::Buffered)
      return in.buffered();
    else
      return in.tree();
  }
  template <class Out>
  static void write(Out& out, const Value& v) {
    write_value(out, v);
  }
};

// ------------------------------------------------------------------ shapes

template <class T>
struct Codec<std::optional<T>> {
  template <class In>
  static Result<std::optional<T>, Error> read(In& in) {
    if (in.peek() == Kind::Null) {
      ZARP_TRY(in.null("null"));
      return std::optional<T>();
    }
    return std::optional<T>(ZARP_TRY(Codec<T>::read(in)));
  }
  template <class Out>
  static void write(Out& out, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(out, *v);
    else
      out.write_null();
  }
};

// Lists keep order and repeats; sets keep each element once, in their own order.
template <class C>
struct SequenceCodec {
  using T = typename C::value_type;
  template <class In>
  static Result<C, Error> read(In& in) {
    auto seq = ZARP_TRY(in.seq("a sequence"));
    C items;
    [[maybe_unused]] uint64_t first_at = 0;
    while (ZARP_TRY(seq.next())) {
      // Short lists of small elements (tags, associations) would otherwise
      // grow one step at a time: 1, 2, 4. Lists of larger records hold one
      // element more often, and reserving four of those would hold
      // several times the text's size.
      if constexpr (sizeof(T) <= 32 && requires { items.reserve(4); })
        if (items.capacity() == 0) items.reserve(4);
      if constexpr (kGuessCount<In>) {
        if (items.size() == 0) first_at = in.reader().bytes_read();
        if (items.size() == 1) reserve_guess(items, in.reader(), first_at);
      }
      auto element = seq.element();
      if constexpr (In::path == Path::Text && std::is_same_v<C, std::vector<std::string>>)
        ZARP_TRY(element.string_into(items.emplace_back(), "a string"));
      else if constexpr (requires(T& t) {
                           items.emplace_back();
                           Codec<T>::read_into(element, t);
                         })
        // Records are read where they end up, not moved there.
        ZARP_TRY(Codec<T>::read_into(element, items.emplace_back()));
      else
        items.insert(items.end(), ZARP_TRY(Codec<T>::read(element)));
    }
    ZARP_TRY(seq.end());
    return items;
  }

 private:
  // Long lists of records (the assets of a container) would otherwise be
  // moved element by element at every doubling: from a text in memory the
  // count is guessed from the size of the first element.
  template <class In>
  static constexpr bool kGuessCount = In::path == Path::Text && requires(C c, In in, T t) {
    c.reserve(1);
    Codec<T>::read_into(in, t);
  };
  static void reserve_guess(C& items, TextReader& reader, uint64_t first_at) {
    const uint64_t ahead = reader.bytes_ahead_in_memory();
    const uint64_t first_size = reader.bytes_read() - first_at;
    if (ahead == 0 || first_size == 0) return;
    // An eighth more for elements a little longer than the first. What the
    // guess reserves comes out of the read's budget, so that all the lists
    // of one text together reserve no more than its size.
    uint64_t guess = ahead / first_size;
    guess += guess / 8 + 1;
    guess = std::min<uint64_t>(guess, ahead / sizeof(T) + 1);
    const uint64_t spare = items.capacity() - items.size();
    if (guess <= spare) return;
    const uint64_t more = reader.take_reserve_budget((guess - spare) * sizeof(T)) / sizeof(T);
    if (more > 0) items.reserve(items.capacity() + static_cast<size_t>(more));
  }

 public:
  template <class Out>
  static void write(Out& out, const C& items) {
    out.begin_array();
    for (const T& item : items) Codec<T>::write(out, item);
    out.end_array();
  }
};

template <class T>
struct Codec<std::vector<T>> : SequenceCodec<std::vector<T>> {};
template <class T>
struct Codec<std::set<T>> : SequenceCodec<std::set<T>> {};

// How a map key crosses JSON: from_key returns the key or an error message.
template <class K>
struct KeyCodec;

template <>
struct KeyCodec<std::string> {
  static Result<std::string, std::string> from_key(std::string&& text) { return std::move(text); }
  static const std::string& to_key(const std::string& k) { return k; }
};

// Paths as keys (the flags file). A path that is not UTF-8 cannot be a JSON
// key: writing it fails the whole text.
template <>
struct KeyCodec<std::filesystem::path> {
  static Result<std::filesystem::path, std::string> from_key(std::string&& text) {
    return std::filesystem::path(std::move(text));
  }
  template <class Out>
  static bool write(Out& out, const std::filesystem::path& p) {
    if (!is_valid_utf8(p.native())) {
      out.fail(std::string(kPathNotUtf8));
      return false;
    }
    out.key(p.native());
    return true;
  }
};

// Numbers as map keys: written as their text in quotes. On text reading the
// key must be a number in quotes; a value tree holds keys as texts, so there
// the text is parsed, and a key that is no number is of the wrong type.
template <class K>
  requires(std::is_arithmetic_v<K> && !std::is_same_v<K, bool>)
struct KeyCodec<K> {
  static constexpr std::string_view expecting() {
    if constexpr (std::is_floating_point_v<K>)
      return "f64";
    else
      return integer_expecting<K>();
  }
  template <class In>
  static Result<K, Error> from_number(In& in, const Number& n) {
    if constexpr (std::is_floating_point_v<K>) {
      return n.kind == Number::Kind::Float ? n.f : n.kind == Number::Kind::Signed ? n.i : n.u;
    } else {
      switch (n.kind) {
        case Number::Kind::Unsigned:
          if (n.u <= static_cast<uint64_t>(std::numeric_limits<K>::max())) return static_cast<K>(n.u);
          return Err{in.error(invalid_value(Unexpected::of_unsigned(n.u), expecting()))};
        case Number::Kind::Signed:
          if (std::is_signed_v<K> && n.i >= static_cast<int64_t>(std::numeric_limits<K>::min()))
            return static_cast<K>(n.i);
          return Err{in.error(invalid_value(Unexpected::of_signed(n.i), expecting()))};
        case Number::Kind::Float: break;
      }
      return Err{in.error(invalid_type(Unexpected::of_float(n.f), expecting()))};
    }
  }
  template <class In>
  static Result<K, Error> from_text(In& in, const std::string& key) {
    auto parsed = parse(key);
    if (!parsed.ok() || parsed->if_string() || parsed->if_array() || parsed->if_object() || parsed->if_bool() ||
        parsed->is_null())
      return Err{in.error(invalid_type(Unexpected::of_str(key), expecting()))};
    BufferedIn number_in(*parsed);
    return from_number(in, ZARP_TRY(number_in.number(expecting())));
  }
  template <class Out>
  static bool write(Out& out, K key) {
    std::string text;
    if constexpr (std::is_floating_point_v<K>) {
      if (!std::isfinite(key)) {
        out.fail(std::string(syntax::kFloatKeyMustBeFinite));
        return false;
      }
      append_f64(text, key);
    } else {
      text = std::to_string(key);
    }
    out.key(text);
    return true;
  }
};

template <class K, class V, class Compare = std::less<K>>
struct MapCodec {
  using Map = std::map<K, V, Compare>;
  static constexpr bool kNumericKeys = std::is_arithmetic_v<K> && !std::is_same_v<K, bool>;


  template <class In>
  static Result<Map, Error> read(In& in) {
    auto map = ZARP_TRY(in.map("a map"));
    Map out;
    for (;;) {
      std::optional<K> key;
      if constexpr (kNumericKeys && In::path == Path::Text) {
        Number n;
        if (!ZARP_TRY(map.next_numeric(n))) break;
        key = ZARP_TRY(KeyCodec<K>::from_number(in, n));
      } else if constexpr (kNumericKeys) {
        if (!ZARP_TRY(map.next())) break;
        key = ZARP_TRY(KeyCodec<K>::from_text(in, map.key()));
      } else if constexpr (std::is_same_v<K, std::string>) {
        // Text keys: the entry is made first and its value read in place.
        if (!ZARP_TRY(map.next())) break;
        const size_t before = out.size();
        auto at = out.try_emplace(out.end(), map.take_key());
        auto value_in = ZARP_TRY(map.value());
        if (out.size() == before) at->second = V{};  // a repeated key replaces the earlier entry
        ZARP_TRY(read_into_of(value_in, at->second));
        continue;
      } else {
        if (!ZARP_TRY(map.next())) break;
        auto parsed = KeyCodec<K>::from_key(map.take_key());
        if (!parsed.ok()) return Err{in.error(parsed.error())};
        key = std::move(parsed).value();
      }
      auto value_in = ZARP_TRY(map.value());
      V value = ZARP_TRY(Codec<V>::read(value_in));
      // A repeated key (as the map compares keys) replaces the earlier
      // entry's value and keeps its key. Files hold their maps sorted, so
      // the end is the right place to start looking.
      out.insert_or_assign(out.end(), std::move(*key), std::move(value));
    }
    ZARP_TRY(map.end());
    return out;
  }
  template <class In>
  static Result<void, Error> read_into_of(In& in, V& value) {
    if constexpr (requires { Codec<V>::read_into(in, value); }) {
      return Codec<V>::read_into(in, value);
    } else {
      value = ZARP_TRY(Codec<V>::read(in));
      return {};
    }
  }

  template <class Out>
  static void write(Out& out, const Map& m) {
    // A map of texts under the plain comparison is held in the byte order of
    // its keys already.
    if constexpr (std::is_same_v<K, std::string> && std::is_same_v<Compare, std::less<K>> &&
                  requires { out.begin_object_in_key_order(); })
      out.begin_object_in_key_order();
    else
      out.begin_object();
    for (const auto& entry : m) {
      if constexpr (requires(const K& k) { KeyCodec<K>::write(out, k); }) {
        if (!KeyCodec<K>::write(out, entry.first)) continue;
      } else {
        out.key(KeyCodec<K>::to_key(entry.first));
      }
      Codec<V>::write(out, entry.second);
    }
    out.end_object();
  }
};

template <class K, class V, class Compare>
struct Codec<std::map<K, V, Compare>> : MapCodec<K, V, Compare> {};

// Pairs and triples: fixed-length arrays.
template <class Tuple>
struct TupleCodec {
  static constexpr size_t N = std::tuple_size_v<Tuple>;
  static constexpr std::string_view expecting = N == 2 ? "a tuple of size 2" : "a tuple of size 3";

  template <class In>
  static Result<Tuple, Error> read(In& in) {
    auto seq = ZARP_TRY(in.seq(expecting));
    Tuple t{};
    Result<void, Error> status;
    bool short_array = false;
    auto step = [&]<size_t I>(std::integral_constant<size_t, I>) -> bool {
      auto more = seq.next();
      if (!more.ok()) return status = Err{std::move(more).error()}, false;
      if (!*more) return short_array = true, false;
      auto element = seq.element();
      auto v = Codec<std::tuple_element_t<I, Tuple>>::read(element);
      if (!v.ok()) return status = Err{std::move(v).error()}, false;
      std::get<I>(t) = std::move(v).value();
      return true;
    };
    [&]<size_t... I>(std::index_sequence<I...>) {
      (step(std::integral_constant<size_t, I>{}) && ...);
    }(std::make_index_sequence<N>{});
    if (!status.ok()) return Err{std::move(status).error()};
    if (short_array) {
      ZARP_TRY(seq.end());
      return Err{in.error(invalid_length(seq.count(), expecting))};
    }
    ZARP_TRY(seq.end_fixed(N));
    return t;
  }
  template <class Out>
  static void write(Out& out, const Tuple& t) {
    out.begin_array();
    std::apply([&](const auto&... item) { (write_as(out, item), ...); }, t);
    out.end_array();
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> : TupleCodec<std::pair<A, B>> {};
template <class A, class B, class C>
struct Codec<std::tuple<A, B, C>> : TupleCodec<std::tuple<A, B, C>> {};

// ------------------------------------------------------------------ records

template <class R>
struct RecordInfo;

template <class R, class T>
struct Field {
  using record_type = R;
  using value_type = T;
  std::string_view key;
  T R::*member;
  bool defaulted = false;
  bool skip_if_none = false;

  constexpr Field(std::string_view k, T R::*m) : key(k), member(m) {}
  // A missing key (or trailing array element) keeps the default-constructed value.
  constexpr Field with_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }
  // The writer leaves the key out when the optional value is empty.
  constexpr Field omit_if_none() const {
    static_assert(is_optional_v<T>);
    Field f = *this;
    f.skip_if_none = true;
    return f;
  }
};

template <class R>
concept Record = requires { RecordInfo<R>::fields; RecordInfo<R>::name; };

// What the generic record reader needs to know of a record: built once per
// record from its RecordInfo. The reader itself (record.cpp) is compiled once
// for each path, so a record costs only one small reader per field.
namespace detail {

template <class In>
using FieldReader = Result<void, Error> (*)(In& in, void* record);

struct FieldEntry {
  std::string_view key;
  bool may_be_missing = false;  // optional or defaulted: a missing key is fine
  bool defaulted = false;       // a missing trailing array element is fine
  FieldReader<TextIn> text = nullptr;
  FieldReader<ValueIn> tree = nullptr;
  FieldReader<BufferedIn> buffered = nullptr;

  FieldReader<TextIn> reader(TextIn*) const { return text; }
  FieldReader<ValueIn> reader(ValueIn*) const { return tree; }
  FieldReader<BufferedIn> reader(BufferedIn*) const { return buffered; }
};

// The most fields a record may declare.
inline constexpr size_t kMaxRecordFields = 64;

struct RecordTable {
  std::string short_name;  // "struct X"
  std::string long_name;   // "struct X with N elements"
  bool deny_unknown = false;
  std::vector<FieldEntry> fields;
  std::vector<std::string_view> keys;
};

// Reads the object or array form of a record into `record` (already
// default-constructed), field by field through the table's readers.
template <class In>
Result<void, Error> read_record(In& in, const RecordTable& table, void* record);

extern template Result<void, Error> read_record(TextIn&, const RecordTable&, void*);
extern template Result<void, Error> read_record(ValueIn&, const RecordTable&, void*);
extern template Result<void, Error> read_record(BufferedIn&, const RecordTable&, void*);

}  // namespace detail

// The engine's reader and writer of a record, from its RecordInfo. A
// record's own .cpp instantiates it once, through ZARP_JSON_DEFINE_RECORD.
template <Record R>
struct RecordCodec {
  using Info = RecordInfo<R>;
  static constexpr size_t N = std::tuple_size_v<std::decay_t<decltype(Info::fields)>>;
  static_assert(N <= detail::kMaxRecordFields, "a record declares too many fields");

  template <class In>
  static Result<R, Error> read(In& in) {
    R r{};
    ZARP_TRY(read_into(in, r));
    return r;
  }
  // As read, into `r`, which must be as default construction left it. On
  // failure `r` holds a partial record.
  template <class In>
  static Result<void, Error> read_into(In& in, R& r) {
    ZARP_TRY(detail::read_record(in, table(), &r));
    if constexpr (requires { Info::check(r); }) {
      if (std::optional<std::string> problem = Info::check(r)) return Err{in.error(*problem)};
    }
    return {};
  }

  template <class Out>
  static void write(Out& out, const R& r) {
    if constexpr (requires { out.sorts_keys(); }) {
      if (out.sorts_keys()) {
        out.begin_object_in_key_order();
        write_sorted_fields(out, r, std::make_index_sequence<N>{});
        out.end_object();
        return;
      }
    }
    out.begin_object();
    write_fields(out, r);
    out.end_object();
  }
  // The entries of the record's object, without the braces.
  template <class Out>
  static void write_fields(Out& out, const R& r) {
    if constexpr (requires { out.sorts_keys(); }) {
      if (out.sorts_keys()) {
        write_sorted_fields(out, r, std::make_index_sequence<N>{});
        return;
      }
    }
    std::apply([&](const auto&... f) { (write_field(out, r, f), ...); }, Info::fields);
  }

 private:
  // The positions of the fields in the order of their keys' bytes.
  static constexpr std::array<size_t, N> kKeyOrder = [] {
    std::array<size_t, N> order{};
    const std::array<std::string_view, N> keys =
        std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.key...}; }, Info::fields);
    for (size_t i = 0; i < N; ++i) order[i] = i;
    for (size_t i = 1; i < N; ++i)
      for (size_t j = i; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
    return order;
  }();

  template <class Out, size_t... K>
  static void write_sorted_fields(Out& out, const R& r, std::index_sequence<K...>) {
    (write_field(out, r, std::get<kKeyOrder[K]>(Info::fields)), ...);
  }

  template <class Out, class F>
  static void write_field(Out& out, const R& r, const F& f) {
    using T = typename F::value_type;
    if constexpr (is_optional_v<T>) {
      if (f.skip_if_none && !(r.*(f.member))) return;
    }
    out.key(f.key);
    Codec<T>::write(out, r.*(f.member));
  }

  template <size_t I, class In>
  static Result<void, Error> read_field(In& in, void* record) {
    constexpr const auto& f = std::get<I>(Info::fields);
    using T = typename std::decay_t<decltype(f)>::value_type;
    T& member = static_cast<R*>(record)->*(f.member);
    if constexpr (In::path == Path::Text && std::is_same_v<T, std::string>) {
      // Texts are decoded straight into the record, as Codec<std::string>
      // reads them, without a copy on the way.
      return in.string_into(member, "a string");
    } else if constexpr (In::path == Path::Text && std::is_same_v<T, std::optional<std::string>>) {
      if (in.peek() == Kind::Null) {
        ZARP_TRY(in.null("null"));
        member.reset();
        return {};
      }
      if (!member) member.emplace();
      return in.string_into(*member, "a string");
    } else if constexpr (requires { Codec<T>::read_into(in, member); }) {
      // Read in place (nested records). The record's own default may have
      // set the member to something else than a default T.
      if constexpr (std::is_default_constructible_v<T>) member = T{};
      return Codec<T>::read_into(in, member);
    } else {
      member = ZARP_TRY(Codec<T>::read(in));
      return {};
    }
  }

  template <size_t I>
  static detail::FieldEntry field_entry() {
    constexpr const auto& f = std::get<I>(Info::fields);
    using T = typename std::decay_t<decltype(f)>::value_type;
    detail::FieldEntry s;
    s.key = f.key;
    s.may_be_missing = is_optional_v<T> || f.defaulted;
    s.defaulted = f.defaulted;
    s.text = &read_field<I, TextIn>;
    s.tree = &read_field<I, ValueIn>;
    s.buffered = &read_field<I, BufferedIn>;
    return s;
  }

  static detail::RecordTable make_table() {
    detail::RecordTable s;
    s.short_name = "struct " + std::string(Info::name);
    s.long_name = s.short_name + " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
    if constexpr (requires { Info::deny_unknown; }) s.deny_unknown = Info::deny_unknown;
    [&]<size_t... I>(std::index_sequence<I...>) { s.fields = {field_entry<I>()...}; }(std::make_index_sequence<N>{});
    for (const detail::FieldEntry& f : s.fields) s.keys.push_back(f.key);
    return s;
  }

  static const detail::RecordTable& table() {
    static const detail::RecordTable s = make_table();
    return s;
  }
};

// Records without a declared codec (ZARP_JSON_CODEC) are read and written by
// the engine in place; every record of the model declares its codec instead.
template <Record R>
struct Codec<R> : RecordCodec<R> {};

// ------------------------------------------------------------------ codecs compiled once
//
// A header declares a type's codec with ZARP_JSON_CODEC(T): plain functions
// for the three reading paths and the two writers, so that files that read or
// write T include only declarations. The type's own .cpp defines them once,
// with ZARP_JSON_DEFINE_RECORD(T) for a record (its RecordInfo lives in that
// .cpp) or ZARP_JSON_DEFINE_CODEC(Impl, T) for a codec written by hand as a
// struct Impl with template read/write. Both must be used inside namespace
// zarp::json.
#define ZARP_JSON_CODEC(...)                                          \
  template <>                                                         \
  struct Codec<__VA_ARGS__> {                                         \
    static ::zarp::Result<__VA_ARGS__, Error> read(TextIn& in);       \
    static ::zarp::Result<__VA_ARGS__, Error> read(ValueIn& in);      \
    static ::zarp::Result<__VA_ARGS__, Error> read(BufferedIn& in);   \
    static ::zarp::Result<void, Error> read_into(TextIn& in, __VA_ARGS__& value); \
    static ::zarp::Result<void, Error> read_into(ValueIn& in, __VA_ARGS__& value); \
    static ::zarp::Result<void, Error> read_into(BufferedIn& in, __VA_ARGS__& value); \
    static void write(TextWriter& out, const __VA_ARGS__& value);     \
    static void write(TreeWriter& out, const __VA_ARGS__& value);     \
  }

// A type that is only ever written (messages to the front end).
#define ZARP_JSON_WRITE_CODEC(...)                                    \
  template <>                                                         \
  struct Codec<__VA_ARGS__> {                                         \
    static void write(TextWriter& out, const __VA_ARGS__& value);     \
    static void write(TreeWriter& out, const __VA_ARGS__& value);     \
  }

#define ZARP_JSON_DEFINE_WRITE_CODEC(Impl, ...)                                                                \
  void Codec<__VA_ARGS__>::write(TextWriter& out, const __VA_ARGS__& value) { Impl::write(out, value); }     \
  void Codec<__VA_ARGS__>::write(TreeWriter& out, const __VA_ARGS__& value) { Impl::write(out, value); }

// read_into reads into a default-constructed value: in place where Impl can
// (records), else by assigning what read returns.
template <class Impl, class T, class In>
Result<void, Error> read_into_with(In& in, T& value) {
  if constexpr (requires { Impl::read_into(in, value); }) {
    return Impl::read_into(in, value);
  } else {
    value = ZARP_TRY(Impl::read(in));
    return {};
  }
}

#define ZARP_JSON_DEFINE_CODEC(Impl, ...)                                                                      \
  ::zarp::Result<__VA_ARGS__, Error> Codec<__VA_ARGS__>::read(TextIn& in) { return Impl::read(in); }         \
  ::zarp::Result<__VA_ARGS__, Error> Codec<__VA_ARGS__>::read(ValueIn& in) { return Impl::read(in); }        \
  ::zarp::Result<__VA_ARGS__, Error> Codec<__VA_ARGS__>::read(BufferedIn& in) { return Impl::read(in); }     \
  ::zarp::Result<void, Error> Codec<__VA_ARGS__>::read_into(TextIn& in, __VA_ARGS__& value) {                  \
    return read_into_with<Impl>(in, value);                                                                    \
  }                                                                                                            \
  ::zarp::Result<void, Error> Codec<__VA_ARGS__>::read_into(ValueIn& in, __VA_ARGS__& value) {                 \
    return read_into_with<Impl>(in, value);                                                                    \
  }                                                                                                            \
  ::zarp::Result<void, Error> Codec<__VA_ARGS__>::read_into(BufferedIn& in, __VA_ARGS__& value) {              \
    return read_into_with<Impl>(in, value);                                                                    \
  }                                                                                                            \
  void Codec<__VA_ARGS__>::write(TextWriter& out, const __VA_ARGS__& value) { Impl::write(out, value); }     \
  void Codec<__VA_ARGS__>::write(TreeWriter& out, const __VA_ARGS__& value) { Impl::write(out, value); }

#define ZARP_JSON_DEFINE_RECORD(...) ZARP_JSON_DEFINE_CODEC(RecordCodec<__VA_ARGS__>, __VA_ARGS__)
#define ZARP_JSON_DEFINE_WRITE_RECORD(...) ZARP_JSON_DEFINE_WRITE_CODEC(RecordCodec<__VA_ARGS__>, __VA_ARGS__)

// The compound codecs that most records share, compiled once (record.cpp).
ZARP_JSON_CODEC(std::optional<std::string>);
ZARP_JSON_CODEC(std::vector<std::string>);
ZARP_JSON_CODEC(std::set<std::string>);
using TextMap = std::map<std::string, std::string>;  // environment variables and the like
ZARP_JSON_CODEC(TextMap);

// ------------------------------------------------------------------ enumerations

// Plain enumerations: `names[i]` is the variant whose value is i.
template <class E>
struct EnumInfo;

template <class E>
concept PlainEnum = requires { EnumInfo<E>::names; };

// Reads the head of an externally tagged enumeration and finds the variant
// among `names`; an unknown name fails with the unknown-variant message.
template <class In>
Result<std::pair<size_t, EnumHead>, Error> read_variant(In& in, std::span<const std::string_view> names,
                                                        std::string_view identifier = "variant identifier") {
  EnumHead head = ZARP_TRY(in.enum_head(identifier));
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == head.name) return std::pair{i, std::move(head)};
  return Err{in.error(unknown_variant(head.name, names))};
}

// The end of a unit variant: accepts the object form with a null payload.
template <class In>
Result<void, Error> finish_unit_variant(In& in, const EnumHead& head) {
  if (head.has_payload) ZARP_TRY(in.unit_payload());
  return in.enum_end(head);
}

// Compiled once, in record.cpp, for every path.
#define ZARP_JSON_EXTERN_FOR_PATHS(In)                                                                  \
  extern template Result<std::pair<size_t, EnumHead>, Error> read_variant(In&, std::span<const std::string_view>, \
                                                                          std::string_view);             \
  extern template Result<void, Error> finish_unit_variant(In&, const EnumHead&);                          \
  extern template Result<uint8_t, Error> read_integer<uint8_t>(In&, std::string_view);                    \
  extern template Result<uint16_t, Error> read_integer<uint16_t>(In&, std::string_view);                  \
  extern template Result<uint32_t, Error> read_integer<uint32_t>(In&, std::string_view);                  \
  extern template Result<uint64_t, Error> read_integer<uint64_t>(In&, std::string_view);                  \
  extern template Result<int32_t, Error> read_integer<int32_t>(In&, std::string_view);                    \
  extern template Result<int64_t, Error> read_integer<int64_t>(In&, std::string_view);
ZARP_JSON_EXTERN_FOR_PATHS(TextIn)
ZARP_JSON_EXTERN_FOR_PATHS(ValueIn)
ZARP_JSON_EXTERN_FOR_PATHS(BufferedIn)
#undef ZARP_JSON_EXTERN_FOR_PATHS

// Reads the payload of a variant that carries one value, then the end of the
// enumeration. A bare name fails with "invalid type: unit variant, expected
// newtype variant".
template <class T, class In>
Result<T, Error> read_newtype_variant(In& in, const EnumHead& head, std::string_view kind = "newtype variant") {
  if (!head.has_payload) return Err{in.error(invalid_type(Unexpected::of(Unexpected::Kind::UnitVariant), kind))};
  auto payload = ZARP_TRY(in.enum_payload());
  T value = ZARP_TRY(Codec<T>::read(payload));
  ZARP_TRY(in.enum_end(head));
  return value;
}

// Reads the payload of a variant with named fields, declared as a record
// (name it "variant Enum::Variant" so that its texts read "struct variant
// Enum::Variant"). A bare name fails with "invalid type: unit variant,
// expected struct variant"; from a value tree or a buffered copy, so does a
// payload that is neither an object nor an array (text reading reports the
// record's own expecting text there).
template <class R, class In>
Result<R, Error> read_struct_variant(In& in, const EnumHead& head) {
  constexpr std::string_view kind = "struct variant";
  if (!head.has_payload) return Err{in.error(invalid_type(Unexpected::of(Unexpected::Kind::UnitVariant), kind))};
  auto payload = ZARP_TRY(in.enum_payload());
  if constexpr (In::path != Path::Text) {
    Kind k = payload.peek();
    if (k != Kind::Object && k != Kind::Array) return Err{payload.invalid_type(kind)};
  }
  R value = ZARP_TRY(Codec<R>::read(payload));
  ZARP_TRY(in.enum_end(head));
  return value;
}

// Opens an object that will hold one key, which a writer that sorts keys
// need not check.
template <class Out>
void begin_one_key_object(Out& out) {
  if constexpr (requires { out.begin_object_in_key_order(); })
    out.begin_object_in_key_order();
  else
    out.begin_object();
}

// Writes {"name": value}.
template <class T, class Out>
void write_newtype_variant(Out& out, std::string_view name, const T& value) {
  begin_one_key_object(out);
  out.key(name);
  Codec<T>::write(out, value);
  out.end_object();
}

template <PlainEnum E>
struct EnumCodec {
  template <class In>
  static Result<E, Error> read(In& in) {
    auto [index, head] = ZARP_TRY(read_variant(in, EnumInfo<E>::names));
    ZARP_TRY(finish_unit_variant(in, head));
    return static_cast<E>(index);
  }
  template <class Out>
  static void write(Out& out, E v) {
    out.write_string(EnumInfo<E>::names[static_cast<size_t>(v)]);
  }
};

template <PlainEnum E>
struct Codec<E> : EnumCodec<E> {};


// A union whose variants each carry a value, held as a record T with one
// member `value` of type std::variant<A...>; Names[i] names alternative i.
// Struct variants (their value a record of named fields) are read with
// read_struct_variant, the others with read_newtype_variant.
template <class T, const auto& Names, bool kStructVariants = false>
struct VariantUnionCodec {
  using Variant = decltype(T::value);

  template <class In>
  static Result<T, Error> read(In& in) {
    auto [index, head] = ZARP_TRY(read_variant(in, Names));
    return read_alternative(in, head, index, std::make_index_sequence<std::variant_size_v<Variant>>{});
  }
  template <class Out>
  static void write(Out& out, const T& t) {
    std::visit([&](const auto& v) { write_newtype_variant(out, Names[t.value.index()], v); }, t.value);
  }

 private:
  template <class In, size_t... I>
  static Result<T, Error> read_alternative(In& in, const EnumHead& head, size_t index, std::index_sequence<I...>) {
    Result<T, Error> result = Err{in.error("no variant")};
    ((index == I ? (void)(result = read_one<I>(in, head)) : (void)0), ...);
    return result;
  }
  template <size_t I, class In>
  static Result<T, Error> read_one(In& in, const EnumHead& head) {
    using A = std::variant_alternative_t<I, Variant>;
    if constexpr (kStructVariants)
      return T{Variant(std::in_place_index<I>, ZARP_TRY(read_struct_variant<A>(in, head)))};
    else
      return T{Variant(std::in_place_index<I>, ZARP_TRY(read_newtype_variant<A>(in, head)))};
  }
};

// ------------------------------------------------------------------ tagged unions

// A union tagged by a key inside its own object (`{"type": "Script", ...}`),
// or given as an array whose first element is the tag. The whole value is
// buffered first; the result is the variant's index and the rest of the value
// (the object without the tag entry, in text order, or the remaining array
// elements), from which the variant's record is read with
// read_tagged_variant. Fails with "missing field `<tag>`", "duplicate field
// `<tag>`", the unknown-variant message, or the invalid-type message
// expecting `expecting` for a value that is neither object nor array.
template <class In>
Result<std::pair<size_t, Value>, Error> read_internally_tagged(In& in, std::string_view tag,
                                                                std::span<const std::string_view> names,
                                                                std::string_view expecting) {
  Value whole = ZARP_TRY(in.buffered());
  auto variant_of = [&](const Value& v) -> Result<size_t, Error> {
    const std::string* name = v.if_string();
    if (!name) return Err{in.error(invalid_type(v.unexpected(), "variant identifier"))};
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == *name) return i;
    return Err{in.error(unknown_variant(*name, names))};
  };
  if (Object* members = whole.if_object()) {
    std::optional<size_t> variant;
    Object rest;
    for (Member& m : *members) {
      if (m.key != tag) {
        rest.push_back(std::move(m));
        continue;
      }
      if (variant) return Err{in.error(duplicate_field(tag))};
      variant = ZARP_TRY(variant_of(m.value));
    }
    if (!variant) return Err{in.error(missing_field(tag))};
    return std::pair{*variant, Value(std::move(rest))};
  }
  if (Array* items = whole.if_array()) {
    if (items->empty()) return Err{in.error(missing_field(tag))};
    size_t variant = ZARP_TRY(variant_of(items->front()));
    items->erase(items->begin());
    return std::pair{variant, std::move(whole)};
  }
  return Err{in.error(invalid_type(whole.unexpected(), expecting))};
}

extern template Result<std::pair<size_t, Value>, Error> read_internally_tagged(
    TextIn&, std::string_view, std::span<const std::string_view>, std::string_view);
extern template Result<std::pair<size_t, Value>, Error> read_internally_tagged(
    ValueIn&, std::string_view, std::span<const std::string_view>, std::string_view);
extern template Result<std::pair<size_t, Value>, Error> read_internally_tagged(
    BufferedIn&, std::string_view, std::span<const std::string_view>, std::string_view);

// Reads a variant's record from the rest that read_internally_tagged left;
// its errors take the position of `in` (just after the buffered value).
template <class R, class In>
Result<R, Error> read_tagged_variant(In& in, const Value& rest) {
  BufferedIn buffered(rest);
  auto r = Codec<R>::read(buffered);
  if (!r.ok()) return Err{in.error(r.error().message)};
  return std::move(r).value();
}

// Writes a record of a tagged union: the tag entry first, then the record's fields.
template <class R, class Out>
void write_internally_tagged(Out& out, std::string_view tag, std::string_view name, const R& record) {
  out.begin_object();
  out.key(tag);
  out.write_string(name);
  RecordCodec<R>::write_fields(out, record);
  out.end_object();
}

// ------------------------------------------------------------------ entry points

// A whole input read as T: the value, then only blanks.
template <class T>
Result<T, Error> decode(TextReader& reader) {
  TextIn in(reader);
  T value = ZARP_TRY(Codec<T>::read(in));
  ZARP_TRY(reader.finish());
  return value;
}

template <class T>
Result<T, Error> decode(std::string_view text) {
  TextReader reader(text);
  return decode<T>(reader);
}

template <class T>
Result<T, Error> from_value(const Value& v) {
  ValueIn in(v);
  return Codec<T>::read(in);
}

template <class T>
Result<T, Error> from_buffered(const Value& v) {
  BufferedIn in(v);
  return Codec<T>::read(in);
}

template <class T>
Result<std::string, Error> encode(const T& value, Layout layout) {
  std::string out;
  TextWriter w(out, layout);
  Codec<T>::write(w, value);
  if (w.failure()) return Err{Error{*w.failure(), std::nullopt, 0}};
  return out;
}

template <class T>
Result<std::string, Error> encode_compact(const T& value) {
  return encode(value, Layout::Compact);
}

template <class T>
Result<std::string, Error> encode_pretty(const T& value) {
  return encode(value, Layout::Pretty);
}

template <class T>
Result<Value, Error> to_value(const T& value) {
  TreeWriter w;
  Codec<T>::write(w, value);
  if (w.failure()) return Err{Error{*w.failure(), std::nullopt, 0}};
  return w.take();
}

}  // namespace zarp::json
