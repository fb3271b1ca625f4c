#include "ctap/ClientPin.h"

#include <cstring>
#include <optional>

#include "ctap/CtapCarrier.h"
#include "ctap/CtapCbor.h"
#include "ctap/PinProtocol.h"
#include "support/Result.h"

namespace vireo {

namespace {

constexpr uint32_t kPlatformKeyLength = kPlatformKeyAgreementKeyLength;

// The carrier and key agreement of one clientPIN operation. On a CTAPHID key
// it holds raw mode on and a channel of its own for its lifetime.
class ClientPinExchange {
 public:
  explicit ClientPinExchange(IDeviceIo& io) : io_(io), hid_(io.Kind() == DeviceKind::Ctaphid) {}

  // Raw mode and INIT (CTAPHID), then the key agreement.
  uint32_t Begin() {
    if (io_.Kind() == DeviceKind::None) return result::kBadArgument;
    if (hid_) {
      raw_.emplace(io_);
      const uint32_t rc = OpenFreshChannel(io_, cid_, result::kUnexpectedReply);
      if (rc != result::kOk) return rc;
    }
    return session_.Agree(io_, hid_ ? &cid_ : nullptr);
  }

  bool Hid() const { return hid_; }
  const ChannelId& Cid() const { return cid_; }
  const PinUvSession& Session() const { return session_; }

  uint32_t SendHid(const std::vector<uint8_t>& request, RawReply& reply) {
    return SendCborFrame(io_, cid_, request, reply);
  }
  uint32_t SendApdu(const std::vector<uint8_t>& request, ApduReply& reply) {
    return SendPassThrough(io_, request, LcForm::Short, reply);
  }

 private:
  IDeviceIo& io_;
  const bool hid_;
  ChannelId cid_{};
  std::optional<RawFrameScope> raw_;  // declared before the session: the session is wiped first
  PinUvSession session_;
};

bool PinLengthOk(const char* pin, uint32_t length) { return pin != nullptr && length <= kMaxPinLength; }

uint32_t GetToken(IDeviceIo& io, const char* pin, uint32_t pinLength, uint8_t* token, uint32_t* tokenLength,
                  bool withConfigPermission) {
  if (!PinLengthOk(pin, pinLength) || token == nullptr || tokenLength == nullptr) return result::kBadArgument;
  ClientPinExchange exchange(io);
  uint32_t rc = exchange.Begin();
  if (rc != result::kOk) return rc;
  const PinUvSession& session = exchange.Session();

  uint8_t pinHashEnc[16];
  rc = session.EncryptPinHash(pin, pinLength, pinHashEnc);
  if (rc != result::kOk) return rc;
  uint8_t platformKey[kPlatformKeyLength];
  session.PlatformKey(platformKey);
  const std::vector<uint8_t> request = BuildGetPinTokenRequest(platformKey, pinHashEnc, withConfigPermission);

  std::vector<uint8_t> payload;
  if (exchange.Hid()) {
    RawReply reply;
    rc = exchange.SendHid(request, reply);
    if (rc != result::kOk) return rc;
    if (!reply.ChannelIs(exchange.Cid())) return result::kUnexpectedReply;
    if (reply.Command() != ctaphid::kCbor || reply.Bcnt() >= 256 || !reply.Complete()) {
      // An error frame or an odd reply: its first payload byte is the answer,
      // but never a zero that would read as success.
      const int status = reply.bytes.size() > 7 ? reply.bytes[7] : 0;
      return status > 0 ? static_cast<uint32_t>(status) : result::kUnexpectedReply;
    }
    payload.assign(reply.Payload(), reply.Payload() + reply.PayloadLength());
  } else {
    ApduReply reply;
    rc = exchange.SendApdu(request, reply);
    if (rc != result::kOk) return rc;
    if (!reply.StatusWordOk()) return result::kStatusWordBase + reply.sw;
    payload = std::move(reply.data);
  }

  uint8_t encrypted[kMaxEncryptedTokenLength];
  uint32_t encryptedLength = 0;
  rc = ReadPinTokenReply(payload.data(), static_cast<uint32_t>(payload.size()), encrypted, &encryptedLength);
  if (rc != result::kOk) return rc;
  SecretArray<kMaxEncryptedTokenLength> plain;
  rc = session.Decrypt(encrypted, encryptedLength, plain.data());
  if (rc != result::kOk) return rc;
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
  return out;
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
  return out;
}

std::vector<uint8_t> BuildGetPinTokenRequest(const uint8_t platformKey[78], const uint8_t pinHashEnc[16],
                                             bool withConfigPermission) {
  std::vector<uint8_t> out;
  CtapRequestWriter w(out);
  w.Byte(ctap::kClientPin).Map(withConfigPermission ? 5 : 4);
  w.Uint(1).Uint(1);
  w.Uint(2).Uint(withConfigPermission ? ctap::kGetPinTokenWithPermissions : ctap::kGetPinToken);
  w.Uint(3).Raw(platformKey, kPlatformKeyLength);
  w.Uint(6).BytesOneByteLength(pinHashEnc, 16);
  if (withConfigPermission) w.Uint(9).Uint(ctap::kPermissionAuthenticatorConfig);
  return out;
}

uint32_t FidoSetPin(IDeviceIo& io, const char* pin, uint32_t pinLength) {
  if (!PinLengthOk(pin, pinLength)) return result::kBadArgument;
  ClientPinExchange exchange(io);
  uint32_t rc = exchange.Begin();
  if (rc != result::kOk) return rc;
  const PinUvSession& session = exchange.Session();

  uint8_t newPinEnc[kPinBlockLength];
  rc = session.EncryptNewPin(pin, pinLength, newPinEnc);
  if (rc != result::kOk) return rc;
  uint8_t pinAuth[kPinAuthLength];
  rc = session.Authenticate(newPinEnc, kPinBlockLength, pinAuth);
  if (rc != result::kOk) return rc;
  uint8_t platformKey[kPlatformKeyLength];
  session.PlatformKey(platformKey);
  const std::vector<uint8_t> request = BuildSetPinRequest(platformKey, pinAuth, newPinEnc);

  if (exchange.Hid()) {
    RawReply reply;
    rc = exchange.SendHid(request, reply);
    if (rc != result::kOk) return rc;
    const bool ok = IsCborReplyOn(reply, exchange.Cid()) && reply.Bcnt() == 1 && reply.PayloadByte(0) == 0;
    return ok ? result::kOk : result::kUnexpectedReply;
  }
  ApduReply reply;
  rc = exchange.SendApdu(request, reply);
  if (rc != result::kOk) return rc;
  return reply.Status() == 0 ? result::kOk : result::kUnexpectedReply;
}

uint32_t FidoChangePin(IDeviceIo& io, const char* currentPin, uint32_t currentLength, const char* newPin,
                       uint32_t newLength) {
  if (!PinLengthOk(currentPin, currentLength) || !PinLengthOk(newPin, newLength)) return result::kBadArgument;
  ClientPinExchange exchange(io);
  uint32_t rc = exchange.Begin();
  if (rc != result::kOk) return rc;
  const PinUvSession& session = exchange.Session();

  uint8_t pinHashEnc[16];
  rc = session.EncryptPinHash(currentPin, currentLength, pinHashEnc);
  if (rc != result::kOk) return rc;
  uint8_t authInput[kPinBlockLength + 16];  // newPinEnc followed by pinHashEnc
  rc = session.EncryptNewPin(newPin, newLength, authInput);
  if (rc != result::kOk) return rc;
  std::memcpy(authInput + kPinBlockLength, pinHashEnc, 16);
  uint8_t pinAuth[kPinAuthLength];
  rc = session.Authenticate(authInput, sizeof authInput, pinAuth);
  if (rc != result::kOk) return rc;
  uint8_t platformKey[kPlatformKeyLength];
  session.PlatformKey(platformKey);
  const std::vector<uint8_t> request = BuildChangePinRequest(platformKey, authInput, pinAuth, pinHashEnc);

  if (exchange.Hid()) {
    RawReply reply;
    rc = exchange.SendHid(request, reply);
    if (rc != result::kOk) return rc;
    if (!IsCborReplyOn(reply, exchange.Cid()) || reply.PayloadByte(0) < 0) return result::kUnexpectedReply;
    return static_cast<uint32_t>(reply.PayloadByte(0));
  }
  ApduReply reply;
  rc = exchange.SendApdu(request, reply);
  if (rc != result::kOk) return rc;
  if (!reply.StatusWordOk()) return result::kStatusWordBase + reply.sw;
  return reply.Status() < 0 ? result::kUnexpectedReply : static_cast<uint32_t>(reply.Status());
}

uint32_t FidoGetPinToken(IDeviceIo& io, const char* pin, uint32_t pinLength, uint8_t* token, uint32_t* tokenLength) {
  return GetToken(io, pin, pinLength, token, tokenLength, false);
}

uint32_t FidoGetPinTokenWithPermissions(IDeviceIo& io, const char* pin, uint32_t pinLength, uint8_t* token,
                                        uint32_t* tokenLength) {
  if (io.Kind() != DeviceKind::Ctaphid) return result::kNotAvailable;
  return GetToken(io, pin, pinLength, token, tokenLength, true);
}

}  // namespace vireo
