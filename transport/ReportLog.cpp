#include "transport/ReportLog.h"

#include <algorithm>
#include <cstring>

#include "platform/HidPlatform.h"
#include "support/Hex.h"
#include "transport/FreshChannel.h"

namespace vireo {
namespace {

constexpr size_t kPacketLength = 64;
constexpr size_t kInitHeader = 7;
constexpr size_t kContinuationHeader = 5;
constexpr size_t kFeatureHeader = 4;  // report id, marker, control, length

// CLA INS P1 P2 prefixes of the APDUs whose requests and replies hold nothing
// secret. A zero-length P1/P2 entry matches any value.
struct LoggableApdu {
  uint8_t header[4];
  size_t length;  // how many header bytes must match
};
constexpr LoggableApdu kLoggableApdus[] = {
    {{0x80, 0xC5, 0x02, 0x00}, 4},  // configuration block
    {{0x80, 0xC5, 0x02, 0x01}, 4},  // FIDO2 / OTP switch
    {{0x80, 0xC5, 0x02, 0x02}, 4},  // Enter after the HOTP code
    {{0x80, 0xC5, 0x02, 0x06}, 4},  // numeric keypad
    {{0x80, 0xC5, 0x01, 0x00}, 4},  // the key's public agreement point
    {{0x80, 0x33, 0x00, 0x00}, 4},  // serial number
    {{0x80, 0x57, 0x00, 0x80}, 4},  // legacy fingerprint list
    {{0x80, 0x57, 0x05, 0x00}, 4},  // cancel
};

std::string HeaderOnly(const uint8_t* header, size_t headerLength, const std::string& note) {
  return hex::Format(header, headerLength) + " (" + note + " not logged)";
}

}  // namespace

bool ApduMayBeLogged(const uint8_t* apdu, size_t length) {
  if (apdu == nullptr || length < 4) return false;
  return std::any_of(std::begin(kLoggableApdus), std::end(kLoggableApdus), [&](const LoggableApdu& entry) {
    return std::memcmp(apdu, entry.header, entry.length) == 0;
  });
}

bool CtaphidMessageMayBeLogged(uint8_t command, const uint8_t* payload, size_t length) {
  switch (command) {
    case ctaphid::kInit:
    case ctaphid::kCancel:
    case ctaphid::kKeepAlive:
    case ctaphid::kError:
      return true;
    case ctaphid::kVendorApdu:
    case ctaphid::kVendorSerial:
      return ApduMayBeLogged(payload, length);
    default:  // CTAP2 frames and anything unknown
      return false;
  }
}

std::string CtaphidPacketLogText(const uint8_t* packet, bool whole) {
  if (whole) return hex::Format(packet, kPacketLength);
  if ((packet[4] & 0x80) != 0) {
    const size_t bcnt = (size_t{packet[5]} << 8) | packet[6];
    return HeaderOnly(packet, kInitHeader, "payload of " + std::to_string(bcnt) + " bytes");
  }
  return HeaderOnly(packet, kContinuationHeader, std::to_string(kPacketLength - kContinuationHeader) + " bytes");
}

std::string FeatureReportLogText(const uint8_t* report, bool whole) {
  if (whole) return hex::Format(report, hid::kReportLength);
  const size_t data = std::min<size_t>(report[3], hid::kReportLength - kFeatureHeader);
  return HeaderOnly(report, kFeatureHeader, std::to_string(data) + " data bytes");
}

}  // namespace vireo
