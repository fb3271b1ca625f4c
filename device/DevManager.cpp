/*
 * Puts the operations on one key behind one object. CreateDevManager picks the class by connection
 * type, Connect opens the key, and the operations hand Io() to the code that does the work.
 * Fingerprint calls choose between the new and the older command set by a flag that FidoGetDevInfo
 * stores, so that read has to come before them. The tool keeps this flag and the enrollment state
 * per manager, while the companion uses one of each for the whole process.
 */
#include "device/DevManager.h"

#include "ctap/AuthenticatorConfig.h"
#include "ctap/AuthenticatorInfo.h"
#include "ctap/BioEnrollment.h"
#include "ctap/ClientPin.h"
#include "device/DevInfo.h"
#include "mgmt/AccountStore.h"
#include "mgmt/HotpSlot.h"
#include "mgmt/Identity.h"
#include "mgmt/LegacyFingerprint.h"
#include "support/Log.h"
#include "support/Result.h"

namespace vireo {

// Any kind other than Ctaphid goes to GmDevManager, which is told the kind. Nothing is opened yet:
// the caller still has to call Connect with the path.
std::unique_ptr<IDevManager> CreateDevManager(uint32_t typeCode, Program program) {
  const DeviceKind kind = KindFromTypeCode(typeCode);
  if (kind == DeviceKind::Ctaphid) return std::make_unique<FidoDevManager>(program);
  return std::make_unique<GmDevManager>(kind, program);
}

// Starts at 0, the older command set, until an identity read stores the key's value. One value
// serves all companion handles, so the latest FidoGetDevInfo decides for later fingerprint calls
// on any of them.
std::atomic<uint8_t>& CompanionNewBioApi() {
  static std::atomic<uint8_t> newBioApi{0};
  return newBioApi;
}

// Shared by the companion's managers, so a progress poll or a cancel works on the same state as
// the enrollment even when it comes through another manager.
EnrollmentControl& CompanionEnrollment() {
  static EnrollmentControl enrollment;
  return enrollment;
}

uint32_t IDevManager::Connect(const char* path) {
  const uint32_t rc = driver_.Connect(path);
  if (rc != result::kOk) return rc;
  const Profile& profile = driver_.GetProfile();
  // The probe talks to the key, so it has to follow a successful driver connect. Its answer is
  // kept in the driver's source record, where FidoFpVerify and the tool's identity read pick it
  // up; it does not change what Connect returns.
  if (profile.probesFido21 && (driver_.Source().typeCode & typecode::kUsbHid)) {
    const int32_t type = FidoProbeFido21(Io());
    driver_.SetFido21Type(type);
    if (profile.logs) OX_LOG(2, "The fido2.1 type is %d", type);
  }
  return result::kOk;
}

uint32_t IDevManager::FidoGetDevInfo(FidoDevInfo* info) {
  // The leading :: is needed here and in the wrappers below: without it the name would resolve to
  // this member function, not to the free function of the same name.
  const uint32_t u4Result = ::vireo::FidoGetDevInfo(Io(), driver_.GetProgram(), info);
  if (info != nullptr) {
    // Taken over even when the read failed. A read that stops before newBioApi is set leaves the
    // caller's zero in place, which selects the older commands; this is one reason the record has
    // to be zeroed beforehand.
    bioApi = info->newBioApi != 0;
    if (driver_.GetProgram() == Program::Companion) CompanionNewBioApi().store(info->newBioApi);
  }
  return u4Result;
}

uint32_t IDevManager::FidoReset() { return ::vireo::FidoReset(Io()); }

uint32_t IDevManager::FidoSetPin(const char* pin, uint32_t pinLength) {
  return ::vireo::FidoSetPin(Io(), pin, pinLength);
}

uint32_t IDevManager::FidoChangePin(const char* currentPin, uint32_t currentLength, const char* newPin,
                                    uint32_t newLength) {
  return ::vireo::FidoChangePin(Io(), currentPin, currentLength, newPin, newLength);
}

uint32_t IDevManager::FidoGetPinToken(const char* pin, uint32_t pinLength, uint8_t* token,
                                      uint32_t* tokenLength) {
  return ::vireo::FidoGetPinToken(Io(), pin, pinLength, token, tokenLength);
}

// ---- fingerprints ------------------------------------------------------------

bool IDevManager::UsesNewBioApi() const {
  if (driver_.GetProgram() == Program::Companion) return CompanionNewBioApi().load() != 0;
  return bioApi.load();
}

EnrollmentControl& IDevManager::Enrollment() {
  return driver_.GetProgram() == Program::Companion ? CompanionEnrollment() : enrollment_;
}

uint32_t IDevManager::FidoFpEnroll(uint8_t templateId, const uint8_t* name, uint32_t nameLength,
                                   const uint8_t* token, uint32_t tokenLength, uint8_t* enrolledId) {
  // The command sets differ in who picks the id. The new one is given neither templateId nor name
  // and gets enrolledId to fill; the older one takes the caller's templateId, which is echoed in
  // enrolledId on success so that callers can read it the same way.
  if (UsesNewBioApi()) return FidoBioEnroll(Io(), token, tokenLength, Enrollment(), enrolledId);
  const uint32_t rc = FidoLegacyFpEnroll(Io(), templateId, name, nameLength, token, tokenLength);
  if (rc == result::kOk && enrolledId != nullptr) *enrolledId = templateId;
  return rc;
}

uint32_t IDevManager::FidoFpEnrollWithoutToken(uint8_t* enrolledId) {
  // The older keys have no token-less form of their own.
  if (!UsesNewBioApi()) return result::kNotAvailable;
  return FidoBioEnroll(Io(), nullptr, 0, Enrollment(), enrolledId);
}

uint32_t IDevManager::FidoFpEnrollProgress(uint8_t* progress) {
  if (progress == nullptr) return result::kBadArgument;
  // With the new commands nothing is sent to the key: the answer comes from the state that
  // FidoBioEnroll was handed. With a full count of four, 3 samples left give 1, and 5 left give 4
  // - 5 = -1, which the byte holds as 255.
  if (UsesNewBioApi()) {
    // Counted in a byte as the pages read it: a key that asks for more than
    // four samples shows a large value, which ends their progress display.
    *progress = static_cast<uint8_t>(kFullEnrollmentSamples - Enrollment().u1Remainings.load());
    return result::kOk;
  }
  uint32_t count = 0;
  return Io().GetStatus(progress, &count);
}

uint32_t IDevManager::FidoFpVerify(uint8_t* token, uint32_t* tokenLength, uint32_t* retries) {
  if (!UsesNewBioApi()) {
    // The older verify yields no token, so a length of 0 keeps the caller from reading the buffer
    // as one.
    if (tokenLength != nullptr) *tokenLength = 0;
    return FidoLegacyFpVerify(Io(), retries);
  }
  // The tool asks keys without FIDO 2.1 (its probe's type 1) for the token
  // without permissions; the companion runs no probe and always asks with.
  const bool withoutPermissions = driver_.GetProfile().probesFido21 && Io().Source().fido21Type == 1;
  return FidoBioVerify(Io(), withoutPermissions ? UvTokenForm::WithoutPermissions : UvTokenForm::WithPermissions,
                       token, tokenLength, retries);
}

uint32_t IDevManager::FidoFpRemove(uint8_t templateId, const uint8_t* token, uint32_t tokenLength) {
  if (UsesNewBioApi()) return FidoBioRemove(Io(), templateId, token, tokenLength);
  return FidoLegacyFpRemove(Io(), templateId, token, tokenLength);
}

uint32_t IDevManager::FidoFpSetName(uint8_t templateId, const uint8_t* name, uint32_t nameLength,
                                    const uint8_t* token, uint32_t tokenLength) {
  if (UsesNewBioApi()) return FidoBioSetName(Io(), templateId, name, nameLength, token, tokenLength);
  return FidoLegacyFpSetName(Io(), templateId, name, nameLength);
}

uint32_t IDevManager::FidoFpEnumerate(EnrollmentList* list, const uint8_t* token, uint32_t tokenLength) {
  // The token goes to the new command alone; the older list, like the older rename above, is read
  // without it.
  if (UsesNewBioApi()) return FidoBioEnumerate(Io(), token, tokenLength, list);
  return FidoFpListLegacy(Io(), list);
}

uint32_t IDevManager::FidoFpGetInfo(uint16_t* firstValue, uint32_t* retries, uint8_t* verified) {
  if (retries == nullptr) return result::kBadArgument;
  // The new command set supplies the retry count alone here. firstValue and verified keep what the
  // caller put there, so they need a value before the call.
  if (UsesNewBioApi()) return FidoBioGetInfo(Io(), retries);
  LegacyFingerprintInfo info;
  const uint32_t rc = FidoLegacyFpGetInfo(Io(), &info);
  if (rc != result::kOk) return rc;
  *retries = info.u2Retries;
  if (firstValue != nullptr) *firstValue = info.u2FirstValue;
  if (verified != nullptr) *verified = info.verified ? 1 : 0;
  return result::kOk;
}

uint32_t IDevManager::FidoFpCancel(int mode) {
  if (UsesNewBioApi()) return FidoBioCancel(Io(), mode, Enrollment());
  // Older keys get the same cancel for modes 1 and 2; another mode is refused before anything is
  // sent.
  if (mode != 1 && mode != 2) return result::kBadArgument;
  return Io().FidoCancleSend();
}

uint32_t IDevManager::FidoGetBioEnrollToken(uint8_t* token, uint32_t* tokenLength) {
  return ::vireo::FidoGetBioEnrollToken(Io(), token, tokenLength);
}

uint32_t IDevManager::FidoSetFeatures(uint8_t fidoOn, uint8_t otpOn) {
  return ::vireo::FidoSetFeatures(Io(), fidoOn, otpOn);
}

uint32_t IDevManager::FidoToggleAlwaysUv(const uint8_t* token, uint32_t tokenLength) {
  return ::vireo::FidoToggleAlwaysUv(Io(), token, tokenLength);
}

uint32_t IDevManager::FidoGetPinTokenWithPermissions(const char* pin, uint32_t pinLength, uint8_t* token,
                                                     uint32_t* tokenLength) {
  return ::vireo::FidoGetPinTokenWithPermissions(Io(), pin, pinLength, token, tokenLength);
}

uint32_t IDevManager::FidoSetMinPinLength(uint8_t newMinLength, const uint8_t* token, uint32_t tokenLength) {
  return ::vireo::FidoSetMinPinLength(Io(), newMinLength, token, tokenLength);
}

// ---- discoverable credentials -------------------------------------------------

uint32_t IDevManager::FidoCredentialManagementForm(CredentialManagementForm* form) {
  return ::vireo::FidoCredentialManagementForm(Io(), form);
}

// The manager does not remember the form. The caller gets it from FidoCredentialManagementForm and
// passes it here, then again with the token to the list, delete and update calls.
uint32_t IDevManager::FidoGetCredentialManagementToken(CredentialManagementForm form, const char* pin,
                                                       uint32_t pinLength, uint8_t* token, uint32_t* tokenLength) {
  return ::vireo::FidoGetCredentialManagementToken(Io(), form, pin, pinLength, token, tokenLength);
}

uint32_t IDevManager::FidoCredentialsList(CredentialManagementForm form, const uint8_t* token, uint32_t tokenLength,
                                          PasskeyList* list) {
  return ::vireo::FidoCredentialsList(Io(), form, token, tokenLength, list);
}

uint32_t IDevManager::FidoCredentialDelete(CredentialManagementForm form, const uint8_t* token,
                                           uint32_t tokenLength, const std::vector<uint8_t>& credentialId) {
  return ::vireo::FidoCredentialDelete(Io(), form, token, tokenLength, credentialId);
}

uint32_t IDevManager::FidoCredentialUpdateUser(CredentialManagementForm form, const uint8_t* token,
                                               uint32_t tokenLength, const std::vector<uint8_t>& credentialId,
                                               const std::vector<uint8_t>& userId, const std::string& name,
                                               const std::string& displayName) {
  return ::vireo::FidoCredentialUpdateUser(Io(), form, token, tokenLength, credentialId, userId, name, displayName);
}

// ---- one-time passwords ------------------------------------------------------

uint32_t IDevManager::LogLeave(const char* operation, uint32_t u4Result) {
  // Hands the code back unchanged, so an operation can be wrapped in its return statement. Where
  // the profile logs, a failure writes two lines and a success one.
  if (driver_.GetProfile().logs) {
    if (u4Result != result::kOk) OX_LOG(2, "u4Result = %08X", u4Result);
    OX_LOG(2, "%s leave, u4Result=%08X", operation, u4Result);
  }
  return u4Result;
}

uint32_t IDevManager::OTPGenerateSeed(char* text, uint32_t* length) { return ::vireo::OTPGenerateSeed(Io(), text, length); }

uint32_t IDevManager::OTPWriteHotp(const char* secret, uint32_t secretLength, uint8_t digits) {
  return ::vireo::OTPWriteHotp(Io(), secret, secretLength, digits);
}

uint32_t IDevManager::OTPDeleteHotp() { return ::vireo::OTPDeleteHotp(Io()); }

uint32_t IDevManager::FidoEnableAutoEnter(uint8_t enter) { return ::vireo::FidoEnableAutoEnter(Io(), enter); }

uint32_t IDevManager::FidoSetNumericKeypad(uint8_t on) { return ::vireo::FidoSetNumericKeypad(Io(), on); }

uint32_t IDevManager::OTPEnumAccount(OTPAccountList* list, uint32_t* count) {
  // Counted locally so that count may be null, and so that a call that ends before counting
  // reports 0, not a stale number.
  uint32_t found = 0;
  const uint32_t u4Result = ::vireo::OTPEnumAccount(Io(), list, &found);
  if (count != nullptr) *count = found;
  if (u4Result == result::kOk && found == 0 && driver_.GetProfile().logs) OX_LOG(2, "NO Account found!");
  return LogLeave("OTPEnumAccount", u4Result);
}

uint32_t IDevManager::OTPAddAccount(const char* name, const char* issuer, const char* secret, int32_t isTotp,
                                    int32_t algorithm, uint32_t period, int32_t digits, int32_t touch) {
  return LogLeave("OTPAddAccount",
                  ::vireo::OTPAddAccount(Io(), name, issuer, secret, isTotp, algorithm, period, digits, touch));
}

uint32_t IDevManager::OTPDeleteAccount(const char* name, const char* issuer) {
  return LogLeave("OTPDeleteAccount", ::vireo::OTPDeleteAccount(Io(), name, issuer));
}

uint32_t IDevManager::OTPRefreshTotp(const char* name, const char* issuer, uint32_t period, char* code,
                                     uint32_t capacity) {
  // The period argument selects the overload for time-based codes; OTPRefreshHotp leaves it out.
  // Both log under the same name, so the log line does not tell them apart.
  return LogLeave("OTPRefreshToken", ::vireo::OTPRefreshToken(Io(), name, issuer, period, code, capacity));
}

uint32_t IDevManager::OTPRefreshHotp(const char* name, const char* issuer, char* code, uint32_t capacity) {
  return LogLeave("OTPRefreshToken", ::vireo::OTPRefreshToken(Io(), name, issuer, code, capacity));
}

uint32_t IDevManager::OTPReset() { return LogLeave("OTPReset", ::vireo::OTPReset(Io())); }

uint32_t IDevManager::OTPAddAccountFormatted(const char* name, const char* issuer, const char* secret,
                                             int32_t secretFormat, int32_t isTotp, int32_t algorithm,
                                             uint32_t period, int32_t digits, int32_t touch) {
  // The extra secretFormat argument selects another overload of the free function. The log line
  // carries the same name as for OTPAddAccount.
  return LogLeave("OTPAddAccount", ::vireo::OTPAddAccount(Io(), name, issuer, secret, secretFormat, isTotp,
                                                          algorithm, period, digits, touch));
}

}  // namespace vireo
