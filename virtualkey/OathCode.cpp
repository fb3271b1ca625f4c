/*
 * Computes HOTP and TOTP codes with OpenSSL's one-shot HMAC. TotpCode only turns the time into a
 * counter and hands it to HotpCode, so the digit limits, the MAC failure path and the truncation
 * sit in one place.
 */
#include "virtualkey/OathCode.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdio>

namespace vireo::vk {

std::optional<std::string> HotpCode(OathHash hash, std::span<const uint8_t> secret, uint64_t counter,
                                    unsigned digits) {
  if (digits < 4 || digits > 10) return std::nullopt;
  std::array<uint8_t, 8> message{};
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  size_t macLength = 0;
  const char* digest = hash == OathHash::Sha1 ? "SHA1" : "SHA256";
  // A MAC under 20 bytes is refused because the offset below can reach 15, and the last byte read
  // is then mac[18].
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, secret.data(), secret.size(), message.data(),
                message.size(), mac.data(), mac.size(), &macLength) == nullptr ||
      macLength < 20) {
    return std::nullopt;
  }
  // Dynamic truncation: four bytes at the offset the last nibble names, top bit cleared.
  const size_t offset = mac[macLength - 1] & 0x0F;
  // The result has at most 31 bits, 2147483647, so a ten-digit code keeps the whole value and
  // starts with 0, 1 or 2.
  const uint64_t binary = (uint64_t{mac[offset] & 0x7Fu} << 24) | (uint64_t{mac[offset + 1]} << 16) |
                          (uint64_t{mac[offset + 2]} << 8) | mac[offset + 3];
  OPENSSL_cleanse(mac.data(), mac.size());
  uint64_t modulus = 1;
  for (unsigned i = 0; i < digits; ++i) modulus *= 10;
  char text[16];
  std::snprintf(text, sizeof text, "%0*llu", static_cast<int>(digits),
                static_cast<unsigned long long>(binary % modulus));
  return std::string(text);
}

std::optional<std::string> TotpCode(OathHash hash, std::span<const uint8_t> secret, uint64_t time,
                                    unsigned period, unsigned digits) {
  if (period == 0) return std::nullopt;
  // Time 59 with period 30 gives counter 1.
  return HotpCode(hash, secret, time / period, digits);
}

}  // namespace vireo::vk
