// The primitives of PIN/UV auth protocol one on the key side, over OpenSSL's
// EVP interface: P-256 key agreement, SHA-256, HMAC-SHA-256 and AES-256-CBC
// with a zero IV and no padding.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "virtualkey/Ctap2State.h"

namespace vireo::vk::pinproto {

using Key = std::shared_ptr<evp_pkey_st>;
using Sha256 = std::array<uint8_t, 32>;

// A fresh P-256 key pair; null when OpenSSL fails.
Key GenerateKeyPair();
// The public point of `key` as x || y (64 bytes); false when OpenSSL fails.
bool PublicPoint(const Key& key, std::array<uint8_t, 64>& xy);
// A public key from x || y; null when the point is not on P-256.
Key PublicKeyFromPoint(std::span<const uint8_t> x, std::span<const uint8_t> y);

// sharedSecret = SHA-256(x coordinate of ECDH(own private key, peer point)).
bool SharedSecret(const Key& own, const Key& peer, SecretBytes& secret);

Sha256 Sha256Of(std::span<const uint8_t> data);
// The first 16 bytes of HMAC-SHA-256(key, data).
std::array<uint8_t, 16> Authenticate(std::span<const uint8_t> key, std::span<const uint8_t> data);
// Constant-time check of a 16-byte authentication value; false for any other length.
bool Verify(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<const uint8_t> pinUvAuthParam);

// AES-256-CBC, zero IV, no padding; nothing when the length is not a
// multiple of 16 or OpenSSL fails.
std::optional<SecretBytes> Encrypt(std::span<const uint8_t> key, std::span<const uint8_t> plain);
std::optional<SecretBytes> Decrypt(std::span<const uint8_t> key, std::span<const uint8_t> cipher);

bool EqualConstantTime(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace vireo::vk::pinproto
