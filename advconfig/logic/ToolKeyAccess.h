// What the tool's watchers and window need of the device library: list the
// keys, watch one path, open and close it, read its record, and reach the
// manager of an open key for the window's commands. DriverKeyAccess is the
// real one, over the tool's driver functions; tests stand in with their own
// (a key whose node the system will not open, a read that never returns).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/DevManager.h"
#include "device/ToolDriver.h"
#include "platform/DeviceChanges.h"

namespace vireo::advconfig {

using KeyHandle = tool::DeviceHandle;  // 0: no key open

class IToolKeyAccess {
 public:
  virtual ~IToolKeyAccess() = default;

  // The listed entries, in list order. A failure and an empty list both
  // mean that no key is attached.
  virtual uint32_t ListKeys(std::vector<std::string>& paths) = 0;
  virtual uint32_t CheckPresent(const std::string& path, bool& present) = 0;
  // 5 (result::kOsAccessDenied) when the system refuses access to the key.
  virtual uint32_t Connect(const std::string& path, KeyHandle& handle) = 0;
  virtual uint32_t Disconnect(KeyHandle handle) = 0;
  // Fills `info`, which the caller has cleared.
  virtual uint32_t ReadInfo(KeyHandle handle, FidoDevInfo& info) = 0;
  // The manager of an open key; null once it has been disconnected. The
  // caller's share keeps the key open while it works.
  virtual std::shared_ptr<IDevManager> Manager(KeyHandle handle) = 0;
  // Tells `notify` when keys may have come or gone, so that the watchers
  // can wait instead of asking; null when this access cannot tell (they
  // then keep their timers).
  virtual std::unique_ptr<DeviceChangeWatch> WatchChanges(DeviceChangeNotify notify) {
    (void)notify;
    return nullptr;
  }
};

class DriverKeyAccess final : public IToolKeyAccess {
 public:
  uint32_t ListKeys(std::vector<std::string>& paths) override;
  uint32_t CheckPresent(const std::string& path, bool& present) override;
  uint32_t Connect(const std::string& path, KeyHandle& handle) override;
  uint32_t Disconnect(KeyHandle handle) override;
  uint32_t ReadInfo(KeyHandle handle, FidoDevInfo& info) override;
  std::shared_ptr<IDevManager> Manager(KeyHandle handle) override;
  // HID keys, virtual keys, and keys behind readers.
  std::unique_ptr<DeviceChangeWatch> WatchChanges(DeviceChangeNotify notify) override;
};

}  // namespace vireo::advconfig
