// IFidoAccess over the companion's manager slots.
#pragma once
#include "companion/logic/FidoAccess.h"

namespace vireo::lumo {

// Holds no data of its own: every method finds the manager anew from the handle, so one object can
// serve several keys. The result codes are the manager's, except for a bad argument when the
// handle is unknown.
class CompanionFidoAccess final : public IFidoAccess {
 public:
  uint32_t SetPin(KeyHandle handle, const char* pin, uint32_t pinLength) override;
  uint32_t ChangePin(KeyHandle handle, const char* currentPin, uint32_t currentLength, const char* newPin,
                     uint32_t newLength) override;
  uint32_t Reset(KeyHandle handle) override;
  // `token` and `tokenLength` are outputs that the caller provides and keeps; here they are not
  // const, unlike in the calls that spend a token.
  uint32_t GetPinToken(KeyHandle handle, const char* pin, uint32_t pinLength, uint8_t* token,
                       uint32_t* tokenLength) override;
  uint32_t Cancel(KeyHandle handle, int mode) override;
  uint32_t FpEnroll(KeyHandle handle, uint8_t templateId, const uint8_t* name, uint32_t nameLength,
                    const uint8_t* token, uint32_t tokenLength) override;
  uint32_t FpEnrollWithoutToken(KeyHandle handle) override;
  uint32_t FpEnrollProgress(KeyHandle handle, uint8_t* progress) override;
  uint32_t FpVerify(KeyHandle handle, uint8_t* token, uint32_t* tokenLength, uint32_t* retries) override;
  uint32_t FpRemove(KeyHandle handle, uint8_t templateId, const uint8_t* token, uint32_t tokenLength) override;
  uint32_t FpSetName(KeyHandle handle, uint8_t templateId, const uint8_t* name, uint32_t nameLength,
                     const uint8_t* token, uint32_t tokenLength) override;
  uint32_t FpEnumerate(KeyHandle handle, EnrollmentList& list, const uint8_t* token, uint32_t tokenLength) override;
  // With a known handle `verified` is written even when the result is an error, so check the
  // result first. With an unknown handle neither output is written.
  uint32_t FpGetInfo(KeyHandle handle, uint32_t& retries, bool& verified) override;
  // Call before the three methods below, which take the form as an argument.
  uint32_t CredentialForm(KeyHandle handle, CredentialManagementForm& form) override;
  uint32_t GetCredentialToken(KeyHandle handle, CredentialManagementForm form, const char* pin, uint32_t pinLength,
                              uint8_t* token, uint32_t* tokenLength) override;
  uint32_t ListCredentials(KeyHandle handle, CredentialManagementForm form, const uint8_t* token,
                           uint32_t tokenLength, PasskeyList& list) override;
  // Needs a token and the same form as the listing that supplied the id.
  uint32_t DeleteCredential(KeyHandle handle, CredentialManagementForm form, const uint8_t* token,
                            uint32_t tokenLength, const std::vector<uint8_t>& credentialId) override;
};

}  // namespace vireo::lumo
