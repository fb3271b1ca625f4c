// The envelope of the key's management commands: short-form APDUs (CLA INS
// P1 P2 Lc data), which of them travel on a channel of the operation's own
// on a CTAPHID key, the random-number command, the key's agreement point and
// the sealed write that carries secrets into the key.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "transport/DeviceIo.h"
#include "transport/KeySession.h"

namespace vireo {

namespace vendor {
inline constexpr uint8_t kCla = 0x80;
inline constexpr uint8_t kInsManage = 0xC5;
inline constexpr uint8_t kInsSerial = 0x33;
inline constexpr uint8_t kInsLegacyFingerprint = 0x57;

inline constexpr uint8_t kP1HotpSlot = 0x00;
inline constexpr uint8_t kP1KeyAgreement = 0x01;
inline constexpr uint8_t kP1Config = 0x02;
inline constexpr uint8_t kP1Accounts = 0x05;

inline constexpr uint32_t kReplyBufferLength = 2048;
inline constexpr uint32_t kAgreementPointLength = 64;
inline constexpr uint32_t kMaxDataLength = 255;  // Lc is one byte
inline constexpr uint32_t kMaxSealedPlaintext = 175;  // 64 + 176 ciphertext bytes fill Lc
inline constexpr uint32_t kIvLength = 16;
// The HOTP slot writes seal under an all-zero vector.
inline constexpr std::array<uint8_t, kIvLength> kHotpSlotVector = {};
inline constexpr uint16_t kSwOk = 0x9000;
inline constexpr uint16_t kSwRecordNotFound = 0x6A83;
inline constexpr uint16_t kSwWaitTimedOut = 0x6FF9;

// Environment variable that sets the account vector: 32 hexadecimal digits.
inline constexpr const char* kAccountIvVariable = "VIREO_ACCOUNT_IV";
}  // namespace vendor

// The operations whose commands travel differently by kind.
enum class VendorOperation {
  GetRandom,
  GetDevInfo,
  SetFeatures,
  SetNumericKeypad,
  HotpSlotWrite,   // OTPWriteHotp, OTPDeleteHotp (agreement point and write)
  AutoEnter,
  AccountStore,    // OTPEnumAccount, OTPAddAccount, OTPDeleteAccount, OTPRefreshToken, OTPReset
};

enum class VendorPath { Plain, FreshChannel };

// The one table of paths: a CTAPHID key takes the fresh channel for the
// operations that open their own, every other key and operation is plain
// (feature-report and reader keys take APDUs as they are).
VendorPath PathFor(DeviceKind kind, VendorOperation operation);

// Builds CLA INS P1 P2 Lc data. Lc counts `data`, at most 255 bytes.
std::vector<uint8_t> BuildApdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                               uint32_t length);

// A management APDU on the session, plainly, followed by the status-word
// check: 0 with `data` the reply without its status word, the transport's
// result, 1 for a reply shorter than its status word, or 0xE0610000 + SW.
uint32_t VendorApdu(KeySession& session, const std::vector<uint8_t>& apdu, std::vector<uint8_t>& data);
// The same as an operation of its own (a session for the one APDU).
uint32_t PlainCommand(IDeviceIo& io, const std::vector<uint8_t>& apdu, std::vector<uint8_t>& data);

// The key's status word from the last two payload bytes of a vendor frame
// (0 when absent).
uint16_t PayloadStatusWord(const RawReply& reply);

// n random bytes from the key (00 84 00 00 Le=n, 1 <= n <= 255).
uint32_t FidoGetRandom(IDeviceIo& io, uint8_t* output, uint32_t n);
// The same as a step of a larger operation; the session's channel is closed
// afterwards.
uint32_t FidoGetRandom(KeySession& session, uint8_t* output, uint32_t n);

// The key's 64-byte agreement point (80 C5 01 00 00): on the session's open
// channel when it has one, else plainly.
uint32_t OTPGetKeyAgreement(KeySession& session, uint8_t point[vendor::kAgreementPointLength]);
uint32_t OTPGetKeyAgreement(IDeviceIo& io, uint8_t point[vendor::kAgreementPointLength]);

// Seals `plaintext` (at most 175 bytes) for the key and sends 80 C5 P1 P2
// with the host's ephemeral point and the ciphertext. The HOTP slot group
// (P1 0x00) travels on a fresh channel on CTAPHID keys, the account store
// (P1 0x05) plainly. 0x1001 before anything is sent for a bad argument.
uint32_t SealedWrite(IDeviceIo& io, uint8_t p1, uint8_t p2, const uint8_t* plaintext, uint32_t length,
                     const uint8_t iv[vendor::kIvLength]);

// The account vector shared with the key's firmware: the built-in value, or
// VIREO_ACCOUNT_IV when set. 0x1001 when the variable is set but is not
// exactly 32 hexadecimal digits: a wrong vector would seal the account so
// that the key cannot read it, so a malformed setting is refused, never
// replaced by the default.
uint32_t GetAccountVector(uint8_t iv[vendor::kIvLength]);

// SealedWrite of an account record (P1 0x05, P2 0x02) under the account vector.
uint32_t SealedAccountWrite(IDeviceIo& io, const uint8_t* plaintext, uint32_t length);

}  // namespace vireo
