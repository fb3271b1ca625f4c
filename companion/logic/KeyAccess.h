// What the companion's watchers and pages need of the device library: list
// the keys, watch one path, open and close it, read its record, switch its
// functions. The real implementation sits over the flat device functions
// (CompanionKeyAccess); tests drive the logic with their own.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/DeviceChanges.h"

namespace vireo {
struct FidoDevInfo;
}

namespace vireo::lumo {

// The device handle the library hands out; 0 when no key is open.
using KeyHandle = uint64_t;

class IKeyAccess {
 public:
  virtual ~IKeyAccess() = default;

  // The paths of the attached, supported keys, in list order.
  virtual uint32_t ListKeys(std::vector<std::string>& paths) = 0;
  virtual uint32_t CheckPresent(const std::string& path, bool& present) = 0;
  virtual uint32_t Connect(const std::string& path, KeyHandle& handle) = 0;
  virtual uint32_t Disconnect(KeyHandle handle) = 0;
  // Fills `info`, which the caller has cleared.
  virtual uint32_t ReadInfo(KeyHandle handle, FidoDevInfo& info) = 0;
  virtual uint32_t SetFeatures(KeyHandle handle, bool fidoOn, bool otpOn) = 0;
  // Tells `notify` when keys may have come or gone, so that the watchers
  // can wait instead of asking; null when this access cannot tell (they
  // then keep their timers).
  virtual std::unique_ptr<DeviceChangeWatch> WatchChanges(DeviceChangeNotify notify) {
    (void)notify;
    return nullptr;
  }
};

}  // namespace vireo::lumo
