// What the key's CTAP2 authenticator remembers: the PIN state that survives
// power cycles (held in KeyState::clientPin) and the PIN/UV protocol state
// that a real key keeps in RAM only (held in PowerCycleState::ctap2).
//
// Other modules read the PIN facts through PinSet() and PinBlocked(); the
// bio-enrollment commands check their pinUvAuthParam with
// Ctap2Session::TokenAuthenticates (Ctap2Authenticator.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept opaque here

namespace vireo::vk {

// Clears memory in a way the compiler may not drop.
void Ctap2Wipe(void* data, size_t length) noexcept;

// A byte buffer for secrets: wiped when it is replaced or destroyed.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      Clear();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      Clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { Clear(); }

  void Clear() noexcept {
    if (!bytes_.empty()) Ctap2Wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  void Assign(const uint8_t* data, size_t length) {
    Clear();
    bytes_.assign(data, data + length);
  }
  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Persistent PIN state of the authenticator.
struct ClientPinState {
  static constexpr uint8_t kMaxPinRetries = 8;
  // The fingerprint sensor gets the same budget as the PIN.
  static constexpr uint8_t kMaxUvRetries = 8;
  static constexpr uint8_t kDefaultMinPinLength = 4;

  // LEFT(SHA-256(PIN), 16), as CTAP keeps it; empty while no PIN is set.
  std::vector<uint8_t> pinHash;
  uint8_t u1PinRetries = kMaxPinRetries;
  uint8_t u1PinCodePoints = 0;  // length of the current PIN in code points
  uint8_t u1MinPinLength = kDefaultMinPinLength;
  bool alwaysUv = false;
  bool forcePinChange = false;
  uint8_t u1UvRetries = kMaxUvRetries;

  bool PinSet() const { return !pinHash.empty(); }
  // True when wrong PINs used up every retry; only a reset unblocks the key.
  bool PinBlocked() const { return PinSet() && u1PinRetries == 0; }

  template <class V>
  void VisitFields(V& v) {
    v.Field("hash", pinHash);
    v.Field("retries", u1PinRetries);
    v.Field("codepoints", u1PinCodePoints);
    v.Field("minlength", u1MinPinLength);
    v.Field("alwaysuv", alwaysUv);
    v.Field("forcechange", forcePinChange);
    v.Field("uvretries", u1UvRetries);
  }
};

// PIN/UV auth protocol one state of one power cycle.
struct Ctap2Session {
  // The key-agreement key pair; made on first use after power-up and made
  // again after a wrong PIN or a reset (null: none yet).
  std::shared_ptr<evp_pkey_st> keyAgreementKey;
  // Wrong PINs in a row; at 3 the key refuses PINs until the next power-up.
  uint8_t u1ConsecutivePinFailures = 0;
  // The pinUvAuthToken in use (empty: none) and its permissions.
  SecretBytes pinUvAuthToken;
  uint8_t u1TokenPermissions = 0;
  // The last platform key-agreement public key received (x || y, 64 bytes).
  std::vector<uint8_t> lastPlatformKey;
};

}  // namespace vireo::vk
