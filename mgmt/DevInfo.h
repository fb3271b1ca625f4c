// The connected key's identity and capability record, the read that fills
// it, the model names and version texts the programs show, and the switch
// of the key's FIDO2 and OTP functions.
#pragma once
#include <cstdint>
#include <string>

#include "ctap/CtapCbor.h"
#include "transport/DeviceIo.h"
#include "transport/DeviceTypes.h"

namespace vireo {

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

inline constexpr size_t kConfigBlockLength = 10;

// Sets the block's fields of `info` from the 10 bytes of 80 C5 02 00.
void DecodeConfigBlock(const uint8_t block[kConfigBlockLength], FidoDevInfo& info);

// Reads the key's identity into `info` (zeroed by the caller), as far as the
// reads get. The companion clears totpSupported for models without the
// account store; the tool also reads alwaysUv on CTAPHID keys.
uint32_t FidoGetDevInfo(IDeviceIo& io, Program program, FidoDevInfo* info);

// The serial-number step alone, on a plain key (APDU path).
uint32_t FidoReadSerial(IDeviceIo& io, FidoDevInfo& info);

// Mask (fidoOn ? 0 : 1) | (otpOn ? 0 : 2). Sends any mask, 3 included:
// refusing to switch everything off is the caller's business.
uint32_t FidoSetFeatures(IDeviceIo& io, uint8_t fidoOn, uint8_t otpOn);
inline uint8_t FeatureDisableMask(uint8_t fidoOn, uint8_t otpOn) {
  return static_cast<uint8_t>((fidoOn ? 0 : 1) | (otpOn ? 0 : 2));
}

// The product name of a model code, or nullptr for a code outside the table.
const char* FidoModelName(uint32_t modelId, uint8_t nfc);

inline uint8_t FirmwareMajor(uint32_t firmware) { return static_cast<uint8_t>(firmware >> 16); }
inline uint8_t FirmwareMinor(uint32_t firmware) { return static_cast<uint8_t>(firmware >> 8); }
inline uint8_t FirmwarePatch(uint32_t firmware) { return static_cast<uint8_t>(firmware); }

// "Firmware: %d.%d.%d"; a key that reports 0.0.0 is shown as 2.0.1.
std::string FidoFirmwareText(uint32_t firmware);
// "SN: " followed by the serial.
std::string FidoSerialText(const FidoDevInfo& info);

}  // namespace vireo
