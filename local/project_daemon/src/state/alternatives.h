// Declaring the alternatives of a tagged union (see event/tagged_union.h):
// ZARP_UNION_UNIT(Name) is a variant without payload, ZARP_UNION_NEWTYPE(Name,
// Type) one that carries a Type. The variant's JSON name is Name.
#pragma once

#include <string_view>

#define ZARP_UNION_UNIT(N)                       \
  struct N {                                     \
    static constexpr std::string_view name = #N; \
    bool operator==(const N&) const = default;   \
  }
#define ZARP_UNION_NEWTYPE(N, ...)               \
  struct N {                                     \
    static constexpr std::string_view name = #N; \
    __VA_ARGS__ value;                           \
    bool operator==(const N&) const = default;   \
  }
