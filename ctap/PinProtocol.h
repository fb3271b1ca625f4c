// PIN/UV auth protocol one: the key agreement with the key and what an
// operation does with the shared secret (AES-256-CBC with a zero IV, the
// first 16 bytes of HMAC-SHA-256).
#pragma once
#include <cstdint>

#include "ctap/CtapCbor.h"
#include "support/Secure.h"
#include "tinycrypto/OxAlg.h"
#include "transport/KeySession.h"

namespace vireo {

struct OxEccKey;

inline constexpr uint32_t kPinAuthLength = 16;
inline constexpr uint32_t kSharedSecretLength = 32;
inline constexpr uint32_t kPinBlockLength = 64;
// The PIN block holds 64 bytes; the keys take at most 63.
inline constexpr uint32_t kMaxPinLength = 63;

// First 16 bytes of HMAC-SHA-256 of `data` under `key` (a shared secret or
// a PIN token).
uint32_t PinUvAuthenticate(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t dataLength,
                           uint8_t out[kPinAuthLength]);

// The same for the several requests of one operation under one key (a
// listing's seven under its token): the key is taken in once. Its state is
// wiped when the object goes.
class PinUvAuthenticator {
 public:
  // 0, or the crypto facade's result.
  uint32_t SetKey(const uint8_t* key, uint32_t keyLength) { return hmac_.SetKey(key, keyLength); }
  uint32_t Authenticate(const uint8_t* data, uint32_t dataLength, uint8_t out[kPinAuthLength]);

 private:
  OxHmacSha256 hmac_;
};

// One operation's key agreement: a fresh platform key pair, the key's point
// and the shared secret. Everything is freed and wiped when it goes out of
// scope, whatever the outcome.
class PinUvSession {
 public:
  PinUvSession() = default;
  ~PinUvSession();
  PinUvSession(const PinUvSession&) = delete;
  PinUvSession& operator=(const PinUvSession&) = delete;

  // Asks the key for its agreement key and derives the shared secret. On the
  // session's open channel (a CTAPHID key) the request goes as the
  // pass-through APDU in a vendor frame whose reply must be 83 bytes;
  // otherwise as the pass-through APDU with a short Lc. 0, 1 for an
  // unexpected reply, 0xE0610000 + SW, a transport or a crypto-facade result.
  uint32_t Agree(KeySession& session);

  // The 78-byte COSE key of the platform's public point.
  void PlatformKey(uint8_t out[kPlatformKeyAgreementKeyLength]) const;

  // AES-256-CBC with zero IV under the shared secret; lengths multiples of 16.
  uint32_t Encrypt(const uint8_t* input, uint32_t length, uint8_t* output) const;
  uint32_t Decrypt(const uint8_t* input, uint32_t length, uint8_t* output) const;
  uint32_t Authenticate(const uint8_t* data, uint32_t length, uint8_t out[kPinAuthLength]) const;

  // newPinEnc: the PIN in a zero-filled 64-byte block, encrypted.
  uint32_t EncryptNewPin(const char* pin, uint32_t pinLength, uint8_t out[kPinBlockLength]) const;
  // pinHashEnc: the first 16 bytes of SHA-256(PIN), encrypted.
  uint32_t EncryptPinHash(const char* pin, uint32_t pinLength, uint8_t out[16]) const;

 private:
  OxEccKey* key_ = nullptr;
  uint8_t publicX_[kCoordinateLength] = {};
  uint8_t publicY_[kCoordinateLength] = {};
  SecretArray<kSharedSecretLength> sharedSecret_;
  bool agreed_ = false;
};

}  // namespace vireo
