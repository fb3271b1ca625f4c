#include "advconfig/logic/ToolKeyAccess.h"

#include <vector>

#include "support/Result.h"
#include "transport/DevicePath.h"

namespace vireo::advconfig {

uint32_t DriverKeyAccess::ListKeys(std::vector<std::string>& paths) {
  paths.clear();
  // The list watcher's fixed buffer: a list that does not fit counts as a
  // failed listing, as it does for every caller of the driver function.
  std::vector<char> buffer(tool::kListBufferLength, '\0');
  uint32_t length = tool::kListBufferLength;
  if (const uint32_t rc = tool::FidoHIDEnumDevices(buffer.data(), &length); rc != result::kOk) return rc;
  paths = SplitDeviceList(buffer.data(), length);
  return result::kOk;
}

uint32_t DriverKeyAccess::CheckPresent(const std::string& path, bool& present) {
  uint32_t found = 0;
  const uint32_t rc = tool::FidoHIDCheckState(path.c_str(), &found);
  present = rc == result::kOk && found == 1;
  return rc;
}

uint32_t DriverKeyAccess::Connect(const std::string& path, KeyHandle& handle) {
  handle = 0;
  return tool::FidoHIDConnect(path.c_str(), &handle);
}

uint32_t DriverKeyAccess::Disconnect(KeyHandle handle) { return tool::FidoHIDDisconnect(handle); }

uint32_t DriverKeyAccess::ReadInfo(KeyHandle handle, FidoDevInfo& info) { return tool::FidoGetDevInfo(handle, &info); }

std::shared_ptr<IDevManager> DriverKeyAccess::Manager(KeyHandle handle) { return tool::FindManager(handle); }

std::unique_ptr<DeviceChangeWatch> DriverKeyAccess::WatchChanges(DeviceChangeNotify notify) {
  DeviceChangeSources sources;
  sources.readers = true;
  return WatchDeviceChanges(sources, std::move(notify));
}

}  // namespace vireo::advconfig
