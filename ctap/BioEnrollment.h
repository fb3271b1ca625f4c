// Fingerprint templates on keys that take CTAP 2.1 bio enrollment
// (newBioApi = 1): authenticatorBioEnrollment under its pre-release command
// byte 0x40 with modality 1, the token-less vendor variant 0xB0, and the UV
// token and UV retries of clientPIN (subcommands 6 and 7).
//
// On a CTAPHID key every request is a CBOR frame on a channel of the
// operation's own; on keys reached by APDUs it is the pass-through APDU with
// the extended Lc form, whose reply is judged by its CTAP2 status byte
// alone. Authentication values are the first 16 bytes of HMAC-SHA-256 keyed
// with the caller's token. Tokens, shared secrets and encrypted replies are
// wiped on every path.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "support/KeyRecords.h"
#include "transport/DeviceIo.h"

namespace vireo {

// A full enrollment as the programs count it: progress = 4 - remaining.
inline constexpr uint8_t kFullEnrollmentSamples = 4;
// The enumeration's reply buffer on a CTAPHID key.
inline constexpr uint32_t kEnumerateReplyCapacity = 5120;
inline constexpr uint32_t kMaxBioFriendlyName = 32;
// Per-sample time-out sent to the key, in milliseconds.
inline constexpr uint16_t kSampleTimeoutMs = 20000;

// What a running enrollment shares with other threads: the samples still to
// capture (m_u1remainings) and the enrollment-cancel flag. One thread
// enrolls; another reads the progress and raises the flag, without waiting
// for the enrollment's hold on the key.
struct EnrollmentControl {
  // 4 until an enrollment counts down: before one starts, nothing is captured.
  std::atomic<uint8_t> u1Remainings{kFullEnrollmentSamples};
  std::atomic<bool> cancelRequested{false};
};
static_assert(std::atomic<uint8_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Which form of getPinUvAuthTokenUsingUvWithPermissions asks for the token.
enum class UvTokenForm {
  WithPermissions,     // 06 A4 ... 09 04: the bio-enrollment permission
  WithoutPermissions,  // 06 A3 ...: the form the tool sends to keys without FIDO_2_1
};

// The permission the keys of this family take for bio enrollment (CTAP 2.1
// calls 0x04 credential management); a key that follows the standard
// refuses it with 0x40 and is asked once more with kPermissionBioEnrollment.
// A key that grants 0x04 and then refuses a bio-enrollment command made with
// that token (0x33 or 0x40) is asked once, on CTAPHID, for a token with
// kPermissionBioEnrollment (it waits for a finger again), and the command is
// made again with that token: enrolment, enumeration, renaming, removal.
// That token ends with the command; the caller keeps its own.
inline constexpr uint8_t kVendorBioPermission = 0x04;
inline constexpr uint8_t kPermissionBioEnrollment = 0x08;
inline constexpr uint8_t kErrUnauthorizedPermission = 0x40;

// The UV token with the bio-enrollment permission (the key waits for a
// finger). CTAPHID keys only (2 elsewhere). *tokenLength holds the capacity
// on entry (0x1000 when below the token's 16 or 32 bytes). 0, the key's
// CTAP2 status, 0x8001, 1, or a transport result.
uint32_t FidoGetBioEnrollToken(IDeviceIo& io, uint8_t* token, uint32_t* tokenLength);

// The UV token without permissions. On a CTAPHID key the INIT goes in raw
// mode and the key agreement and the request as pass-through APDUs. The
// token is 16 bytes (the key's status when not 0).
uint32_t FidoGetUvToken(IDeviceIo& io, uint8_t* token, uint32_t* tokenLength);

// FidoFpGetInfo: getUVRetries. 0 with *retries, 1, or a transport result.
uint32_t FidoBioGetInfo(IDeviceIo& io, uint32_t* retries);

// The retries of a finger the key did not recognise, when the key would not
// say how many are left: the mismatch is reported without a count.
inline constexpr uint32_t kRetriesUnknown = 0xFFFFFFFF;

// FidoFpVerify: the UV token in `form` (on any kind of key). 0 with the
// token; 0x6FF9 when the key timed out waiting for a finger, 0x6FF8 when the
// wait was cancelled; 0x2002 with *retries filled for a finger the key did
// not recognise (0x31 or 0x3C; kRetriesUnknown when reading them failed);
// else the key's status or a failure.
uint32_t FidoBioVerify(IDeviceIo& io, UvTokenForm form, uint8_t* token, uint32_t* tokenLength, uint32_t* retries);

// A key that keeps asking for samples without ever counting down would hold
// the enrollment forever. These sensors take 4 samples and a few more for
// fingers not laid well; a person gives up long before this many capture
// requests (after enrollBegin), each of which may wait its whole per-sample
// time-out. The enrollment then ends with 1.
inline constexpr int kMaxEnrollCaptureRequests = 32;

// FidoFpEnroll: enrollBegin and enrollCaptureNextSample until no sample
// remains. With `token` null the token-less 0xB0 variant. `control` is set
// to 4 remaining and no cancel first, then follows the key's replies; a
// cancel flag found on a reply (CTAPHID keys) sends cancelCurrentEnrollment
// and ends with its result. 0 with *templateId (when given) the key's new
// template; 1 for a refused sample, an unexpected reply or a key still asking
// for samples after kMaxEnrollCaptureRequests; a transport result.
uint32_t FidoBioEnroll(IDeviceIo& io, const uint8_t* token, uint32_t tokenLength, EnrollmentControl& control,
                       uint8_t* templateId = nullptr);

// FidoFpEnumerate: 0 with the list (a key without templates answers 0x2C:
// empty list), the key's status, 1, or a transport result.
uint32_t FidoBioEnumerate(IDeviceIo& io, const uint8_t* token, uint32_t tokenLength, EnrollmentList* list);

// FidoFpSetName: a name of 1 to 32 bytes (else 0x1001, nothing sent). 0 or 1.
uint32_t FidoBioSetName(IDeviceIo& io, uint8_t templateId, const uint8_t* name, uint32_t nameLength,
                        const uint8_t* token, uint32_t tokenLength);

// FidoFpRemove: 0 or 1 (or a transport result).
uint32_t FidoBioRemove(IDeviceIo& io, uint8_t templateId, const uint8_t* token, uint32_t tokenLength);

// FidoFpCancel: posts the cancel request (CTAPHID_CANCEL at the running
// exchange's next packet); mode 2 also raises the enrollment-cancel flag. On
// a key reached by APDUs, cancelCurrentEnrollment goes out at once beside
// the running exchange, and its result is the answer. Never waits for the
// key's operation lock. Mode other than 1 or 2: 0x1001.
uint32_t FidoBioCancel(IDeviceIo& io, int mode, EnrollmentControl& control);

// Request builders, for the tests of the wire forms.
std::vector<uint8_t> BuildUvTokenRequest(const uint8_t platformKey[78], UvTokenForm form, uint8_t permission);
// enrollBegin (subcommand 1) or enrollCaptureNextSample (2, with the
// identifier's two bytes); `auth` null gives the 0xB0 variant.
std::vector<uint8_t> BuildEnrollRequest(bool begin, const uint8_t templateId[2], const uint8_t* auth);
std::vector<uint8_t> BuildSetNameParams(uint8_t templateId, const uint8_t* name, uint8_t nameLength);

}  // namespace vireo
