/*
 * Sets and changes a key's PIN and trades a PIN for a token through CTAP2 clientPIN. Each
 * operation builds one ClientPinExchange, whose session and key agreement last until the operation
 * returns. The order is fixed: agree on a shared secret, encrypt the PIN material with it, build
 * the request, send it as a CTAPHID frame or a pass-through APDU, then judge the reply. The public
 * token functions share GetToken and differ only in the permission they pass and the checks made
 * before it.
 */
#include "ctap/ClientPin.h"

#include <cstring>

#include "ctap/CtapCommands.h"
#include "ctap/CtapCbor.h"
#include "ctap/PinProtocol.h"
#include "support/Result.h"
#include "transport/Capabilities.h"
#include "transport/KeySession.h"

namespace vireo {

namespace {

constexpr uint32_t kPlatformKeyLength = kPlatformKeyAgreementKeyLength;

// The session and key agreement of one clientPIN operation: on a CTAPHID key
// a channel of its own (INIT reply of another shape: 1), then the key's
// agreement key.
class ClientPinExchange {
 public:
  explicit ClientPinExchange(IDeviceIo& io) : session_(io) {}

  // Must succeed before anything is read through Pin(), since the shared secret comes from Agree.
  // On a CTAPHID key the channel has to be open first because the agreement travels over it; an
  // APDU key goes straight to Agree.
  uint32_t Begin() {
    if (session_.Kind() == DeviceKind::None) return result::kBadArgument;
    if (session_.UsesFrames()) {
      const uint32_t rc = session_.OpenChannel(result::kUnexpectedReply);
      if (rc != result::kOk) return rc;
    }
    return pin_.Agree(session_);
  }

  // Begin, then the hash of the PIN the key holds, encrypted for it.
  uint32_t BeginWithPinHash(const char* pin, uint32_t pinLength, uint8_t pinHashEnc[16]) {
    const uint32_t rc = Begin();
    if (rc != result::kOk) return rc;
    // The hash is encrypted under the secret that Begin has just agreed, so it is of use only
    // within this exchange and cannot be kept for a later one.
    return pin_.EncryptPinHash(pin, pinLength, pinHashEnc);
  }

  KeySession& Session() { return session_; }
  const PinUvSession& Pin() const { return pin_; }

 private:
  KeySession session_;
  PinUvSession pin_;  // declared after the session: wiped before the lock is released
};

// Only the upper bound is checked here: a non-null PIN of length 0 passes.
bool PinLengthOk(const char* pin, uint32_t length) { return pin != nullptr && length <= kMaxPinLength; }

// getPinToken (u1Permission 0) or getPinUvAuthTokenUsingPinWithPermissions.
std::vector<uint8_t> BuildTokenRequest(const uint8_t platformKey[78], const uint8_t pinHashEnc[16],
                                       uint8_t u1Permission) {
  std::vector<uint8_t> out;
  CtapRequestWriter w(out);
  // The map head has to equal the number of pairs written below: parameters 1, 2, 3 and 6 make 4,
  // and a non-zero permission adds parameter 9, making 5. The same test therefore appears three
  // times and must change in all of them together.
  w.Byte(ctap::kClientPin).Map(u1Permission != 0 ? 5 : 4);
  w.Uint(1).Uint(1);
  w.Uint(2).Uint(u1Permission != 0 ? ctap::kGetPinTokenWithPermissions : ctap::kGetPinToken);
  // The platform key is already an encoded CBOR map, so it goes in as it stands, without a byte
  // string head.
  w.Uint(3).Raw(platformKey, kPlatformKeyLength);
  w.Uint(6).BytesOneByteLength(pinHashEnc, 16);
  if (u1Permission != 0) w.Uint(9).Uint(u1Permission);
  // A failed writer gives an empty vector instead of a partial request; the callers test for that
  // and send nothing.
  return w.Ok() ? out : std::vector<uint8_t>{};
}

uint32_t GetToken(IDeviceIo& io, const char* pin, uint32_t pinLength, uint8_t* token, uint32_t* tokenLength,
                  uint8_t u1Permission) {
  if (!PinLengthOk(pin, pinLength) || token == nullptr || tokenLength == nullptr) return result::kBadArgument;
  ClientPinExchange exchange(io);
  uint8_t pinHashEnc[16];
  uint32_t rc = exchange.BeginWithPinHash(pin, pinLength, pinHashEnc);
  if (rc != result::kOk) return rc;
  const PinUvSession& pinUv = exchange.Pin();
  KeySession& session = exchange.Session();
  uint8_t platformKey[kPlatformKeyLength];
  pinUv.PlatformKey(platformKey);
  const std::vector<uint8_t> request = BuildTokenRequest(platformKey, pinHashEnc, u1Permission);

  if (request.empty()) return result::kBadArgument;
  std::vector<uint8_t> payload;
  if (session.UsesFrames()) {
    RawReply reply;
    rc = session.CborFrame(request, reply);
    if (rc != result::kOk) return rc;
    // The channel is compared before the content, so a frame for another channel never has its
    // first byte returned as this key's status.
    if (!reply.ChannelIs(session.Cid())) return result::kUnexpectedReply;
    if (reply.Command() != ctaphid::kCbor || reply.Bcnt() >= 256 || !reply.Complete()) {
      // An error frame or an odd reply: its first payload byte is the answer,
      // but never a zero that would read as success.
      const int status = reply.bytes.size() > 7 ? reply.bytes[7] : 0;
      // Index 7 follows the frame's 4 channel bytes, 1 command byte and 2 length bytes. An error
      // frame carrying 0x31 returns 0x31, while a reply of 7 bytes or fewer, or one with 0 there,
      // returns kUnexpectedReply.
      return status > 0 ? static_cast<uint32_t>(status) : result::kUnexpectedReply;
    }
    payload.assign(reply.Payload(), reply.Payload() + reply.PayloadLength());
  } else {
    ApduReply reply;
    rc = session.PassThrough(request, LcForm::Short, reply);
    if (rc != result::kOk) return rc;
    if (!reply.StatusWordOk()) return result::kStatusWordBase + reply.sw;
    payload = std::move(reply.data);
  }

  // ReadPinTokenReply is not told the array's size, so the array has to hold the longest encrypted
  // token.
  uint8_t encrypted[kMaxEncryptedTokenLength];
  uint32_t encryptedLength = 0;
  rc = ReadPinTokenReply(payload.data(), static_cast<uint32_t>(payload.size()), encrypted, &encryptedLength);
  if (rc != result::kOk) return rc;
  SecretArray<kMaxEncryptedTokenLength> plain;
  rc = pinUv.Decrypt(encrypted, encryptedLength, plain.data());
  if (rc != result::kOk) return rc;
  // *tokenLength is the capacity on entry and the token's length on return. With a capacity of 16
  // and a 32-byte token, it becomes 32, nothing is copied, and the caller has to run the whole
  // exchange again.
  if (*tokenLength < encryptedLength) {
    *tokenLength = encryptedLength;
    return result::kBufferTooSmall;
  }
  std::memcpy(token, plain.data(), encryptedLength);
  *tokenLength = encryptedLength;
  return result::kOk;
}

}  // namespace

std::vector<uint8_t> BuildSetPinRequest(const uint8_t platformKey[78], const uint8_t pinAuth[16],
                                        const uint8_t newPinEnc[64]) {
  std::vector<uint8_t> out;
  CtapRequestWriter w(out);
  w.Byte(ctap::kClientPin).Map(5);
  w.Uint(1).Uint(1);
  w.Uint(2).Uint(ctap::kSetPin);
  w.Uint(3).Raw(platformKey, kPlatformKeyLength);
  w.Uint(4).BytesOneByteLength(pinAuth, 16);
  w.Uint(5).BytesOneByteLength(newPinEnc, 64);
  return w.Ok() ? out : std::vector<uint8_t>{};
}

std::vector<uint8_t> BuildChangePinRequest(const uint8_t platformKey[78], const uint8_t newPinEnc[64],
                                           const uint8_t pinAuth[16], const uint8_t pinHashEnc[16]) {
  std::vector<uint8_t> out;
  CtapRequestWriter w(out);
  w.Byte(ctap::kClientPin).Map(6);
  w.Uint(1).Uint(1);
  w.Uint(2).Uint(ctap::kChangePin);
  w.Uint(3).Raw(platformKey, kPlatformKeyLength);
  // The keys take newPinEnc before pinAuth here.
  w.Uint(5).BytesOneByteLength(newPinEnc, 64);
  w.Uint(4).BytesOneByteLength(pinAuth, 16);
  w.Uint(6).BytesOneByteLength(pinHashEnc, 16);
  return w.Ok() ? out : std::vector<uint8_t>{};
}

std::vector<uint8_t> BuildGetPinTokenRequest(const uint8_t platformKey[78], const uint8_t pinHashEnc[16],
                                             bool withConfigPermission) {
  // Permission 0 selects the plain getPinToken form with 4 parameters.
  return BuildTokenRequest(platformKey, pinHashEnc, withConfigPermission ? ctap::kPermissionAuthenticatorConfig : 0);
}

uint32_t FidoSetPin(IDeviceIo& io, const char* pin, uint32_t pinLength) {
  if (!PinLengthOk(pin, pinLength)) return result::kBadArgument;
  ClientPinExchange exchange(io);
  uint32_t rc = exchange.Begin();
  if (rc != result::kOk) return rc;
  const PinUvSession& pinUv = exchange.Pin();
  KeySession& session = exchange.Session();

  uint8_t newPinEnc[kPinBlockLength];
  rc = pinUv.EncryptNewPin(pin, pinLength, newPinEnc);
  if (rc != result::kOk) return rc;
  uint8_t pinAuth[kPinAuthLength];
  // The authentication value covers the encrypted PIN block, not the PIN itself, so encryption has
  // to come first.
  rc = pinUv.Authenticate(newPinEnc, kPinBlockLength, pinAuth);
  if (rc != result::kOk) return rc;
  uint8_t platformKey[kPlatformKeyLength];
  pinUv.PlatformKey(platformKey);
  const std::vector<uint8_t> request = BuildSetPinRequest(platformKey, pinAuth, newPinEnc);
  if (request.empty()) return result::kBadArgument;

  if (session.UsesFrames()) {
    RawReply reply;
    rc = session.CborFrame(request, reply);
    if (rc != result::kOk) return rc;
    // Success is exactly one payload byte of zero. Any other reply becomes kUnexpectedReply, so
    // the key's own status is not passed on here, unlike in FidoChangePin.
    const bool ok = session.IsCborReply(reply) && reply.Bcnt() == 1 && reply.PayloadByte(0) == 0;
    return ok ? result::kOk : result::kUnexpectedReply;
  }
  ApduReply reply;
  rc = session.PassThrough(request, LcForm::Short, reply);
  if (rc != result::kOk) return rc;
  return reply.Status() == 0 ? result::kOk : result::kUnexpectedReply;
}

uint32_t FidoChangePin(IDeviceIo& io, const char* currentPin, uint32_t currentLength, const char* newPin,
                       uint32_t newLength) {
  if (!PinLengthOk(currentPin, currentLength) || !PinLengthOk(newPin, newLength)) return result::kBadArgument;
  ClientPinExchange exchange(io);
  uint8_t pinHashEnc[16];
  uint32_t rc = exchange.BeginWithPinHash(currentPin, currentLength, pinHashEnc);
  if (rc != result::kOk) return rc;
  const PinUvSession& pinUv = exchange.Pin();
  KeySession& session = exchange.Session();
  // One 80-byte buffer serves twice: all of it is authenticated, and its first 64 bytes are passed
  // on as newPinEnc.
  uint8_t authInput[kPinBlockLength + 16];  // newPinEnc followed by pinHashEnc
  rc = pinUv.EncryptNewPin(newPin, newLength, authInput);
  if (rc != result::kOk) return rc;
  std::memcpy(authInput + kPinBlockLength, pinHashEnc, 16);
  uint8_t pinAuth[kPinAuthLength];
  rc = pinUv.Authenticate(authInput, sizeof authInput, pinAuth);
  if (rc != result::kOk) return rc;
  uint8_t platformKey[kPlatformKeyLength];
  pinUv.PlatformKey(platformKey);
  // newPinEnc comes before pinAuth here, the reverse of BuildSetPinRequest; both are byte
  // pointers, so the compiler would not notice a swap.
  const std::vector<uint8_t> request = BuildChangePinRequest(platformKey, authInput, pinAuth, pinHashEnc);
  if (request.empty()) return result::kBadArgument;

  if (session.UsesFrames()) {
    RawReply reply;
    rc = session.CborFrame(request, reply);
    if (rc != result::kOk) return rc;
    if (!session.IsCborReply(reply) || reply.PayloadByte(0) < 0) return result::kUnexpectedReply;
    // The key's status is returned unchanged, so a caller can tell a wrong current PIN (0x31) from
    // other refusals. A negative PayloadByte means there is no status to return.
    return static_cast<uint32_t>(reply.PayloadByte(0));
  }
  ApduReply reply;
  rc = session.PassThrough(request, LcForm::Short, reply);
  if (rc != result::kOk) return rc;
  if (!reply.StatusWordOk()) return result::kStatusWordBase + reply.sw;
  return reply.Status() < 0 ? result::kUnexpectedReply : static_cast<uint32_t>(reply.Status());
}

uint32_t FidoGetPinToken(IDeviceIo& io, const char* pin, uint32_t pinLength, uint8_t* token, uint32_t* tokenLength) {
  return GetToken(io, pin, pinLength, token, tokenLength, 0);
}

uint32_t FidoGetPinTokenWithPermissions(IDeviceIo& io, const char* pin, uint32_t pinLength, uint8_t* token,
                                        uint32_t* tokenLength) {
  if (!Offers(io.Kind(), KeyCommand::PinTokenWithPermissions)) return result::kNotAvailable;
  return GetToken(io, pin, pinLength, token, tokenLength, ctap::kPermissionAuthenticatorConfig);
}

uint32_t FidoGetPinTokenWithPermission(IDeviceIo& io, const char* pin, uint32_t pinLength, uint8_t u1Permission,
                                       uint8_t* token, uint32_t* tokenLength) {
  // Zero is refused because GetToken would take it as a request for a token without permissions.
  // This comes before the Offers test, so zero gives kBadArgument on every kind of key.
  if (u1Permission == 0) return result::kBadArgument;
  if (!Offers(io.Kind(), KeyCommand::PinTokenWithPermissions)) return result::kNotAvailable;
  return GetToken(io, pin, pinLength, token, tokenLength, u1Permission);
}

}  // namespace vireo
