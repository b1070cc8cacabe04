// The JSON values of error records, as a failed command rejects the front
// end's call with them, and of the per-item results of bulk commands.
//
// An error record is described by its shape (core/src/project/debug.h):
//   unit variant          "Name"
//   variant with payload  {"Name": payload}
//   variant with fields   {"Name": {"field": ..., ...}}
//   record with fields    {"field": ..., ...}
//   list                  [...]            pair  [first, second]
//   absent optional       null             result {"Ok": ...} / {"Err": ...}
// and every other payload (IoSerde, kinds, paths, ids, texts, numbers) by its
// JSON codec. The value is a tree whose objects hold their members in the
// order written: named fields in declaration order, as every record is
// written (it is only ever written out again, never searched by key).
//
// Building fails on a path that is not UTF-8 ("path contains invalid UTF-8
// characters") and on the error kind without a name ("enum variant cannot be
// serialized: Uncategorized"); nothing partial is kept. The call is then
// rejected with the failure's text as a plain JSON string
// (`rejection_value`). Pure functions; thread-safe.
//
// build_error_value is a template: an error's own .cpp instantiates it once
// behind a plain function (see command_errors.h).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/project/debug.h"

namespace zarp::desktop {

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {};

template <class T, class Out>
void write_error_part(Out& out, const T& v);

template <class Out, class R>
void write_fields(Out& out, const R& record) {
  out.begin_object();
  std::apply([&](const auto&... f) { ((out.key(f.key), write_error_part(out, record.*(f.member))), ...); },
             R::fields());
  out.end_object();
}

// An alternative of a union: unit, payload or named fields.
template <class A, class Out>
void write_alternative(Out& out, const A& a) {
  if constexpr (debug::UnitVariant<A>) {
    out.write_string(A::name);
  } else {
    out.begin_object();
    out.key(A::name);
    if constexpr (debug::FieldRecord<A>)
      write_fields(out, a);
    else if constexpr (debug::TupleVariant<A>) {
      out.begin_array();
      std::apply([&](const auto&... item) { (write_error_part(out, item), ...); }, a.values);
      out.end_array();
    } else
      write_error_part(out, a.value);
    out.end_object();
  }
}

template <class T, class Out>
void write_error_part(Out& out, const T& v) {
  if constexpr (debug::NamedUnion<T>) {
    std::visit([&](const auto& a) { write_alternative(out, a); }, v.value);
  } else if constexpr (debug::Named<T>) {
    // A variant type used on its own, as the payload of another.
    if constexpr (debug::FieldRecord<T>)
      write_fields(out, v);
    else
      write_alternative(out, v);
  } else if constexpr (is_result<T>::value) {
    json::ResultCodec<typename T::value_type, typename T::error_type>::write_with(
        out, v, [&](const auto& ok) { write_error_part(out, ok); }, [&](const auto& err) { write_error_part(out, err); });
  } else if constexpr (json::is_optional_v<T>) {
    if (v)
      write_error_part(out, *v);
    else
      out.write_null();
  } else if constexpr (requires(const T& t) { typename T::value_type; t.begin(); } && !std::is_same_v<T, std::string> &&
                       !std::is_same_v<T, std::filesystem::path>) {
    out.begin_array();
    for (const auto& item : v) write_error_part(out, item);
    out.end_array();
  } else if constexpr (requires(const T& t) { t.first; t.second; }) {
    out.begin_array();
    write_error_part(out, v.first);
    write_error_part(out, v.second);
    out.end_array();
  } else {
    json::Codec<T>::write(out, v);
  }
}

}  // namespace detail

// The value of `error`, or the text of the failure that stopped building it.
template <class T>
Result<json::Value, std::string> build_error_value(const T& error) {
  json::TreeWriter w(json::Members::AsWritten);
  detail::write_error_part(w, error);
  if (w.failure()) return Err{*w.failure()};
  return w.take();
}

// The value that rejects the call: the error's value, or the failure's text
// as a JSON string.
json::Value rejection_value(Result<json::Value, std::string> built);

}  // namespace zarp::desktop
