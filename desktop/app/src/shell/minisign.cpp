/*
 * Decodes base64 and checks minisign signatures with libsodium. A key or signature arrives as
 * base64 of a whole minisign text, so it is decoded twice: once into lines, then the relevant
 * lines into binary. The key id and public key from read_minisign_key go into verify_minisign,
 * which checks the signature of the data first and then the one that covers the trusted comment.
 * Failures come back as values, except a failed libsodium start, which throws.
 */
#include "desktop/app/src/shell/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/src/invariant.h"

namespace zarp::desktop::shell {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

void init_sodium() {
  // Safe to call from several threads and more than once.
  if (sodium_init() < 0) throw BrokenInvariant("assertion failed: sodium_init() >= 0");
}

// The lines are views into `text`, so the decoded string must outlive them. A final line feed adds
// no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // Room for three bytes per four characters plus a partial group: "aGk=" gets 6 bytes, and the
  // resize below cuts them to the 2 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t size = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at a foreign character without failing, so the
  // comparison with the text's end is what refuses trailing junk.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(size);
  return out;
}

Result<MinisignKey, std::string> read_minisign_key(std::string_view key_base64) {
  const std::string refused = "the public key is not a minisign Ed25519 key";
  auto text = decode_base64(key_base64);
  if (!text) return Err{refused};
  for (std::string_view line : lines_of(*text)) {
    if (line.empty() || line.starts_with(kUntrusted)) continue;
    auto blob = decode_base64(line);
    // 42 bytes are the 2 of the algorithm, 8 of key id and 32 of public key. The first line that
    // is neither blank nor a comment decides; later ones are not tried.
    if (!blob || blob->size() != 42 || blob->compare(0, 2, "Ed") != 0) return Err{refused};
    MinisignKey key;
    std::memcpy(key.key_id.data(), blob->data() + 2, 8);
    std::memcpy(key.public_key.data(), blob->data() + 10, 32);
    return key;
  }
  return Err{refused};
}

Result<void, std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
                                          const MinisignKey& key) {
  init_sodium();
  const std::string malformed = "the signature is not a minisign signature";
  auto text = decode_base64(signature_base64);
  if (!text) return Err{malformed};
  std::vector<std::string_view> lines = lines_of(*text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return Err{malformed};
  auto signature = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!signature || signature->size() != 74 || !global || global->size() != crypto_sign_BYTES) return Err{malformed};
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return Err{"the signature's algorithm is not Ed25519"};
  // Comparing ids before any cryptography lets a wrong key be told apart from changed data.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0)
    return Err{"the signature was made with another key"};
  const uint8_t* sig = bytes(*signature) + 10;

  int verified;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself.
  if (algorithm == "ED") {
    uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes(data), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig, hash, sizeof hash, key.public_key.data());
  } else {
    verified = crypto_sign_verify_detached(sig, bytes(data), data.size(), key.public_key.data());
  }
  if (verified != 0) return Err{"the signature does not match the download"};

  // The second signature covers the 64 signature bytes followed by the comment without its prefix,
  // which ties the comment to this very signature.
  std::string covered(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
  covered += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(bytes(*global), bytes(covered), covered.size(), key.public_key.data()) != 0)
    return Err{"the signature of the trusted comment does not match"};
  return {};
}

}  // namespace zarp::desktop::shell
