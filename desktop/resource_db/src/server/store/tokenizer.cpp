#include "desktop/resource_db/src/server/store/tokenizer.h"

#include <sqlite3.h>

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "desktop/resource_db/src/server/store/database.h"

namespace zarp::resource_db {

namespace {

// A combining mark (Mark) belongs to the character before it: it neither
// begins nor ends a word.
enum class CharClass { Blank, Punct, Digit, Letter, Mark };

struct CodePoint {
  char32_t value;
  size_t length;  // bytes in the text
};

// Decodes the character at `at`; a byte that starts no valid sequence is a
// character of its own (the texts come from SQLite, which holds UTF-8, so
// this only keeps the tokenizer total).
CodePoint decode_at(std::string_view text, size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return {b, 1};
  const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (length == 1 || at + length > text.size()) return {b, 1};
  char32_t value = b & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[at + k]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    value = (value << 6) | (c & 0x3F);
  }
  return {value, length};
}

CharClass classify(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
      c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)
    return CharClass::Blank;
  if (c >= '0' && c <= '9') return CharClass::Digit;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? CharClass::Letter : CharClass::Punct;
  // Control characters, Latin-1 signs, general punctuation and the CJK marks.
  if (c < 0xA0 || (c >= 0xA1 && c <= 0xBF && c != 0xAA && c != 0xB5 && c != 0xBA) || c == 0xD7 || c == 0xF7 ||
      (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205E) || (c >= 0x3001 && c <= 0x3003))
    return CharClass::Punct;
  if (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) return CharClass::Mark;
  return CharClass::Letter;
}

// The plain ASCII letters of the accented Latin letters (Latin-1, Latin
// Extended-A and -B, Latin Extended Additional), sorted by code point.
struct Folding {
  char32_t from;
  const char* to;
};
constexpr Folding kAsciiFoldings[] = {
    {0xC0, "A"}, {0xC1, "A"}, {0xC2, "A"}, {0xC3, "A"}, {0xC4, "A"}, {0xC5, "A"}, {0xC6, "AE"}, {0xC7, "C"},
    {0xC8, "E"}, {0xC9, "E"}, {0xCA, "E"}, {0xCB, "E"}, {0xCC, "I"}, {0xCD, "I"}, {0xCE, "I"}, {0xCF, "I"},
    {0xD0, "D"}, {0xD1, "N"}, {0xD2, "O"}, {0xD3, "O"}, {0xD4, "O"}, {0xD5, "O"}, {0xD6, "O"}, {0xD8, "O"},
    {0xD9, "U"}, {0xDA, "U"}, {0xDB, "U"}, {0xDC, "U"}, {0xDD, "Y"}, {0xDE, "TH"}, {0xDF, "ss"}, {0xE0, "a"},
    {0xE1, "a"}, {0xE2, "a"}, {0xE3, "a"}, {0xE4, "a"}, {0xE5, "a"}, {0xE6, "ae"}, {0xE7, "c"}, {0xE8, "e"},
    {0xE9, "e"}, {0xEA, "e"}, {0xEB, "e"}, {0xEC, "i"}, {0xED, "i"}, {0xEE, "i"}, {0xEF, "i"}, {0xF0, "d"},
    {0xF1, "n"}, {0xF2, "o"}, {0xF3, "o"}, {0xF4, "o"}, {0xF5, "o"}, {0xF6, "o"}, {0xF8, "o"}, {0xF9, "u"},
    {0xFA, "u"}, {0xFB, "u"}, {0xFC, "u"}, {0xFD, "y"}, {0xFE, "th"}, {0xFF, "y"}, {0x100, "A"}, {0x101, "a"},
    {0x102, "A"}, {0x103, "a"}, {0x104, "A"}, {0x105, "a"}, {0x106, "C"}, {0x107, "c"}, {0x108, "C"}, {0x109, "c"},
    {0x10A, "C"}, {0x10B, "c"}, {0x10C, "C"}, {0x10D, "c"}, {0x10E, "D"}, {0x10F, "d"}, {0x110, "D"}, {0x111, "d"},
    {0x112, "E"}, {0x113, "e"}, {0x114, "E"}, {0x115, "e"}, {0x116, "E"}, {0x117, "e"}, {0x118, "E"}, {0x119, "e"},
    {0x11A, "E"}, {0x11B, "e"}, {0x11C, "G"}, {0x11D, "g"}, {0x11E, "G"}, {0x11F, "g"}, {0x120, "G"}, {0x121, "g"},
    {0x122, "G"}, {0x123, "g"}, {0x124, "H"}, {0x125, "h"}, {0x126, "H"}, {0x127, "h"}, {0x128, "I"}, {0x129, "i"},
    {0x12A, "I"}, {0x12B, "i"}, {0x12C, "I"}, {0x12D, "i"}, {0x12E, "I"}, {0x12F, "i"}, {0x130, "I"}, {0x131, "i"},
    {0x132, "IJ"}, {0x133, "ij"}, {0x134, "J"}, {0x135, "j"}, {0x136, "K"}, {0x137, "k"}, {0x138, "q"}, {0x139, "L"},
    {0x13A, "l"}, {0x13B, "L"}, {0x13C, "l"}, {0x13D, "L"}, {0x13E, "l"}, {0x13F, "L"}, {0x140, "l"}, {0x141, "L"},
    {0x142, "l"}, {0x143, "N"}, {0x144, "n"}, {0x145, "N"}, {0x146, "n"}, {0x147, "N"}, {0x148, "n"}, {0x149, "n"},
    {0x14A, "N"}, {0x14B, "n"}, {0x14C, "O"}, {0x14D, "o"}, {0x14E, "O"}, {0x14F, "o"}, {0x150, "O"}, {0x151, "o"},
    {0x152, "OE"}, {0x153, "oe"}, {0x154, "R"}, {0x155, "r"}, {0x156, "R"}, {0x157, "r"}, {0x158, "R"}, {0x159, "r"},
    {0x15A, "S"}, {0x15B, "s"}, {0x15C, "S"}, {0x15D, "s"}, {0x15E, "S"}, {0x15F, "s"}, {0x160, "S"}, {0x161, "s"},
    {0x162, "T"}, {0x163, "t"}, {0x164, "T"}, {0x165, "t"}, {0x166, "T"}, {0x167, "t"}, {0x168, "U"}, {0x169, "u"},
    {0x16A, "U"}, {0x16B, "u"}, {0x16C, "U"}, {0x16D, "u"}, {0x16E, "U"}, {0x16F, "u"}, {0x170, "U"}, {0x171, "u"},
    {0x172, "U"}, {0x173, "u"}, {0x174, "W"}, {0x175, "w"}, {0x176, "Y"}, {0x177, "y"}, {0x178, "Y"}, {0x179, "Z"},
    {0x17A, "z"}, {0x17B, "Z"}, {0x17C, "z"}, {0x17D, "Z"}, {0x17E, "z"}, {0x17F, "s"}, {0x180, "b"}, {0x181, "B"},
    {0x187, "C"}, {0x188, "c"}, {0x18A, "D"}, {0x191, "F"}, {0x192, "f"}, {0x193, "G"}, {0x197, "I"}, {0x198, "K"},
    {0x199, "k"}, {0x19A, "l"}, {0x19D, "N"}, {0x19E, "n"}, {0x1A0, "O"}, {0x1A1, "o"}, {0x1A4, "P"}, {0x1A5, "p"},
    {0x1AB, "t"}, {0x1AC, "T"}, {0x1AD, "t"}, {0x1AE, "T"}, {0x1AF, "U"}, {0x1B0, "u"}, {0x1B2, "V"}, {0x1B3, "Y"},
    {0x1B4, "y"}, {0x1B5, "Z"}, {0x1B6, "z"}, {0x1C4, "DZ"}, {0x1C5, "Dz"}, {0x1C6, "dz"}, {0x1C7, "LJ"},
    {0x1C8, "Lj"}, {0x1C9, "lj"}, {0x1CA, "NJ"}, {0x1CB, "Nj"}, {0x1CC, "nj"}, {0x1CD, "A"}, {0x1CE, "a"},
    {0x1CF, "I"}, {0x1D0, "i"}, {0x1D1, "O"}, {0x1D2, "o"}, {0x1D3, "U"}, {0x1D4, "u"}, {0x1D5, "U"}, {0x1D6, "u"},
    {0x1D7, "U"}, {0x1D8, "u"}, {0x1D9, "U"}, {0x1DA, "u"}, {0x1DB, "U"}, {0x1DC, "u"}, {0x1DE, "A"}, {0x1DF, "a"},
    {0x1E0, "A"}, {0x1E1, "a"}, {0x1E6, "G"}, {0x1E7, "g"}, {0x1E8, "K"}, {0x1E9, "k"}, {0x1EA, "O"}, {0x1EB, "o"},
    {0x1EC, "O"}, {0x1ED, "o"}, {0x1F0, "j"}, {0x1F1, "DZ"}, {0x1F2, "Dz"}, {0x1F3, "dz"}, {0x1F4, "G"}, {0x1F5, "g"},
    {0x1F8, "N"}, {0x1F9, "n"}, {0x1FA, "A"}, {0x1FB, "a"}, {0x200, "A"}, {0x201, "a"}, {0x202, "A"}, {0x203, "a"},
    {0x204, "E"}, {0x205, "e"}, {0x206, "E"}, {0x207, "e"}, {0x208, "I"}, {0x209, "i"}, {0x20A, "I"}, {0x20B, "i"},
    {0x20C, "O"}, {0x20D, "o"}, {0x20E, "O"}, {0x20F, "o"}, {0x210, "R"}, {0x211, "r"}, {0x212, "R"}, {0x213, "r"},
    {0x214, "U"}, {0x215, "u"}, {0x216, "U"}, {0x217, "u"}, {0x218, "S"}, {0x219, "s"}, {0x21A, "T"}, {0x21B, "t"},
    {0x21E, "H"}, {0x21F, "h"}, {0x226, "A"}, {0x227, "a"}, {0x228, "E"}, {0x229, "e"}, {0x22A, "O"}, {0x22B, "o"},
    {0x22C, "O"}, {0x22D, "o"}, {0x22E, "O"}, {0x22F, "o"}, {0x230, "O"}, {0x231, "o"}, {0x232, "Y"}, {0x233, "y"},
    {0x243, "B"}, {0x246, "E"}, {0x247, "e"}, {0x248, "J"}, {0x249, "j"}, {0x24C, "R"}, {0x24D, "r"}, {0x24E, "Y"},
    {0x24F, "y"}, {0x1E00, "A"}, {0x1E01, "a"}, {0x1E02, "B"}, {0x1E03, "b"}, {0x1E04, "B"}, {0x1E05, "b"},
    {0x1E06, "B"}, {0x1E07, "b"}, {0x1E08, "C"}, {0x1E09, "c"}, {0x1E0A, "D"}, {0x1E0B, "d"}, {0x1E0C, "D"},
    {0x1E0D, "d"}, {0x1E0E, "D"}, {0x1E0F, "d"}, {0x1E10, "D"}, {0x1E11, "d"}, {0x1E12, "D"}, {0x1E13, "d"},
    {0x1E14, "E"}, {0x1E15, "e"}, {0x1E16, "E"}, {0x1E17, "e"}, {0x1E18, "E"}, {0x1E19, "e"}, {0x1E1A, "E"},
    {0x1E1B, "e"}, {0x1E1C, "E"}, {0x1E1D, "e"}, {0x1E1E, "F"}, {0x1E1F, "f"}, {0x1E20, "G"}, {0x1E21, "g"},
    {0x1E22, "H"}, {0x1E23, "h"}, {0x1E24, "H"}, {0x1E25, "h"}, {0x1E26, "H"}, {0x1E27, "h"}, {0x1E28, "H"},
    {0x1E29, "h"}, {0x1E2A, "H"}, {0x1E2B, "h"}, {0x1E2C, "I"}, {0x1E2D, "i"}, {0x1E2E, "I"}, {0x1E2F, "i"},
    {0x1E30, "K"}, {0x1E31, "k"}, {0x1E32, "K"}, {0x1E33, "k"}, {0x1E34, "K"}, {0x1E35, "k"}, {0x1E36, "L"},
    {0x1E37, "l"}, {0x1E38, "L"}, {0x1E39, "l"}, {0x1E3A, "L"}, {0x1E3B, "l"}, {0x1E3C, "L"}, {0x1E3D, "l"},
    {0x1E3E, "M"}, {0x1E3F, "m"}, {0x1E40, "M"}, {0x1E41, "m"}, {0x1E42, "M"}, {0x1E43, "m"}, {0x1E44, "N"},
    {0x1E45, "n"}, {0x1E46, "N"}, {0x1E47, "n"}, {0x1E48, "N"}, {0x1E49, "n"}, {0x1E4A, "N"}, {0x1E4B, "n"},
    {0x1E4C, "O"}, {0x1E4D, "o"}, {0x1E4E, "O"}, {0x1E4F, "o"}, {0x1E50, "O"}, {0x1E51, "o"}, {0x1E52, "O"},
    {0x1E53, "o"}, {0x1E54, "P"}, {0x1E55, "p"}, {0x1E56, "P"}, {0x1E57, "p"}, {0x1E58, "R"}, {0x1E59, "r"},
    {0x1E5A, "R"}, {0x1E5B, "r"}, {0x1E5C, "R"}, {0x1E5D, "r"}, {0x1E5E, "R"}, {0x1E5F, "r"}, {0x1E60, "S"},
    {0x1E61, "s"}, {0x1E62, "S"}, {0x1E63, "s"}, {0x1E64, "S"}, {0x1E65, "s"}, {0x1E66, "S"}, {0x1E67, "s"},
    {0x1E68, "S"}, {0x1E69, "s"}, {0x1E6A, "T"}, {0x1E6B, "t"}, {0x1E6C, "T"}, {0x1E6D, "t"}, {0x1E6E, "T"},
    {0x1E6F, "t"}, {0x1E70, "T"}, {0x1E71, "t"}, {0x1E72, "U"}, {0x1E73, "u"}, {0x1E74, "U"}, {0x1E75, "u"},
    {0x1E76, "U"}, {0x1E77, "u"}, {0x1E78, "U"}, {0x1E79, "u"}, {0x1E7A, "U"}, {0x1E7B, "u"}, {0x1E7C, "V"},
    {0x1E7D, "v"}, {0x1E7E, "V"}, {0x1E7F, "v"}, {0x1E80, "W"}, {0x1E81, "w"}, {0x1E82, "W"}, {0x1E83, "w"},
    {0x1E84, "W"}, {0x1E85, "w"}, {0x1E86, "W"}, {0x1E87, "w"}, {0x1E88, "W"}, {0x1E89, "w"}, {0x1E8A, "X"},
    {0x1E8B, "x"}, {0x1E8C, "X"}, {0x1E8D, "x"}, {0x1E8E, "Y"}, {0x1E8F, "y"}, {0x1E90, "Z"}, {0x1E91, "z"},
    {0x1E92, "Z"}, {0x1E93, "z"}, {0x1E94, "Z"}, {0x1E95, "z"}, {0x1E96, "h"}, {0x1E97, "t"}, {0x1E98, "w"},
    {0x1E99, "y"}, {0x1E9A, "a"}, {0x1E9B, "s"}, {0x1E9E, "SS"}, {0x1EA0, "A"}, {0x1EA1, "a"}, {0x1EA2, "A"},
    {0x1EA3, "a"}, {0x1EA4, "A"}, {0x1EA5, "a"}, {0x1EA6, "A"}, {0x1EA7, "a"}, {0x1EA8, "A"}, {0x1EA9, "a"},
    {0x1EAA, "A"}, {0x1EAB, "a"}, {0x1EAC, "A"}, {0x1EAD, "a"}, {0x1EAE, "A"}, {0x1EAF, "a"}, {0x1EB0, "A"},
    {0x1EB1, "a"}, {0x1EB2, "A"}, {0x1EB3, "a"}, {0x1EB4, "A"}, {0x1EB5, "a"}, {0x1EB6, "A"}, {0x1EB7, "a"},
    {0x1EB8, "E"}, {0x1EB9, "e"}, {0x1EBA, "E"}, {0x1EBB, "e"}, {0x1EBC, "E"}, {0x1EBD, "e"}, {0x1EBE, "E"},
    {0x1EBF, "e"}, {0x1EC0, "E"}, {0x1EC1, "e"}, {0x1EC2, "E"}, {0x1EC3, "e"}, {0x1EC4, "E"}, {0x1EC5, "e"},
    {0x1EC6, "E"}, {0x1EC7, "e"}, {0x1EC8, "I"}, {0x1EC9, "i"}, {0x1ECA, "I"}, {0x1ECB, "i"}, {0x1ECC, "O"},
    {0x1ECD, "o"}, {0x1ECE, "O"}, {0x1ECF, "o"}, {0x1ED0, "O"}, {0x1ED1, "o"}, {0x1ED2, "O"}, {0x1ED3, "o"},
    {0x1ED4, "O"}, {0x1ED5, "o"}, {0x1ED6, "O"}, {0x1ED7, "o"}, {0x1ED8, "O"}, {0x1ED9, "o"}, {0x1EDA, "O"},
    {0x1EDB, "o"}, {0x1EDC, "O"}, {0x1EDD, "o"}, {0x1EDE, "O"}, {0x1EDF, "o"}, {0x1EE0, "O"}, {0x1EE1, "o"},
    {0x1EE2, "O"}, {0x1EE3, "o"}, {0x1EE4, "U"}, {0x1EE5, "u"}, {0x1EE6, "U"}, {0x1EE7, "u"}, {0x1EE8, "U"},
    {0x1EE9, "u"}, {0x1EEA, "U"}, {0x1EEB, "u"}, {0x1EEC, "U"}, {0x1EED, "u"}, {0x1EEE, "U"}, {0x1EEF, "u"},
    {0x1EF0, "U"}, {0x1EF1, "u"}, {0x1EF2, "Y"}, {0x1EF3, "y"}, {0x1EF4, "Y"}, {0x1EF5, "y"}, {0x1EF6, "Y"},
    {0x1EF7, "y"}, {0x1EF8, "Y"}, {0x1EF9, "y"},
};

// Appends `c` as UTF-8.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

const UNormalizer2* normalizer(const UNormalizer2* (*instance)(UErrorCode*)) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* n = instance(&status);
  if (U_FAILURE(status) || !n) throw BrokenInvariant("assertion failed: ICU has its normalization data");
  return n;
}
const UNormalizer2* nfd() {
  static const UNormalizer2* const n = normalizer(unorm2_getNFDInstance);
  return n;
}
const UNormalizer2* nfc() {
  static const UNormalizer2* const n = normalizer(unorm2_getNFCInstance);
  return n;
}

// The plain ASCII letters of the Latin letter `c` (case-folded), or null.
const char* ascii_letters_of(char32_t c) {
  const auto* end = std::end(kAsciiFoldings);
  const auto* found =
      std::lower_bound(std::begin(kAsciiFoldings), end, c, [](const Folding& f, char32_t v) { return f.from < v; });
  return found != end && found->from == c ? found->to : nullptr;
}

// The plain letter of `c` when its canonical decomposition (NFD) is a Latin
// letter with ASCII letters followed by combining marks only: the accented
// letters that the table above does not list.
std::optional<char32_t> decomposed_latin_letter(char32_t c) {
  UChar decomposition[16];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t size = unorm2_getDecomposition(nfd(), static_cast<UChar32>(c), decomposition,
                                               static_cast<int32_t>(std::size(decomposition)), &status);
  if (U_FAILURE(status) || size <= 1) return std::nullopt;
  int32_t at = 0;
  UChar32 base;
  U16_NEXT(decomposition, at, size, base);
  if (base >= 0x80 || !((base >= 'a' && base <= 'z') || (base >= 'A' && base <= 'Z'))) return std::nullopt;
  while (at < size) {
    UChar32 mark;
    U16_NEXT(decomposition, at, size, mark);
    if (!(U_GET_GC_MASK(mark) & U_GC_M_MASK)) return std::nullopt;
  }
  return static_cast<char32_t>(base);
}

// Appends the character case-folded by Unicode's simple case folding (every
// script: "Ж" to "ж", "Σ" and "ς" to "σ"), then folded to ASCII where it is
// an accented Latin letter (listed above, or decomposed to a plain letter
// and its marks); other characters are kept as they are. A byte that is no
// character of its own is copied.
void append_folded_slowly(std::string& out, std::string_view text, CodePoint cp, size_t at) {
  const char32_t c = cp.value;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  if (cp.length == 1) {
    out.append(text.substr(at, 1));
    return;
  }
  const auto folded = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
  const char* letters = ascii_letters_of(folded);
  if (!letters)
    if (const std::optional<char32_t> plain = decomposed_latin_letter(folded)) {
      out.push_back(static_cast<char>(*plain >= 'A' && *plain <= 'Z' ? *plain + 32 : *plain));
      return;
    }
  if (letters) {
    for (const char* p = letters; *p; ++p) out.push_back(static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p));
    return;
  }
  append_utf8(out, folded);
}

// The kind and the folded form of each ASCII character, and of each
// character below kFoldedBelow (the Latin letters that most texts outside
// ASCII hold), worked out once by classify and append_folded_slowly: a
// word's characters are then looked up, without a call to ICU or a search
// of the foldings each.
// The combining diacritical marks (from U+0300) are among them, for the
// decomposed accents of Latin letters.
constexpr char32_t kFoldedBelow = 0x370;
struct FoldedCharacter {
  CharClass cls;
  std::uint8_t size;  // of bytes, at most 4
  char bytes[4];
};
struct CharacterTable {
  FoldedCharacter of[kFoldedBelow];
  CharacterTable() {
    for (char32_t c = 0; c < kFoldedBelow; ++c) {
      std::string encoded, folded;
      append_utf8(encoded, c);
      append_folded_slowly(folded, encoded, decode_at(encoded, 0), 0);
      ZARP_ASSERT(folded.size() <= sizeof of[c].bytes);
      of[c].cls = classify(c);
      of[c].size = static_cast<std::uint8_t>(folded.size());
      std::copy(folded.begin(), folded.end(), of[c].bytes);
    }
  }
};
const CharacterTable& character_table() {
  static const CharacterTable table;
  return table;
}

void append_folded(std::string& out, const CharacterTable& table, std::string_view text, CodePoint cp, size_t at) {
  if (cp.value < kFoldedBelow && cp.length > 1) {
    const FoldedCharacter& f = table.of[cp.value];
    out.append(f.bytes, f.size);
    return;
  }
  append_folded_slowly(out, text, cp, at);
}

bool is_word(CharClass cls) { return cls == CharClass::Digit || cls == CharClass::Letter; }

// Adds the combining mark `mark` to the end of the word being built in
// `term`. Texts come composed (NFC: "é" one character) or decomposed (NFD,
// as names from macOS and some archives do: "e" and U+0301), and both must
// give the same word. A mark on a character folded to ASCII is an accent
// of a Latin letter, which the folding drops; on any other letter, the two
// are composed where Unicode composes them ("е" and U+0308 to "ё"), and
// folded as the composed letter is, else the mark stays as it is. A mark
// with no letter before it is dropped.
void add_mark(std::string& term, std::string_view text, CodePoint mark, size_t at) {
  if (term.empty() || static_cast<unsigned char>(term.back()) < 0x80) return;
  size_t start = term.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(term[start]) & 0xC0) == 0x80) --start;
  const CodePoint base = decode_at(term, start);
  const UChar32 composed =
      unorm2_composePair(nfc(), static_cast<UChar32>(base.value), static_cast<UChar32>(mark.value));
  if (composed < 0) {
    term.append(text.substr(at, mark.length));
    return;
  }
  std::string encoded;
  append_utf8(encoded, static_cast<char32_t>(composed));
  term.resize(start);
  append_folded_slowly(term, encoded, decode_at(encoded, 0), 0);
}

// The character at `at` and its kind.
CharClass class_at(const CharacterTable& table, std::string_view text, size_t at, CodePoint& cp) {
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) {
    cp = CodePoint{b, 1};
    return table.of[b].cls;
  }
  cp = decode_at(text, at);
  return cp.value < kFoldedBelow ? table.of[cp.value].cls : classify(cp.value);
}

// Calls `emit(term, start, end)` for each token of `text`, with its byte range
// in the text; stops when emit returns false. `term` is the room the tokens
// are built in.
template <class Emit>
void tokenize(std::string_view text, std::string& term, Emit&& emit) {
  const CharacterTable& table = character_table();
  term.clear();
  size_t start = 0;
  CharClass current = CharClass::Blank;
  for (size_t at = 0; at < text.size();) {
    CodePoint cp{0, 1};
    const CharClass cls = class_at(table, text, at, cp);
    if (cls == CharClass::Mark) {
      add_mark(term, text, cp, at);
      at += cp.length;
      continue;
    }
    if (!term.empty() && cls != current) {
      if (!emit(term, start, at)) return;
      term.clear();
    }
    current = cls;
    if (!is_word(cls)) {
      at += cp.length;
      continue;
    }
    if (term.empty()) start = at;
    if (static_cast<unsigned char>(text[at]) >= 0x80) {
      append_folded(term, table, text, cp, at);
      at += cp.length;
      continue;
    }
    // A run of ASCII characters of one kind goes in at once.
    size_t end = at + 1;
    while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80 &&
           table.of[static_cast<unsigned char>(text[end])].cls == cls)
      ++end;
    const size_t size = term.size();
    term.resize(size + (end - at));
    for (size_t k = at; k < end; ++k) term[size + (k - at)] = table.of[static_cast<unsigned char>(text[k])].bytes[0];
    at = end;
  }
  if (!term.empty()) emit(term, start, text.size());
}

// English Snowball stemming; a stemmer holds state, so each thread has its
// own.
class Stemmer {
 public:
  Stemmer() : stemmer_(sb_stemmer_new("english", "UTF_8")) {
    if (!stemmer_) throw BrokenInvariant("assertion failed: libstemmer has an English stemmer");
  }
  ~Stemmer() { sb_stemmer_delete(stemmer_); }
  Stemmer(const Stemmer&) = delete;
  Stemmer& operator=(const Stemmer&) = delete;

  // Replaces `word` by its stem. A stemmer that cannot allocate leaves the
  // word as it is.
  void stem(std::string& word) {
    // The texts of one database repeat their words, and a stem costs some
    // two thousand instructions: the stems found last are kept, up to a
    // bound, and found again by a look-up.
    if (const auto known = stems_.find(word); known != stems_.end()) {
      word = known->second;
      return;
    }
    const sb_symbol* stemmed =
        sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (!stemmed) return;
    if (stems_.size() >= kKeptStems) stems_.clear();
    std::string stem(reinterpret_cast<const char*>(stemmed), static_cast<size_t>(sb_stemmer_length(stemmer_)));
    word = stems_.emplace(std::move(word), std::move(stem)).first->second;
  }

 private:
  static constexpr size_t kKeptStems = 1 << 14;
  sb_stemmer* stemmer_;
  std::unordered_map<std::string, std::string> stems_;
};

Stemmer& thread_stemmer() {
  thread_local Stemmer stemmer;
  return stemmer;
}

// Calls `emit(word, start, end)` for each analyzed word of `text`; stops when
// emit returns false.
template <class Emit>
void analyze_words(std::string_view text, Emit&& emit) {
  Stemmer& stemmer = thread_stemmer();
  std::string room;
  tokenize(text, room, [&](std::string& term, size_t start, size_t end) {
    // A run of digits has nothing to stem.
    if (term[0] < '0' || term[0] > '9') stemmer.stem(term);
    return term.empty() || emit(term, start, end);
  });
}

// What begins a query term that is already analyzed: a control character,
// which no search text can bring into a term (the analysis drops it).
constexpr std::string_view kAnalyzedMark = "\x01";

bool one_character(const std::string& word) { return !word.empty() && decode_at(word, 0).length == word.size(); }

bool all_digits(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a search word of digits is searched in the side terms of the
// digit runs: from two digits up to kDigitPartLength (one digit is a whole
// word; a longer part is held by few words of the vocabulary).
bool searched_in_digit_parts(std::string_view word) {
  return word.size() >= 2 && word.size() <= kDigitPartLength && all_digits(word);
}

// The FTS5 side: one instance per index, adding the words it indexes to
// the index's vocabulary (none for an index made without a name).
//
// An index is given the same few words again and again, and a word's stem
// and its place in the vocabulary cost it two look-ups in large tables: the
// instance keeps the words it was given last, each with its stem, in a
// small table of its own (each word has two places, found by its hash; a
// new word takes the place of the one of the two used less recently). A
// word found there is indexed as that stem, which the vocabulary already
// holds: a place is filled only once its stem has been added (the
// vocabulary never loses a word).
struct Fts5Analyzer {
  static constexpr size_t kPairs = 2048;  // a power of two
  struct Known {
    std::string word, stem;
  };

  explicit Fts5Analyzer(Vocabulary* v) : vocabulary(v), known(2 * kPairs), newer(kPairs, 0) {}

  // The stem of the token `word`, added to the vocabulary when `add`.
  const std::string& analyzed(const std::string& word, bool add) {
    std::uint64_t hash = 14695981039346656037u;  // FNV-1a
    for (char c : word) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    const size_t pair = hash & (kPairs - 1);
    for (std::uint8_t k = 0; k < 2; ++k)
      if (Known& place = known[2 * pair + k]; place.word == word) {
        newer[pair] = k;
        return place.stem;
      }
    const std::uint8_t older = newer[pair] ^ 1;
    Known& place = known[2 * pair + older];
    // Emptied first, the place holds no word whose stem is half written.
    if (add) place.word.clear();
    std::string& stem = add ? place.stem : spare;
    stem = word;
    // A run of digits has nothing to stem.
    if (word[0] < '0' || word[0] > '9') thread_stemmer().stem(stem);
    if (!add) return stem;
    if (vocabulary) vocabulary->add(stem);
    place.word = word;
    newer[pair] = older;
    return stem;
  }

  Vocabulary* vocabulary;
  std::vector<Known> known;         // two places per pair
  std::vector<std::uint8_t> newer;  // per pair: the place used last
  std::string term, spare, spare_part;
};

int create_analyzer(void* context, const char** arguments, int count, Fts5Tokenizer** out) {
  auto* vocabularies = static_cast<Vocabularies*>(context);
  const std::string_view index = count > 0 ? std::string_view(arguments[0]) : std::string_view();
  *out = reinterpret_cast<Fts5Tokenizer*>(new Fts5Analyzer(vocabularies ? &vocabularies->of(index) : nullptr));
  return SQLITE_OK;
}
void delete_analyzer(Fts5Tokenizer* analyzer) { delete reinterpret_cast<Fts5Analyzer*>(analyzer); }
int tokenize_for_fts5(Fts5Tokenizer* instance, void* context, int flags, const char* text, int length,
                      int (*token)(void*, int, const char*, int, int, int)) {
  const std::string_view input(text, static_cast<size_t>(length));
  int rc = SQLITE_OK;
  const auto emit = [&](const std::string& word, size_t start, size_t end) {
    rc = token(context, 0, word.data(), static_cast<int>(word.size()), static_cast<int>(start), static_cast<int>(end));
    return rc == SQLITE_OK;
  };
  if (flags & FTS5_TOKENIZE_QUERY) {
    // A term that word_groups wrote is a word of the vocabulary, already
    // analyzed, and goes to the index as it is (analyzed again, a stem
    // could change); any other query text is analyzed.
    if (input.starts_with(kAnalyzedMark)) {
      const std::string_view word = input.substr(kAnalyzedMark.size());
      return token(context, 0, word.data(), static_cast<int>(word.size()), 0, length);
    }
    analyze_words(input, emit);
    return rc;
  }
  auto* analyzer = reinterpret_cast<Fts5Analyzer*>(instance);
  const bool add = !(flags & FTS5_TOKENIZE_AUX);
  std::string& part = analyzer->spare_part;
  tokenize(input, analyzer->term, [&](const std::string& term, size_t start, size_t end) {
    const std::string& word = analyzer->analyzed(term, add);
    if (word.empty()) return true;
    if (!emit(word, start, end)) return false;
    // A run of three digits or more brings its side terms at its own
    // place: each two digits that follow each other, and the first
    // kDigitPartLength digits from each digit after the first that has two
    // after it (tokenizer.h).
    if (word.size() < 3 || !all_digits(word)) return true;
    const auto side_term = [&](size_t from, size_t digits) {
      part.assign(kDigitPartMark);
      part.append(word, from, digits);
      rc = token(context, FTS5_TOKEN_COLOCATED, part.data(), static_cast<int>(part.size()),
                 static_cast<int>(start + from), static_cast<int>(end));
      return rc == SQLITE_OK;
    };
    for (size_t k = 0; k + 2 <= word.size(); ++k)
      if (!side_term(k, 2) || (k > 0 && k + 3 <= word.size() && !side_term(k, kDigitPartLength))) return false;
    return true;
  });
  return rc;
}

// Appends `term`, analyzed, as a quoted FTS5 string, a prefix query when
// `prefix`.
void append_term(std::string& expression, std::string_view term, bool prefix) {
  expression += '"';
  expression += kAnalyzedMark;
  for (char c : term) {
    if (c == '"') expression += '"';
    expression += c;
  }
  expression += prefix ? "\"*" : "\"";
}

}  // namespace

void Vocabulary::add(std::string_view term) {
  // One look-up: the words an index kept at hand never reach here, so most
  // that do are new.
  if (term.empty() || !known_.emplace(term).second) return;
  terms_.push_back('\0');
  terms_.append(term);
}

bool Vocabulary::has(std::string_view term) const { return known_.contains(term); }

bool is_digit_part_term(std::string_view term) { return term.starts_with(kDigitPartMark); }

std::vector<std::string> Vocabulary::containing(std::string_view part) const {
  std::vector<std::string> found;
  if (part.empty()) return found;
  // The terms stand in one text, each after a NUL: one search through it
  // finds every occurrence, and the NULs around it bound its term.
  const std::string_view all(terms_);
  for (size_t at = all.find(part); at != std::string_view::npos;) {
    const size_t start = all.rfind('\0', at) + 1;
    size_t end = all.find('\0', at + part.size());
    if (end == std::string_view::npos) end = all.size();
    found.emplace_back(all.substr(start, end - start));
    at = all.find(part, end);
  }
  return found;
}

Vocabulary& Vocabularies::of(std::string_view index) {
  auto found = by_index_.find(index);
  if (found == by_index_.end()) found = by_index_.emplace(std::string(index), std::make_unique<Vocabulary>()).first;
  return *found->second;
}

std::vector<std::string> analyze(std::string_view text) {
  std::vector<std::string> words;
  analyze_words(text, [&](const std::string& word, size_t, size_t) {
    words.push_back(word);
    return true;
  });
  return words;
}

size_t word_count(std::string_view text) {
  // The words that tokenize would give, counted without folding them: each
  // run of letters or of digits is one.
  const CharacterTable& table = character_table();
  size_t n = 0;
  CharClass previous = CharClass::Blank;
  for (size_t at = 0; at < text.size();) {
    CodePoint cp{0, 1};
    const CharClass cls = class_at(table, text, at, cp);
    at += cp.length;
    if (cls == CharClass::Mark) continue;
    if (is_word(cls) && cls != previous) ++n;
    previous = cls;
  }
  return n;
}

std::vector<std::string> search_words(std::string_view text) {
  std::vector<std::string> words;
  analyze_words(text, [&](const std::string& word, size_t, size_t) {
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
    return words.size() < kMaxSearchWords;
  });
  return words;
}

WordGroups word_groups(const Vocabulary& vocabulary, const std::vector<std::string>& words) {
  WordGroups groups;
  for (const std::string& word : words) {
    // FTS5 terms of the group, a prefix query ending in "*".
    std::vector<std::string> group;
    if (searched_in_digit_parts(word)) {
      // Two digits: the run that is the part, and the one side term of the
      // runs that hold it. More: the runs that begin with the part (a
      // thousandth of the runs or fewer), and the side terms that begin with
      // it (at most ten). Whatever the number of runs that hold it.
      const bool two = word.size() == 2;
      group.push_back(two ? word : word + "*");
      group.push_back(std::string(kDigitPartMark) + word + (two ? "" : "*"));
    } else if (!one_character(word)) {
      std::vector<std::string> terms = vocabulary.containing(word);
      std::sort(terms.begin(), terms.end());
      // Each term's beginning up to the end of the word's first occurrence
      // in it: every term that begins so holds the word, so one prefix
      // query finds them all, and no such beginning begins another (no term
      // is found twice).
      for (size_t i = 0; i < terms.size();) {
        const std::string& term = terms[i];
        const std::string head = term.substr(0, term.find(word) + word.size());
        size_t next = i + 1;
        while (next < terms.size() && terms[next].starts_with(head)) ++next;
        group.push_back(next == i + 1 && head == term ? term : head + "*");
        i = next;
      }
    }
    // A one-letter word is a whole word; a word that no term holds is
    // searched as itself, which finds nothing, so the statement still runs
    // and answers its own errors.
    if (group.empty()) group.push_back(word);
    if (!groups.expression.empty()) groups.expression += " AND ";
    if (group.size() > 1) groups.expression += '(';
    for (size_t k = 0; k < group.size(); ++k) {
      if (k > 0) groups.expression += " OR ";
      const std::string_view g = group[k];
      const bool prefix = g.ends_with('*');
      append_term(groups.expression, prefix ? g.substr(0, g.size() - 1) : g, prefix);
    }
    if (group.size() > 1) groups.expression += ')';
    groups.sizes.push_back(static_cast<std::uint32_t>(group.size()));
  }
  return groups;
}

Result<fts5_api*, DbError> fts5_interface(Database& db) {
  // FTS5 hands out its interface only through a pointer bound to its own
  // SQL function.
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK)
    return Err{db.last_error()};
  sqlite3_bind_pointer(statement, 1, &api, "fts5_api_ptr", nullptr);
  const bool answered = sqlite3_step(statement) == SQLITE_ROW;
  const DbError error = db.last_error();
  sqlite3_finalize(statement);
  if (!answered) return Err{error};
  if (!api) return Err{DbError{SQLITE_ERROR, "the FTS5 module is missing"}};
  return api;
}

Result<void, DbError> register_properties_analyzer(Database& db, Vocabularies& vocabularies) {
  fts5_api* api = ZARP_TRY(fts5_interface(db));
  fts5_tokenizer analyzer{create_analyzer, delete_analyzer, tokenize_for_fts5};
  const std::string name(kPropertiesAnalyzer);
  if (api->xCreateTokenizer(api, name.c_str(), &vocabularies, &analyzer, nullptr) != SQLITE_OK)
    return Err{db.last_error()};
  return {};
}

}  // namespace zarp::resource_db
