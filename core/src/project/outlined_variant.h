// A union member whose copy, move and destruction are compiled once.
//
// The large unions of the daemon (the update tree, the state actions) nest
// records, vectors and other unions several levels deep. As a plain
// `std::variant` member, every file that copies, moves or destroys one
// compiles the whole tree's special members again, and they were most of the
// code of the daemon's event handlers. A union declares its member with
//
//   ZARP_OUTLINED_VARIANT(A, B, C);      // in the struct: `Value value;`
//
// and one .cpp of its library defines the special members with
//
//   ZARP_DEFINE_OUTLINED_VARIANT(ns::Union)
//
// `Value` derives from `std::variant<A, B, C>` and inherits its constructors
// and converting assignment, so the union stays an aggregate and every use of
// a variant (std::visit, std::get, std::get_if, holds_alternative, index,
// ==, std::variant_size and std::variant_alternative) reads as before.
//
// Moves are noexcept, as the standard variant's are for such alternatives
// (paths, strings, vectors, records of them): vectors of unions move on
// growth instead of copying.
//
// Plain values; thread safety is that of the alternatives.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

// A member's size and alternatives are those of the standard variant it is.
template <class V>
  requires requires { typename V::outlined_variant_base; }
struct std::variant_size<V> : std::variant_size<typename V::outlined_variant_base> {};
template <std::size_t I, class V>
  requires requires { typename V::outlined_variant_base; }
struct std::variant_alternative<I, V> : std::variant_alternative<I, typename V::outlined_variant_base> {};

#define ZARP_OUTLINED_VARIANT(...)                                    \
  struct Value : std::variant<__VA_ARGS__> {                          \
    using outlined_variant_base = std::variant<__VA_ARGS__>;          \
    using outlined_variant_base::outlined_variant_base;               \
    using outlined_variant_base::operator=;                           \
    template <class B = outlined_variant_base>                        \
      requires std::is_default_constructible_v<B>                     \
    Value() noexcept(std::is_nothrow_default_constructible_v<B>) {}   \
    Value(const Value&);                                              \
    Value(Value&&) noexcept;                                          \
    Value& operator=(const Value&);                                   \
    Value& operator=(Value&&) noexcept;                               \
    ~Value();                                                         \
  };                                                                  \
  Value value

// The special members of `Union::Value`, in the one .cpp that compiles them.
#define ZARP_DEFINE_OUTLINED_VARIANT(Union) ZARP_OUTLINED_VARIANT_MEMBERS_(, Union)
// The same for a union that is a class template of one type parameter T
// (`Union` spelled with T, e.g. `ns::Resource<T>`); the .cpp then instantiates
// each specialization's members with `template struct ns::Resource<X>::Value;`.
#define ZARP_DEFINE_OUTLINED_VARIANT_TEMPLATE(Union) ZARP_OUTLINED_VARIANT_MEMBERS_(template <class T>, Union)

#define ZARP_OUTLINED_VARIANT_MEMBERS_(prefix, Union)                    \
  prefix Union::Value::Value(const Value&) = default;                     \
  prefix Union::Value::Value(Value&&) noexcept = default;                 \
  prefix auto Union::Value::operator=(const Value&)->Value& = default;    \
  prefix auto Union::Value::operator=(Value&&) noexcept->Value& = default; \
  prefix Union::Value::~Value() = default;
