// The signing half of minisign for the update tests: a fresh key pair, its
// public key file text and signature files made for chosen data, all
// base64-encoded as the endpoint and the build hand them over.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarp::desktop::testing {

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class MinisignSigner {
 public:
  explicit MinisignSigner(uint8_t id_byte = 7) {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_.data(), secret_.data());
    key_id_.fill(id_byte);
  }

  // The public key file, base64 (152 characters).
  std::string public_key() const {
    std::string blob = "Ed" + raw(key_id_) + raw(public_);
    return to_base64("untrusted comment: minisign public key " + hex_id() + "\n" + to_base64(blob) + "\n");
  }

  // A signature file for `data`, base64. `prehashed` signs the BLAKE2b-512
  // hash ("ED"), otherwise the data ("Ed"). `shown_comment`, when given,
  // replaces the trusted comment after signing (a tampered file).
  std::string sign(std::string_view data, bool prehashed = true, std::string_view trusted = "timestamp:1 file:z",
                   std::string_view shown_comment = {}) const {
    std::string message(data);
    if (prehashed) {
      std::string hash(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      message = hash;
    }
    const std::string signature = detached(message);
    const std::string global = detached(signature + std::string(trusted));
    const std::string blob = std::string(prehashed ? "ED" : "Ed") + raw(key_id_) + signature;
    return to_base64("untrusted comment: signature from minisign secret key\n" + to_base64(blob) +
                     "\ntrusted comment: " + std::string(shown_comment.empty() ? trusted : shown_comment) + "\n" +
                     to_base64(global) + "\n");
  }

 private:
  template <size_t N>
  static std::string raw(const std::array<uint8_t, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }
  std::string detached(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_.data());
    return sig;
  }
  std::string hex_id() const {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = key_id_.size(); i-- > 0;) {
      out += digits[key_id_[i] >> 4];
      out += digits[key_id_[i] & 15];
    }
    return out;
  }

  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
  std::array<uint8_t, 8> key_id_{};
};

}  // namespace zarp::desktop::testing
