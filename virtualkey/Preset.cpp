/*
 * Builds the table of key models and looks them up by name. The table is made on the first call of
 * AllPresets and shared from then on, while FindPreset hands out a copy that the caller may change
 * freely. Some presets start as a copy of another, so an edit to the base also reaches the copy
 * unless the copy sets that field itself.
 */
#include "virtualkey/Preset.h"

namespace vireo::vk {
namespace {

constexpr uint16_t kVireoVendorId = 0x2C7B;
constexpr uint16_t kOemVendorId = 0x4D62;

// Product ids are picked so that both management programs accept the key and
// classify each interface as the transport it really speaks:
// - 0xF0xx: accepted by both, CTAPHID; the companion treats it as a model
//   without the TOTP store, so these presets have none.
// - 0xFCxx: composite; interface 0 is the feature-report interface and
//   interface 1 CTAPHID in both programs.
// - 0xE1xx: feature reports only.
// - 0x4D62:0x0010 CTAPHID without TOTP store, 0x4D62:0x0011 feature reports.
std::vector<KeyPreset> MakePresets() {
  const InterfaceSpec ctaphidOnly{-1, InterfaceTransport::Ctaphid};
  const InterfaceSpec featureOnly{-1, InterfaceTransport::FeatureReport};
  // The numbers have to agree with the mi_00 and mi_01 that the descriptions of the composite
  // presets name.
  const std::vector<InterfaceSpec> composite{{0, InterfaceTransport::FeatureReport},
                                             {1, InterfaceTransport::Ctaphid}};
  std::vector<KeyPreset> presets;

  KeyPreset ctaphid;
  ctaphid.name = "ctaphid";
  ctaphid.description = "security key, CTAPHID only";
  ctaphid.u2VendorId = kVireoVendorId;
  ctaphid.u2ProductId = 0xF025;
  ctaphid.interfaces = {ctaphidOnly};
  ctaphid.u4ModelId = 0x85010000;
  ctaphid.firmware = {2, 1, 5};
  ctaphid.serial = "VK0000000001";
  // This assigns a whole new KeyCapabilities, so members not named here keep the defaults from the
  // header, such as 4 enrollment samples and 150 accounts. The names must follow the order of
  // declaration in the struct, or the code does not compile.
  ctaphid.capabilities = {.nfc = false, .fingerprint = false, .newBioProtocol = false,
                          .totpStore = false, .hotpSlot = true, .numericKeypadOption = true};
  presets.push_back(ctaphid);

  // Copied once ctaphid is complete, so it takes over the vendor id, the interface, firmware 2.1.5
  // and the lack of a TOTP store. A field added to ctaphid above this line applies here too.
  KeyPreset nfc = ctaphid;
  nfc.name = "nfc";
  nfc.description = "security key with NFC, CTAPHID only";
  nfc.u2ProductId = 0xF026;
  nfc.u4ModelId = 0x85011000;
  nfc.serial = "VK0000000002";
  nfc.capabilities.nfc = true;
  presets.push_back(nfc);

  KeyPreset bio;
  bio.name = "bio";
  bio.description = "fingerprint key, composite: feature reports (mi_00) and CTAPHID (mi_01)";
  bio.u2VendorId = kVireoVendorId;
  bio.u2ProductId = 0xFC26;
  bio.interfaces = composite;
  bio.u4ModelId = 0x86010000;
  bio.firmware = {3, 0, 2};
  bio.serial = "VK0000000003";
  // Both fingerprint flags are needed: fingerprint gives the model a sensor, and newBioProtocol
  // picks the CTAP 2.1 enrollment over the legacy commands.
  bio.capabilities = {.nfc = false, .fingerprint = true, .newBioProtocol = true,
                      .totpStore = true, .hotpSlot = true, .numericKeypadOption = true};
  presets.push_back(bio);

  KeyPreset pro;
  pro.name = "pro";
  pro.description = "PRO key with NFC, composite: feature reports (mi_00) and CTAPHID (mi_01)";
  pro.u2VendorId = kVireoVendorId;
  pro.u2ProductId = 0xFC30;
  pro.interfaces = composite;
  pro.u4ModelId = 0x83091000;
  pro.firmware = {2, 3, 0};
  pro.serial = "VK0000000004";
  pro.capabilities = {.nfc = true, .fingerprint = false, .newBioProtocol = false,
                      .totpStore = true, .hotpSlot = true, .numericKeypadOption = true};
  presets.push_back(pro);

  KeyPreset feature;
  feature.name = "feature";
  feature.description = "security key, feature reports only";
  feature.u2VendorId = kVireoVendorId;
  feature.u2ProductId = 0xE101;
  feature.interfaces = {featureOnly};
  feature.u4ModelId = 0x85020000;
  feature.firmware = {2, 0, 4};
  feature.serial = "VK0000000005";
  feature.capabilities = {.nfc = false, .fingerprint = false, .newBioProtocol = false,
                          .totpStore = true, .hotpSlot = true, .numericKeypadOption = true};
  presets.push_back(feature);

  KeyPreset legacyBio;
  legacyBio.name = "legacy-bio";
  legacyBio.description = "older fingerprint key, feature reports, legacy fingerprint commands";
  legacyBio.u2VendorId = kOemVendorId;
  legacyBio.u2ProductId = 0x0011;
  legacyBio.interfaces = {featureOnly};
  legacyBio.u4ModelId = 0x86011000;
  legacyBio.firmware = {1, 2, 0};
  legacyBio.serial = "VK0000000006";
  // With fingerprint on and newBioProtocol off, this model takes the legacy fingerprint commands.
  legacyBio.capabilities = {.nfc = false, .fingerprint = true, .newBioProtocol = false,
                            .totpStore = true, .hotpSlot = true, .numericKeypadOption = false};
  presets.push_back(legacyBio);

  // Keeps bio's vendor, product and model ids as well as its firmware, so the two look the same by
  // those values. They differ in name, description, serial number and the permission rule below.
  KeyPreset bioStandard = bio;
  bioStandard.name = "bio-standard";
  bioStandard.description =
      "fingerprint key as bio, whose bio enrollment takes only the standard permission 0x08 (0x04 is granted, "
      "as credential management, and refused by the bio-enrollment commands)";
  bioStandard.serial = "VK0000000008";
  bioStandard.capabilities.bioNeedsStandardPermission = true;

  KeyPreset gm;
  gm.name = "gm";
  gm.description = "OEM security key, CTAPHID only, no TOTP store";
  gm.u2VendorId = kOemVendorId;
  gm.u2ProductId = 0x0010;
  gm.interfaces = {ctaphidOnly};
  gm.u4ModelId = 0x85031000;
  gm.firmware = {1, 0, 0};
  gm.serial = "VK0000000007";
  gm.capabilities = {.nfc = false, .fingerprint = false, .newBioProtocol = false,
                     .totpStore = false, .hotpSlot = true, .numericKeypadOption = false};
  presets.push_back(gm);
  // Added after gm although it is built before it, so the order of the list is the order of these
  // calls, not of the blocks above.
  presets.push_back(bioStandard);

  return presets;
}

}  // namespace

const std::vector<KeyPreset>& AllPresets() {
  // Initialized once, even when several threads make the first call together. The returned
  // reference stays good until the program's static objects are destroyed.
  static const std::vector<KeyPreset> presets = MakePresets();
  return presets;
}

std::optional<KeyPreset> FindPreset(const std::string& name) {
  // The match is exact and case-sensitive: "bio" is found, "Bio" gives nothing.
  for (const KeyPreset& preset : AllPresets()) {
    if (preset.name == name) return preset;
  }
  return std::nullopt;
}

bool IsValidSerial(const std::string& serial) {
  if (serial.empty() || serial.size() > 31) return false;
  for (char c : serial) {
    // Spelled out as ASCII ranges, so the answer does not depend on the locale and bytes outside
    // ASCII are refused. "VK-01" passes, "VK 01" fails on the space.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vireo::vk
