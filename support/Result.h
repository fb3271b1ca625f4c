// Result codes of the device library. Every operation returns a u32, 0 for
// success; the texts the programs show for them live in ctap/ResultText.
#pragma once
#include <cstdint>

namespace vireo {

using u4Result_t = uint32_t;

namespace result {
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kUnexpectedReply = 1;        // wrong command byte, length or layout
inline constexpr uint32_t kNotAvailable = 2;           // operation not offered on an APDU-carried key
inline constexpr uint32_t kBufferTooSmall = 0x1000;    // caller's buffer too small
inline constexpr uint32_t kBadArgument = 0x1001;       // null argument, unknown handle, bad length
inline constexpr uint32_t kResetTimeout = 0x1010;      // CTAP2 0x2F during reset
inline constexpr uint32_t kResetNotAllowed = 0x1011;   // CTAP2 0x30 during reset
// A listing of the key's accounts that could not be read whole; the accounts
// read before the problem are kept and counted (mgmt/AccountRecord.h).
inline constexpr uint32_t kAccountListFull = 0x1020;   // more than the list's room (150, 8192 bytes)
inline constexpr uint32_t kAccountListCut = 0x1021;    // ended inside a record, or a field over its room
inline constexpr uint32_t kLegacyBadTemplate = 0x2001;
inline constexpr uint32_t kFingerprintMismatch = 0x2002;
// A fingerprint wait on a key of the standard protocol: the low 16 bits are
// what the older keys answer as a status word (kCancelled, kWaitTimedOut).
inline constexpr uint32_t kFingerprintCancelled = 0x6FF8;
inline constexpr uint32_t kFingerprintTimedOut = 0x6FF9;
inline constexpr uint32_t kBadTokenHead = 0x8001;
inline constexpr uint32_t kMalformedChunk = 0x80619FFB;  // feature-report channel
inline constexpr uint32_t kStatusWordBase = 0xE0610000;  // + SW of a refused APDU
inline constexpr uint32_t kCancelled = 0xE0616FF8;
inline constexpr uint32_t kWaitTimedOut = 0xE0616FF9;
inline constexpr uint32_t kWaitFailed = 0xE0600001;
inline constexpr uint32_t kOutOfMemory = 0xE0600002;
inline constexpr uint32_t kCryptoFailed = 0xE0600003;
inline constexpr uint32_t kCipherLength = 0xE0600004;
inline constexpr uint32_t kOutputTooSmall = 0xE0600005;
inline constexpr uint32_t kCryptoBadArgument = 0xE0600007;
inline constexpr uint32_t kWaitTimeout = 0xE060000B;
inline constexpr uint32_t kMutexMissing = 0xE0600015;
// Another operation (of this program or another one) kept the key past the
// longest an operation waits for it.
inline constexpr uint32_t kKeyBusy = 0xE0600020;
// A long command that the reader refuses in one piece and the key does not
// take in parts (command chaining).
inline constexpr uint32_t kReaderCannotCarry = 0xE0600021;
// The same codes as the support library's routines name them.
inline constexpr uint32_t kSourceMissing = 0xE0600003;        // copy without a source
inline constexpr uint32_t kDestinationTooSmall = 0xE0600004;  // copy into a smaller destination
inline constexpr uint32_t kSupportBadArgument = 0xE0600007;   // null handle or pointer, zero length
inline constexpr uint32_t kTransportFailure = 0xFFFFFFFF;

// Operating-system error codes that the transports report and act on. The
// numbers are those of the system the keys were first made for; the HID
// layer maps errno onto them so that every caller sees one vocabulary.
inline constexpr uint32_t kOsFileNotFound = 2;
inline constexpr uint32_t kOsPathNotFound = 3;
inline constexpr uint32_t kOsAccessDenied = 5;
inline constexpr uint32_t kOsCrc = 23;
inline constexpr uint32_t kOsGenFailure = 31;
inline constexpr uint32_t kOsSemTimeout = 121;
inline constexpr uint32_t kOsDeviceNotConnected = 1167;
}  // namespace result

// Status-word check: the last two bytes of an APDU reply, big-endian.
// 0x9000 gives 0, anything else kStatusWordBase + SW. A reply shorter than
// its status word is a failure and is never read.
inline uint32_t CheckStatusWord(const uint8_t* reply, uint32_t length) {
  if (reply == nullptr || length < 2) return result::kUnexpectedReply;
  const uint32_t sw = (uint32_t{reply[length - 2]} << 8) | reply[length - 1];
  return sw == 0x9000 ? result::kOk : result::kStatusWordBase + sw;
}

}  // namespace vireo
