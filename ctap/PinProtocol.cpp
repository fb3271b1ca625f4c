#include "ctap/PinProtocol.h"

#include <cstring>

#include "ctap/CtapCommands.h"
#include "support/Result.h"
#include "tinycrypto/OxAlg.h"

namespace vireo {

uint32_t PinUvAuthenticate(const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t dataLength,
                           uint8_t out[kPinAuthLength]) {
  PinUvAuthenticator authenticator;
  const uint32_t rc = authenticator.SetKey(key, keyLength);
  return rc != result::kOk ? rc : authenticator.Authenticate(data, dataLength, out);
}

uint32_t PinUvAuthenticator::Authenticate(const uint8_t* data, uint32_t dataLength, uint8_t out[kPinAuthLength]) {
  SecretArray<oxalg::kSha256DigestLength> mac;
  const uint32_t rc = hmac_.Mac(data, dataLength, mac.data());
  if (rc != result::kOk) return rc;
  std::memcpy(out, mac.data(), kPinAuthLength);
  return result::kOk;
}

PinUvSession::~PinUvSession() {
  OxEccFreeKey(&key_);
  SecureWipe(publicX_, sizeof publicX_);
  SecureWipe(publicY_, sizeof publicY_);
}

// The two routes report a bad status word differently: on an open channel it becomes
// kUnexpectedReply, otherwise the word itself is added to kStatusWordBase.
uint32_t PinUvSession::Agree(KeySession& session) {
  static const std::vector<uint8_t> kGetKeyAgreement = {ctap::kClientPin, 0xA2, 0x01, 0x01, 0x02,
                                                        ctap::kGetKeyAgreement};
  // The reply in a vendor frame: status, the 80-byte map and the status word.
  static constexpr uint16_t kKeyAgreementFrameBcnt = 0x53;

  ApduReply reply;
  uint32_t rc;
  if (session.ChannelOpen()) {
    rc = session.PassThroughFrame(kGetKeyAgreement, LcForm::Short, reply, kKeyAgreementFrameBcnt);
    if (rc != result::kOk) return rc;
    if (!reply.StatusWordOk()) return result::kUnexpectedReply;
  } else {
    rc = session.PassThrough(kGetKeyAgreement, LcForm::Short, reply);
    if (rc != result::kOk) return rc;
    if (!reply.StatusWordOk()) return result::kStatusWordBase + reply.sw;
  }

  SecretArray<oxalg::kP256PointLength> peer;  // the key's x then y
  // An empty reply needs no test here, because the reader rejects anything under 2 bytes.
  rc = ReadKeyAgreementReply(reply.data.data(), static_cast<uint32_t>(reply.data.size()), peer.data(),
                             peer.data() + kCoordinateLength);
  if (rc != result::kOk) return result::kUnexpectedReply;

  // Drops the key of an earlier Agree on this object before a new one takes its place.
  OxEccFreeKey(&key_);
  rc = OxEccNewKey(oxalg::kCurveP256, &key_);
  if (rc != result::kOk) return rc;
  SecretArray<oxalg::kP256ScalarLength> privateKey;
  SecretArray<oxalg::kP256PointLength> publicKey;
  rc = OxEccGenerateKeyPair(key_, privateKey.data(), publicKey.data());
  if (rc != result::kOk) return rc;
  std::memcpy(publicX_, publicKey.data(), kCoordinateLength);
  std::memcpy(publicY_, publicKey.data() + kCoordinateLength, kCoordinateLength);

  SecretArray<oxalg::kP256PointLength> sharedPoint;
  rc = OxEccAgree(key_, privateKey.data(), peer.data(), oxalg::kP256PointLength, sharedPoint.data());
  if (rc != result::kOk) return rc;
  // Only the first 32 bytes, the x coordinate, are hashed; protocol one leaves y out of the
  // secret.
  if (OxAlgHash(oxalg::kSha256, sharedPoint.data(), kCoordinateLength, sharedSecret_.data()) !=
      kSharedSecretLength) {
    return result::kCryptoFailed;
  }
  // Set last, so a first agreement that fails at any step leaves the session unusable for
  // encryption.
  agreed_ = true;
  return result::kOk;
}

// Has no agreed_ check: before Agree the coordinates are still zero, so call it afterwards.
void PinUvSession::PlatformKey(uint8_t out[kPlatformKeyAgreementKeyLength]) const {
  std::vector<uint8_t> bytes;
  CtapRequestWriter(bytes).PlatformKeyAgreementKey(publicX_, publicY_);
  std::memcpy(out, bytes.data(), kPlatformKeyAgreementKeyLength);
}

uint32_t PinUvSession::Encrypt(const uint8_t* input, uint32_t length, uint8_t* output) const {
  if (!agreed_) return result::kCryptoBadArgument;
  // The resulting length is not handed back; callers rely on output as long as the input, with no
  // padding added.
  uint32_t outLength = length;
  return OxAlgEncrypt(oxalg::kAes256, sharedSecret_.data(), kSharedSecretLength, nullptr, input, length, output,
                      &outLength);
}

uint32_t PinUvSession::Decrypt(const uint8_t* input, uint32_t length, uint8_t* output) const {
  if (!agreed_) return result::kCryptoBadArgument;
  uint32_t outLength = length;
  return OxAlgDecrypt(oxalg::kAes256, sharedSecret_.data(), kSharedSecretLength, nullptr, input, length, output,
                      &outLength);
}

uint32_t PinUvSession::Authenticate(const uint8_t* data, uint32_t length, uint8_t out[kPinAuthLength]) const {
  if (!agreed_) return result::kCryptoBadArgument;
  return PinUvAuthenticate(sharedSecret_.data(), kSharedSecretLength, data, length, out);
}

// With at most 63 characters at least one zero byte follows the PIN and marks its end: a
// 4-character PIN is followed by 60 zeros.
uint32_t PinUvSession::EncryptNewPin(const char* pin, uint32_t pinLength, uint8_t out[kPinBlockLength]) const {
  if (pin == nullptr || pinLength > kMaxPinLength) return result::kBadArgument;
  SecretArray<kPinBlockLength> block;
  if (pinLength != 0) std::memcpy(block.data(), pin, pinLength);
  return Encrypt(block.data(), kPinBlockLength, out);
}

uint32_t PinUvSession::EncryptPinHash(const char* pin, uint32_t pinLength, uint8_t out[16]) const {
  if (pin == nullptr || pinLength > kMaxPinLength) return result::kBadArgument;
  SecretArray<oxalg::kSha256DigestLength> hash;
  if (OxAlgHash(oxalg::kSha256, reinterpret_cast<const uint8_t*>(pin), pinLength, hash.data()) !=
      oxalg::kSha256DigestLength) {
    return result::kCryptoFailed;
  }
  // Sixteen bytes are exactly one AES block, so the left half of the digest needs no padding.
  return Encrypt(hash.data(), 16, out);
}

}  // namespace vireo
