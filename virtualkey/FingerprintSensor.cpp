/*
 * Serves the fingerprint commands of two kinds of key: the CBOR command authenticatorBioEnrollment
 * on newer ones and the 80 57 APDUs on older ones. FingerprintSensor decides from the command
 * bytes and the preset whether a request belongs here, then builds a command object that lives for
 * that one request. Its Run checks form first, then authentication, then acts. What must outlast a
 * request lies in the key context: templates and retry counter in State(), running enrollment,
 * verified flag and last challenge in PowerCycle(). Newer keys spread an enrollment over several
 * requests, older ones block in a single APDU until the last sample.
 */
#include "virtualkey/FingerprintSensor.h"

#include <algorithm>
#include <map>
#include <thread>

#include "virtualkey/Ctap2Authenticator.h"
#include "virtualkey/Ctap2Cbor.h"
#include "virtualkey/Ctap2Crypto.h"

namespace vireo::vk {
namespace {

constexpr uint8_t kCmdBioEnrollment = 0x09;
constexpr uint8_t kCmdBioEnrollmentPreview = 0x40;
// The command byte decides two things later on: whether a token is asked for (0xB0 takes none) and
// how replies are numbered. Just 0x09 gets the standard numbers, so 0xB0 answers with the same
// keys as 0x40.
constexpr uint8_t kCmdVendorBioEnrollment = 0xB0;

// authenticatorBioEnrollment request keys.
constexpr uint64_t kModality = 0x01;
constexpr uint64_t kSubCommand = 0x02;
constexpr uint64_t kSubCommandParams = 0x03;
constexpr uint64_t kPinUvAuthProtocol = 0x04;
constexpr uint64_t kPinUvAuthParam = 0x05;
constexpr uint64_t kGetModality = 0x06;
// Subcommand parameters.
constexpr int64_t kParamTemplateId = 0x01;
constexpr int64_t kParamFriendlyName = 0x02;
constexpr int64_t kParamTimeout = 0x03;

constexpr uint64_t kModalityFingerprint = 1;
constexpr uint64_t kEnrollBegin = 1;
constexpr uint64_t kCaptureNextSample = 2;
constexpr uint64_t kCancelCurrentEnrollment = 3;
constexpr uint64_t kEnumerateEnrollments = 4;
constexpr uint64_t kSetFriendlyName = 5;
constexpr uint64_t kRemoveEnrollment = 6;
constexpr uint64_t kGetFingerprintSensorInfo = 7;

constexpr uint8_t kSampleGood = 0x00;
// CTAP 2.1's feedback for a sample that does not fit the finger being enrolled.
constexpr uint8_t kSampleMergeFailure = 0x0A;
constexpr uint8_t kFingerprintKindTouch = 1;
constexpr size_t kMaxTemplates = 30;
// Compared with the name's size(), so it counts bytes of UTF-8 and not letters: 16 letters of two
// bytes each already fill it.
constexpr size_t kMaxFriendlyName = 32;
constexpr uint8_t kInvalidOption = 0x2C;  // CTAP2_ERR_INVALID_OPTION: no template to list

// The older keys' commands (instruction 0x57).
constexpr uint8_t kClaVendor = 0x80;
constexpr uint8_t kInsFingerprint = 0x57;
constexpr uint8_t kP1Info = 0x01;
constexpr uint8_t kP1Enroll = 0x02;
constexpr uint8_t kP1Verify = 0x03;
constexpr uint8_t kP1Remove = 0x04;
constexpr uint8_t kP1Cancel = 0x05;
constexpr uint8_t kP1Rename = 0x0B;
// Leads the data field of the information, verify, enroll, remove and rename commands. The cancel
// command carries no data at all.
constexpr uint8_t kPrefix[] = {0x00, 0x00, 0x01};
// Has to close the enroll command's plain part exactly as listed; a request with other values is
// answered with kWrongData.
constexpr uint8_t kEnrollParameters[] = {0x00, 0x96, 0x00, 0x1E, 0x00, 0x1E};
// The name field has this fixed width on the wire, padded with zero bytes. Names set through the
// newer protocol follow kMaxFriendlyName instead.
constexpr size_t kLegacyName = 16;
constexpr size_t kLegacyAuth = 16;
constexpr size_t kChallengeLength = 32;
constexpr uint16_t kSwSecurityNotSatisfied = 0x6982;
constexpr uint16_t kSwRecordNotFound = 0x6A83;
constexpr uint16_t kSwNotEnoughMemory = 0x6A84;
constexpr uint16_t kSwAlreadyExists = 0x6A89;
constexpr uint16_t kSwCancelled = 0x6FF8;
constexpr uint16_t kSwTimedOut = 0x6FF9;
// Progress of the older keys' enrollment, in keep-alive status bytes.
constexpr uint8_t kLegacyWaitingFirst = 0xE0;
constexpr uint8_t kLegacySampleTaken = 0x80;
constexpr uint8_t kLegacyWaitingNext = 0x04;

const uint8_t kUpNeeded = static_cast<uint8_t>(KeepAliveStatus::UserPresenceNeeded);
const uint8_t kProcessing = static_cast<uint8_t>(KeepAliveStatus::Processing);

Ctap2Reply Status(uint8_t u1Status) { return Ctap2Reply{u1Status, {}}; }
Ctap2Reply Ok(std::vector<uint8_t> cbor = {}) { return Ctap2Reply{ctap2::kOk, std::move(cbor)}; }

// This test and the next exclude each other, so a key answers one command set or the other. A key
// without a fingerprint sensor fails both.
bool IsNewProtocolKey(const KeyPreset& preset) {
  return preset.capabilities.fingerprint && preset.capabilities.newBioProtocol;
}
bool IsOlderFingerprintKey(const KeyPreset& preset) {
  return preset.capabilities.fingerprint && !preset.capabilities.newBioProtocol;
}

// The smallest identifier from 1 up that no template uses (the first
// template of a key is 1), or nothing when all are taken.
std::optional<uint8_t> FreeTemplateId(const FingerprintStore& store) {
  // Stops at 254, which keeps 0xFF out of use; the older enroll command refuses 0xFF as well. With
  // templates 1 and 3 stored, the result is 2.
  for (int id = 1; id < 0xFF; ++id) {
    if (store.Find(static_cast<uint8_t>(id)) == nullptr) return static_cast<uint8_t>(id);
  }
  return std::nullopt;
}

// A template identifier as hosts send it: a byte string of one or two
// bytes, big-endian, below 256.
std::optional<uint8_t> TemplateIdOf(const cbor_item_t* item) {
  const auto bytes = CborByteString(item);
  if (!bytes || bytes->empty() || bytes->size() > 2) return std::nullopt;
  // A high byte other than zero is refused rather than dropped. The bytes 00 05 and the single
  // byte 05 both name template 5, while 01 05 would otherwise pass for 5 too.
  if (bytes->size() == 2 && (*bytes)[0] != 0) return std::nullopt;
  return bytes->back();
}

// Whether a matching finger matches `id` (the enrolled template it names).
bool FingerMatches(const FingerReading& reading, const FingerprintStore& store) {
  if (reading.kind != FingerReading::Kind::Matching || store.Empty()) return false;
  // A negative templateId means the reading names no particular template, and it matches as long
  // as one is enrolled. A reading that names template 3 matches only while template 3 exists.
  return reading.templateId < 0 || store.Find(static_cast<uint8_t>(reading.templateId)) != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// authenticatorBioEnrollment

class BioEnrollmentCommand {
 public:
  BioEnrollmentCommand(FingerprintSensor& sensor, KeyContext& ctx, uint8_t u1Command)
      : sensor_(sensor), ctx_(ctx), u1Command_(u1Command) {}

  Ctap2Reply Run(std::span<const uint8_t> cbor);

 private:
  FingerprintStore& Store() { return ctx_.State().fingerprints; }
  SensorSession& Sensor() { return ctx_.PowerCycle().sensor; }
  bool Standard() const { return u1Command_ == kCmdBioEnrollment; }
  // Gives nullptr for a parameter the host did not send, and also when the request had no
  // parameter map. Callers test for that before they report a missing parameter.
  const cbor_item_t* Param(int64_t key) const {
    auto it = params_.find(key);
    return it == params_.end() ? nullptr : it->second;
  }

  uint8_t CheckTypes() const;
  uint8_t Authenticate(uint64_t subCommand);
  std::chrono::milliseconds FingerWait() const;
  Ctap2Reply SampleReply(bool withId, uint8_t status);
  Ctap2Reply TakeSample(bool begin);
  Ctap2Reply EnrollBegin();
  Ctap2Reply CaptureNextSample();
  Ctap2Reply Enumerate();
  Ctap2Reply SetFriendlyName();
  Ctap2Reply Remove();
  Ctap2Reply SensorInfo();

  FingerprintSensor& sensor_;
  KeyContext& ctx_;
  uint8_t u1Command_;
  CborRequestMap request_;
  // Plain pointers to items of the parameter map obtained from request_; nothing here frees them,
  // so request_ must stay as parsed while they are used.
  std::map<int64_t, const cbor_item_t*> params_;
};

// Accepts a field that is absent or of the right type. The later steps rely on this: they
// dereference CborUint, CborBool and CborByteString results of present fields without testing them
// again.
uint8_t BioEnrollmentCommand::CheckTypes() const {
  const auto uintOrAbsent = [&](uint64_t key) { return !request_.Has(key) || CborUint(request_.Get(key)); };
  const bool ok = uintOrAbsent(kModality) && uintOrAbsent(kSubCommand) && uintOrAbsent(kPinUvAuthProtocol) &&
                  (!request_.Has(kSubCommandParams) || CborIsMap(request_.Get(kSubCommandParams))) &&
                  (!request_.Has(kPinUvAuthParam) || CborByteString(request_.Get(kPinUvAuthParam))) &&
                  (!request_.Has(kGetModality) || CborBool(request_.Get(kGetModality)));
  return ok ? ctap2::kOk : ctap2::kCborUnexpectedType;
}

// pinUvAuthParam over modality, subcommand and the parameters as sent, made
// with a token that carries the bio-enrollment permission.
uint8_t BioEnrollmentCommand::Authenticate(uint64_t subCommand) {
  // The order of these tests fixes the error a host sees: no authentication at all comes before a
  // missing protocol number, and that before a protocol other than 1.
  if (!request_.Has(kPinUvAuthParam)) return ctap2::kPuatRequired;
  if (!request_.Has(kPinUvAuthProtocol)) return ctap2::kMissingParameter;
  if (*CborUint(request_.Get(kPinUvAuthProtocol)) != 1) return ctap2::kInvalidParameter;
  // The signed message is the modality byte, the subcommand byte and then the parameter map's raw
  // bytes. For enrollBegin it starts 01 01. Encoding the map anew could change bytes the host has
  // signed.
  std::vector<uint8_t> message{static_cast<uint8_t>(kModalityFingerprint), static_cast<uint8_t>(subCommand)};
  const auto params = request_.Raw(kSubCommandParams);
  message.insert(message.end(), params.begin(), params.end());
  const auto param = *CborByteString(request_.Get(kPinUvAuthParam));
  const Ctap2Session& session = ctx_.PowerCycle().ctap2;
  const KeyCapabilities& capabilities = ctx_.Preset().capabilities;
  // The credential-management permission is tried first, and only on presets where neither
  // capability flag demands the standard one. When it does not fit, the bio-enrollment permission
  // still gets its turn below.
  const bool familyPermission = !capabilities.standardBioPermissionOnly && !capabilities.bioNeedsStandardPermission &&
                                Ctap2TokenAuthenticates(session, message, param, permission::kCredentialManagement);
  if (!familyPermission && !Ctap2TokenAuthenticates(session, message, param, permission::kBioEnrollment)) {
    return ctap2::kPinAuthInvalid;
  }
  return ctap2::kOk;
}

Ctap2Reply BioEnrollmentCommand::Run(std::span<const uint8_t> cbor) {
  if (const uint8_t status = request_.Parse(cbor); status != ctap2::kOk) return Status(status);
  if (const uint8_t status = CheckTypes(); status != ctap2::kOk) return Status(status);
  // Answered before modality and subcommand are asked for, so a request with this one field set to
  // true is complete. A value of false is treated as if the field were absent.
  if (request_.Has(kGetModality) && *CborBool(request_.Get(kGetModality))) {
    CborWriter w;
    w.Map(1).Uint(0x01).Uint(kModalityFingerprint);
    return Ok(w.Take());
  }
  if (!request_.Has(kModality) || !request_.Has(kSubCommand)) return Status(ctap2::kMissingParameter);
  if (*CborUint(request_.Get(kModality)) != kModalityFingerprint) return Status(ctap2::kInvalidParameter);
  // Filled before the subcommand is looked at, so a malformed parameter map fails the request even
  // for a subcommand that takes no parameters.
  if (request_.Has(kSubCommandParams)) {
    if (const uint8_t status = CborReadNestedMap(request_.Get(kSubCommandParams), false, params_);
        status != ctap2::kOk) {
      return Status(status);
    }
  }
  const uint64_t subCommand = *CborUint(request_.Get(kSubCommand));
  // Sensor information and cancel are answered ahead of the authentication step, so they need no
  // token under whichever command byte they come.
  if (subCommand == kGetFingerprintSensorInfo) return SensorInfo();
  if (subCommand == kCancelCurrentEnrollment) {
    // Dropping the flag is enough to discard an enrollment, because its template is stored with
    // the last sample. Without a running enrollment the answer is the same.
    Sensor().enrolling = false;
    return Ok();
  }

  if (u1Command_ == kCmdVendorBioEnrollment) {
    // Without authentication the key enrolls only its very first finger,
    // and only while no PIN protects it.
    if (subCommand != kEnrollBegin && subCommand != kCaptureNextSample) return Status(ctap2::kInvalidSubcommand);
    // Tested at the start of an enrollment alone. CaptureNextSample has its own check that an
    // enrollment is running and that the identifier fits.
    if (subCommand == kEnrollBegin && (ctx_.State().clientPin.PinSet() || !Store().Empty())) {
      return Status(ctap2::kPuatRequired);
    }
  } else if (const uint8_t status = Authenticate(subCommand); status != ctap2::kOk) {
    return Status(status);
  }

  // Subcommands 7 and 3 have returned above. What remains is dispatched here, and an unknown
  // number reaches the default after it has passed authentication.
  switch (subCommand) {
    case kEnrollBegin: return EnrollBegin();
    case kCaptureNextSample: return CaptureNextSample();
    case kEnumerateEnrollments: return Enumerate();
    case kSetFriendlyName: return SetFriendlyName();
    case kRemoveEnrollment: return Remove();
    default: return Status(ctap2::kInvalidSubcommand);
  }
}

std::chrono::milliseconds BioEnrollmentCommand::FingerWait() const {
  const auto asked = CborUint(Param(kParamTimeout));
  const std::chrono::milliseconds most = sensor_.options_.maxFingerWait;
  // Zero counts as no wish. With the default options a request for 5000 ms waits 5000 ms, one for
  // 60000 ms waits 30000 ms.
  if (!asked || *asked == 0) return most;
  // The inner minimum comes before the cast to a signed number. A huge 64-bit value would
  // otherwise turn negative and win the outer minimum as a wait of no length.
  return std::min(most, std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(*asked, 0xFFFFFFFF))));
}

// {1: templateId, 2: lastEnrollSampleStatus, 3: remainingSamples} under the
// pre-release numbers, {4, 5, 6} under the standard ones.
Ctap2Reply BioEnrollmentCommand::SampleReply(bool withId, uint8_t status) {
  // Both numberings are consecutive, so one base serves them. The sample status has key 5 under
  // command 0x09 and key 2 under 0x40, even when the identifier is left out.
  const uint64_t base = Standard() ? 4 : 1;
  CborWriter w;
  w.Map(withId ? 3 : 2);
  if (withId) {
    // The two-byte big-endian form that TemplateIdOf reads back: template 5 goes out as 00 05.
    const uint8_t id[2] = {0x00, Sensor().u1EnrollId};
    w.Uint(base).ByteString(id);
  }
  w.Uint(base + 1).Uint(status);
  w.Uint(base + 2).Uint(Sensor().u1Remaining);
  return Ok(w.Take());
}

// Waits for one finger and books the result in the sensor session. `begin` marks the first sample
// of an enrollment, whose reply also carries the identifier and whose timeout ends the enrollment.
Ctap2Reply BioEnrollmentCommand::TakeSample(bool begin) {
  const FingerReading finger = ctx_.WaitForFinger(FingerWait(), kUpNeeded, kProcessing);
  uint8_t sampleStatus = kSampleGood;
  switch (finger.kind) {
    case FingerReading::Kind::Matching:
      // With three samples asked for, the host sees 2, 1 and 0 remaining. The count cannot pass
      // zero, since an enrollment starts with at least one and stops at zero.
      --Sensor().u1Remaining;
      break;
    case FingerReading::Kind::Wrong:
      // A wrong finger is no command error: the reply has status OK, reports the sample as unfit
      // and leaves the remaining count as it was.
      sampleStatus = kSampleMergeFailure;
      break;
    case FingerReading::Kind::TimedOut:
      // A timeout on the first sample drops the enrollment, because the host has not yet been told
      // its identifier. On a later sample the enrollment stays and the host can ask for that
      // sample again.
      if (begin) Sensor().enrolling = false;
      return Status(ctap2::kUserActionTimeout);
    case FingerReading::Kind::Cancelled:
      Sensor().enrolling = false;
      return Status(ctap2::kKeepAliveCancel);
  }
  if (Sensor().u1Remaining == 0) {
    Sensor().enrolling = false;
    // The template comes into being here with an empty name; setFriendlyName fills it later.
    // Before this point an enrollment leaves nothing in the store.
    Store().Put(Sensor().u1EnrollId, std::string());
  }
  // Still valid after the enrollment has ended: clearing the flag leaves the identifier and the
  // remaining count in the session for the reply.
  return SampleReply(begin, sampleStatus);
}

Ctap2Reply BioEnrollmentCommand::EnrollBegin() {
  const auto id = FreeTemplateId(Store());
  // Tested before the session is touched, so a request refused for lack of room leaves a running
  // enrollment as it is.
  if (Store().templates.size() >= kMaxTemplates || !id) return Status(ctap2::kKeyStoreFull);
  SensorSession& sensor = Sensor();
  // A new begin takes over the session. An enrollment that was still running is lost, and its
  // earlier samples count for nothing.
  sensor.enrolling = true;
  sensor.u1EnrollId = *id;
  // At least one sample, even when the preset says 0: TakeSample counts down before it tests for
  // zero and would otherwise wrap around.
  sensor.u1Remaining = std::max<uint8_t>(ctx_.Preset().capabilities.u1EnrollSamples, 1);
  return TakeSample(true);
}

Ctap2Reply BioEnrollmentCommand::CaptureNextSample() {
  const auto id = TemplateIdOf(Param(kParamTemplateId));
  if (!Param(kParamTemplateId)) return Status(ctap2::kMissingParameter);
  // The host must repeat the identifier that enrollBegin gave it. A malformed identifier, another
  // template's and a capture with no enrollment running all get the same error.
  if (!Sensor().enrolling || !id || *id != Sensor().u1EnrollId) return Status(ctap2::kInvalidParameter);
  return TakeSample(false);
}

Ctap2Reply BioEnrollmentCommand::Enumerate() {
  const FingerprintStore& store = Store();
  if (store.Empty()) return Status(kInvalidOption);
  CborWriter w;
  w.Map(1).Uint(0x07).Array(store.templates.size());
  for (const FingerprintTemplate& t : store.templates) {
    // Entries follow the store's own order. A template that was never given a name is listed with
    // an empty text.
    const uint8_t id[2] = {0x00, t.u1Id};
    w.Map(2).Uint(1).ByteString(id).Uint(2).Text(t.name);
  }
  return Ok(w.Take());
}

Ctap2Reply BioEnrollmentCommand::SetFriendlyName() {
  if (!Param(kParamTemplateId) || !Param(kParamFriendlyName)) return Status(ctap2::kMissingParameter);
  const auto id = TemplateIdOf(Param(kParamTemplateId));
  const auto name = CborText(Param(kParamFriendlyName));
  if (!name) return Status(ctap2::kCborUnexpectedType);
  // The template must exist already. Put also stores new templates, so without Find a rename of an
  // unknown identifier would enroll one without a finger.
  if (!id || Store().Find(*id) == nullptr || name->size() > kMaxFriendlyName) {
    return Status(ctap2::kInvalidParameter);
  }
  Store().Put(*id, *name);
  return Ok();
}

Ctap2Reply BioEnrollmentCommand::Remove() {
  if (!Param(kParamTemplateId)) return Status(ctap2::kMissingParameter);
  const auto id = TemplateIdOf(Param(kParamTemplateId));
  if (!id || !Store().Remove(*id)) return Status(ctap2::kInvalidParameter);
  return Ok();
}

Ctap2Reply BioEnrollmentCommand::SensorInfo() {
  CborWriter w;
  w.Map(3);
  w.Uint(0x02).Uint(kFingerprintKindTouch);
  // The same lower limit of 1 as in EnrollBegin, so the number announced here is the number of
  // good samples an enrollment takes.
  w.Uint(0x03).Uint(std::max<uint8_t>(ctx_.Preset().capabilities.u1EnrollSamples, 1));
  w.Uint(0x08).Uint(kMaxFriendlyName);
  return Ok(w.Take());
}

// ---------------------------------------------------------------------------
// The older keys' commands

class LegacySensorCommand {
 public:
  LegacySensorCommand(FingerprintSensor& sensor, KeyContext& ctx) : sensor_(sensor), ctx_(ctx) {}
  ResponseApdu Run(const CommandApdu& apdu);

 private:
  FingerprintStore& Store() { return ctx_.State().fingerprints; }
  SensorSession& Sensor() { return ctx_.PowerCycle().sensor; }
  // A reference into the key's PIN state, so a change made by Verify outlives this command object.
  uint8_t& Retries() { return ctx_.State().clientPin.u1UvRetries; }
  static bool HasPrefix(const std::vector<uint8_t>& data) {
    return data.size() >= sizeof kPrefix && std::equal(std::begin(kPrefix), std::end(kPrefix), data.begin());
  }
  // True when the command may run: its authentication (when it brings one)
  // is right for the last challenge, or it brings none and the key has no
  // PIN or has recognised the user's finger since power-up.
  bool Authorized(const uint8_t* auth);
  // Takes the field up to its first zero byte, or all 16 bytes when there is none. It reads no
  // length, so callers check the size of the data first.
  static std::string NameOf(const uint8_t* field) {
    const uint8_t* end = std::find(field, field + kLegacyName, 0x00);
    return std::string(field, end);
  }

  ResponseApdu Info(const CommandApdu& apdu);
  ResponseApdu Verify(const CommandApdu& apdu);
  ResponseApdu Enroll(const CommandApdu& apdu);
  ResponseApdu Remove(const CommandApdu& apdu);
  ResponseApdu Rename(const CommandApdu& apdu);

  FingerprintSensor& sensor_;
  KeyContext& ctx_;
};

bool LegacySensorCommand::Authorized(const uint8_t* auth) {
  // Taken out whatever the outcome. A refused command, or one without authentication, uses the
  // challenge up too, and the host needs a new one for its next try.
  Bytes challenge = std::move(ctx_.PowerCycle().lastChallenge);  // one command per challenge
  // A moved-from container may still hold something, so it is emptied explicitly.
  ctx_.PowerCycle().lastChallenge.clear();
  if (auth == nullptr) return !ctx_.State().clientPin.PinSet() || Sensor().verified;
  const SecretBytes& token = ctx_.PowerCycle().ctap2.pinUvAuthToken;
  // Without a full challenge or a token of at least 16 bytes there is nothing to compare with, and
  // the span below would reach past the token's end.
  if (challenge.size() != kChallengeLength || token.size() < kLegacyAuth) return false;
  const auto expected = pinproto::Authenticate({token.data(), kLegacyAuth}, challenge);
  return pinproto::EqualConstantTime(expected, std::span<const uint8_t>(auth, kLegacyAuth));
}

// Dispatches on P1. The subcommands then check P2, length and content in that order, so a request
// with several errors is answered for the first of them.
ResponseApdu LegacySensorCommand::Run(const CommandApdu& apdu) {
  if (apdu.extended) return ResponseApdu::Status(sw::kWrongLength);
  switch (apdu.u1P1) {
    case kP1Info: return Info(apdu);
    case kP1Verify: return Verify(apdu);
    case kP1Enroll: return Enroll(apdu);
    case kP1Remove: return Remove(apdu);
    case kP1Rename: return Rename(apdu);
    case kP1Cancel:
      // What it cancels has already ended when this is answered.
      if (apdu.u1P2 != 0x00 || !apdu.data.empty()) return ResponseApdu::Status(sw::kWrongLength);
      return ResponseApdu::Ok({});
    default: return ResponseApdu::Status(sw::kIncorrectP1P2);
  }
}

ResponseApdu LegacySensorCommand::Info(const CommandApdu& apdu) {
  if (apdu.u1P2 != 0x00) return ResponseApdu::Status(sw::kIncorrectP1P2);
  if (apdu.data.size() != 4) return ResponseApdu::Status(sw::kWrongLength);
  if (!HasPrefix(apdu.data) || apdu.data[3] != 0x00) return ResponseApdu::Status(sw::kWrongData);
  const uint8_t count = static_cast<uint8_t>(Store().templates.size());
  // The reply holds the number of templates in its second byte, the retries left in its fourth and
  // the verified flag in its last. The store's limit of 30 keeps the count within a byte.
  return ResponseApdu::Ok({0x00, count, 0x00, Retries(), static_cast<uint8_t>(Sensor().verified ? 1 : 0)});
}

ResponseApdu LegacySensorCommand::Verify(const CommandApdu& apdu) {
  if (apdu.u1P2 != 0x00) return ResponseApdu::Status(sw::kIncorrectP1P2);
  if (apdu.data.size() != sizeof kPrefix) return ResponseApdu::Status(sw::kWrongLength);
  if (!HasPrefix(apdu.data)) return ResponseApdu::Status(sw::kWrongData);
  if (Store().Empty()) return ResponseApdu::Status(kSwRecordNotFound);
  if (Retries() == 0) return ResponseApdu::Ok({0x01, 0xFF, 0x00});  // locked: no finger is read
  const FingerReading finger = ctx_.WaitForFinger(sensor_.options_.maxFingerWait, kUpNeeded, kProcessing);
  if (finger.kind == FingerReading::Kind::TimedOut) return ResponseApdu::Status(kSwTimedOut);
  if (finger.kind == FingerReading::Kind::Cancelled) return ResponseApdu::Status(kSwCancelled);
  // A mismatch is a normal answer with first byte 01, not an error status. The counter was above
  // zero before the wait, and a timeout or a cancel costs no retry.
  if (!FingerMatches(finger, Store())) {
    --Retries();
    return ResponseApdu::Ok({0x01, 0xFF, Retries()});
  }
  Retries() = ClientPinState::kMaxUvRetries;
  // From here until the power cycle ends, Authorized lets enrollment and removal run without
  // authentication, even when a PIN is set.
  Sensor().verified = true;
  // A reading that names no template is reported as the first one in the store, which exists
  // because an empty store was refused above.
  const uint8_t id = finger.templateId < 0 ? Store().templates.front().u1Id : static_cast<uint8_t>(finger.templateId);
  return ResponseApdu::Ok({0x00, id, Retries()});
}

ResponseApdu LegacySensorCommand::Enroll(const CommandApdu& apdu) {
  // 3 prefix bytes, 1 identifier, 16 name bytes and 6 parameter bytes make 26; with an
  // authentication behind them the data is 42 bytes long.
  constexpr size_t kPlain = sizeof kPrefix + 1 + kLegacyName + sizeof kEnrollParameters;
  const std::vector<uint8_t>& data = apdu.data;
  if (apdu.u1P2 != 0x00) return ResponseApdu::Status(sw::kIncorrectP1P2);
  if (data.size() != kPlain && data.size() != kPlain + kLegacyAuth) return ResponseApdu::Status(sw::kWrongLength);
  const uint8_t id = data[sizeof kPrefix];
  if (!HasPrefix(data) || id == 0xFF ||
      !std::equal(std::begin(kEnrollParameters), std::end(kEnrollParameters), data.begin() + kPlain - 6)) {
    return ResponseApdu::Status(sw::kWrongData);
  }
  // The length alone tells whether an authentication was brought, and both accepted lengths were
  // checked above. Authorized can therefore read 16 bytes from this pointer.
  if (!Authorized(data.size() == kPlain ? nullptr : data.data() + kPlain)) {
    return ResponseApdu::Status(kSwSecurityNotSatisfied);
  }
  // Asked after authorization, so a refused host learns nothing about stored templates. The
  // challenge is already used up when this error is sent.
  if (Store().Find(id) != nullptr) return ResponseApdu::Status(kSwAlreadyExists);
  if (Store().templates.size() >= kMaxTemplates) return ResponseApdu::Status(kSwNotEnoughMemory);
  const std::string name = NameOf(data.data() + sizeof kPrefix + 1);

  const int samples = std::max<int>(ctx_.Preset().capabilities.u1EnrollSamples, 1);
  uint8_t waiting = kLegacyWaitingFirst;
  // Four samples mean four good touches and three pauses between them. The whole enrollment
  // happens inside this one command, which holds its thread until it ends.
  for (int taken = 0; taken < samples;) {
    // The status stays on "waiting" until the command shows what it read.
    const FingerReading finger = ctx_.WaitForFinger(sensor_.options_.maxFingerWait, waiting, waiting);
    if (finger.kind == FingerReading::Kind::TimedOut) return ResponseApdu::Status(kSwTimedOut);
    if (finger.kind == FingerReading::Kind::Cancelled) return ResponseApdu::Status(kSwCancelled);
    // Takes no retry and no sample away; the next wait starts again with its full length and the
    // same status.
    if (finger.kind == FingerReading::Kind::Wrong) continue;  // not the finger being enrolled
    ++taken;
    ctx_.SendKeepAlive(static_cast<KeepAliveStatus>(kLegacySampleTaken));
    if (taken < samples) std::this_thread::sleep_for(sensor_.options_.sampleShownFor);  // the finger is lifted
    waiting = kLegacyWaitingNext;
  }
  // Reached after the last good sample. A timeout or cancel on the way has returned already and
  // leaves no partial template.
  Store().Put(id, name);
  return ResponseApdu::Ok({});
}

ResponseApdu LegacySensorCommand::Remove(const CommandApdu& apdu) {
  // Prefix and identifier make 4 bytes; with an authentication the data is 20 bytes long.
  constexpr size_t kPlain = sizeof kPrefix + 1;
  const std::vector<uint8_t>& data = apdu.data;
  if (apdu.u1P2 != 0x01) return ResponseApdu::Status(sw::kIncorrectP1P2);
  if (data.size() != kPlain && data.size() != kPlain + kLegacyAuth) return ResponseApdu::Status(sw::kWrongLength);
  if (!HasPrefix(data)) return ResponseApdu::Status(sw::kWrongData);
  if (!Authorized(data.size() == kPlain ? nullptr : data.data() + kPlain)) {
    return ResponseApdu::Status(kSwSecurityNotSatisfied);
  }
  if (!Store().Remove(data[sizeof kPrefix])) return ResponseApdu::Status(kSwRecordNotFound);
  return ResponseApdu::Ok({});
}

ResponseApdu LegacySensorCommand::Rename(const CommandApdu& apdu) {
  const std::vector<uint8_t>& data = apdu.data;
  if (apdu.u1P2 != 0x01) return ResponseApdu::Status(sw::kIncorrectP1P2);
  if (data.size() != sizeof kPrefix + 1 + kLegacyName) return ResponseApdu::Status(sw::kWrongLength);
  if (!HasPrefix(data)) return ResponseApdu::Status(sw::kWrongData);
  const uint8_t id = data[sizeof kPrefix];
  // Needed before Put, which would store a template for an identifier that is not enrolled.
  if (Store().Find(id) == nullptr) return ResponseApdu::Status(kSwRecordNotFound);
  Store().Put(id, NameOf(data.data() + sizeof kPrefix + 1));
  return ResponseApdu::Ok({});
}

// ---------------------------------------------------------------------------
// Module

std::optional<Ctap2Reply> FingerprintSensor::HandleCtap2(uint8_t u1Command, std::span<const uint8_t> cbor,
                                                         KeyContext& ctx) {
  if (u1Command != kCmdBioEnrollment && u1Command != kCmdBioEnrollmentPreview &&
      u1Command != kCmdVendorBioEnrollment) {
    return std::nullopt;
  }
  // On an older fingerprint key, or one without a sensor, the request is left unclaimed. A newer
  // key with FIDO switched off claims it and answers with an error.
  if (!IsNewProtocolKey(ctx.Preset())) return std::nullopt;
  if (!ctx.State().fidoEnabled) return Status(ctap2::kInvalidCommand);
  return BioEnrollmentCommand(*this, ctx, u1Command).Run(cbor);
}

std::optional<ResponseApdu> FingerprintSensor::HandleApdu(const CommandApdu& apdu, KeyContext& ctx) {
  if (apdu.u1Cla != kClaVendor || apdu.u1Ins != kInsFingerprint) return std::nullopt;
  if (apdu.u1P1 == 0x00 && apdu.u1P2 == 0x80) return std::nullopt;  // the list: VendorModule's
  if (!IsOlderFingerprintKey(ctx.Preset())) return std::nullopt;
  return LegacySensorCommand(*this, ctx).Run(apdu);
}

bool FingerprintSensor::IsCancelApdu(const CommandApdu& apdu) const {
  if (IsWaitCancelApdu(apdu)) return true;
  if (apdu.u1Cla != kClaVendor) return false;
  // cancelCurrentEnrollment in the CTAP2 pass-through APDU (80 C5 03 00).
  static const uint8_t kCancelMap[] = {0xA2, 0x01, 0x01, 0x02, 0x03};
  const std::vector<uint8_t>& d = apdu.data;
  // A cancel is compared byte for byte: one command byte and the five map bytes, six in all. An
  // otherwise equal request that adds a field is not recognised as a cancel, nor is one under
  // command byte 0xB0.
  return apdu.u1Ins == 0xC5 && apdu.u1P1 == 0x03 && apdu.u1P2 == 0x00 && d.size() == 1 + sizeof kCancelMap &&
         (d[0] == kCmdBioEnrollmentPreview || d[0] == kCmdBioEnrollment) &&
         std::equal(std::begin(kCancelMap), std::end(kCancelMap), d.begin() + 1);
}

}  // namespace vireo::vk
