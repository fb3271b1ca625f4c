// The companion's device functions: a thin facade over the shared managers,
// Driver and channel code that keeps the companion's own rules — the
// five-slot device table and its refresh, its accept table and
// classification, one channel state for the process, no logging, no
// cross-process lock.
// Handles are opaque non-zero values naming an open record; a handle is
// never reused in the process, so a stale one is simply unknown (0x1001).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/DevManager.h"
#include "transport/DeviceIo.h"

namespace vireo::companion {

using DeviceHandle = uint64_t;

inline constexpr size_t kSlotCount = 5;
inline constexpr uint32_t kListBufferLength = 1300;  // the list watcher's buffer

uint32_t FidoHIDEnumDevices(char* buffer, uint32_t* length);
uint32_t FidoHIDCheckState(const char* path, uint32_t* present);
uint32_t FidoHIDConnect(const char* path, DeviceHandle* handle);
uint32_t FidoHIDDisconnect(DeviceHandle handle);
int ClassifyDevice(const char* path);  // 1 or 2
int HasNoTotpStore(const char* path);

// The exchange and channel operations by handle (0x1001 for an unknown
// handle, 0xFFFFFFFF before the first listing).
uint32_t Transmit(DeviceHandle handle, const uint8_t* request, uint32_t requestLength, uint8_t* response,
                  uint32_t* responseLength);
uint32_t SetRawMode(DeviceHandle handle, uint8_t on);
uint32_t GetStatus(DeviceHandle handle, uint8_t* status, uint32_t* count);
uint32_t SetCancel(DeviceHandle handle, const uint8_t bytes[4]);
uint32_t FidoCancleSend(DeviceHandle handle);

// The manager of a handle's open record, or null: the companion reaches
// every operation through its slots. The reference keeps the device open
// while an operation runs, even if the refresh drops it.
std::shared_ptr<IDevManager> FindManager(DeviceHandle handle);
// The same record as an IDeviceIo, or null.
std::shared_ptr<IDeviceIo> FindDeviceIo(DeviceHandle handle);

// What the slot table holds now (empty strings for free slots).
std::vector<std::string> SlotsForTesting();
size_t OpenRecordCountForTesting();
// Back to the state before the first listing: closes every record.
void ResetForTesting();

}  // namespace vireo::companion
