/*
 * Accepts or refuses an address by cutting it at one "@" and putting the two halves through small
 * predicates over string views. The local part is judged on its own bytes. The domain is first
 * tried as plain ASCII and, when that fails, once more through its libidn2 conversion, whose
 * output passes through the same ASCII check.
 */
#include "local/src/system/email.h"

#include <idn2.h>

#include <string>

namespace zarp::local {
namespace {

constexpr size_t kMaxLocalPart = 64;
constexpr size_t kMaxDomain = 255;
constexpr size_t kMaxLabel = 63;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_local_part(std::string_view s) {
  constexpr std::string_view kSpecials = ".!#$%&'*+/=?^_`{|}~-";
  if (s.empty() || s.size() > kMaxLocalPart) return false;
  for (char c : s)
    if (!is_ascii_alnum(c) && kSpecials.find(c) == std::string_view::npos) return false;
  return true;
}

bool is_label(std::string_view s) {
  if (s.empty() || s.size() > kMaxLabel || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!is_ascii_alnum(c) && c != '-') return false;
  return true;
}

bool is_domain_name(std::string_view s) {
  while (true) {
    size_t dot = s.find('.');
    // Without a further dot, substr takes the whole rest, so the last label is checked before the
    // loop returns. Empty labels fail: "b..c" is refused, and so is "b.c.", which leaves "" as its
    // last label.
    if (!is_label(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

bool is_address_literal(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2)) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

// Characters, not bytes: UTF-8 continuation bytes do not count.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool is_ascii_domain(std::string_view s) {
  return s.size() <= kMaxDomain && (is_domain_name(s) || is_address_literal(s));
}

bool is_international_domain(std::string_view domain) {
  const std::string input(domain);  // NUL-terminated, and no NUL inside
  // The C interface reads up to the first NUL, so without this check only the text before it would
  // be judged.
  if (input.find('\0') != std::string::npos) return false;
  char* ascii = nullptr;
  int rc = idn2_to_ascii_8z(input.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return false;
  const bool ok = is_ascii_domain(ascii);
  idn2_free(ascii);
  return ok;
}

}  // namespace

bool is_valid_email(std::string_view address) {
  const size_t at = address.rfind('@');
  if (address.empty() || at == std::string_view::npos) return false;
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  // Counting characters lets a non-ASCII domain of more than 255 bytes reach the conversion;
  // is_ascii_domain then holds the converted form to 255 bytes.
  if (!is_local_part(local) || char_count(domain) > kMaxDomain) return false;
  return is_ascii_domain(domain) || is_international_domain(domain);
}

}  // namespace zarp::local
