// Resource identifiers: the 128-bit UUIDs that name every project, container,
// asset, analysis and user.
//
// A `ResourceId` is a plain value of 16 bytes, compared byte by byte, usable
// as a map key (ordered and hashed). New identifiers are version-4 UUIDs from
// the kernel's random source; `new_v7` gives time-ordered ones for callers
// that want identifiers to sort by creation. Text crosses the system in one
// written form (36 characters, lower case, 8-4-4-4-12) and is read in the four
// standard UUID forms; a malformed text is an error value whose message names
// what was wrong, since it reaches users inside reader errors of project
// files. All functions are thread-safe. Only a failing kernel random source
// throws (BrokenInvariant): the system cannot name anything without it.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/src/result.h"

namespace zarp {

struct ResourceId {
  // Byte i is hexadecimal digits 2i and 2i+1 of the text form, so byte order
  // is text order and version 7 identifiers sort by their timestamp.
  std::array<uint8_t, 16> bytes{};

  // A random version-4 UUID (RFC 4122 variant), 122 bits from getrandom(2).
  static ResourceId new_v4();
  // A version-7 UUID: the Unix time in milliseconds, then random bits. Within
  // the process each call returns an identifier greater than every earlier
  // one, from any thread, even when the clock stands still or steps back.
  static ResourceId new_v7();
  // The all-zero identifier.
  static constexpr ResourceId nil() { return ResourceId{}; }

  bool is_nil() const { return *this == nil(); }
  // The version field (high nibble of byte 6): 4 for new_v4, 7 for new_v7.
  int version() const { return bytes[6] >> 4; }

  friend bool operator==(const ResourceId&, const ResourceId&) = default;
  friend std::strong_ordering operator<=>(const ResourceId&, const ResourceId&) = default;
};

// The written form: 36 characters, lower-case hexadecimal digits in groups of
// 8, 4, 4, 4 and 12 joined by hyphens.
std::string to_string(const ResourceId& id);

// The form of programming-error reports: "ResourceId(" + to_string(id) + ")".
std::string debug_string(const ResourceId& id);
// Writes debug_string(id); lets test failures and assertions show identifiers.
std::ostream& operator<<(std::ostream& out, const ResourceId& id);

// Reads exactly one of the four UUID text forms, hexadecimal digits in either
// case:
//   32 digits                                   6fa459eaee8a3ca4894edb77e160355e
//   36 characters, hyphenated 8-4-4-4-12        6fa459ea-ee8a-3ca4-894e-db77e160355e
//   38 characters, the hyphenated form in braces {6fa459ea-…-db77e160355e}
//   45 characters, "urn:uuid:" + hyphenated form urn:uuid:6fa459ea-…-db77e160355e
// On failure returns the full message, "UUID parsing failed: " followed by
// the first fault found, checked in this order:
//   invalid character: expected an optional prefix of `urn:uuid:` followed by
//     [0-9a-fA-F-], found `C` at N      (C neither digit nor hyphen; N counts
//                                        characters of `text` from 1)
//   invalid length: expected length 32 for simple format, found N
//                                       (no hyphens, not 32 digits)
//   invalid group count: expected 5, found N
//                                       (not four hyphens; a braced or
//                                        "urn:uuid:" text without hyphens
//                                        counts as one group)
//   invalid group length in group G: expected E, found N
//                                       (G from 0, E from 8, 4, 4, 4, 12)
Result<ResourceId, std::string> parse_resource_id(std::string_view text);

}  // namespace zarp

template <>
struct std::hash<zarp::ResourceId> {
  size_t operator()(const zarp::ResourceId& id) const noexcept;
};
