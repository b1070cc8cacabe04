// The codec of an externally tagged union whose variants are small structs,
// for the .cpp files of this folder (it instantiates templates: include it
// only where a union's codec is defined).
//
// A union U holds `std::variant<A...> value`; each alternative A has a
// `static constexpr std::string_view name` and is one of
// * a unit variant: an empty struct, written as the bare name;
// * a struct variant: a record with a RecordInfo (named "variant U::A"),
//   written as {"name": {fields...}};
// * a newtype variant: a struct with one member `value`, written as
//   {"name": value}.
// Reading takes the forms of the record engine's enumerations: a unit
// variant as its name or {"name": null}, the others only as a one-entry
// object. Errors are the engine's (unknown variant, invalid type, ...).
//
// A struct shared by the variants of two unions (one `Renamed` in two
// enumerations) is read through VariantRecord<U, A>, a record derived from
// A whose RecordInfo bears the union's own name, so that each union's texts
// say "struct variant U::A"; by default A itself.
#pragma once

#include <array>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/src/json/record.h"

namespace zarp::json {

template <class U, class A>
struct VariantRecord {
  using type = A;
};

template <class U>
struct TaggedUnionCodec {
  using V = decltype(U::value);
  static constexpr size_t N = std::variant_size_v<V>;
  static constexpr std::array<std::string_view, N> names = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{std::variant_alternative_t<I, V>::name...};
  }(std::make_index_sequence<N>{});

  template <class In>
  static Result<U, Error> read(In& in) {
    auto [index, head] = ZARP_TRY(read_variant(in, names));
    return read_alternative(in, head, index, std::make_index_sequence<N>{});
  }

  template <class Out>
  static void write(Out& out, const U& u) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (Record<A>)
            write_newtype_variant(out, A::name, a);
          else if constexpr (std::is_empty_v<A>)
            out.write_string(A::name);
          else
            write_newtype_variant(out, A::name, a.value);
        },
        u.value);
  }

 private:
  template <class In, size_t... I>
  static Result<U, Error> read_alternative(In& in, const EnumHead& head, size_t index, std::index_sequence<I...>) {
    Result<U, Error> result = Err{in.error("no variant")};
    ((index == I ? (void)(result = read_one<I>(in, head)) : (void)0), ...);
    return result;
  }
  template <size_t I, class In>
  static Result<U, Error> read_one(In& in, const EnumHead& head) {
    using A = std::variant_alternative_t<I, V>;
    using R = typename VariantRecord<U, A>::type;
    if constexpr (Record<R>) {
      return U{V(std::in_place_index<I>, static_cast<A&&>(ZARP_TRY(read_struct_variant<R>(in, head))))};
    } else if constexpr (std::is_empty_v<A>) {
      ZARP_TRY(finish_unit_variant(in, head));
      return U{V(std::in_place_index<I>, A{})};
    } else {
      using T = decltype(A::value);
      return U{V(std::in_place_index<I>, A{ZARP_TRY(read_newtype_variant<T>(in, head))})};
    }
  }
};

}  // namespace zarp::json
