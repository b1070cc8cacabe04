// Debug texts: the one-line renderings of identifiers, records and errors
// that reports of broken expectations carry ("called `Result::unwrap()` on an
// `Err` value: Io(NotFound)") and that a few messages put before the user
// ("Could not update analyses: Io(NotFound)"). Since users see them, their
// shapes are fixed:
//
//   record            Name { field: value, other: value }
//   unit variant      Name
//   variant with data Name(value) or Name(a, b)
//   text, path        "quoted", with \" \\ \n \r \t \0 and \u{hex} escapes
//   optional          None | Some(value)
//   result            Ok(value) | Err(error)
//   list, set         [a, b]
//   map               {key: value, other: value}
//   pair              (a, b)
//
// `debug::text(v)` renders any value that has a `Debug<T>`. The model's types
// have theirs declared here; a record's is derived from its one JSON
// declaration (json::RecordInfo, record.h) where that is compiled, through
// ZARP_DEBUG_DEFINE_RECORD, so that every field the record declares is in its
// text, under its key and in declaration order. Error enumerations need no
// code of their own: a type that follows the conventions below is rendered by
// its shape, and the same shape drives the JSON values of the command errors
// sent to the front end.
//
//   union:            struct E { std::variant<A, B, ...> value; };
//   unit variant:     struct A { static constexpr std::string_view name = "A"; };
//   one payload:      struct B { static constexpr std::string_view name = "B"; P value; };
//   several payloads: struct C { static constexpr std::string_view name = "C"; std::tuple<P, Q> values; };
//   named fields:     struct D { static constexpr std::string_view name = "D"; X x; Y y;
//                                static constexpr auto fields() {
//                                  return std::tuple{json::Field{"x", &D::x}, json::Field{"y", &D::y}}; } };
//
// ZARP_UNIT_VARIANT(Name) and ZARP_NEWTYPE_VARIANT(Name, Payload) declare the
// first two (a payload type with commas needs an alias).
//
// Rendering never fails and has no side effect; pure functions, thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/project/analysis.h"
#include "core/src/project/asset.h"
#include "core/src/project/association.h"
#include "core/src/project/container.h"
#include "core/src/project/identifiers.h"
#include "core/src/project/io_serde.h"
#include "core/src/project/metadata.h"
#include "core/src/project/project.h"
#include "core/src/project/user.h"
#include "platform/src/error_kind.h"
#include "platform/src/result.h"

namespace zarp::debug {

// ------------------------------------------------------------------ shape conventions

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};
template <class T>
  requires requires { typename T::outlined_variant_base; }
struct is_variant<T> : std::true_type {};

template <class T>
concept Named = requires {
  { T::name } -> std::convertible_to<std::string_view>;
};
template <class T>
concept FieldRecord = Named<T> && requires { T::fields(); };
template <class T>
concept UnitVariant = Named<T> && std::is_empty_v<T> && !FieldRecord<T>;
template <class T>
concept NewtypeVariant = Named<T> && !FieldRecord<T> && requires(const T& t) { t.value; };
template <class T>
concept TupleVariant = Named<T> && !FieldRecord<T> && requires(const T& t) { t.values; };
template <class T>
concept NamedUnion = !Named<T> && requires(const T& t) { t.value; } && is_variant<std::decay_t<decltype(T::value)>>::value;

#define ZARP_UNIT_VARIANT(Name)                      \
  struct Name {                                      \
    static constexpr std::string_view name = #Name;  \
    bool operator==(const Name&) const = default;    \
  }
#define ZARP_NEWTYPE_VARIANT(Name, Payload)          \
  struct Name {                                      \
    static constexpr std::string_view name = #Name;  \
    Payload value;                                   \
    bool operator==(const Name&) const = default;    \
  }

// ------------------------------------------------------------------ the renderer

// Specialised per type: static void write(std::string& out, const T& value).
template <class T>
struct Debug;

template <class T>
void write(std::string& out, const T& value) {
  Debug<T>::write(out, value);
}

template <class T>
std::string text(const T& value) {
  std::string out;
  write(out, value);
  return out;
}

// Writes "Name { a: x, b: y }" one field at a time.
class StructWriter {
 public:
  StructWriter(std::string& out, std::string_view name) : out_(out) { out_.append(name); }
  template <class T>
  StructWriter& field(std::string_view key, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_.append(key);
    out_ += ": ";
    write(out_, value);
    return *this;
  }
  void finish() { out_ += first_ ? "" : " }"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Writes "Name(a, b)".
template <class... T>
void write_tuple(std::string& out, std::string_view name, const T&... values) {
  out.append(name);
  out += '(';
  bool first = true;
  ((out += first ? "" : ", ", first = false, write(out, values)), ...);
  out += ')';
}

template <>
struct Debug<bool> {
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Debug<I> {
  static void write(std::string& out, I v) { out += std::to_string(v); }
};

template <>
struct Debug<std::string> {
  static void write(std::string& out, const std::string& v) { out += json::debug_quoted(v); }
};

// A single character (a comment marker, say) renders as its quoted text.
template <>
struct Debug<json::Character> {
  static void write(std::string& out, const json::Character& v) { out += json::debug_quoted(v.text); }
};

template <>
struct Debug<std::filesystem::path> {
  static void write(std::string& out, const std::filesystem::path& v) { out += json::debug_quoted(v.native()); }
};

template <class T>
struct Debug<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    debug::write(out, *v);
    out += ')';
  }
};

template <class C>
void write_sequence(std::string& out, const C& items) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    write(out, item);
  }
  out += ']';
}

template <class T>
struct Debug<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) { write_sequence(out, v); }
};

// Sets render in braces, like maps without values.
template <class T>
struct Debug<std::set<T>> {
  static void write(std::string& out, const std::set<T>& v) {
    out += '{';
    bool first = true;
    for (const T& item : v) {
      if (!first) out += ", ";
      first = false;
      debug::write(out, item);
    }
    out += '}';
  }
};

template <class K, class V>
struct Debug<std::map<K, V>> {
  static void write(std::string& out, const std::map<K, V>& m) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : m) {
      if (!first) out += ", ";
      first = false;
      debug::write(out, key);
      out += ": ";
      debug::write(out, value);
    }
    out += '}';
  }
};

template <class A, class B>
struct Debug<std::pair<A, B>> {
  static void write(std::string& out, const std::pair<A, B>& p) { write_tuple(out, "", p.first, p.second); }
};

template <class T, class E>
struct Debug<Result<T, E>> {
  static void write(std::string& out, const Result<T, E>& r) {
    if (r.ok())
      write_tuple(out, "Ok", r.value());
    else
      write_tuple(out, "Err", r.error());
  }
};

template <class E>
struct Debug<Result<void, E>> {
  static void write(std::string& out, const Result<void, E>& r) {
    if (r.ok())
      out += "Ok(())";
    else
      write_tuple(out, "Err", r.error());
  }
};

// ------------------------------------------------------------------ types by shape

template <class T>
  requires UnitVariant<T>
struct Debug<T> {
  static void write(std::string& out, const T&) { out.append(T::name); }
};

template <class T>
  requires NewtypeVariant<T>
struct Debug<T> {
  static void write(std::string& out, const T& v) { write_tuple(out, T::name, v.value); }
};

template <class T>
  requires TupleVariant<T>
struct Debug<T> {
  static void write(std::string& out, const T& v) {
    std::apply([&](const auto&... item) { write_tuple(out, T::name, item...); }, v.values);
  }
};

template <class T>
  requires FieldRecord<T>
struct Debug<T> {
  static void write(std::string& out, const T& v) {
    StructWriter s(out, T::name);
    std::apply([&](const auto&... f) { (s.field(f.key, v.*(f.member)), ...); }, T::fields());
    s.finish();
  }
};

template <class T>
  requires NamedUnion<T>
struct Debug<T> {
  static void write(std::string& out, const T& v) {
    std::visit([&](const auto& alternative) { debug::write(out, alternative); }, v.value);
  }
};

// ------------------------------------------------------------------ declared records

// "Name { key: value, ... }" of a record by its declaration: every declared
// field under its key, in declaration order. `name` replaces the declared
// name where the debug text names the record otherwise (a variant's record).
template <class R>
void write_declared(std::string& out, const R& r, std::string_view name = json::RecordInfo<R>::name) {
  StructWriter s(out, name);
  std::apply([&](const auto&... f) { (s.field(f.key, r.*(f.member)), ...); }, json::RecordInfo<R>::fields);
  s.finish();
}

// Defines the declared Debug<R>::write from the record's declaration; at file
// scope (outside every namespace), after the declaration, in the one .cpp
// that holds it. R is named as from namespace zarp.
#define ZARP_DEBUG_DEFINE_RECORD(...)                                                     \
  namespace zarp {                                                                        \
  void debug::Debug<__VA_ARGS__>::write(std::string& out, const __VA_ARGS__& value) {      \
    debug::write_declared(out, value);                                                    \
  }                                                                                       \
  }

// ------------------------------------------------------------------ the model's types

#define ZARP_DEBUG_DECLARE(...)                                    \
  template <>                                                      \
  struct Debug<__VA_ARGS__> {                                      \
    static void write(std::string& out, const __VA_ARGS__& value); \
  }

// ResourceId(6fa459ea-ee8a-3ca4-894e-db77e160355e): the text, unquoted.
ZARP_DEBUG_DECLARE(ResourceId);
// The RFC 3339 text, unquoted.
ZARP_DEBUG_DECLARE(Timestamp);
// Email("a@b.c") or Id(ResourceId(...)).
ZARP_DEBUG_DECLARE(UserId);
// User(None), User(Some(Email("a@b.c"))) or Script(ResourceId(...)).
ZARP_DEBUG_DECLARE(Creator);
// The kind's name; "Uncategorized" for the kind without a written name.
ZARP_DEBUG_DECLARE(ErrorKind);
// Io(NotFound) or Serde("message").
ZARP_DEBUG_DECLARE(IoSerde);
// IoErrorKind(NotFound).
ZARP_DEBUG_DECLARE(IoErrorKind);
// The metadata value's own text: String("m"), Number(Number(5)), ...
ZARP_DEBUG_DECLARE(MetadataValue);
ZARP_DEBUG_DECLARE(UserPermissions);
ZARP_DEBUG_DECLARE(User);
ZARP_DEBUG_DECLARE(ContainerProperties);
ZARP_DEBUG_DECLARE(StoredProperties);
ZARP_DEBUG_DECLARE(AnalysisAssociation);
ZARP_DEBUG_DECLARE(AssetProperties);
ZARP_DEBUG_DECLARE(Asset);
// Both settings records are named "Settings".
ZARP_DEBUG_DECLARE(container::Settings);
ZARP_DEBUG_DECLARE(project::Settings);
ZARP_DEBUG_DECLARE(Project);
// The analysis records.
ZARP_DEBUG_DECLARE(ScriptLang);
ZARP_DEBUG_DECLARE(ScriptEnv);
ZARP_DEBUG_DECLARE(Script);
ZARP_DEBUG_DECLARE(DataLabelAction);
ZARP_DEBUG_DECLARE(ColumnSelector);
ZARP_DEBUG_DECLARE(ColumnsSpec);
ZARP_DEBUG_DECLARE(Range);
ZARP_DEBUG_DECLARE(WorkbookRange);
ZARP_DEBUG_DECLARE(TemplateParameters);
ZARP_DEBUG_DECLARE(StandardSearchFilter);
ZARP_DEBUG_DECLARE(DataSelection);
ZARP_DEBUG_DECLARE(InputParameters);
ZARP_DEBUG_DECLARE(OutputParameters);
ZARP_DEBUG_DECLARE(ExcelTemplate);
// Script(Script { ... }) or ExcelTemplate(ExcelTemplate { ... }).
ZARP_DEBUG_DECLARE(AnalysisKind);
// UnknownLanguage(None) or UnknownLanguage(Some("txt")).
ZARP_DEBUG_DECLARE(UnknownLanguage);
// Present or Absent.
ZARP_DEBUG_DECLARE(FileResource);

#undef ZARP_DEBUG_DECLARE

}  // namespace zarp::debug
