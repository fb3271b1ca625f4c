#include "device/Companion.h"

#include <array>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

#include "transport/DevicePath.h"
#include "device/DevManager.h"
#include "platform/HidPlatform.h"
#include "transport/Profile.h"
#include "support/Result.h"

namespace vireo::companion {
namespace {

struct OpenRecord {
  DeviceHandle handle;
  std::string path;
  std::shared_ptr<IDevManager> manager;
};

// One process-wide lock over the slot table and the open-device list.
struct State {
  std::mutex mutex;
  bool initialised = false;
  std::array<std::string, kSlotCount> slots;  // empty: free
  std::list<OpenRecord> records;              // newest first
  DeviceHandle nextHandle = 1;
};

State& TheState() {
  static State state;
  return state;
}

bool SlotBeginsWith(const std::string& slot, const std::string& path) {
  return !slot.empty() && ListedEntryMatches(slot, path);
}

// Caller holds the lock.
void CloseRecordsOfPath(State& s, const std::string& path) {
  s.records.remove_if([&](const OpenRecord& r) { return EqualsNoCase(r.path, path); });
}

// Step 6: a slot whose path cannot be found any more is freed, and its open
// record closed. The platform's presence check says what an open would say
// about that (found or not; a key that only denies access is still there)
// without opening anything: a directory entry for a virtual key, the
// kernel's node set for hidraw. So a poll of the list costs the key no
// connection and us no open. Caller holds the lock.
void Refresh(State& s) {
  for (std::string& slot : s.slots) {
    if (slot.empty()) continue;
    if (!hid::Platform().IsPresent(slot)) {
      CloseRecordsOfPath(s, slot);
      slot.clear();
    }
  }
}

bool IsListed(State& s, const std::string& path) {
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const std::string& slot : s.slots) {
    if (SlotBeginsWith(slot, path)) return true;
  }
  return false;
}

std::shared_ptr<IDevManager> FindRecord(DeviceHandle handle, uint32_t* rc) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.initialised) {
    *rc = result::kTransportFailure;
    return nullptr;
  }
  for (const OpenRecord& r : s.records) {
    if (r.handle == handle) {
      *rc = result::kOk;
      return r.manager;
    }
  }
  *rc = result::kBadArgument;
  return nullptr;
}

}  // namespace

uint32_t FidoHIDEnumDevices(char* buffer, uint32_t* length) {
  if (length == nullptr) return result::kBadArgument;
  State& s = TheState();
  std::vector<std::string> listed;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised) {
      s.records.clear();
      s.initialised = true;
    }
    Refresh(s);
    for (const hid::InterfaceInfo& info : hid::Platform().List()) {
      const std::string path = CutAfterBrace(info.path);
      if (path.empty() || path.size() > kMaxPathLength) continue;
      DeviceIdentity identity;
      if (!IdentifyDevicePath(Program::Companion, path.c_str(), &identity)) continue;
      if (!AcceptDevice(Program::Companion, identity)) continue;
      bool known = false;
      for (const std::string& slot : s.slots) known = known || SlotBeginsWith(slot, path);
      if (known) continue;
      // A sixth key while five slots are taken is left out until a slot
      // frees; the keys already listed keep their places, so the watcher's
      // current key never drops out of the list because another was added.
      for (std::string& slot : s.slots) {
        if (slot.empty()) {
          slot = path;
          break;
        }
      }
    }
    for (const std::string& slot : s.slots) {
      if (!slot.empty()) listed.push_back(slot);
    }
  }
  return WriteDeviceList(listed, buffer, length);
}

uint32_t FidoHIDCheckState(const char* path, uint32_t* present) {
  if (path == nullptr || present == nullptr) return result::kBadArgument;
  *present = 0;
  if (path[0] == '\0') return result::kOk;
  const std::string wanted(path);
  State& s = TheState();
  if (!IsListed(s, wanted)) {
    // One second look: the list watcher may be in the middle of a pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!IsListed(s, wanted)) return result::kOk;
  }
  *present = 1;
  return result::kOk;
}

uint32_t FidoHIDConnect(const char* path, DeviceHandle* handle) {
  if (path == nullptr || handle == nullptr) return result::kBadArgument;
  const std::string wanted(path);
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const OpenRecord& r : s.records) {
    if (EqualsNoCase(r.path, wanted)) {
      *handle = r.handle;
      return result::kOk;
    }
  }
  std::shared_ptr<IDevManager> manager =
      CreateDevManager(RecordTypeCode(Program::Companion, wanted), Program::Companion);
  if (const uint32_t rc = manager->Connect(path); rc != result::kOk) return rc;
  const DeviceHandle assigned = s.nextHandle++;
  s.records.push_front(OpenRecord{assigned, wanted, std::move(manager)});
  *handle = assigned;
  return result::kOk;
}

uint32_t FidoHIDDisconnect(DeviceHandle handle) {
  State& s = TheState();
  std::shared_ptr<IDevManager> closing;  // closed outside the lock
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised) return result::kTransportFailure;
    for (auto it = s.records.begin(); it != s.records.end(); ++it) {
      if (it->handle == handle) {
        closing = std::move(it->manager);
        s.records.erase(it);
        return result::kOk;
      }
    }
  }
  return result::kBadArgument;
}

int ClassifyDevice(const char* path) {
  return static_cast<int>(ClassifyCompanionKind(path != nullptr ? path : ""));
}

int HasNoTotpStore(const char* path) { return vireo::HasNoTotpStore(path != nullptr ? path : ""); }

uint32_t Transmit(DeviceHandle handle, const uint8_t* request, uint32_t requestLength, uint8_t* response,
                  uint32_t* responseLength) {
  uint32_t rc = result::kOk;
  std::shared_ptr<IDevManager> manager = FindRecord(handle, &rc);
  return manager ? manager->Io().Transmit(request, requestLength, response, responseLength) : rc;
}

uint32_t SetRawMode(DeviceHandle handle, uint8_t on) {
  uint32_t rc = result::kOk;
  std::shared_ptr<IDevManager> manager = FindRecord(handle, &rc);
  return manager ? manager->Io().SetRawMode(on) : rc;
}

uint32_t GetStatus(DeviceHandle handle, uint8_t* status, uint32_t* count) {
  uint32_t rc = result::kOk;
  std::shared_ptr<IDevManager> manager = FindRecord(handle, &rc);
  return manager ? manager->Io().GetStatus(status, count) : rc;
}

uint32_t SetCancel(DeviceHandle handle, const uint8_t bytes[4]) {
  uint32_t rc = result::kOk;
  std::shared_ptr<IDevManager> manager = FindRecord(handle, &rc);
  return manager ? manager->Io().SetCancel(bytes) : rc;
}

uint32_t FidoCancleSend(DeviceHandle handle) {
  uint32_t rc = result::kOk;
  std::shared_ptr<IDevManager> manager = FindRecord(handle, &rc);
  return manager ? manager->Io().FidoCancleSend() : rc;
}

std::shared_ptr<IDevManager> FindManager(DeviceHandle handle) {
  uint32_t rc = result::kOk;
  return FindRecord(handle, &rc);
}

std::shared_ptr<IDeviceIo> FindDeviceIo(DeviceHandle handle) {
  std::shared_ptr<IDevManager> manager = FindManager(handle);
  if (manager == nullptr) return nullptr;
  // Aliasing pointer: the IDeviceIo lives as long as its manager.
  return std::shared_ptr<IDeviceIo>(manager, &manager->Io());
}

std::vector<std::string> SlotsForTesting() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return {s.slots.begin(), s.slots.end()};
}

size_t OpenRecordCountForTesting() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.records.size();
}

void ResetForTesting() {
  State& s = TheState();
  std::list<OpenRecord> closing;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    closing.swap(s.records);
    for (std::string& slot : s.slots) slot.clear();
    s.initialised = false;
  }
  ProcessChannelState().rawFlag.store(0);
  ProcessChannelState().cancelRequest.store(0);
  ProcessChannelState().lastStatus.store(0);
  CompanionNewBioApi().store(0);
}

}  // namespace vireo::companion
