/*
 * Carries FIDO2 requests from a key handle to the device manager behind it. Each method wraps one
 * manager call in a lambda and gives it to OnManager, which looks the manager up, runs the lambda
 * and returns its result code unchanged. Nothing is cached between calls, so a key that has gone
 * is noticed at the next request. Tokens and the credential management form are kept by the
 * caller, who passes them from one call into the next.
 */
#include "companion/logic/CompanionFidoAccess.h"

#include "device/Companion.h"
#include "support/Result.h"

namespace vireo::lumo {

namespace {
// Runs `call` on the handle's manager; an unknown handle (the key has gone)
// is a bad argument, as the facade reports it.
template <typename Call>
uint32_t OnManager(KeyHandle handle, Call call) {
  // The shared pointer keeps the manager alive until the call returns, even if its slot is
  // released meanwhile.
  const std::shared_ptr<IDevManager> manager = companion::FindManager(handle);
  // The lambda has not run at this point, so the caller's output parameters are untouched.
  if (!manager) return result::kBadArgument;
  return call(*manager);
}
}  // namespace

uint32_t CompanionFidoAccess::SetPin(KeyHandle handle, const char* pin, uint32_t pinLength) {
  // Capturing by reference is fine here and below because OnManager runs the lambda before it
  // returns.
  return OnManager(handle, [&](IDevManager& m) { return m.FidoSetPin(pin, pinLength); });
}

uint32_t CompanionFidoAccess::ChangePin(KeyHandle handle, const char* currentPin, uint32_t currentLength,
                                        const char* newPin, uint32_t newLength) {
  return OnManager(handle,
                   [&](IDevManager& m) { return m.FidoChangePin(currentPin, currentLength, newPin, newLength); });
}

uint32_t CompanionFidoAccess::Reset(KeyHandle handle) {
  return OnManager(handle, [](IDevManager& m) { return m.FidoReset(); });
}

// The token lands in the caller's buffer; the fingerprint calls that take a `token` expect it back
// as an argument.
uint32_t CompanionFidoAccess::GetPinToken(KeyHandle handle, const char* pin, uint32_t pinLength, uint8_t* token,
                                          uint32_t* tokenLength) {
  return OnManager(handle, [&](IDevManager& m) { return m.FidoGetPinToken(pin, pinLength, token, tokenLength); });
}

// `mode` is handed on as it is; its values are the manager's to interpret.
uint32_t CompanionFidoAccess::Cancel(KeyHandle handle, int mode) {
  return OnManager(handle, [&](IDevManager& m) { return m.FidoFpCancel(mode); });
}

uint32_t CompanionFidoAccess::FpEnroll(KeyHandle handle, uint8_t templateId, const uint8_t* name,
                                       uint32_t nameLength, const uint8_t* token, uint32_t tokenLength) {
  return OnManager(handle,
                   [&](IDevManager& m) { return m.FidoFpEnroll(templateId, name, nameLength, token, tokenLength); });
}

// Takes neither template id, name nor token, unlike FpEnroll, so the caller needs no PIN token
// beforehand.
uint32_t CompanionFidoAccess::FpEnrollWithoutToken(KeyHandle handle) {
  return OnManager(handle, [](IDevManager& m) { return m.FidoFpEnrollWithoutToken(); });
}

uint32_t CompanionFidoAccess::FpEnrollProgress(KeyHandle handle, uint8_t* progress) {
  return OnManager(handle, [&](IDevManager& m) { return m.FidoFpEnrollProgress(progress); });
}

// Like GetPinToken it fills a token buffer, here after a fingerprint check, and also reports the
// retry count.
uint32_t CompanionFidoAccess::FpVerify(KeyHandle handle, uint8_t* token, uint32_t* tokenLength, uint32_t* retries) {
  return OnManager(handle, [&](IDevManager& m) { return m.FidoFpVerify(token, tokenLength, retries); });
}

uint32_t CompanionFidoAccess::FpRemove(KeyHandle handle, uint8_t templateId, const uint8_t* token,
                                       uint32_t tokenLength) {
  return OnManager(handle, [&](IDevManager& m) { return m.FidoFpRemove(templateId, token, tokenLength); });
}

uint32_t CompanionFidoAccess::FpSetName(KeyHandle handle, uint8_t templateId, const uint8_t* name,
                                        uint32_t nameLength, const uint8_t* token, uint32_t tokenLength) {
  return OnManager(handle,
                   [&](IDevManager& m) { return m.FidoFpSetName(templateId, name, nameLength, token, tokenLength); });
}

// The reference becomes a pointer for the manager, which therefore never sees null here.
uint32_t CompanionFidoAccess::FpEnumerate(KeyHandle handle, EnrollmentList& list, const uint8_t* token,
                                          uint32_t tokenLength) {
  return OnManager(handle, [&](IDevManager& m) { return m.FidoFpEnumerate(&list, token, tokenLength); });
}

uint32_t CompanionFidoAccess::FpGetInfo(KeyHandle handle, uint32_t& retries, bool& verified) {
  return OnManager(handle, [&](IDevManager& m) {
    // The manager wants this output as well, but the interface has no place for it, so it is
    // dropped.
    uint16_t first = 0;
    uint8_t verifiedFlag = 0;
    const uint32_t rc = m.FidoFpGetInfo(&first, &retries, &verifiedFlag);
    // Set whatever `rc` is: a flag still at 0 after a failure reads as not verified. Any value
    // other than 1 counts as false too.
    verified = verifiedFlag == 1;
    return rc;
  });
}

// Comes first in passkey management: the form it fills in is an argument of the token, list and
// delete calls below.
uint32_t CompanionFidoAccess::CredentialForm(KeyHandle handle, CredentialManagementForm& form) {
  return OnManager(handle, [&](IDevManager& m) { return m.FidoCredentialManagementForm(&form); });
}

// The form given here should be the one later used with the token for listing or deleting.
uint32_t CompanionFidoAccess::GetCredentialToken(KeyHandle handle, CredentialManagementForm form, const char* pin,
                                                 uint32_t pinLength, uint8_t* token, uint32_t* tokenLength) {
  return OnManager(handle, [&](IDevManager& m) {
    return m.FidoGetCredentialManagementToken(form, pin, pinLength, token, tokenLength);
  });
}

uint32_t CompanionFidoAccess::ListCredentials(KeyHandle handle, CredentialManagementForm form, const uint8_t* token,
                                              uint32_t tokenLength, PasskeyList& list) {
  return OnManager(handle, [&](IDevManager& m) { return m.FidoCredentialsList(form, token, tokenLength, &list); });
}

// The credential is named by its raw id bytes; the vector brings its own length, unlike the token.
uint32_t CompanionFidoAccess::DeleteCredential(KeyHandle handle, CredentialManagementForm form, const uint8_t* token,
                                               uint32_t tokenLength, const std::vector<uint8_t>& credentialId) {
  return OnManager(handle,
                   [&](IDevManager& m) { return m.FidoCredentialDelete(form, token, tokenLength, credentialId); });
}

}  // namespace vireo::lumo
