// The records that the key commands fill and the programs keep: the
// connected key's identity and capabilities, and the fingerprint template
// list. Both command families (CTAP2 and the key's management commands)
// write them, so they live below both.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vireo {

// A device path is at most 259 characters (260 bytes with its NUL).
inline constexpr size_t kMaxPathLength = 259;

inline constexpr uint32_t kMaxEnrollments = 30;
inline constexpr uint32_t kEnrollmentNameField = 33;  // 32 name bytes and a zero

// One entry of a fingerprint template list as the programs keep it.
#pragma pack(push, 1)
struct EnrollmentEntry {
  uint8_t id = 0;
  char name[kEnrollmentNameField] = {};
};
struct EnrollmentList {
  uint8_t count = 0;
  EnrollmentEntry entries[kMaxEnrollments];
};
#pragma pack(pop)
static_assert(sizeof(EnrollmentList) == 1 + 30 * 34);

inline constexpr size_t kSerialField = 32;  // 31 characters and a NUL

// One per program, for the connected key; zeroed before every read and when
// the key goes away (FidoDevInfo{}).
struct FidoDevInfo {
  int32_t kind = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  char path[kMaxPathLength + 1] = {};
  int32_t pathLength = 0;  // 0: no key connected
  char serial[kSerialField] = {};
  int32_t serialLength = 0;
  uint32_t firmware = 0;  // major << 16 | minor << 8 | patch
  uint32_t modelId = 0;
  uint8_t fidoEnabled = 0;
  uint8_t otpEnabled = 0;
  uint8_t fingerprintCapable = 0;
  uint8_t newBioApi = 0;
  uint8_t fingerprintEnrolled = 0;
  uint8_t numericKeypad = 0;
  uint8_t nfc = 0;
  uint8_t totpSupported = 0;
  uint8_t hotpSupported = 0;
  uint8_t hotpConfigured = 0;
  uint8_t pinSet = 0;
  uint8_t pinBlocked = 0;
  // The legacy fingerprint list (keys without newBioApi).
  uint8_t fingerprintCount = 0;
  EnrollmentEntry fingerprints[kMaxEnrollments] = {};
  uint8_t alwaysUvState = 0;  // tool only (0, 0x80, 0x81)
  int32_t fido21Type = 0;     // tool only: the FIDO 2.1 probe result
};

}  // namespace vireo
