/*
 * Lists the keys the tool can use and keeps the open ones in a process-wide table from handle to
 * manager. A path from the listing goes to FidoHIDConnect, which connects a manager and only then
 * stores it; the returned handle leads every later call back to that manager until
 * FidoHIDDisconnect removes it. The table's mutex covers just the map and the next handle, so a
 * slow operation on one key does not hold up lookups for another. Shared pointers decide how long
 * a manager lives: the table holds one reference and each running call its own.
 */
#include "device/ToolDriver.h"

#include "transport/CcidChannel.h"
#include "transport/DevicePath.h"
#include "platform/HidPlatform.h"
#include "transport/Profile.h"
#include "support/Log.h"
#include "support/Result.h"

namespace vireo::tool {

DeviceHandle ConnectionTable::Insert(std::shared_ptr<IDevManager> manager) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Zero is skipped because it must not name a connection. After 0xFFFFFFFF the addition below
  // wraps next_ to 0, so the following insert moves on to 1, or to the first number after it that
  // is not in use.
  DeviceHandle handle = next_;
  while (handle == 0 || entries_.count(handle) != 0) ++handle;
  next_ = handle + 1;
  entries_.emplace(handle, std::move(manager));
  return handle;
}

std::shared_ptr<IDevManager> ConnectionTable::Find(DeviceHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(handle);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<IDevManager> ConnectionTable::Remove(DeviceHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(handle);
  if (it == entries_.end()) return nullptr;
  // Moved out rather than destroyed here: the last reference may then go in the caller, after the
  // mutex is released, so closing a key does not block the table.
  std::shared_ptr<IDevManager> manager = std::move(it->second);
  entries_.erase(it);
  return manager;
}

size_t ConnectionTable::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

ConnectionTable& Connections() {
  static ConnectionTable table;
  return table;
}

uint32_t ListDevicePaths(std::vector<std::string>& paths) {
  paths.clear();
  for (const hid::InterfaceInfo& info : hid::Platform().List()) {
    const std::string path = CutAfterBrace(info.path);
    if (path.empty() || path.size() > kMaxPathLength) continue;
    DeviceIdentity identity;
    if (!IdentifyDevicePath(Program::Tool, path.c_str(), &identity)) continue;
    if (!AcceptDevice(Program::Tool, identity)) continue;
    paths.push_back(path);
  }
  std::vector<std::string> readers;
  // On failure `paths` still holds the HID entries found so far, so callers must check the result
  // before using it.
  const uint32_t rc = ListReaderKeys(readers);
  if (rc != result::kOk) {
    OX_LOG(2, "u4Result = %08X", rc);
    return rc;
  }
  paths.insert(paths.end(), readers.begin(), readers.end());
  return result::kOk;
}

uint32_t FidoHIDEnumDevices(char* buffer, uint32_t* length) {
  if (length == nullptr) return result::kBadArgument;
  std::vector<std::string> paths;
  if (const uint32_t rc = ListDevicePaths(paths); rc != result::kOk) return rc;
  const uint32_t rc = WriteDeviceList(paths, buffer, length);
  if (rc != result::kOk) OX_LOG(2, "u4Result = %08X", rc);
  return rc;
}

uint32_t FidoHIDCheckState(const char* path, uint32_t* present) {
  if (path == nullptr || present == nullptr) return result::kBadArgument;
  std::vector<char> list(kListBufferLength);
  // Goes in as the buffer's room and comes back as the length of the list that SplitDeviceList
  // reads.
  uint32_t length = kListBufferLength;
  if (const uint32_t rc = FidoHIDEnumDevices(list.data(), &length); rc != result::kOk) return rc;
  const std::string wanted(path);
  *present = 0;
  for (const std::string& entry : SplitDeviceList(list.data(), length)) {
    if (ListedEntryMatches(entry, wanted)) {
      *present = 1;
      break;
    }
  }
  return result::kOk;
}

uint32_t FidoHIDConnect(const char* path, DeviceHandle* handle) {
  if (path == nullptr || handle == nullptr) return result::kBadArgument;
  std::shared_ptr<IDevManager> manager = CreateDevManager(ClassifyToolTypeCode(path), Program::Tool);
  // A failed connect returns before the insert: the manager is destroyed here, `*handle` keeps its
  // old value, and other threads cannot find a key that is not connected.
  if (const uint32_t rc = manager->Connect(path); rc != result::kOk) return rc;
  *handle = Connections().Insert(std::move(manager));
  return result::kOk;
}

uint32_t FidoHIDDisconnect(DeviceHandle handle) {
  // From here new calls with this handle get 1, as does a second disconnect.
  std::shared_ptr<IDevManager> manager = Connections().Remove(handle);
  if (manager == nullptr) return result::kUnexpectedReply;
  // The key is closed when the last user lets go of the manager: at once,
  // unless another thread is in the middle of an operation on it.
  return result::kOk;
}

std::shared_ptr<IDevManager> FindManager(DeviceHandle handle) { return Connections().Find(handle); }

std::shared_ptr<IDeviceIo> FindDeviceIo(DeviceHandle handle) {
  std::shared_ptr<IDevManager> manager = Connections().Find(handle);
  if (manager == nullptr) return nullptr;
  // Aliasing pointer: the IDeviceIo lives as long as its manager.
  return std::shared_ptr<IDeviceIo>(manager, &manager->Io());
}

uint32_t FidoGetDevInfo(DeviceHandle handle, FidoDevInfo* info) {
  return BySlot(handle, &IDevManager::FidoGetDevInfo, info);
}

// Without a token the header's defaults pass null and 0, which is the slot 21 form; with one it is
// slot 30.
uint32_t FidoToggleAlwaysUv(DeviceHandle handle, const uint8_t* token, uint32_t tokenLength) {
  return BySlot(handle, &IDevManager::FidoToggleAlwaysUv, token, tokenLength);
}

uint32_t FidoGetPinTokenWithPermissions(DeviceHandle handle, const char* pin, uint32_t pinLength, uint8_t* token,
                                        uint32_t* tokenLength) {
  return BySlot(handle, &IDevManager::FidoGetPinTokenWithPermissions, pin, pinLength, token, tokenLength);
}

uint32_t FidoSetMinPinLength(DeviceHandle handle, uint8_t newMinLength, const uint8_t* token, uint32_t tokenLength) {
  return BySlot(handle, &IDevManager::FidoSetMinPinLength, newMinLength, token, tokenLength);
}

}  // namespace vireo::tool
