// Shared vocabulary of the device layer: how a key is reached, which
// program is asking, and what a path says about the key.
#pragma once
#include <cstdint>
#include <string>

#include "support/KeyRecords.h"

namespace vireo {

// How a key is reached. Every operation picks its command form by it.
enum class DeviceKind : int32_t {
  None = 0,
  FeatureReport = 1,  // HID interface, APDUs in feature reports
  Ctaphid = 2,        // HID interface, CTAPHID interrupt reports
  Reader = 3,         // behind a smart-card reader (tool only)
};

// The tool's bit set for a device: 0x101, 0x102 or 0x200.
namespace typecode {
inline constexpr uint32_t kFeatureChannel = 0x001;
inline constexpr uint32_t kCtaphidChannel = 0x002;
inline constexpr uint32_t kUsbHid = 0x100;
inline constexpr uint32_t kReader = 0x200;
}  // namespace typecode

inline DeviceKind KindFromTypeCode(uint32_t code) {
  if (code == typecode::kReader) return DeviceKind::Reader;
  if (code & typecode::kCtaphidChannel) return DeviceKind::Ctaphid;
  return DeviceKind::FeatureReport;
}

// The two programs share one library; where their rules differ, the
// difference is keyed by this value (see device/Profile.h).
enum class Program {
  Companion,  // LumoCompanion: HID only, five-slot table, no logging
  Tool,       // Vireo_FIDO_Tool and the vireo CLI: HID and readers, logging
};

// What a device path says about the key.
struct DeviceIdentity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t interfaceNumber = 0;  // 0 "mi_00", 1 "mi_01", 2 other, 0xFF reader
  bool hasInterface = false;     // the path names an interface ("mi_")
  bool isReader = false;
};

}  // namespace vireo
