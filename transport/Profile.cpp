/*
 * Decides for each program which devices to list, how to classify them and how to open them, by
 * comparing vendor ids, product ids and interface tags with fixed lists. Nothing here changes
 * state, so the functions can be called in any order; the classifiers and OpenAccessOrder parse
 * the path afresh on each call. RecordTypeCode joins the two classifiers, so that its caller gets
 * one kind of code whichever program asks.
 */
#include "transport/Profile.h"

#include <algorithm>

#include "transport/DevicePath.h"

namespace vireo {
namespace {

constexpr Profile kCompanion{Program::Companion, /*processWideChannelState=*/true, /*logs=*/false,
                             /*usesDeviceLock=*/false, /*listsReaders=*/false, /*probesFido21=*/false};
constexpr Profile kTool{Program::Tool, /*processWideChannelState=*/false, /*logs=*/true,
                        /*usesDeviceLock=*/true, /*listsReaders=*/true, /*probesFido21=*/true};

uint8_t HighByte(uint16_t productId) { return static_cast<uint8_t>(productId >> 8); }

bool OneOf(uint16_t value, std::initializer_list<uint16_t> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

bool OneOfByte(uint8_t value, std::initializer_list<uint8_t> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

constexpr uint16_t kVendorSaltmarsh = 0x2C7B;
constexpr uint16_t kVendorLegacy = 0x4D62;

// Product ids of the feature-report models without an "mi_" in their path.
bool IsFeatureOnlyLegacyProduct(uint16_t productId) { return OneOf(productId, {0x0011, 0x0021, 0x0201}); }

// An interface tag as the list watchers look for it: written all in lower
// case or all in upper case, the two spellings paths come in; mixed case
// does not count.
struct InterfaceTag {
  const char* lower;
  const char* upper;
};
constexpr InterfaceTag kFirstInterface{"mi_00", "MI_00"};
constexpr InterfaceTag kSecondInterface{"mi_01", "MI_01"};

bool ContainsTag(const std::string& path, const InterfaceTag& tag) {
  return path.find(tag.lower) != std::string::npos || path.find(tag.upper) != std::string::npos;
}

}  // namespace

// The reference is to a constant with static storage, so callers may keep it. Any value other than
// Companion gets the tool's profile.
const Profile& ProfileOf(Program program) { return program == Program::Companion ? kCompanion : kTool; }

bool AcceptDevice(Program program, const DeviceIdentity& id) {
  const uint8_t high = HighByte(id.productId);
  if (program == Program::Companion) {
    if (id.isReader) return false;
    // Only the high byte counts for this vendor. Product 0xF912 gives 0xF9, which the tool's list
    // below has and this one lacks, so the tool lists the key and the companion does not.
    if (id.vendorId == kVendorSaltmarsh) return OneOfByte(high, {0xF0, 0xE1, 0xFC});
    if (id.vendorId == kVendorLegacy) {
      return OneOf(id.productId, {0x0010, 0x0011, 0x0012, 0x0020, 0x0021, 0x0022, 0x0200, 0x0201, 0x0202});
    }
    return false;
  }
  if (id.vendorId == kVendorSaltmarsh) return OneOfByte(high, {0xE1, 0xF9, 0xF0, 0xF8, 0x80, 0xFC, 0xFE});
  // Any product id of this vendor passes, for example 0x0099, which the companion's list of nine
  // ids refuses.
  return id.vendorId == kVendorLegacy;
}

DeviceKind ClassifyCompanionKind(const std::string& path) {
  const std::string lower = ToLowerAscii(path);
  // An interface tag decides before the product id does: "mi_00" gives FeatureReport and "mi_01"
  // gives Ctaphid, even when the product's high byte is 0xE1. The tool differs, since
  // ClassifyToolTypeCode gives 0xE1 the code 0x101 on whichever interface.
  const size_t mi = lower.find("mi_");
  if (mi != std::string::npos) {
    return lower.compare(mi + 3, 2, "00") == 0 ? DeviceKind::FeatureReport : DeviceKind::Ctaphid;
  }
  DeviceIdentity id;
  IdentifyDevicePath(Program::Companion, path.c_str(), &id);
  if (HighByte(id.productId) == 0xE1 || IsFeatureOnlyLegacyProduct(id.productId)) {
    return DeviceKind::FeatureReport;
  }
  return DeviceKind::Ctaphid;
}

uint32_t ClassifyToolTypeCode(const std::string& path) {
  using namespace typecode;
  constexpr uint32_t kFeatureHid = kUsbHid | kFeatureChannel;  // 0x101
  constexpr uint32_t kCtaphidHid = kUsbHid | kCtaphidChannel;  // 0x102
  if (IsReaderName(path)) return kReader;
  DeviceIdentity id;
  IdentifyDevicePath(Program::Tool, path.c_str(), &id);
  switch (HighByte(id.productId)) {
    case 0x80: return kReader;
    case 0xE1:
    case 0xF9: return kFeatureHid;
    case 0xFC:
    // Interface 0 gives 0x101; interface 1, or a path without an interface number, gives 0x102.
    case 0xFE: return id.hasInterface && id.interfaceNumber == 0 ? kFeatureHid : kCtaphidHid;
    default: break;
  }
  return IsFeatureOnlyLegacyProduct(id.productId) ? kFeatureHid : kCtaphidHid;
}

uint32_t RecordTypeCode(Program program, const std::string& path) {
  if (program == Program::Tool) return ClassifyToolTypeCode(path);
  return ClassifyCompanionKind(path) == DeviceKind::FeatureReport
             ? (typecode::kUsbHid | typecode::kFeatureChannel)
             : (typecode::kUsbHid | typecode::kCtaphidChannel);
}

int HasNoTotpStore(const std::string& path) {
  DeviceIdentity id;
  IdentifyDevicePath(Program::Companion, path.c_str(), &id);
  return HighByte(id.productId) == 0xF0 || OneOf(id.productId, {0x0010, 0x0020, 0x0200}) ? 1 : 0;
}

std::vector<hid::Access> OpenAccessOrder(Program program, const std::string& path) {
  if (program == Program::Tool) return {hid::Access::ReadWrite, hid::Access::None};
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  ReadConnectIds(path.c_str(), &vendorId, &productId);
  // The companion gets exactly one mode and no fallback. This list is wider than
  // IsFeatureOnlyLegacyProduct: 0x0012, 0x0022 and 0x0202 open without access too, so a model
  // added to one list is not picked up by the other.
  const bool featureOnly = OneOfByte(HighByte(productId), {0xFC, 0xE1}) ||
                           OneOf(productId, {0x0011, 0x0012, 0x0021, 0x0022, 0x0201, 0x0202});
  return {featureOnly ? hid::Access::None : hid::Access::ReadWrite};
}

std::string PickDevicePath(Program program, const std::vector<std::string>& paths) {
  const bool companion = program == Program::Companion;
  const InterfaceTag& skipped = companion ? kSecondInterface : kFirstInterface;
  const InterfaceTag& partner = companion ? kFirstInterface : kSecondInterface;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    // Of the entries "", "a&mi_00" and "a&mi_01" the companion returns the second and the tool the
    // third. A path with neither tag, or with both, is kept.
    if (ContainsTag(path, skipped) && !ContainsTag(path, partner)) continue;
    return path;
  }
  return {};
}

}  // namespace vireo
