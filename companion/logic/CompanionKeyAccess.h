// IKeyAccess over the companion's device functions and the identity
// commands.
#pragma once
#include "companion/logic/KeyAccess.h"

namespace vireo::lumo {

class CompanionKeyAccess final : public IKeyAccess {
 public:
  uint32_t ListKeys(std::vector<std::string>& paths) override;
  uint32_t CheckPresent(const std::string& path, bool& present) override;
  uint32_t Connect(const std::string& path, KeyHandle& handle) override;
  uint32_t Disconnect(KeyHandle handle) override;
  uint32_t ReadInfo(KeyHandle handle, FidoDevInfo& info) override;
  uint32_t SetFeatures(KeyHandle handle, bool fidoOn, bool otpOn) override;
  // HID keys and virtual keys; the companion reaches no readers.
  std::unique_ptr<DeviceChangeWatch> WatchChanges(DeviceChangeNotify notify) override;
};

}  // namespace vireo::lumo
