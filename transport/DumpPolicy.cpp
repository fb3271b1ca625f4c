#include "transport/DumpPolicy.h"

#include <algorithm>
#include <string>

#include "support/Hex.h"
#include "support/Log.h"
#include "transport/FreshChannel.h"

namespace vireo {
namespace {
constexpr size_t kFrameHeaderLength = 7;  // CID, command, BCNT
}  // namespace

bool ApduCarriesSecret(const uint8_t* apdu, size_t length) {
  if (apdu == nullptr || length < 4) return false;
  const uint8_t cla = apdu[0];
  const uint8_t ins = apdu[1];
  const uint8_t p1 = apdu[2];
  const uint8_t p2 = apdu[3];
  if (cla == 0x80 && ins == 0xC5) {
    return p1 == 0x03              // CTAP2 pass-through
           || p1 == 0x00           // HOTP slot: sealed write
           || (p1 == 0x05 && p2 == 0x02);  // account store: sealed write
  }
  if ((cla & 0x7F) == 0x00 && ins == 0x84) return true;   // GET CHALLENGE
  if ((cla & 0x7F) == 0x00 && ins == 0x10) return true;   // CTAP2 over the NFC applet
  return false;
}

bool FrameCarriesSecret(const uint8_t* frame, size_t length) {
  if (frame == nullptr || length < kFrameHeaderLength) return false;
  const uint8_t command = frame[4];
  if (command == ctaphid::kCbor) return true;
  if (command != ctaphid::kVendorApdu) return false;
  const size_t bcnt = (size_t{frame[5]} << 8) | frame[6];
  return ApduCarriesSecret(frame + kFrameHeaderLength, std::min(bcnt, length - kFrameHeaderLength));
}

void LogReportDump(int level, const char* file, int line, const uint8_t* report, size_t count, size_t headerLength,
                   bool secret) {
  if (report == nullptr || !LogHasSink()) return;
  if (!secret) {
    OxLogHexDump(level, file, line, report, count);
    return;
  }
  const size_t shown = std::min(headerLength, count);
  OxLogWrite(level, file, line, "%s (+%zu bytes not shown)", hex::Format(report, shown).c_str(), count - shown);
}

}  // namespace vireo
