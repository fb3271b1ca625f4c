// The key's identity commands (configuration block, serial number), the
// model names and version texts the programs show, and the switch of the
// key's FIDO2 and OTP functions. The read that combines them with CTAP2's
// getInfo and the legacy fingerprint list is device/DevInfo.h.
#pragma once
#include <cstdint>
#include <string>

#include "support/KeyRecords.h"
#include "transport/DeviceIo.h"
#include "transport/KeySession.h"

namespace vireo {

inline constexpr size_t kConfigBlockLength = 10;

// Sets the block's fields of `info` from the 10 bytes of 80 C5 02 00.
void DecodeConfigBlock(const uint8_t block[kConfigBlockLength], FidoDevInfo& info);

// The configuration block and serial number into `info`. On the session's
// open channel (a CTAPHID key) as vendor frames, with the 0x89 frame when the
// key does not answer the serial on 0xC1; plainly otherwise. A block of
// another length leaves the block's fields zero and the read goes on. 0, the
// transport's result, 0xFFFFFFFF for an unanswered serial read on the
// channel, 1 or 0xE0610000 + SW on the plain path.
uint32_t ReadKeyIdentity(KeySession& session, FidoDevInfo& info);

// The serial-number step alone, on a plain key (APDU path).
uint32_t FidoReadSerial(IDeviceIo& io, FidoDevInfo& info);
uint32_t FidoReadSerial(KeySession& session, FidoDevInfo& info);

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
