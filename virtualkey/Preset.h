// The models the virtual key can play: USB identity, interfaces, the model
// code and firmware that the configuration block reports, and capabilities.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "virtualkey/KeyState.h"

namespace vireo::vk {

struct KeyCapabilities {
  bool nfc = false;
  bool fingerprint = false;
  bool newBioProtocol = false;     // CTAP 2.1 bio enrollment; false: the legacy fingerprint commands
  bool totpStore = false;
  bool hotpSlot = false;
  bool numericKeypadOption = false;
  // Fingerprint models: the samples one enrollment takes.
  uint8_t u1EnrollSamples = 4;
  // The permission the firmware takes for bio enrollment: false, this
  // family's 0x04 as well as CTAP 2.1's 0x08; true, 0x08 only (a key that
  // follows the standard).
  bool standardBioPermissionOnly = false;
  // True: a token with this family's 0x04 is granted (it is CTAP 2.1's
  // credential management, which such a key offers) but does not authorize
  // bio enrollment, whose commands then answer 0x33; only 0x08 does. A key
  // that follows the standard to the letter.
  bool bioNeedsStandardPermission = false;
  // Most accounts the TOTP store holds; an add beyond them is refused with 6A 84.
  uint16_t u2MaxAccounts = 150;
};

struct FirmwareVersion {
  uint8_t u1Major = 0;
  uint8_t u1Minor = 0;
  uint8_t u1Patch = 0;
};

struct KeyPreset {
  std::string name;         // command-line name
  std::string description;  // one line for --help
  uint16_t u2VendorId = 0;
  uint16_t u2ProductId = 0;
  std::vector<InterfaceSpec> interfaces;
  uint32_t u4ModelId = 0;
  FirmwareVersion firmware;
  std::string serial;  // default serial number; ASCII letters, digits, '-', '.', '_'; at most 31
  KeyCapabilities capabilities;
};

const std::vector<KeyPreset>& AllPresets();
std::optional<KeyPreset> FindPreset(const std::string& name);

// A serial number that fits the key's 31-character field and the vhid tag rules.
bool IsValidSerial(const std::string& serial);

}  // namespace vireo::vk
