// The fingerprint commands of older fingerprint keys (no CTAP 2.1 bio
// enrollment, newBioApi = 0): vendor APDUs of instruction 0x57, sent in
// ApduMode on CTAPHID keys and as they are on keys reached by APDUs. Each
// reply ends in a status word: other than 90 00 gives 0xE0610000 + SW
// (6F F9 the key timed out waiting for a finger, 6F F8 the wait was
// cancelled). The list needs no token; enrollment and removal with a token
// prove it over a fresh challenge from the key (GET CHALLENGE).
#pragma once
#include <cstdint>

#include "support/KeyRecords.h"
#include "transport/DeviceIo.h"
#include "transport/KeySession.h"

namespace vireo {

// Writes "Fingerprint" and the identifier in two or more decimal digits
// (identifier 3 gives "Fingerprint03") into a name field.
void FingerprintNameDefault(uint8_t identifier, char name[kEnrollmentNameField]);

// Fills `list` from the reply data (the reply without its status word):
// entries of L, identifier, L - 1 name bytes. Never reads past `length`.
void ParseLegacyFingerprintList(const uint8_t* data, uint32_t length, EnrollmentList& list);

// 0 with the list filled (status word 6A 83 gives an empty list), 1 for a
// reply shorter than its status word, 0xE0610000 + SW (list untouched), or
// the transport's result. The APDU travels plainly on every kind of key.
uint32_t FidoFpListLegacy(IDeviceIo& io, EnrollmentList* list);
// The same as a step of a larger operation (its channel closed).
uint32_t FidoFpListLegacy(KeySession& session, EnrollmentList* list);

inline constexpr uint32_t kMaxLegacyFingerprintName = 16;
inline constexpr uint8_t kLegacyRefusedTemplate = 0xFF;
inline constexpr uint32_t kLegacyChallengeLength = 32;

// What the key's fingerprint information holds.
struct LegacyFingerprintInfo {
  uint16_t u2FirstValue = 0;  // data bytes 0..1; no caller needs it
  uint16_t u2Retries = 0;     // 0: the sensor is locked
  bool verified = false;      // the user has been verified on the key
};

// Reads the reply data (status word removed) of 80 57 01 00: at least five
// bytes, big-endian first value and retries, then the verified flag. 0, or
// 1 for data too short. Never reads past `length`.
uint32_t ReadLegacyFingerprintInfo(const uint8_t* data, uint32_t length, LegacyFingerprintInfo* info);

// FidoFpGetInfo: 80 57 01 00 04 00 00 01 00.
uint32_t FidoLegacyFpGetInfo(IDeviceIo& io, LegacyFingerprintInfo* info);

// FidoFpVerify: 80 57 03 00 03 00 00 01; waits for a finger. 0 (matched),
// 0x2002 (not matched), each with *retries; 1 for data too short; a
// status-word or transport result. No token on this path.
uint32_t FidoLegacyFpVerify(IDeviceIo& io, uint32_t* retries);

// The enrolment is one exchange that waits for four samples, each up to 30 s
// (and again after a finger that is not the one being enrolled), while the
// key keeps it alive with notices: it may wait this long in all, not only
// the exchanges' minute.
inline constexpr uint32_t kLegacyEnrollExchangeLimitMs = 4 * 30000 + 60000;

// FidoFpEnroll: 80 57 02 00 with the identifier, the name (1 to 16 bytes,
// else 0x1001) in 16 zero-padded bytes, and with a token an authentication
// over a fresh challenge. Identifier 0xFF: 0x2001. Both refused before
// anything is sent. The key reports progress in keep-alive status bytes;
// the reply's status word is the result. When the host stops waiting
// (121 or 0xFFFFFFFF from the exchange) the key is told to stop, the answer
// it still owes is collected, and the list is read again: 0 when the key
// holds the template after all, else the exchange's result. The result
// always says what the key holds.
uint32_t FidoLegacyFpEnroll(IDeviceIo& io, uint8_t templateId, const uint8_t* name, uint32_t nameLength,
                            const uint8_t* token, uint32_t tokenLength);

// FidoFpSetName: 80 57 0B 01 14 00 00 01 id name(16). Name 1..16 bytes.
uint32_t FidoLegacyFpSetName(IDeviceIo& io, uint8_t templateId, const uint8_t* name, uint32_t nameLength);

// FidoFpRemove: 80 57 04 01 without a token (9 bytes), or with one and its
// authentication (25 bytes).
uint32_t FidoLegacyFpRemove(IDeviceIo& io, uint8_t templateId, const uint8_t* token, uint32_t tokenLength);

// The authentication over a challenge: the first 16 bytes of HMAC-SHA-256
// keyed with the token's first 16 bytes.
uint32_t LegacyFingerprintAuth(const uint8_t* token, uint32_t tokenLength,
                               const uint8_t challenge[kLegacyChallengeLength], uint8_t out[16]);

}  // namespace vireo
