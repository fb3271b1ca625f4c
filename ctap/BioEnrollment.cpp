#include "ctap/BioEnrollment.h"

#include <cstring>

#include "ctap/CtapCbor.h"
#include "ctap/CtapCommands.h"
#include "ctap/PinProtocol.h"
#include "support/Log.h"
#include "support/Result.h"
#include "support/Secure.h"
#include "transport/Capabilities.h"
#include "transport/KeySession.h"

namespace vireo {
namespace {

constexpr uint8_t kModalityFingerprint = 0x01;
constexpr uint8_t kEnrollBegin = 0x01;
constexpr uint8_t kEnrollCaptureNextSample = 0x02;
constexpr uint8_t kCancelCurrentEnrollment = 0x03;
constexpr uint8_t kEnumerateEnrollments = 0x04;
constexpr uint8_t kSetFriendlyName = 0x05;
constexpr uint8_t kRemoveEnrollment = 0x06;
constexpr uint8_t kErrKeepAliveCancel = 0x2D;

const std::vector<uint8_t> kCancelEnrollmentRequest = {ctap::kBioEnrollment, 0xA2, 0x01, kModalityFingerprint,
                                                       0x02, kCancelCurrentEnrollment};

// {3: 20000}: the per-sample time-out, key 3 of the subcommand parameters.
void WriteTimeoutParam(CtapRequestWriter& w) { w.Uint(3).Uint(kSampleTimeoutMs); }

// One CTAP2 request on the session: a CBOR frame while its channel is open,
// else the pass-through APDU with the extended Lc (whose status word these
// commands do not look at). `payload` gets the status byte and the map.
uint32_t Exchange(KeySession& session, const std::vector<uint8_t>& request, std::vector<uint8_t>& payload,
                  uint32_t frameCapacity = kDefaultReplyCapacity) {
  Wipe(payload);
  payload.clear();
  if (request.empty()) return result::kBadArgument;
  if (session.ChannelOpen()) {
    RawReply reply;
    const uint32_t rc = session.CborFrame(request, reply, frameCapacity);
    if (rc != result::kOk) return rc;
    if (!session.IsCborReply(reply) || reply.PayloadLength() == 0) return result::kUnexpectedReply;
    payload.assign(reply.Payload(), reply.Payload() + reply.PayloadLength());
    return result::kOk;
  }
  ApduReply reply;
  const uint32_t rc = session.PassThrough(request, LcForm::Extended, reply);
  if (rc != result::kOk) return rc;
  if (reply.data.empty()) return result::kUnexpectedReply;
  payload = reply.data;
  return result::kOk;
}

// A payload that may carry an encrypted token: wiped when done.
struct SecretPayload {
  std::vector<uint8_t> bytes;
  ~SecretPayload() { Wipe(bytes); }
  const uint8_t* data() const { return bytes.data(); }
  uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};

uint32_t OpenChannelIfFrames(KeySession& session) {
  if (session.Kind() == DeviceKind::None) return result::kBadArgument;
  return session.UsesFrames() ? session.OpenChannel(result::kUnexpectedReply) : result::kOk;
}

// getPinUvAuthTokenUsingUvWithPermissions on the session (frames when its
// channel is open). A key that refuses the family's permission 0x04 as
// unauthorized is asked once more with the standard 0x08.
uint32_t RequestUvToken(KeySession& session, UvTokenForm form, uint8_t* token, uint32_t* tokenLength,
                        uint8_t firstPermission = kVendorBioPermission) {
  if (token == nullptr || tokenLength == nullptr) return result::kBadArgument;
  uint8_t permission = firstPermission;
  for (;;) {
    PinUvSession pinUv;
    uint32_t rc = pinUv.Agree(session);
    if (rc != result::kOk) return rc;
    uint8_t platformKey[kPlatformKeyAgreementKeyLength];
    pinUv.PlatformKey(platformKey);
    SecretPayload payload;
    rc = Exchange(session, BuildUvTokenRequest(platformKey, form, permission), payload.bytes);
    if (rc != result::kOk) return rc;
    if (form == UvTokenForm::WithPermissions && permission == kVendorBioPermission &&
        payload.bytes[0] == kErrUnauthorizedPermission) {
      permission = kPermissionBioEnrollment;
      continue;
    }
    SecretArray<kMaxEncryptedTokenLength> encrypted;
    uint32_t encryptedLength = 0;
    rc = ReadBioTokenReply(payload.data(), payload.size(), encrypted.data(), &encryptedLength);
    if (rc != result::kOk) return rc;
    SecretArray<kMaxEncryptedTokenLength> plain;
    rc = pinUv.Decrypt(encrypted.data(), encryptedLength, plain.data());
    if (rc != result::kOk) return rc;
    if (*tokenLength < encryptedLength) {
      *tokenLength = encryptedLength;
      return result::kBufferTooSmall;
    }
    std::memcpy(token, plain.data(), encryptedLength);
    *tokenLength = encryptedLength;
    return result::kOk;
  }
}

uint32_t GetUvRetries(KeySession& session, uint32_t* retries) {
  if (retries == nullptr) return result::kBadArgument;
  uint32_t rc = OpenChannelIfFrames(session);
  if (rc != result::kOk) return rc;
  static const std::vector<uint8_t> kGetUvRetries = {ctap::kClientPin, 0xA2, 0x01, 0x01, 0x02, ctap::kGetUvRetries};
  std::vector<uint8_t> payload;
  rc = Exchange(session, kGetUvRetries, payload);
  if (rc != result::kOk) return rc;
  return ReadUvRetriesReply(payload.data(), static_cast<uint32_t>(payload.size()), retries);
}

bool TokenOk(const uint8_t* token, uint32_t tokenLength) {
  return token != nullptr && tokenLength != 0 && tokenLength <= 64;
}

// The token a bio-enrollment command is made with: the caller's, or the one
// taken in its place. A key that follows CTAP 2.1 grants the family's 0x04
// (credential management there) and then refuses the bio-enrollment command
// made with it (0x33 or 0x40); it is asked once for a token with 0x08 (it
// waits for a finger again), and the command is made again with that one,
// which is wiped when the command ends.
class BioToken {
 public:
  BioToken(const uint8_t* token, uint32_t tokenLength) : caller_(token), callerLength_(tokenLength) {}
  const uint8_t* Data() const { return renewed_ ? own_.data() : caller_; }
  uint32_t Length() const { return renewed_ ? ownLength_ : callerLength_; }

  // Whether this reply asks for the renewal, which has not been tried yet.
  // Only over frames: these keys take the token request on CTAPHID alone.
  bool ShouldRenew(const KeySession& session, const std::vector<uint8_t>& payload) const {
    return !tried_ && session.UsesFrames() && !payload.empty() &&
           (payload[0] == ctap::kErrPinAuthInvalid || payload[0] == kErrUnauthorizedPermission);
  }
  // 0, or the result of the token request.
  uint32_t Renew(KeySession& session) {
    tried_ = true;
    ownLength_ = static_cast<uint32_t>(own_.size());
    if (session.Source().logs) OX_LOG(2, "bio enrollment refused the token: asking for one with permission 0x08");
    const uint32_t rc = RequestUvToken(session, UvTokenForm::WithPermissions, own_.data(), &ownLength_,
                                       kPermissionBioEnrollment);
    renewed_ = rc == result::kOk;
    return rc;
  }

 private:
  const uint8_t* caller_;
  uint32_t callerLength_;
  SecretArray<kMaxEncryptedTokenLength> own_;
  uint32_t ownLength_ = 0;
  bool tried_ = false;
  bool renewed_ = false;
};

// pinUvAuthParam of a bio-enrollment request: HMAC(token, modality,
// subcommand, subcommand parameters).
uint32_t BioAuth(const uint8_t* token, uint32_t tokenLength, uint8_t subCommand, const std::vector<uint8_t>& params,
                 uint8_t out[kPinAuthLength]) {
  std::vector<uint8_t> message = {kModalityFingerprint, subCommand};
  message.insert(message.end(), params.begin(), params.end());
  return PinUvAuthenticate(token, tokenLength, message.data(), static_cast<uint32_t>(message.size()), out);
}

// 40 A5 01 01 02 sub 03 [params] 04 01 05 50 [auth], or without params A4.
std::vector<uint8_t> BuildAuthenticatedRequest(uint8_t subCommand, const std::vector<uint8_t>& params,
                                               const uint8_t auth[kPinAuthLength]) {
  std::vector<uint8_t> out;
  CtapRequestWriter w(out);
  w.Byte(ctap::kBioEnrollment).Map(params.empty() ? 4 : 5);
  w.Uint(1).Uint(kModalityFingerprint);
  w.Uint(2).Uint(subCommand);
  if (!params.empty()) w.Uint(3).Raw(params.data(), params.size());
  w.Uint(4).Uint(1);
  w.Uint(5).BytesShort(auth, kPinAuthLength);
  return w.Ok() ? out : std::vector<uint8_t>{};
}

// Sends an authenticated request; `payload` gets the reply. The token is
// renewed once when the key asks for it (BioToken).
uint32_t AuthenticatedExchange(KeySession& session, uint8_t subCommand, const std::vector<uint8_t>& params,
                               BioToken& token, std::vector<uint8_t>& payload, uint32_t capacity) {
  for (;;) {
    uint8_t auth[kPinAuthLength];
    uint32_t rc = BioAuth(token.Data(), token.Length(), subCommand, params, auth);
    if (rc != result::kOk) return rc;
    rc = Exchange(session, BuildAuthenticatedRequest(subCommand, params, auth), payload, capacity);
    if (rc != result::kOk || !token.ShouldRenew(session, payload)) return rc;
    if (const uint32_t renewed = token.Renew(session); renewed != result::kOk) return renewed;
  }
}

// Sends an authenticated request whose reply is only a status: 0 or 1 (or
// the result of a token request the key asked for).
uint32_t SendAuthenticated(IDeviceIo& io, uint8_t subCommand, const std::vector<uint8_t>& params,
                           const uint8_t* token, uint32_t tokenLength) {
  KeySession session(io);
  uint32_t rc = OpenChannelIfFrames(session);
  if (rc != result::kOk) return rc;
  BioToken held(token, tokenLength);
  std::vector<uint8_t> payload;
  rc = AuthenticatedExchange(session, subCommand, params, held, payload, kDefaultReplyCapacity);
  if (rc != result::kOk) return rc;
  return payload[0] == 0 ? result::kOk : result::kUnexpectedReply;
}

}  // namespace

std::vector<uint8_t> BuildUvTokenRequest(const uint8_t platformKey[78], UvTokenForm form, uint8_t permission) {
  std::vector<uint8_t> out;
  CtapRequestWriter w(out);
  const bool withPermissions = form == UvTokenForm::WithPermissions;
  w.Byte(ctap::kClientPin).Map(withPermissions ? 4 : 3);
  w.Uint(1).Uint(1);
  w.Uint(2).Uint(ctap::kGetUvTokenWithPermissions);
  w.Uint(3).Raw(platformKey, kPlatformKeyAgreementKeyLength);
  if (withPermissions) w.Uint(9).Uint(permission);
  return w.Ok() ? out : std::vector<uint8_t>{};
}

std::vector<uint8_t> BuildEnrollRequest(bool begin, const uint8_t templateId[2], const uint8_t* auth) {
  std::vector<uint8_t> out;
  CtapRequestWriter w(out);
  w.Byte(auth != nullptr ? ctap::kBioEnrollment : ctap::kVendorBioEnrollment).Map(auth != nullptr ? 5 : 3);
  w.Uint(1).Uint(kModalityFingerprint);
  w.Uint(2).Uint(begin ? kEnrollBegin : kEnrollCaptureNextSample);
  w.Uint(3);
  if (begin) {
    w.Map(1);
  } else {
    w.Map(2).Uint(1).BytesShort(templateId, 2);
  }
  WriteTimeoutParam(w);
  if (auth != nullptr) {
    w.Uint(4).Uint(1);
    w.Uint(5).BytesShort(auth, kPinAuthLength);
  }
  return w.Ok() ? out : std::vector<uint8_t>{};
}

std::vector<uint8_t> BuildSetNameParams(uint8_t templateId, const uint8_t* name, uint8_t nameLength) {
  const uint8_t id[2] = {0x00, templateId};
  std::vector<uint8_t> out;
  CtapRequestWriter w(out);
  w.Map(2).Uint(1).BytesShort(id, 2).Uint(2).Text(name, nameLength);
  return w.Ok() ? out : std::vector<uint8_t>{};
}

uint32_t FidoGetBioEnrollToken(IDeviceIo& io, uint8_t* token, uint32_t* tokenLength) {
  if (!Offers(io.Kind(), KeyCommand::BioEnrollToken)) return result::kNotAvailable;
  KeySession session(io);
  const uint32_t rc = OpenChannelIfFrames(session);
  if (rc != result::kOk) return rc;
  return RequestUvToken(session, UvTokenForm::WithPermissions, token, tokenLength);
}

uint32_t FidoGetUvToken(IDeviceIo& io, uint8_t* token, uint32_t* tokenLength) {
  KeySession session(io);
  uint32_t rc = OpenChannelIfFrames(session);
  if (rc != result::kOk) return rc;
  // The keys that take this form answer it in ApduMode after an INIT.
  session.CloseChannel();
  return RequestUvToken(session, UvTokenForm::WithoutPermissions, token, tokenLength);
}

uint32_t FidoBioGetInfo(IDeviceIo& io, uint32_t* retries) {
  KeySession session(io);
  return GetUvRetries(session, retries);
}

uint32_t FidoBioVerify(IDeviceIo& io, UvTokenForm form, uint8_t* token, uint32_t* tokenLength, uint32_t* retries) {
  if (token == nullptr || tokenLength == nullptr || retries == nullptr) return result::kBadArgument;
  KeySession session(io);
  uint32_t rc = OpenChannelIfFrames(session);
  if (rc != result::kOk) return rc;
  if (form == UvTokenForm::WithoutPermissions) session.CloseChannel();
  rc = RequestUvToken(session, form, token, tokenLength);
  switch (rc) {
    case ctap::kErrUserActionTimeout:
      return result::kFingerprintTimedOut;
    case kErrKeepAliveCancel:
      return result::kFingerprintCancelled;
    case ctap::kErrPinInvalid:
    case ctap::kErrUvInvalid: {
      session.CloseChannel();
      const uint32_t infoRc = GetUvRetries(session, retries);
      // Not 0: that would read as a locked sensor.
      if (infoRc != result::kOk) *retries = kRetriesUnknown;
      return result::kFingerprintMismatch;
    }
    default:
      return rc;
  }
}

uint32_t FidoBioEnroll(IDeviceIo& io, const uint8_t* token, uint32_t tokenLength, EnrollmentControl& control,
                       uint8_t* templateId) {
  control.u1Remainings.store(kFullEnrollmentSamples);
  control.cancelRequested.store(false);
  if (token != nullptr && !TokenOk(token, tokenLength)) return result::kBadArgument;
  KeySession session(io);
  uint32_t rc = OpenChannelIfFrames(session);
  if (rc != result::kOk) return rc;

  uint8_t id[2] = {0, 0};
  uint8_t auth[kPinAuthLength];
  std::vector<uint8_t> request;
  std::vector<uint8_t> params;
  BioToken held(token, tokenLength);
  const auto buildBegin = [&]() -> uint32_t {
    params.clear();
    CtapRequestWriter w(params);
    w.Map(1);
    WriteTimeoutParam(w);
    if (token != nullptr) {
      if (const uint32_t authRc = BioAuth(held.Data(), held.Length(), kEnrollBegin, params, auth);
          authRc != result::kOk) {
        return authRc;
      }
    }
    request = BuildEnrollRequest(true, id, token != nullptr ? auth : nullptr);
    return result::kOk;
  };
  rc = buildBegin();
  if (rc != result::kOk) return rc;

  for (int captures = 0;; ++captures) {
    std::vector<uint8_t> payload;
    rc = Exchange(session, request, payload);
    if (rc != result::kOk) return rc;
    // enrollBegin refused for the token's permission: once more with a
    // token of the standard one.
    if (captures == 0 && token != nullptr && held.ShouldRenew(session, payload)) {
      if (const uint32_t renewed = held.Renew(session); renewed != result::kOk) return renewed;
      rc = buildBegin();
      if (rc != result::kOk) return rc;
      rc = Exchange(session, request, payload);
      if (rc != result::kOk) return rc;
    }
    if (session.UsesFrames() && control.cancelRequested.exchange(false)) {
      rc = Exchange(session, kCancelEnrollmentRequest, payload);
      if (rc != result::kOk) return rc;
      return payload[0] == 0 ? result::kOk : result::kUnexpectedReply;
    }
    uint8_t remaining = 0;
    if (ReadEnrollReply(payload.data(), static_cast<uint32_t>(payload.size()), id, &remaining) != result::kOk) {
      return result::kUnexpectedReply;
    }
    control.u1Remainings.store(remaining);
    if (remaining == 0) break;
    if (captures >= kMaxEnrollCaptureRequests) return result::kUnexpectedReply;
    if (session.Source().logs) OX_LOG(2, ">>>_FidoHidFpEnroll, m_u1remainings=%08X", remaining);
    if (token != nullptr) {
      params.clear();
      CtapRequestWriter w(params);
      w.Map(2).Uint(1).BytesShort(id, 2);
      WriteTimeoutParam(w);
      rc = BioAuth(held.Data(), held.Length(), kEnrollCaptureNextSample, params, auth);
      if (rc != result::kOk) return rc;
    }
    request = BuildEnrollRequest(false, id, token != nullptr ? auth : nullptr);
  }
  if (templateId != nullptr) *templateId = id[1];
  return result::kOk;
}

uint32_t FidoBioEnumerate(IDeviceIo& io, const uint8_t* token, uint32_t tokenLength, EnrollmentList* list) {
  if (list == nullptr || !TokenOk(token, tokenLength)) return result::kBadArgument;
  KeySession session(io);
  uint32_t rc = OpenChannelIfFrames(session);
  if (rc != result::kOk) return rc;
  BioToken held(token, tokenLength);
  std::vector<uint8_t> payload;
  rc = AuthenticatedExchange(session, kEnumerateEnrollments, {}, held, payload, kEnumerateReplyCapacity);
  if (rc != result::kOk) return rc;
  return ReadEnrollmentList(payload.data(), static_cast<uint32_t>(payload.size()), list);
}

uint32_t FidoBioSetName(IDeviceIo& io, uint8_t templateId, const uint8_t* name, uint32_t nameLength,
                        const uint8_t* token, uint32_t tokenLength) {
  if (name == nullptr || nameLength == 0 || nameLength > kMaxBioFriendlyName || !TokenOk(token, tokenLength)) {
    return result::kBadArgument;
  }
  const std::vector<uint8_t> params = BuildSetNameParams(templateId, name, static_cast<uint8_t>(nameLength));
  return SendAuthenticated(io, kSetFriendlyName, params, token, tokenLength);
}

uint32_t FidoBioRemove(IDeviceIo& io, uint8_t templateId, const uint8_t* token, uint32_t tokenLength) {
  if (!TokenOk(token, tokenLength)) return result::kBadArgument;
  const uint8_t id[2] = {0x00, templateId};
  std::vector<uint8_t> params;
  CtapRequestWriter(params).Map(1).Uint(1).BytesShort(id, 2);
  return SendAuthenticated(io, kRemoveEnrollment, params, token, tokenLength);
}

uint32_t FidoBioCancel(IDeviceIo& io, int mode, EnrollmentControl& control) {
  if (mode != 1 && mode != 2) return result::kBadArgument;
  static constexpr uint8_t kCancelAll[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  io.SetCancel(kCancelAll);
  if (io.Kind() == DeviceKind::Ctaphid) {
    if (mode == 2) control.cancelRequested.store(true);
    return result::kOk;
  }
  // No packet of a running exchange carries a cancel to these keys: the
  // cancel request goes out at once, beside it.
  const std::vector<uint8_t> apdu = BuildPassThroughApdu(
      kCancelEnrollmentRequest.data(), static_cast<uint32_t>(kCancelEnrollmentRequest.size()), LcForm::Extended);
  std::vector<uint8_t> reply(kDefaultReplyCapacity);
  uint32_t replyLength = kDefaultReplyCapacity;
  const uint32_t rc = io.TransmitAside(apdu.data(), static_cast<uint32_t>(apdu.size()), reply.data(), &replyLength);
  if (rc != result::kOk) return rc;
  // Data (the CTAP2 status) and the status word, which these commands ignore.
  if (replyLength < 3 || replyLength > reply.size()) return result::kUnexpectedReply;
  return reply[0] == 0 ? result::kOk : result::kUnexpectedReply;
}

}  // namespace vireo
