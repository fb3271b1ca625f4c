// The tool's driver functions: listing, presence, connect and disconnect by
// device handle, and the lookup from a handle to the key's manager. The
// vireo CLI uses these too. Every connection lives in the ConnectionTable.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device/DevManager.h"

namespace vireo::tool {

// Opaque, non-zero; names one connection until it is disconnected, and is
// never handed out again in this process.
using DeviceHandle = uint32_t;

inline constexpr uint32_t kListBufferLength = 8320;  // the list watcher's buffer

class ConnectionTable {
 public:
  // Takes ownership; returns the new handle.
  DeviceHandle Insert(std::shared_ptr<IDevManager> manager);
  // The manager of a handle, or null. The caller's reference keeps the key
  // open while it works, even when the handle is disconnected meanwhile.
  std::shared_ptr<IDevManager> Find(DeviceHandle handle);
  // Removes the entry; null when the handle is unknown.
  std::shared_ptr<IDevManager> Remove(DeviceHandle handle);
  size_t Size();

 private:
  std::mutex mutex_;
  std::map<DeviceHandle, std::shared_ptr<IDevManager>> entries_;
  DeviceHandle next_ = 1;
};

ConnectionTable& Connections();

// HID paths, then reader names of the supported keys.
uint32_t ListDevicePaths(std::vector<std::string>& paths);

uint32_t FidoHIDEnumDevices(char* buffer, uint32_t* length);
uint32_t FidoHIDCheckState(const char* path, uint32_t* present);
uint32_t FidoHIDConnect(const char* path, DeviceHandle* handle);
// 1 for an unknown handle.
uint32_t FidoHIDDisconnect(DeviceHandle handle);

// The manager and the IDeviceIo of a connection; null for an unknown handle
// (the driver functions then answer 1).
std::shared_ptr<IDevManager> FindManager(DeviceHandle handle);
std::shared_ptr<IDeviceIo> FindDeviceIo(DeviceHandle handle);

// Any slot by handle: the handle's manager runs it, or 1 for an unknown
// handle (nothing done).
inline constexpr uint32_t kUnknownHandle = 1;
template <typename Slot, typename... Args>
uint32_t BySlot(DeviceHandle handle, Slot slot, Args&&... args) {
  const std::shared_ptr<IDevManager> manager = FindManager(handle);
  return manager ? ((*manager).*slot)(std::forward<Args>(args)...) : kUnknownHandle;
}

// The driver functions the tool's window and watchers call by handle.
uint32_t FidoGetDevInfo(DeviceHandle handle, FidoDevInfo* info);
uint32_t FidoToggleAlwaysUv(DeviceHandle handle, const uint8_t* token = nullptr, uint32_t tokenLength = 0);
uint32_t FidoGetPinTokenWithPermissions(DeviceHandle handle, const char* pin, uint32_t pinLength, uint8_t* token,
                                        uint32_t* tokenLength);
uint32_t FidoSetMinPinLength(DeviceHandle handle, uint8_t newMinLength, const uint8_t* token = nullptr,
                             uint32_t tokenLength = 0);

}  // namespace vireo::tool
