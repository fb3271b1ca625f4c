#include "mgmt/LegacyFingerprint.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/Result.h"
#include "mgmt/VendorCommand.h"

namespace vireo {

void FingerprintNameDefault(uint8_t identifier, char name[kEnrollmentNameField]) {
  // At least two digits; identifiers from 100 up keep all three instead of
  // turning the tens into a non-digit.
  std::snprintf(name, kEnrollmentNameField, "Fingerprint%02u", static_cast<unsigned>(identifier));
}

void ParseLegacyFingerprintList(const uint8_t* data, uint32_t length, EnrollmentList& list) {
  list = EnrollmentList{};
  if (data == nullptr) return;
  uint32_t pos = 0;
  while (pos < length && list.count < kMaxEnrollments) {
    const uint32_t entryLength = data[pos];  // L: identifier and name bytes
    // An entry needs at least its identifier; without one there is nothing
    // to list (L of 0, or the data ends after L).
    if (entryLength == 0 || pos + 1 >= length) break;
    EnrollmentEntry& entry = list.entries[list.count++];
    entry.id = data[pos + 1];
    const uint32_t nameStart = pos + 2;
    const uint32_t nameAvailable = std::min(entryLength - 1, length - std::min(length, nameStart));
    const uint32_t nameCopied = std::min(nameAvailable, kEnrollmentNameField - 1);
    std::memset(entry.name, 0, sizeof entry.name);
    if (nameCopied != 0) std::memcpy(entry.name, data + nameStart, nameCopied);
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
  if (list == nullptr) return result::kBadArgument;
  static const std::vector<uint8_t> kListApdu = {vendor::kCla, vendor::kInsLegacyFingerprint, 0x00, 0x80,
                                                 0x02,         0x00,                          0x00};
  ApduReply reply;
  const uint32_t rc = session.Apdu(kListApdu, reply);
  if (rc != result::kOk) return rc;
  const uint32_t swResult = reply.StatusWordResult();
  if (swResult == result::kStatusWordBase + vendor::kSwRecordNotFound) {
    *list = EnrollmentList{};
    return result::kOk;
  }
  if (swResult != result::kOk) return swResult;
  ParseLegacyFingerprintList(reply.data.data(), static_cast<uint32_t>(reply.data.size()), *list);
  return result::kOk;
}

}  // namespace vireo
