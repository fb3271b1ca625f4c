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

// ---- one-time-password accounts ---------------------------------------------

namespace vireo {

inline constexpr uint32_t kMaxAccounts = 150;          // room of an OTPAccountList
inline constexpr size_t kAccountNameField = 65;        // 64 UTF-8 bytes and a zero
inline constexpr size_t kAccountIssuerField = 65;
inline constexpr size_t kAccountCodeField = 18;        // 17 code characters and a zero

// One account the key stores, as the programs keep it. Read from the key
// with every field zeroed first and the strings zero-terminated.
struct OTPAccount {
  char name[kAccountNameField] = {};
  char issuer[kAccountIssuerField] = {};
  char code[kAccountCodeField] = {};  // empty when no code is known
  int32_t isTotp = 0;                 // 1: time-based (wire type 0x01)
  int32_t algorithm = 0;              // 1 HMAC-SHA-1 (wire 0xC1), 2 otherwise
  int32_t period = 0;                 // seconds (1 for counter-based accounts)
  int32_t digits = 0;
  int32_t touch = 0;                  // the wire touch byte
  // Kept by the TOTP page; zero when read from the key.
  int32_t nextCodeFetched = 0;
  int32_t codeShown = 0;
  int32_t showCountdown = 0;
};
static_assert(sizeof(OTPAccount) == 180);

struct OTPAccountList {
  int32_t count = 0;
  OTPAccount accounts[kMaxAccounts];
};

}  // namespace vireo
