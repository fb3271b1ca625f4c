/*
 * Runs the instruction 0x57 fingerprint commands: listing, information, verification, enrolment,
 * renaming and removal. Callers that hold only a device get a KeySession for the length of one
 * operation, and SettleAbandonedEnrollment reuses the running session to read the list. Commands
 * that carry caller data start from a common prefix, add the identifier and name, and put an
 * authentication last when a token is given. That authentication covers a challenge fetched on the
 * same session, so the challenge exchange comes before the command. Enrolment raises the exchange
 * limit, and if the host gives up, it cancels and lets the key's own list decide the result.
 */
#include "mgmt/LegacyFingerprint.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mgmt/VendorCommand.h"
#include "support/Log.h"
#include "support/Result.h"
#include "support/Secure.h"
#include "tinycrypto/OxAlg.h"

namespace vireo {

void FingerprintNameDefault(uint8_t identifier, char name[kEnrollmentNameField]) {
  // At least two digits; identifiers from 100 up keep all three instead of
  // turning the tens into a non-digit.
  std::snprintf(name, kEnrollmentNameField, "Fingerprint%02u", static_cast<unsigned>(identifier));
}

void ParseLegacyFingerprintList(const uint8_t* data, uint32_t length, EnrollmentList& list) {
  // The list is emptied before anything else, so null or zero-length data yields an empty list and
  // not the previous contents.
  list = EnrollmentList{};
  if (data == nullptr) return;
  uint32_t pos = 0;
  // The count test keeps the index below within the array; entries beyond kMaxEnrollments are
  // dropped without an error.
  while (pos < length && list.count < kMaxEnrollments) {
    // For 03 05 41 42 the length is 3, the identifier 5 and the name "AB"; the next entry starts 4
    // bytes further on, because L does not count itself.
    const uint32_t entryLength = data[pos];  // L: identifier and name bytes
    // An entry needs at least its identifier; without one there is nothing
    // to list (L of 0, or the data ends after L).
    if (entryLength == 0 || pos + 1 >= length) break;
    EnrollmentEntry& entry = list.entries[list.count++];
    entry.id = data[pos + 1];
    const uint32_t nameStart = pos + 2;
    // The name is bounded by what the entry declares and by what arrived. With only 03 05
    // received, two name bytes are declared but none remain, so the entry is kept and named
    // "Fingerprint05".
    const uint32_t nameAvailable = std::min(entryLength - 1, length - std::min(length, nameStart));
    // One byte of the field stays zero from the memset, so a name that is too long is cut but
    // still terminated.
    const uint32_t nameCopied = std::min(nameAvailable, kEnrollmentNameField - 1);
    std::memset(entry.name, 0, sizeof entry.name);
    if (nameCopied != 0) std::memcpy(entry.name, data + nameStart, nameCopied);
    // A name that begins with NUL would display as blank, so it gets the default too.
    if (nameCopied == 0 || entry.name[0] == '\0') FingerprintNameDefault(entry.id, entry.name);
    if (length - pos < entryLength + 1) break;  // cut at the end of the data
    pos += entryLength + 1;
  }
}

uint32_t FidoFpListLegacy(IDeviceIo& io, EnrollmentList* list) {
  KeySession session(io);
  return FidoFpListLegacy(session, list);
}

uint32_t FidoFpListLegacy(KeySession& session, EnrollmentList* list) {
  // Checked before the exchange, so the pointer can be dereferenced in both success branches
  // below.
  if (list == nullptr) return result::kBadArgument;
  static const std::vector<uint8_t> kListApdu = {vendor::kCla, vendor::kInsLegacyFingerprint, 0x00, 0x80,
                                                 0x02,         0x00,                          0x00};
  ApduReply reply;
  const uint32_t rc = session.Apdu(kListApdu, reply);
  if (rc != result::kOk) return rc;
  const uint32_t swResult = reply.StatusWordResult();
  // StatusWordResult has already added the base, so the comparison uses the mapped form. This test
  // must precede the general one, or a key without fingerprints would be reported as an error.
  if (swResult == result::kStatusWordBase + vendor::kSwRecordNotFound) {
    *list = EnrollmentList{};
    return result::kOk;
  }
  if (swResult != result::kOk) return swResult;
  // The parser returns no result: malformed data gives a shorter list, and the call still
  // succeeds.
  ParseLegacyFingerprintList(reply.data.data(), static_cast<uint32_t>(reply.data.size()), *list);
  return result::kOk;
}

}  // namespace vireo

// ---------------------------------------------------------------- the other commands

namespace vireo {
namespace {

// P1 selects the command within the instruction.
constexpr uint8_t kP1GetInfo = 0x01;
constexpr uint8_t kP1Enroll = 0x02;
constexpr uint8_t kP1Verify = 0x03;
constexpr uint8_t kP1Remove = 0x04;
constexpr uint8_t kP1SetName = 0x0B;
// Serves as the length of the authentication sent, the count of token bytes used as HMAC key and
// the shortest token accepted.
constexpr uint32_t kAuthLength = 16;
constexpr uint32_t kLegacyInfoLength = 5;
// Byte 0 is the match result and byte 2 the retries left; byte 1 is not used.
constexpr uint32_t kLegacyVerifyLength = 3;
// Sent as they are; their meaning is the firmware's.
constexpr uint8_t kEnrollParameters[] = {0x00, 0x96, 0x00, 0x1E, 0x00, 0x1E};
// Data that every command of the family begins with.
constexpr uint8_t kCommandPrefix[] = {0x00, 0x00, 0x01};

// The upper bound is also what keeps AppendName's copy inside its field, so call this before
// AppendName.
bool NameOk(const uint8_t* name, uint32_t length) {
  return name != nullptr && length != 0 && length <= kMaxLegacyFingerprintName;
}

// The field is 16 bytes whatever the name's length: a 5-byte name is followed by 11 zeros. Fields
// after it therefore keep fixed offsets.
void AppendName(std::vector<uint8_t>& data, const uint8_t* name, uint32_t length) {
  const size_t at = data.size();
  data.resize(at + kMaxLegacyFingerprintName, 0x00);
  std::memcpy(data.data() + at, name, length);
}

// Refuses a null token; commands where the token is optional test for null first.
bool TokenOk(const uint8_t* token, uint32_t tokenLength) {
  return token != nullptr && tokenLength >= kAuthLength && tokenLength <= 64;
}

// With a token, a fresh challenge from the key and the authentication over
// it, appended to `data`; without one, nothing.
uint32_t AppendChallengeAuth(KeySession& session, const uint8_t* token, uint32_t tokenLength,
                             std::vector<uint8_t>& data) {
  // A missing token is not an error: `data` stays as it is and the command goes out without
  // authentication.
  if (token == nullptr) return result::kOk;
  SecretArray<kLegacyChallengeLength> challenge;
  // On a CTAPHID key this opens a channel and closes it again, so the command that follows still
  // travels as a plain APDU.
  uint32_t rc = FidoGetRandom(session, challenge.data(), kLegacyChallengeLength);
  if (rc != result::kOk) return rc;
  uint8_t auth[kAuthLength];
  rc = LegacyFingerprintAuth(token, tokenLength, challenge.data(), auth);
  if (rc != result::kOk) return rc;
  // Appended only once both steps succeeded; on failure the caller returns without sending the
  // command.
  data.insert(data.end(), auth, auth + kAuthLength);
  return result::kOk;
}

// One command of the family; `data` gets the reply without its status word.
uint32_t Command(KeySession& session, uint8_t p1, uint8_t p2, const std::vector<uint8_t>& data,
                 std::vector<uint8_t>& reply) {
  return VendorApdu(session, BuildApdu(vendor::kCla, vendor::kInsLegacyFingerprint, p1, p2, data.data(),
                                       static_cast<uint32_t>(data.size())),
                    reply);
}

// The exchange stopped waiting, not the key: what a give-up looks like on
// each kind of key.
bool HostGaveUp(uint32_t rc) { return rc == result::kOsSemTimeout || rc == result::kTransportFailure; }

// After the host stopped waiting for an enrolment, the key may still be
// taking samples and store the template later. Tell it to stop, collect the
// answer it owes (feature-report keys answer only the handle that asked),
// and believe the list. 0 when the key holds `templateId`, else `gaveUp`.
uint32_t SettleAbandonedEnrollment(KeySession& session, uint8_t templateId, uint32_t gaveUp) {
  const bool logs = session.Source().logs;
  if (logs) OX_LOG(2, "enrollment abandoned, u4Result=%08X: cancelling and reading the list", gaveUp);
  // The raised enrolment limit must not carry over to the cancel and the exchanges below.
  session.Io().SetExchangeLimit(0);
  session.Io().FidoCancleSend();
  if (session.Kind() == DeviceKind::FeatureReport) {
    ApduReply late;
    // A late 90 00 already proves the enrolment, so the list is not needed. Another outcome proves
    // nothing and falls through to the list.
    if (session.Poll(late) == result::kOk && late.StatusWordOk()) return result::kOk;
  }
  EnrollmentList list;
  // If the list cannot be read either, the caller gets the original give-up and not the list's own
  // error.
  if (FidoFpListLegacy(session, &list) != result::kOk) return gaveUp;
  for (uint32_t i = 0; i < list.count && i < kMaxEnrollments; ++i) {
    // The match is by identifier alone; names are not compared.
    if (list.entries[i].id == templateId) {
      if (logs) OX_LOG(2, "the key holds template %u after all", static_cast<unsigned>(templateId));
      return result::kOk;
    }
  }
  return gaveUp;
}

}  // namespace

uint32_t LegacyFingerprintAuth(const uint8_t* token, uint32_t tokenLength,
                               const uint8_t challenge[kLegacyChallengeLength], uint8_t out[16]) {
  if (!TokenOk(token, tokenLength) || challenge == nullptr || out == nullptr) return result::kBadArgument;
  SecretArray<oxalg::kSha256DigestLength> mac;
  uint32_t macLength = static_cast<uint32_t>(mac.size());
  // Only the token's first 16 bytes enter the HMAC, so a 32-byte token and its 16-byte prefix give
  // the same authentication.
  const uint32_t rc =
      OxAlgHmac(oxalg::kSha256, token, kAuthLength, challenge, kLegacyChallengeLength, mac.data(), &macLength);
  if (rc != result::kOk) return rc;
  // Keeps the copy below from taking bytes the HMAC did not produce.
  if (macLength < kAuthLength) return result::kCryptoFailed;
  std::memcpy(out, mac.data(), kAuthLength);
  return result::kOk;
}

uint32_t ReadLegacyFingerprintInfo(const uint8_t* data, uint32_t length, LegacyFingerprintInfo* info) {
  if (data == nullptr || info == nullptr || length < kLegacyInfoLength) return result::kUnexpectedReply;
  // For 00 01 00 05 01 the first value is 1, the retries are 5 and verified is true.
  info->u2FirstValue = static_cast<uint16_t>((data[0] << 8) | data[1]);
  info->u2Retries = static_cast<uint16_t>((data[2] << 8) | data[3]);
  info->verified = data[4] != 0;
  return result::kOk;
}

uint32_t FidoLegacyFpGetInfo(IDeviceIo& io, LegacyFingerprintInfo* info) {
  if (info == nullptr) return result::kBadArgument;
  KeySession session(io);
  ApduReply reply;
  // The four data bytes are the family's common prefix 00 00 01 and one zero.
  static const std::vector<uint8_t> kGetInfo = {vendor::kCla, vendor::kInsLegacyFingerprint, kP1GetInfo, 0x00, 0x04,
                                                0x00,         0x00,                          0x01,       0x00};
  // Uses Apdu directly and not Command, so the reply data can be logged before the status word is
  // judged, refusals included.
  const uint32_t rc = session.Apdu(kGetInfo, reply);
  if (rc != result::kOk) return rc;
  if (session.Source().logs) {
    OX_LOG(2, ">>>FidoFpGetInfo Recv:");
    OX_LOG_HEX(2, reply.data.data(), reply.data.size());
  }
  if (!reply.StatusWordOk()) return reply.StatusWordResult();
  return ReadLegacyFingerprintInfo(reply.data.data(), static_cast<uint32_t>(reply.data.size()), info);
}

uint32_t FidoLegacyFpVerify(IDeviceIo& io, uint32_t* retries) {
  if (retries == nullptr) return result::kBadArgument;
  KeySession session(io);
  std::vector<uint8_t> data;
  const uint32_t rc = Command(session, kP1Verify, 0x00, {std::begin(kCommandPrefix), std::end(kCommandPrefix)}, data);
  if (rc != result::kOk) return rc;
  if (data.size() < kLegacyVerifyLength) return result::kUnexpectedReply;
  *retries = data[2];
  // The retries are stored before the verdict, so they are valid for a match and a mismatch alike:
  // data 01 00 04 gives 4 retries and kFingerprintMismatch. Earlier returns leave *retries
  // untouched.
  return data[0] == 0 ? result::kOk : result::kFingerprintMismatch;
}

uint32_t FidoLegacyFpEnroll(IDeviceIo& io, uint8_t templateId, const uint8_t* name, uint32_t nameLength,
                            const uint8_t* token, uint32_t tokenLength) {
  // Tested first, so identifier 0xFF gives this result even when the name or token is bad as well.
  if (templateId == kLegacyRefusedTemplate) return result::kLegacyBadTemplate;
  if (!NameOk(name, nameLength) || (token != nullptr && !TokenOk(token, tokenLength))) return result::kBadArgument;
  KeySession session(io);
  // The data is prefix (3), identifier (1), name (16) and parameters (6), 26 bytes in all, or 42
  // with the authentication at the end.
  std::vector<uint8_t> data(std::begin(kCommandPrefix), std::end(kCommandPrefix));
  data.push_back(templateId);
  AppendName(data, name, nameLength);
  data.insert(data.end(), std::begin(kEnrollParameters), std::end(kEnrollParameters));
  // Runs before the limit is raised, so the challenge exchange does not get the long enrolment
  // wait.
  if (const uint32_t rc = AppendChallengeAuth(session, token, tokenLength, data); rc != result::kOk) return rc;
  session.Io().SetExchangeLimit(kLegacyEnrollExchangeLimitMs);
  std::vector<uint8_t> reply;
  const uint32_t rc = Command(session, kP1Enroll, 0x00, data, reply);
  // A real answer from the key, success or refusal, is final; only a give-up leaves the key's
  // state open.
  if (!HostGaveUp(rc)) return rc;
  return SettleAbandonedEnrollment(session, templateId, rc);
}

uint32_t FidoLegacyFpSetName(IDeviceIo& io, uint8_t templateId, const uint8_t* name, uint32_t nameLength) {
  if (!NameOk(name, nameLength)) return result::kBadArgument;
  KeySession session(io);
  // Prefix, identifier and name field make 20 bytes, the 0x14 that BuildApdu writes as Lc.
  std::vector<uint8_t> data(std::begin(kCommandPrefix), std::end(kCommandPrefix));
  data.push_back(templateId);
  AppendName(data, name, nameLength);
  std::vector<uint8_t> reply;
  return Command(session, kP1SetName, 0x01, data, reply);
}

uint32_t FidoLegacyFpRemove(IDeviceIo& io, uint8_t templateId, const uint8_t* token, uint32_t tokenLength) {
  if (token != nullptr && !TokenOk(token, tokenLength)) return result::kBadArgument;
  KeySession session(io);
  // Four data bytes without a token, 20 with the authentication appended.
  std::vector<uint8_t> data(std::begin(kCommandPrefix), std::end(kCommandPrefix));
  data.push_back(templateId);
  if (const uint32_t rc = AppendChallengeAuth(session, token, tokenLength, data); rc != result::kOk) return rc;
  std::vector<uint8_t> reply;
  return Command(session, kP1Remove, 0x01, data, reply);
}

}  // namespace vireo
