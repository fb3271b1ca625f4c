// The key's FIDO2 PIN: set, change, and the PIN tokens that the fingerprint
// and configuration commands need (authenticatorClientPIN, protocol one).
//
// Each operation picks its form by the key's kind: a CTAPHID key gets raw
// frames on a channel of the operation's own, the other kinds the
// pass-through APDU. PINs are the bytes as typed, at most 63 (longer ones
// give 0x1001 before anything is sent). Every operation frees its key pair,
// wipes the shared secret, PIN block and token copies, and leaves raw mode
// off on every path.
#pragma once
#include <cstdint>
#include <vector>

#include "transport/DeviceIo.h"

namespace vireo {

inline constexpr uint32_t kMaxPinTokenLength = 32;

// 0, or 1 for any refusal or unexpected reply; transport / status-word
// results pass through.
uint32_t FidoSetPin(IDeviceIo& io, const char* pin, uint32_t pinLength);

// 0, the key's CTAP2 status (0x31 wrong PIN, 0x32 blocked, 0x34 blocked
// until re-plugged, ...), 1, 0xE0610000 + SW, or a transport result.
uint32_t FidoChangePin(IDeviceIo& io, const char* currentPin, uint32_t currentLength, const char* newPin,
                       uint32_t newLength);

// The decrypted PIN token (16 or 32 bytes). *tokenLength holds the capacity
// of `token` on entry and the token's length on return; a capacity below
// the token's length gives 0x1000 and nothing is copied. Results: 0, the
// key's CTAP2 status, 0x8001 (token of an unexpected form), 1, or a
// transport / status-word result.
uint32_t FidoGetPinToken(IDeviceIo& io, const char* pin, uint32_t pinLength, uint8_t* token, uint32_t* tokenLength);

// As FidoGetPinToken, asking for the authenticator-configuration
// permission (0x20). Keys reached by APDUs do not offer it: 2.
uint32_t FidoGetPinTokenWithPermissions(IDeviceIo& io, const char* pin, uint32_t pinLength, uint8_t* token,
                                        uint32_t* tokenLength);

// As FidoGetPinToken, asking for the given permissions (not 0: 0x1001).
// Keys reached by APDUs do not offer it: 2.
uint32_t FidoGetPinTokenWithPermission(IDeviceIo& io, const char* pin, uint32_t pinLength, uint8_t u1Permission,
                                       uint8_t* token, uint32_t* tokenLength);

// Request builders, exposed for the tests of the wire forms. `session`
// values are passed in as their encrypted / authenticated bytes.
std::vector<uint8_t> BuildSetPinRequest(const uint8_t platformKey[78], const uint8_t pinAuth[16],
                                        const uint8_t newPinEnc[64]);
std::vector<uint8_t> BuildChangePinRequest(const uint8_t platformKey[78], const uint8_t newPinEnc[64],
                                           const uint8_t pinAuth[16], const uint8_t pinHashEnc[16]);
std::vector<uint8_t> BuildGetPinTokenRequest(const uint8_t platformKey[78], const uint8_t pinHashEnc[16],
                                             bool withConfigPermission);

}  // namespace vireo
