// What the FIDO2 and fingerprint pages need of the key beyond the window's
// own access (IKeyAccess): the PIN operations, reset, the PIN token and the
// fingerprint operations.
// CompanionFidoAccess goes through the companion's manager slots; the flows'
// tests stand in for a key with their own.
//
// PINs arrive as UTF-8 bytes with their byte count: that is what the key's
// PIN protocol hashes and pads, so the count handed over is always the
// count of the bytes that go to the key.
#pragma once
#include <cstdint>
#include <vector>

#include "companion/logic/KeyAccess.h"
#include "ctap/CredentialManagement.h"
#include "support/KeyRecords.h"

namespace vireo::lumo {

class IFidoAccess {
 public:
  virtual ~IFidoAccess() = default;

  virtual uint32_t SetPin(KeyHandle handle, const char* pin, uint32_t pinLength) = 0;
  virtual uint32_t ChangePin(KeyHandle handle, const char* currentPin, uint32_t currentLength,
                             const char* newPin, uint32_t newLength) = 0;
  virtual uint32_t Reset(KeyHandle handle) = 0;
  // `*tokenLength` is the room at `token` going in, the token's length
  // coming out.
  virtual uint32_t GetPinToken(KeyHandle handle, const char* pin, uint32_t pinLength, uint8_t* token,
                               uint32_t* tokenLength) = 0;
  // Called from a thread of its own while another call runs: cancels a
  // fingerprint verification (mode 1) or anything else waiting on the key
  // (mode 2: enrolment, a reset waiting for its touch).
  virtual uint32_t Cancel(KeyHandle handle, int mode) = 0;

  // ---- fingerprints ------------------------------------------------------
  // Names are UTF-8 with their byte count. The key's protocol (newBioApi)
  // is the one its record was read with.
  virtual uint32_t FpEnroll(KeyHandle handle, uint8_t templateId, const uint8_t* name, uint32_t nameLength,
                            const uint8_t* token, uint32_t tokenLength) = 0;
  // The first fingerprint of a key with neither PIN nor fingerprint.
  virtual uint32_t FpEnrollWithoutToken(KeyHandle handle) = 0;
  // Called from another thread while FpEnroll runs.
  virtual uint32_t FpEnrollProgress(KeyHandle handle, uint8_t* progress) = 0;
  // `*tokenLength` as above; `retries` is set on a wrong finger.
  virtual uint32_t FpVerify(KeyHandle handle, uint8_t* token, uint32_t* tokenLength, uint32_t* retries) = 0;
  virtual uint32_t FpRemove(KeyHandle handle, uint8_t templateId, const uint8_t* token, uint32_t tokenLength) = 0;
  virtual uint32_t FpSetName(KeyHandle handle, uint8_t templateId, const uint8_t* name, uint32_t nameLength,
                             const uint8_t* token, uint32_t tokenLength) = 0;
  virtual uint32_t FpEnumerate(KeyHandle handle, EnrollmentList& list, const uint8_t* token,
                               uint32_t tokenLength) = 0;
  // The fingerprint retries and whether the user is verified on the key
  // since it was plugged in (older keys only).
  virtual uint32_t FpGetInfo(KeyHandle handle, uint32_t& retries, bool& verified) = 0;

  // ---- passkeys (discoverable credentials) -------------------------------
  // The form of credential management the key offers (None: it has none).
  virtual uint32_t CredentialForm(KeyHandle handle, CredentialManagementForm& form) = 0;
  // The token for the calls below; `*tokenLength` as for GetPinToken.
  virtual uint32_t GetCredentialToken(KeyHandle handle, CredentialManagementForm form, const char* pin,
                                      uint32_t pinLength, uint8_t* token, uint32_t* tokenLength) = 0;
  virtual uint32_t ListCredentials(KeyHandle handle, CredentialManagementForm form, const uint8_t* token,
                                   uint32_t tokenLength, PasskeyList& list) = 0;
  virtual uint32_t DeleteCredential(KeyHandle handle, CredentialManagementForm form, const uint8_t* token,
                                    uint32_t tokenLength, const std::vector<uint8_t>& credentialId) = 0;
};

}  // namespace vireo::lumo
