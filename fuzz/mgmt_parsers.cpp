// The readers of the key's management replies that take their bytes
// straight from the reply: the legacy fingerprint list and information, the
// configuration block, and the texts built from the identity (model,
// firmware, serial).
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/support/FuzzInput.h"
#include "mgmt/Identity.h"
#include "mgmt/LegacyFingerprint.h"

using namespace vireo;
using vireo::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> reply(data, data + size);  // exact copy: reads past it are caught
  const uint8_t* bytes = reply.empty() ? nullptr : reply.data();

  EnrollmentList list;
  ParseLegacyFingerprintList(bytes, static_cast<uint32_t>(size), list);
  Require(list.count <= kMaxEnrollments, "a fingerprint list over 30 entries");
  // Every entry takes at least its length byte and its identifier.
  Require(size_t{list.count} * 2 <= size, "more entries than the reply holds");
  for (uint32_t i = 0; i < list.count; ++i) {
    const EnrollmentEntry& entry = list.entries[i];
    Require(std::memchr(entry.name, '\0', kEnrollmentNameField) != nullptr, "a name without its end");
    Require(entry.name[0] != '\0', "an entry left without a name");
  }

  LegacyFingerprintInfo fingerprintInfo;
  if (ReadLegacyFingerprintInfo(bytes, static_cast<uint32_t>(size), &fingerprintInfo) == 0) {
    Require(size >= 5, "fingerprint information read from fewer than five bytes");
  }

  if (size >= kConfigBlockLength) {
    FidoDevInfo info{};
    DecodeConfigBlock(bytes, info);
    const uint8_t flags[] = {info.fidoEnabled, info.otpEnabled, info.pinSet, info.fingerprintCapable, info.nfc,
                             info.pinBlocked, info.hotpConfigured, info.totpSupported, info.newBioApi,
                             info.fingerprintEnrolled, info.numericKeypad, info.hotpSupported};
    for (const uint8_t flag : flags) Require(flag <= 1, "a flag of the block that is not 0 or 1");
    FidoModelName(info.modelId, info.nfc);
    Require(FidoFirmwareText(info.firmware).size() < 40, "a firmware text past its buffer");

    // The serial as the identity read stores it: at most 31 characters.
    const size_t kept = std::min(size - kConfigBlockLength, kSerialField - 1);
    std::memcpy(info.serial, bytes + kConfigBlockLength, kept);
    info.serialLength = static_cast<int32_t>(kept);
    Require(FidoSerialText(info).size() <= 4 + kSerialField - 1, "a serial text longer than its field");
  }
  return 0;
}
