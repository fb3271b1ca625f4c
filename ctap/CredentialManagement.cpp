#include "ctap/CredentialManagement.h"

#include <algorithm>
#include <cstring>

#include "ctap/CborBounds.h"
#include "ctap/ClientPin.h"
#include "ctap/CtapCbor.h"
#include "ctap/CtapCommands.h"
#include "ctap/PinProtocol.h"
#include "support/Result.h"
#include "support/Secure.h"
#include "transport/Capabilities.h"
#include "transport/KeySession.h"

namespace vireo {
namespace {

constexpr uint8_t kCmdCredentialManagement = 0x0A;
constexpr uint8_t kCmdCredentialManagementPreview = 0x41;
constexpr uint8_t kGetCredsMetadata = 0x01;
constexpr uint8_t kEnumerateRpsBegin = 0x02;
constexpr uint8_t kEnumerateRpsGetNextRp = 0x03;
constexpr uint8_t kEnumerateCredentialsBegin = 0x04;
constexpr uint8_t kEnumerateCredentialsGetNextCredential = 0x05;
constexpr uint8_t kDeleteCredential = 0x06;
constexpr uint8_t kUpdateUserInformation = 0x07;
constexpr uint8_t kErrNoCredentials = 0x2E;
constexpr uint32_t kRpIdHashLength = 32;
constexpr size_t kMaxTextLength = 255;  // what a request may carry back

// One reply map, read in place after the strict walk.
class ReplyMap {
 public:
  // payload[0] is the status; a zero status with nothing after it is an empty map.
  bool Load(const uint8_t* payload, uint32_t length) {
    if (payload == nullptr || length < 2 || payload[0] != 0) return false;
    map_ = CborView::Walked(payload + 1, length - 1);
    return map_.IsMap();
  }
  CborView Get(uint64_t key) const { return map_.Get(key); }

 private:
  CborView map_;
};

// A definite text of at most `limit` bytes.
bool ReadText(const CborView& item, size_t limit, std::string* out) {
  if (!item.IsText() || item.Argument() > limit) return false;
  out->assign(reinterpret_cast<const char*>(item.Content()), static_cast<size_t>(item.Argument()));
  return true;
}

// A definite byte string of `minimum` to `limit` bytes.
bool ReadBytes(const CborView& item, size_t minimum, size_t limit, std::vector<uint8_t>* out) {
  if (!item.IsBytes() || item.Argument() < minimum || item.Argument() > limit) return false;
  out->assign(item.Content(), item.Content() + item.Argument());
  return true;
}

bool ReadCount(const CborView& item, uint32_t* out) {
  if (!item.IsUint() || item.Argument() > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(item.Argument());
  return true;
}

// One operation's way to the key: its session, the token taken in once for
// all its requests, and the buffers kept for its length, so that its
// exchanges allocate nothing after the first (the reply frame is wiped when
// the operation ends).
struct Operation {
  explicit Operation(IDeviceIo& io) : session(io) {}
  KeySession session;
  PinUvAuthenticator authenticator;
  RawReply frame;
  std::vector<uint8_t> payload;  // the last reply: status byte and map
};

// One CTAP2 request on the session: a CBOR frame on the operation's channel,
// or the pass-through APDU. `op.payload` gets the status byte and the map.
uint32_t Exchange(Operation& op, const std::vector<uint8_t>& request) {
  std::vector<uint8_t>& payload = op.payload;
  payload.clear();
  if (request.empty()) return result::kBadArgument;
  KeySession& session = op.session;
  if (session.ChannelOpen()) {
    RawReply& reply = op.frame;
    const uint32_t rc = session.CborFrame(request, reply, kDefaultReplyCapacity);
    if (rc != result::kOk) return rc;
    if (!session.IsCborReply(reply) || reply.PayloadLength() == 0) return result::kUnexpectedReply;
    payload.assign(reply.Payload(), reply.Payload() + reply.PayloadLength());
    return result::kOk;
  }
  ApduReply reply;
  const uint32_t rc = session.PassThrough(request, LcForm::Extended, reply);
  if (rc != result::kOk) return rc;
  if (!reply.StatusWordOk()) return result::kStatusWordBase + reply.sw;
  if (reply.data.empty()) return result::kUnexpectedReply;
  payload = std::move(reply.data);
  return result::kOk;
}

// The session's channel, and with a token the authenticator's key.
uint32_t Open(Operation& op, const uint8_t* token = nullptr, uint32_t tokenLength = 0) {
  KeySession& session = op.session;
  if (session.Kind() == DeviceKind::None) return result::kBadArgument;
  const uint32_t rc = session.UsesFrames() ? session.OpenChannel(result::kUnexpectedReply) : result::kOk;
  if (rc != result::kOk || token == nullptr) return rc;
  return op.authenticator.SetKey(token, tokenLength);
}

// Whether the form can be used on this kind of key: 2 before anything is sent.
uint32_t FormUsable(const IDeviceIo& io, CredentialManagementForm form) {
  if (form == CredentialManagementForm::None) return result::kNotAvailable;
  if (form == CredentialManagementForm::Command && !Offers(io.Kind(), KeyCommand::PinTokenWithPermissions)) {
    return result::kNotAvailable;
  }
  return result::kOk;
}

bool TokenOk(const uint8_t* token, uint32_t tokenLength) {
  return token != nullptr && tokenLength != 0 && tokenLength <= 64;
}

// One authenticated request of the operation: 0 with the reply payload
// (whose status may be anything), or a failure.
uint32_t Authenticated(Operation& op, CredentialManagementForm form, uint8_t subCommand,
                       const std::vector<uint8_t>& params) {
  std::vector<uint8_t> message;
  message.reserve(1 + params.size());
  message.push_back(subCommand);
  message.insert(message.end(), params.begin(), params.end());
  uint8_t auth[kPinAuthLength];
  const uint32_t rc = op.authenticator.Authenticate(message.data(), static_cast<uint32_t>(message.size()), auth);
  if (rc != result::kOk) return rc;
  const std::vector<uint8_t> request = BuildCredentialManagementRequest(form, subCommand, params, auth);
  SecureWipe(auth, sizeof auth);
  return Exchange(op, request);
}

uint32_t StatusOf(const std::vector<uint8_t>& payload) { return payload.empty() ? result::kUnexpectedReply : payload[0]; }

// rpIdHash as subcommand parameters: {1: hash}.
std::vector<uint8_t> RpIdHashParams(const std::vector<uint8_t>& hash) {
  std::vector<uint8_t> out;
  CtapRequestWriter w(out);
  w.Map(1).Uint(1).BytesOneByteLength(hash.data(), static_cast<uint8_t>(hash.size()));
  return w.Ok() ? out : std::vector<uint8_t>{};
}

void WriteDescriptor(CtapRequestWriter& w, const std::vector<uint8_t>& id) {
  static const uint8_t kId[] = {'i', 'd'};
  static const uint8_t kType[] = {'t', 'y', 'p', 'e'};
  static const uint8_t kPublicKey[] = {'p', 'u', 'b', 'l', 'i', 'c', '-', 'k', 'e', 'y'};
  w.Map(2).Text(kId, 2).BytesOneByteLength(id.data(), static_cast<uint8_t>(id.size()));
  w.Text(kType, 4).Text(kPublicKey, sizeof kPublicKey);
}

bool IdOk(const std::vector<uint8_t>& id) { return !id.empty() && id.size() <= kMaxCredentialIdLength; }

}  // namespace

std::vector<uint8_t> BuildCredentialManagementRequest(CredentialManagementForm form, uint8_t subCommand,
                                                      const std::vector<uint8_t>& params, const uint8_t* auth) {
  if (form == CredentialManagementForm::None) return {};
  std::vector<uint8_t> out;
  CtapRequestWriter w(out);
  w.Byte(form == CredentialManagementForm::Command ? kCmdCredentialManagement : kCmdCredentialManagementPreview);
  w.Map(static_cast<uint8_t>(1 + (params.empty() ? 0 : 1) + (auth != nullptr ? 2 : 0)));
  w.Uint(1).Uint(subCommand);
  if (!params.empty()) w.Uint(2).Raw(params.data(), params.size());
  if (auth != nullptr) {
    w.Uint(3).Uint(1);
    w.Uint(4).BytesShort(auth, kPinAuthLength);
  }
  return w.Ok() ? out : std::vector<uint8_t>{};
}

CredentialManagementForm ReadCredentialManagementForm(const uint8_t* payload, uint32_t length) {
  ReplyMap map;
  if (!map.Load(payload, length)) return CredentialManagementForm::None;
  const CborView options = map.Get(4);
  const auto flag = [&](const char* name) { return options.Member(name).BoolValue(); };
  if (flag("credMgmt")) return CredentialManagementForm::Command;
  if (flag("credentialMgmtPreview")) return CredentialManagementForm::Preview;
  return CredentialManagementForm::None;
}

uint32_t ReadRelyingPartyReply(const uint8_t* payload, uint32_t length, std::string* rpId, std::string* rpName,
                               std::vector<uint8_t>* rpIdHash, uint32_t* total) {
  ReplyMap map;
  if (!map.Load(payload, length)) return result::kUnexpectedReply;
  const CborView rp = map.Get(3);
  if (!ReadText(rp.Member("id"), kMaxTextLength, rpId)) return result::kUnexpectedReply;
  rpName->clear();
  if (const CborView name = rp.Member("name"); name.Exists() && !ReadText(name, kMaxTextLength, rpName)) {
    return result::kUnexpectedReply;
  }
  if (!ReadBytes(map.Get(4), kRpIdHashLength, kRpIdHashLength, rpIdHash)) return result::kUnexpectedReply;
  if (total != nullptr && !ReadCount(map.Get(5), total)) return result::kUnexpectedReply;
  return result::kOk;
}

uint32_t ReadCredentialReply(const uint8_t* payload, uint32_t length, PasskeyCredential* credential,
                             uint32_t* total) {
  ReplyMap map;
  if (!map.Load(payload, length)) return result::kUnexpectedReply;
  const CborView user = map.Get(6);
  if (!ReadBytes(user.Member("id"), 0, kMaxTextLength, &credential->userId)) return result::kUnexpectedReply;
  credential->userName.clear();
  credential->displayName.clear();
  if (const CborView name = user.Member("name");
      name.Exists() && !ReadText(name, kMaxTextLength, &credential->userName)) {
    return result::kUnexpectedReply;
  }
  if (const CborView name = user.Member("displayName");
      name.Exists() && !ReadText(name, kMaxTextLength, &credential->displayName)) {
    return result::kUnexpectedReply;
  }
  if (!ReadBytes(map.Get(7).Member("id"), 1, kMaxCredentialIdLength, &credential->credentialId)) {
    return result::kUnexpectedReply;
  }
  if (total != nullptr && !ReadCount(map.Get(9), total)) return result::kUnexpectedReply;
  return result::kOk;
}

uint32_t FidoCredentialManagementForm(IDeviceIo& io, CredentialManagementForm* form) {
  if (form == nullptr) return result::kBadArgument;
  *form = CredentialManagementForm::None;
  Operation op(io);
  uint32_t rc = Open(op);
  if (rc != result::kOk) return rc;
  const std::vector<uint8_t>& payload = op.payload;
  rc = Exchange(op, {ctap::kGetInfo});
  if (rc != result::kOk) return rc;
  if (payload[0] != 0) return payload[0];
  *form = ReadCredentialManagementForm(payload.data(), static_cast<uint32_t>(payload.size()));
  return result::kOk;
}

uint32_t FidoGetCredentialManagementToken(IDeviceIo& io, CredentialManagementForm form, const char* pin,
                                          uint32_t pinLength, uint8_t* token, uint32_t* tokenLength) {
  if (const uint32_t rc = FormUsable(io, form); rc != result::kOk) return rc;
  if (form == CredentialManagementForm::Preview) return FidoGetPinToken(io, pin, pinLength, token, tokenLength);
  return FidoGetPinTokenWithPermission(io, pin, pinLength, kPermissionCredentialManagement, token, tokenLength);
}

uint32_t FidoCredentialsMetadata(IDeviceIo& io, CredentialManagementForm form, const uint8_t* token,
                                 uint32_t tokenLength, uint32_t* existing, uint32_t* remaining) {
  if (!TokenOk(token, tokenLength) || existing == nullptr || remaining == nullptr) return result::kBadArgument;
  if (const uint32_t rc = FormUsable(io, form); rc != result::kOk) return rc;
  Operation op(io);
  uint32_t rc = Open(op, token, tokenLength);
  if (rc != result::kOk) return rc;
  const std::vector<uint8_t>& payload = op.payload;
  rc = Authenticated(op, form, kGetCredsMetadata, {});
  if (rc != result::kOk) return rc;
  if (payload[0] != 0) return payload[0];
  ReplyMap map;
  if (!map.Load(payload.data(), static_cast<uint32_t>(payload.size())) || !ReadCount(map.Get(1), existing) ||
      !ReadCount(map.Get(2), remaining)) {
    return result::kUnexpectedReply;
  }
  return result::kOk;
}

uint32_t FidoCredentialsList(IDeviceIo& io, CredentialManagementForm form, const uint8_t* token,
                             uint32_t tokenLength, PasskeyList* list) {
  if (!TokenOk(token, tokenLength) || list == nullptr) return result::kBadArgument;
  if (const uint32_t rc = FormUsable(io, form); rc != result::kOk) return rc;
  *list = PasskeyList{};
  Operation op(io);
  uint32_t rc = Open(op, token, tokenLength);
  if (rc != result::kOk) return rc;
  const std::vector<uint8_t>& payload = op.payload;
  rc = Authenticated(op, form, kGetCredsMetadata, {});
  if (rc != result::kOk) return rc;
  if (payload[0] != 0) return payload[0];
  {
    ReplyMap map;
    if (!map.Load(payload.data(), static_cast<uint32_t>(payload.size())) || !ReadCount(map.Get(1), &list->existing) ||
        !ReadCount(map.Get(2), &list->remaining)) {
      return result::kUnexpectedReply;
    }
  }

  // The relying parties first: each credentials listing would end the RP one.
  struct Rp {
    std::string id, name;
    std::vector<uint8_t> hash;
  };
  std::vector<Rp> rps;
  rc = Authenticated(op, form, kEnumerateRpsBegin, {});
  if (rc != result::kOk) return rc;
  if (payload[0] == kErrNoCredentials) return result::kOk;
  if (payload[0] != 0) return payload[0];
  uint32_t totalRps = 0;
  Rp first;
  rc = ReadRelyingPartyReply(payload.data(), static_cast<uint32_t>(payload.size()), &first.id, &first.name,
                             &first.hash, &totalRps);
  if (rc != result::kOk) return rc;
  if (totalRps == 0 || totalRps > kMaxListedCredentials) return result::kUnexpectedReply;
  rps.push_back(std::move(first));
  while (rps.size() < totalRps) {
    rc = Exchange(op, BuildCredentialManagementRequest(form, kEnumerateRpsGetNextRp, {}, nullptr));
    if (rc != result::kOk) return rc;
    if (payload[0] != 0) return payload[0];
    Rp next;
    rc = ReadRelyingPartyReply(payload.data(), static_cast<uint32_t>(payload.size()), &next.id, &next.name,
                               &next.hash, nullptr);
    if (rc != result::kOk) return rc;
    rps.push_back(std::move(next));
  }

  for (const Rp& rp : rps) {
    rc = Authenticated(op, form, kEnumerateCredentialsBegin, RpIdHashParams(rp.hash));
    if (rc != result::kOk) return rc;
    if (payload[0] == kErrNoCredentials) continue;
    if (payload[0] != 0) return payload[0];
    uint32_t total = 0;
    size_t listed = 0;
    for (;;) {
      PasskeyCredential credential;
      rc = ReadCredentialReply(payload.data(), static_cast<uint32_t>(payload.size()), &credential,
                               listed == 0 ? &total : nullptr);
      if (rc != result::kOk) return rc;
      if (total == 0 || list->credentials.size() >= kMaxListedCredentials) return result::kUnexpectedReply;
      credential.rpId = rp.id;
      credential.rpName = rp.name;
      list->credentials.push_back(std::move(credential));
      if (++listed >= total) break;
      rc = Exchange(op, BuildCredentialManagementRequest(form, kEnumerateCredentialsGetNextCredential, {}, nullptr));
      if (rc != result::kOk) return rc;
      if (payload[0] != 0) return payload[0];
    }
  }
  return result::kOk;
}

uint32_t FidoCredentialDelete(IDeviceIo& io, CredentialManagementForm form, const uint8_t* token,
                              uint32_t tokenLength, const std::vector<uint8_t>& credentialId) {
  if (!TokenOk(token, tokenLength) || !IdOk(credentialId)) return result::kBadArgument;
  if (const uint32_t rc = FormUsable(io, form); rc != result::kOk) return rc;
  std::vector<uint8_t> params;
  CtapRequestWriter w(params);
  w.Map(1).Uint(2);
  WriteDescriptor(w, credentialId);
  if (!w.Ok()) return result::kBadArgument;
  Operation op(io);
  uint32_t rc = Open(op, token, tokenLength);
  if (rc != result::kOk) return rc;
  const std::vector<uint8_t>& payload = op.payload;
  rc = Authenticated(op, form, kDeleteCredential, params);
  return rc != result::kOk ? rc : StatusOf(payload);
}

uint32_t FidoCredentialUpdateUser(IDeviceIo& io, CredentialManagementForm form, const uint8_t* token,
                                  uint32_t tokenLength, const std::vector<uint8_t>& credentialId,
                                  const std::vector<uint8_t>& userId, const std::string& name,
                                  const std::string& displayName) {
  if (!TokenOk(token, tokenLength) || !IdOk(credentialId) || userId.empty() || userId.size() > kMaxTextLength ||
      name.size() > kMaxTextLength || displayName.size() > kMaxTextLength) {
    return result::kBadArgument;
  }
  if (const uint32_t rc = FormUsable(io, form); rc != result::kOk) return rc;
  static const uint8_t kId[] = {'i', 'd'};
  static const uint8_t kName[] = {'n', 'a', 'm', 'e'};
  static const uint8_t kDisplayName[] = {'d', 'i', 's', 'p', 'l', 'a', 'y', 'N', 'a', 'm', 'e'};
  std::vector<uint8_t> params;
  CtapRequestWriter w(params);
  w.Map(2).Uint(2);
  WriteDescriptor(w, credentialId);
  w.Uint(3).Map(static_cast<uint8_t>(1 + (name.empty() ? 0 : 1) + (displayName.empty() ? 0 : 1)));
  w.Text(kId, 2).BytesOneByteLength(userId.data(), static_cast<uint8_t>(userId.size()));
  if (!name.empty()) {
    w.Text(kName, 4).Text(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint8_t>(name.size()));
  }
  if (!displayName.empty()) {
    w.Text(kDisplayName, sizeof kDisplayName)
        .Text(reinterpret_cast<const uint8_t*>(displayName.data()), static_cast<uint8_t>(displayName.size()));
  }
  if (!w.Ok()) return result::kBadArgument;
  Operation op(io);
  uint32_t rc = Open(op, token, tokenLength);
  if (rc != result::kOk) return rc;
  const std::vector<uint8_t>& payload = op.payload;
  rc = Authenticated(op, form, kUpdateUserInformation, params);
  return rc != result::kOk ? rc : StatusOf(payload);
}

}  // namespace vireo
