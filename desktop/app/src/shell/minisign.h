// Verifying a download against a minisign signature (Ed25519, libsodium).
//
// Both texts come base64-encoded, as the update endpoint and the build give
// them: the public key is the base64 of a minisign public key file (a
// comment line, then the base64 of "Ed", the 8-byte key id and the 32-byte
// key); the signature is the base64 of a minisign signature file (an
// untrusted comment, the base64 of the algorithm, the key id and the 64-byte
// signature, a trusted comment, and the base64 of the global signature).
// The algorithm "Ed" signs the data itself, "ED" its BLAKE2b-512 hash; the
// global signature covers the signature and the trusted comment's text, so
// neither can be swapped.
//
// Pure functions; thread-safe. Failures are descriptions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/result.h"

namespace zarp::desktop::shell {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// Reads the base64 text of a public key file. Fails with "the public key is
// not a minisign Ed25519 key".
Result<MinisignKey, std::string> read_minisign_key(std::string_view key_base64);

// Verifies `data` against the base64 text of a signature file made with
// `key`. Fails with a description of the first check that fails.
Result<void, std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
                                          const MinisignKey& key);

// Standard base64 (with padding; blanks and line feeds skipped), or nullopt.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace zarp::desktop::shell
