#include "companion/logic/CompanionKeyAccess.h"

#include <array>

#include "device/Companion.h"
#include "support/Result.h"
#include "transport/DevicePath.h"

namespace vireo::lumo {

uint32_t CompanionKeyAccess::ListKeys(std::vector<std::string>& paths) {
  std::array<char, companion::kListBufferLength> buffer{};
  uint32_t length = static_cast<uint32_t>(buffer.size());
  const uint32_t result = companion::FidoHIDEnumDevices(buffer.data(), &length);
  if (result != 0) return result;
  paths = SplitDeviceList(buffer.data(), std::min(length, companion::kListBufferLength));
  return 0;
}

uint32_t CompanionKeyAccess::CheckPresent(const std::string& path, bool& present) {
  uint32_t listed = 0;
  const uint32_t result = companion::FidoHIDCheckState(path.c_str(), &listed);
  present = result == 0 && listed != 0;
  return result;
}

uint32_t CompanionKeyAccess::Connect(const std::string& path, KeyHandle& handle) {
  companion::DeviceHandle opened = 0;
  const uint32_t result = companion::FidoHIDConnect(path.c_str(), &opened);
  handle = result == 0 ? opened : 0;
  return result;
}

uint32_t CompanionKeyAccess::Disconnect(KeyHandle handle) { return companion::FidoHIDDisconnect(handle); }

uint32_t CompanionKeyAccess::ReadInfo(KeyHandle handle, FidoDevInfo& info) {
  const std::shared_ptr<IDevManager> manager = companion::FindManager(handle);
  if (!manager) return result::kBadArgument;
  return manager->FidoGetDevInfo(&info);
}

uint32_t CompanionKeyAccess::SetFeatures(KeyHandle handle, bool fidoOn, bool otpOn) {
  const std::shared_ptr<IDevManager> manager = companion::FindManager(handle);
  if (!manager) return result::kBadArgument;
  return manager->FidoSetFeatures(fidoOn ? 1 : 0, otpOn ? 1 : 0);
}

std::unique_ptr<DeviceChangeWatch> CompanionKeyAccess::WatchChanges(DeviceChangeNotify notify) {
  return WatchDeviceChanges(DeviceChangeSources{}, std::move(notify));
}

}  // namespace vireo::lumo
