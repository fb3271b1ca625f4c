// The state the companion's window, watchers and pages share.
//
// The key's record is touched only on the window thread: the connection
// watcher reads a key into its own copy and hands it over in the arrival
// event, which it waits on, so no one reads the record while it is written.
#pragma once
#include <atomic>
#include <mutex>
#include <string>

#include "companion/logic/KeyAccess.h"
#include "companion/logic/MainWindowLogic.h"
#include "device/DevInfo.h"

namespace vireo::lumo {

class CompanionSession {
 public:
  // Window thread only.
  FidoDevInfo info{};
  Page page = Page::ProductInfo;

  // Set by a page around an operation that makes the key re-enumerate;
  // both watchers leave the key alone meanwhile.
  std::atomic<int> deviceBusy{0};
  // Set by that page when its operation went through, so the key has
  // re-enumerated: once the busy flag is cleared the connection watcher
  // drops the old handle and reads the key afresh. Cleared by that reading.
  std::atomic<bool> keyReenumerated{false};
  // Set after a PIN change or reset; the fingerprint command consumes it.
  std::atomic<int> pinChanged{0};
  // Set while an account command (TOTP page, add-account dialog) or a
  // fingerprint operation is in flight, so that they never overlap; taken
  // with TryTakeOperation, which tests and sets it in one step.
  std::atomic<bool> operationBusy{false};
  bool TryTakeOperation() { return !operationBusy.exchange(true); }
  void ReleaseOperation() { operationBusy.store(false); }
  // The open key, 0 when none.
  std::atomic<KeyHandle> handle{0};
  // Whether `started`, the key a flow began with, is still the open key.
  // Handles are never reused, so a key that left during a dialog or a key
  // call fails this, and so does another that arrived meanwhile.
  bool IsOpenKey(KeyHandle started) const { return started != 0 && handle.load() == started; }

  std::string CurrentPath() const {
    std::lock_guard lock(pathMutex_);
    return currentPath_;
  }
  // True when it differs from the path before.
  bool SetCurrentPath(const std::string& path) {
    std::lock_guard lock(pathMutex_);
    if (currentPath_ == path) return false;
    currentPath_ = path;
    return true;
  }

 private:
  mutable std::mutex pathMutex_;
  std::string currentPath_;  // written by the list watcher only
};

// What the window's decisions read of a record.
inline KeyFlags KeyFlagsOf(const FidoDevInfo& info) {
  KeyFlags flags;
  flags.connected = info.pathLength != 0;
  flags.hasSerial = info.serialLength != 0;
  flags.fidoEnabled = info.fidoEnabled == 1;
  flags.otpEnabled = info.otpEnabled == 1;
  flags.hotpSupported = info.hotpSupported == 1;
  flags.totpSupported = info.totpSupported == 1;
  flags.fingerprintCapable = info.fingerprintCapable == 1;
  flags.modelId = info.modelId;
  return flags;
}

}  // namespace vireo::lumo
