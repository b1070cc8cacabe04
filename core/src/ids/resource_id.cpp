#include "core/src/ids/resource_id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>

namespace zarp {
namespace {

// Fills `out` from the kernel's random source. getrandom(2) blocks only until
// the pool is first initialised and never returns short for requests this
// small, but a signal during that first wait interrupts it, so retry.
void fill_random(uint8_t* out, size_t size) {
  while (size > 0) {
    ssize_t n = getrandom(out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    ZARP_ASSERT(n > 0);
    out += n;
    size -= static_cast<size_t>(n);
  }
}

uint64_t load_be(const uint8_t* p, int count) {
  uint64_t v = 0;
  for (int i = 0; i < count; ++i) v = (v << 8) | p[i];
  return v;
}

void store_be(uint8_t* p, int count, uint64_t v) {
  for (int i = count - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// ---- version 7 ----------------------------------------------------------

// Below the 48-bit timestamp a version-7 identifier holds 74 bits that are
// random, split by the version and variant fields into 12 bits (`high`) and
// 62 bits (`low`). Identifiers of one millisecond are ordered by stepping
// those 74 bits forward from the previous identifier.
constexpr uint64_t kHighLimit = uint64_t{1} << 12;
constexpr uint64_t kLowLimit = uint64_t{1} << 62;
constexpr uint64_t kMaxMillis = (uint64_t{1} << 48) - 1;

struct V7State {
  std::mutex mutex;
  uint64_t millis = 0;
  uint64_t high = 0;
  uint64_t low = 0;
};

V7State& v7_state() {
  static V7State state;
  return state;
}

uint64_t unix_millis_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ms < 0) return 0;
  return static_cast<uint64_t>(ms) > kMaxMillis ? kMaxMillis : static_cast<uint64_t>(ms);
}

// ---- parsing ------------------------------------------------------------

constexpr std::string_view kFailed = "UUID parsing failed: ";
constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr size_t kGroupLengths[5] = {8, 4, 4, 4, 12};

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character that starts at byte `at`, as it should appear in a message:
// the UTF-8 sequence itself, or U+FFFD where the bytes are not valid UTF-8
// (messages are JSON text later, and must stay valid UTF-8).
std::string_view character_at(std::string_view text, size_t at) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(at);
  if (lead < 0x80) return text.substr(at, 1);
  size_t length;
  uint32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
  } else {
    return kReplacement;
  }
  if (at + length > text.size()) return kReplacement;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return kReplacement;
  return text.substr(at, length);
}

// The value of each hexadecimal digit, -1 for every other byte.
constexpr std::array<int8_t, 256> kHexDigits = [] {
  std::array<int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<int8_t>(hex_value(static_cast<char>(c)));
  return table;
}();

// The identifier of exactly 8-4-4-4-12 hexadecimal digits, or nothing.
std::optional<ResourceId> parse_hyphenated(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return std::nullopt;
  static constexpr std::array<uint8_t, 16> kPairAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  ResourceId id;
  int faults = 0;
  for (size_t i = 0; i < 16; ++i) {
    const int high = kHexDigits[static_cast<uint8_t>(text[kPairAt[i]])];
    const int low = kHexDigits[static_cast<uint8_t>(text[kPairAt[i] + 1])];
    faults |= high | low;
    id.bytes[i] = static_cast<uint8_t>((high << 4) | (low & 0x0F));
  }
  if (faults < 0) return std::nullopt;
  return id;
}

Err<std::string> fail(std::string reason) {
  return Err{std::string(kFailed) + reason};
}

// Decodes exactly 32 hexadecimal digits (hyphens skipped) into the bytes.
ResourceId decode_digits(std::string_view digits) {
  ResourceId id;
  size_t n = 0;
  for (char c : digits) {
    if (c == '-') continue;
    ZARP_ASSERT(n < 32);
    int v = hex_value(c);
    id.bytes[n / 2] = static_cast<uint8_t>(n % 2 == 0 ? v << 4 : id.bytes[n / 2] | v);
    ++n;
  }
  ZARP_ASSERT(n == 32);
  return id;
}

}  // namespace

ResourceId ResourceId::new_v4() {
  ResourceId id;
  fill_random(id.bytes.data(), id.bytes.size());
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

ResourceId ResourceId::new_v7() {
  // Draw the randomness before taking the lock so concurrent callers wait
  // only for the arithmetic.
  uint8_t random[16];
  fill_random(random, sizeof random);
  // The top random bit stays clear on a fresh millisecond, leaving room for
  // many steps before the 74 bits would run out.
  uint64_t fresh_high = load_be(random, 2) & (kHighLimit / 2 - 1);
  uint64_t fresh_low = load_be(random + 2, 8) & (kLowLimit - 1);
  // Steps are random too, so an identifier does not give away its successor.
  uint64_t step = 1 + load_be(random + 10, 4);
  uint64_t now = unix_millis_now();

  uint64_t millis, high, low;
  {
    V7State& s = v7_state();
    std::lock_guard lock(s.mutex);
    if (now > s.millis) {
      s.millis = now, s.high = fresh_high, s.low = fresh_low;
    } else {
      // Same millisecond, or the clock stepped back: keep the last timestamp
      // and move past the last identifier.
      s.low += step;
      if (s.low >= kLowLimit) {
        s.low -= kLowLimit;
        if (++s.high == kHighLimit) {
          // This millisecond is used up; borrow the next one.
          ZARP_ASSERT(s.millis < kMaxMillis);
          ++s.millis, s.high = fresh_high, s.low = fresh_low;
        }
      }
    }
    millis = s.millis, high = s.high, low = s.low;
  }

  ResourceId id;
  store_be(id.bytes.data(), 6, millis);
  id.bytes[6] = static_cast<uint8_t>(0x70 | (high >> 8));
  id.bytes[7] = static_cast<uint8_t>(high);
  id.bytes[8] = static_cast<uint8_t>(0x80 | (low >> 56));
  store_be(id.bytes.data() + 9, 7, low);
  return id;
}

std::string to_string(const ResourceId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[id.bytes[i] >> 4]);
    out.push_back(kDigits[id.bytes[i] & 0x0F]);
  }
  return out;
}

std::string debug_string(const ResourceId& id) { return "ResourceId(" + to_string(id) + ")"; }

std::ostream& operator<<(std::ostream& out, const ResourceId& id) { return out << debug_string(id); }

Result<ResourceId, std::string> parse_resource_id(std::string_view text) {
  // Nearly every identifier read is in the hyphenated lower-case form that
  // this system writes: decode it in one pass, and leave anything else
  // (other forms, and every fault with its message) to the full parse.
  if (auto id = parse_hyphenated(text)) return *id;
  // The braced and "urn:uuid:" forms wrap the hyphenated form; strip the
  // wrapper and remember where the rest starts so positions refer to `text`.
  std::string_view body = text;
  size_t offset = 0;
  bool wrapped = false;
  if (body.starts_with(kUrnPrefix)) {
    body.remove_prefix(kUrnPrefix.size());
    offset = kUrnPrefix.size(), wrapped = true;
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1, wrapped = true;
  }

  size_t hyphens = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '-') {
      ++hyphens;
    } else if (hex_value(body[i]) < 0) {
      // Everything before this byte is ASCII, so its byte index is also its
      // character index.
      size_t at = offset + i;
      return fail(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `" +
          std::string(character_at(text, at)) + "` at " + std::to_string(at + 1));
    }
  }

  if (hyphens == 0 && !wrapped) {
    if (body.size() != 32)
      return fail("invalid length: expected length 32 for simple format, found " +
                  std::to_string(body.size()));
    return decode_digits(body);
  }

  // Hyphenated: a wrapper around bare digits counts as a single group, as
  // the wrapped forms hold the hyphenated form only.
  if (hyphens != 4)
    return fail("invalid group count: expected 5, found " + std::to_string(hyphens + 1));
  size_t start = 0;
  for (size_t g = 0; g < 5; ++g) {
    size_t end = g < 4 ? body.find('-', start) : body.size();
    size_t length = end - start;
    if (length != kGroupLengths[g])
      return fail("invalid group length in group " + std::to_string(g) + ": expected " +
                  std::to_string(kGroupLengths[g]) + ", found " + std::to_string(length));
    start = end + 1;
  }
  return decode_digits(body);
}

}  // namespace zarp

size_t std::hash<zarp::ResourceId>::operator()(const zarp::ResourceId& id) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // Version-7 identifiers share their leading timestamp bytes, so mix both
  // halves rather than taking one.
  uint64_t h = a * 0x9E3779B97F4A7C15ULL ^ b;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 29;
  return static_cast<size_t>(h);
}
