// The discoverable credentials (passkeys) on a key: authenticatorCredential-
// Management (0x0A) on keys whose getInfo reports the "credMgmt" option, its
// preview command 0x41 on keys that report "credentialMgmtPreview" instead.
//
// Tokens: a CTAP 2.1 key wants a PIN token with permission 0x04
// (getPinUvAuthTokenUsingPinWithPermissions); a key of the preview knows no
// permissions and takes the plain PIN token. The pinUvAuthParam of a
// request is the first 16 bytes of HMAC-SHA-256(token, subCommand ||
// subCommandParams). Each listing runs its begin and every "next" request in
// one KeySession, so nothing else reaches the key between them.
//
// Every reply passes the bounded walk (ctap/CborBounds) before it is
// decoded; texts and ids are copied only after their lengths are checked
// against the reply. A key without credential management, or a CTAP 2.1 key
// reached by APDUs (which take no tokens with permissions), gives 2 before
// anything but getInfo is sent.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "transport/DeviceIo.h"

namespace vireo {

inline constexpr uint8_t kPermissionCredentialManagement = 0x04;
// More than any key holds; a reply that announces more is refused.
inline constexpr uint32_t kMaxListedCredentials = 256;
inline constexpr uint32_t kMaxCredentialIdLength = 255;

enum class CredentialManagementForm : uint8_t { None, Command, Preview };

struct PasskeyCredential {
  std::string rpId;
  std::string rpName;
  std::vector<uint8_t> userId;
  std::string userName;
  std::string displayName;
  std::vector<uint8_t> credentialId;
};

struct PasskeyList {
  uint32_t existing = 0;   // discoverable credentials on the key
  uint32_t remaining = 0;  // how many more it can take at most
  std::vector<PasskeyCredential> credentials;  // grouped by relying party, in the key's order
};

// Which form the key offers (getInfo options). 0, or a transport result.
uint32_t FidoCredentialManagementForm(IDeviceIo& io, CredentialManagementForm* form);

// The token for the commands below: permission 0x04 on the command form, the
// plain PIN token on the preview. 2 when the key has neither form or is a
// CTAP 2.1 key reached by APDUs. Else as FidoGetPinToken.
uint32_t FidoGetCredentialManagementToken(IDeviceIo& io, CredentialManagementForm form, const char* pin,
                                          uint32_t pinLength, uint8_t* token, uint32_t* tokenLength);

// getCredsMetadata. 0, the key's CTAP2 status, 1, 2, or a transport result.
uint32_t FidoCredentialsMetadata(IDeviceIo& io, CredentialManagementForm form, const uint8_t* token,
                                 uint32_t tokenLength, uint32_t* existing, uint32_t* remaining);

// getCredsMetadata, then enumerateRPsBegin / enumerateRPsGetNextRP and for
// each relying party enumerateCredentialsBegin / ...GetNextCredential. A key
// without credentials (0x2E) gives an empty list and 0.
uint32_t FidoCredentialsList(IDeviceIo& io, CredentialManagementForm form, const uint8_t* token,
                             uint32_t tokenLength, PasskeyList* list);

// deleteCredential. 0, the key's status (0x2E: no such credential), 1, 2, or a transport result.
uint32_t FidoCredentialDelete(IDeviceIo& io, CredentialManagementForm form, const uint8_t* token,
                              uint32_t tokenLength, const std::vector<uint8_t>& credentialId);

// updateUserInformation: the user entity {id, name, displayName} given whole
// (an empty name or display name is left out, which removes it on the key).
uint32_t FidoCredentialUpdateUser(IDeviceIo& io, CredentialManagementForm form, const uint8_t* token,
                                  uint32_t tokenLength, const std::vector<uint8_t>& credentialId,
                                  const std::vector<uint8_t>& userId, const std::string& name,
                                  const std::string& displayName);

// Request form and reply readers, for the wire-form tests and the fuzz harnesses.
// [cmd] {1: sub, 2?: params, 3?: 1, 4?: auth}; `auth` null: no authentication.
std::vector<uint8_t> BuildCredentialManagementRequest(CredentialManagementForm form, uint8_t subCommand,
                                                      const std::vector<uint8_t>& params, const uint8_t* auth);
// getInfo options: the form the key offers, None when the reply does not say.
CredentialManagementForm ReadCredentialManagementForm(const uint8_t* payload, uint32_t length);
// An enumerateRPs reply: {3: {id, name?}, 4: hash(32), 5?: total}. 0 or 1.
uint32_t ReadRelyingPartyReply(const uint8_t* payload, uint32_t length, std::string* rpId, std::string* rpName,
                               std::vector<uint8_t>* rpIdHash, uint32_t* total);
// An enumerateCredentials reply: {6: user, 7: descriptor, 8: key, 9?: total}. 0 or 1.
uint32_t ReadCredentialReply(const uint8_t* payload, uint32_t length, PasskeyCredential* credential,
                             uint32_t* total);

}  // namespace vireo
