// The HID platform layer: what the transports need of the operating
// system's HID stack, and nothing of the keys. Two backends sit behind it:
// real keys through hidapi's hidraw backend (HidHidraw.cpp) and virtual
// keys through vhid sockets (HidVhid.cpp). A new platform is one new file.
//
// Errors are reported as the operating-system codes that the transports act
// on (result::kOs... in support/Result.h), mapped from errno by the backends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vireo::hid {

inline constexpr size_t kReportLength = 65;  // report id + 64 bytes

// One HID interface as listing sees it.
struct InterfaceInfo {
  std::string path;            // device path, carries hid#vid_XXXX&pid_YYYY[&mi_NN]
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  int interfaceNumber = -1;    // -1 when the device is not composite
};

enum class Access {
  None,       // feature reports only
  ReadWrite,  // interrupt reports too
};

// One opened HID interface. Each call is atomic on its own: a read may run
// while another thread writes or gets/sets a feature report on the same
// handle, and two feature-report calls from two threads run one after the
// other. Sequences of calls (an exchange) are the transports' to serialise.
class IHidDevice {
 public:
  virtual ~IHidDevice() = default;

  // Writes one 65-byte output report (report id first). 0 or an OS error.
  virtual uint32_t WriteOutputReport(const uint8_t* report) = 0;

  // Reads one input report into `buffer` (as the OS delivers it: report id
  // first, InputReportLength() bytes). Waits at most `timeoutMs` (negative:
  // without limit). Returns the number of bytes, 0 on time-out, -1 on
  // failure. A report that arrives after a time-out is kept for the next
  // read, so a timed-out read stays pending in effect. `osError`, when
  // given, says why no report came: kOsSemTimeout after a time-out, else
  // the OS error of the failure (kOsDeviceNotConnected once the key has
  // gone, kOsAccessDenied on a handle without read access, ...); 0 when a
  // report came.
  virtual int ReadInputReport(uint8_t* buffer, size_t capacity, int timeoutMs, uint32_t* osError) = 0;
  int ReadInputReport(uint8_t* buffer, size_t capacity, int timeoutMs) {
    return ReadInputReport(buffer, capacity, timeoutMs, nullptr);
  }

  // Sets one 65-byte feature report. 0 or an OS error
  // (kOsSemTimeout, kOsGenFailure, kOsCrc, kOsDeviceNotConnected, ...).
  virtual uint32_t SetFeatureReport(const uint8_t* report) = 0;

  // Gets one 65-byte feature report; report[0] holds the report id asked for.
  virtual uint32_t GetFeatureReport(uint8_t* report) = 0;

  virtual size_t InputReportLength() const = 0;
  virtual size_t OutputReportLength() const = 0;
};

class IHidBackend {
 public:
  virtual ~IHidBackend() = default;
  // Every present HID interface this backend sees, in a stable order.
  virtual std::vector<InterfaceInfo> List() = 0;
  // Whether this backend owns paths of this form.
  virtual bool Handles(const std::string& path) const = 0;
  // Opens the interface. 0 with `device` set, or an OS error
  // (kOsFileNotFound when it has gone, kOsAccessDenied when refused).
  virtual uint32_t Open(const std::string& path, Access access,
                        std::unique_ptr<IHidDevice>& device) = 0;
  // Whether the interface is present; opens nothing.
  virtual bool IsPresent(const std::string& path) = 0;
};

// The process's HID platform: the hidraw backend (its roots from
// VIREO_HIDRAW_SYSFS and VIREO_HIDRAW_DEV, see HidHidraw.h), plus the vhid backend when
// VIREO_VHID_DIR names a directory (read on every call). Listing joins both
// (hidraw first); Open and IsPresent go by the path's form.
IHidBackend& Platform();

// Replaces the platform for this process (tests); nullptr restores the default.
void SetPlatformForTesting(IHidBackend* backend);
// Whether a stand-in is in place (nothing on disk then says when keys change).
bool PlatformReplacedForTesting();

}  // namespace vireo::hid
