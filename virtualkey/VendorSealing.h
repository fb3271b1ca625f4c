// The key's side of a sealed write: its P-256 agreement key, and the opening
// of a sealed block (host point, ECDH, K = SHA-256(x), AES-256-CBC, PKCS#7).
// Built on OpenSSL's EVP interface and nothing of the host library, so that
// the key checks the host's sealing instead of sharing its code.
#pragma once
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vireo::vk {

inline constexpr size_t kAgreementPointLength = 64;  // x || y, big-endian, no 04 prefix
inline constexpr size_t kSealIvLength = 16;
inline constexpr size_t kAesBlockLength = 16;

// Bytes that are wiped when they go away (plaintexts, shared secrets).
class WipedBytes {
 public:
  WipedBytes() = default;
  explicit WipedBytes(size_t length) : bytes_(length) {}
  ~WipedBytes() { Wipe(); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  WipedBytes(WipedBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  WipedBytes& operator=(WipedBytes&& other) noexcept;

  void Wipe();
  void Resize(size_t length);  // shrinking wipes the cut tail first
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  std::span<const uint8_t> Span() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The key's agreement key pair for sealed writes.
class AgreementKey {
 public:
  // A fresh pair; nullptr when OpenSSL cannot make one.
  static std::unique_ptr<AgreementKey> Generate();

  const std::array<uint8_t, kAgreementPointLength>& PublicPoint() const { return point_; }

  // The 32-byte x coordinate of d times the host's point. False when the 64
  // bytes are not a point of P-256 (or the derivation fails).
  bool Agree(std::span<const uint8_t> hostPoint, WipedBytes& sharedX) const;

 private:
  struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey_;
  std::array<uint8_t, kAgreementPointLength> point_{};
};

enum class UnsealOutcome {
  Opened,
  WrongLength,    // shorter than point + one block, or ciphertext not whole blocks
  NotAPoint,      // the host's 64 bytes are not on the curve
  BadPadding,     // the decrypted block does not end in valid PKCS#7 padding
  CryptoFailure,  // OpenSSL refused (out of memory and the like)
};

// Opens a sealed block (host point, then the ciphertext) with `key` and the
// initialisation vector; on Opened `plaintext` holds the unpadded bytes.
UnsealOutcome Unseal(const AgreementKey& key, std::span<const uint8_t> block,
                     const std::array<uint8_t, kSealIvLength>& iv, WipedBytes& plaintext);

}  // namespace vireo::vk
