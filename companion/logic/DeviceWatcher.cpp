#include "companion/logic/DeviceWatcher.h"

#include "companion/logic/DevicePathPick.h"

namespace vireo::lumo {

DeviceWatcher::Delay DeviceWatcher::ListStep() {
  std::vector<std::string> paths;
  if (keys_.ListKeys(paths) != 0) return kListFailedDelay;  // keep the current path
  if (session_.deviceBusy.load() == 1) return kBusyDelay;
  session_.SetCurrentPath(PickDevicePath(paths));
  return kListInterval;
}

DeviceWatcher::Delay DeviceWatcher::ConnectionStep() {
  switch (state_) {
    case ConnectionState::Starting:
      state_ = ConnectionState::Opening;
      return kStartDelay;

    case ConnectionState::Opening: {
      const std::string path = session_.CurrentPath();
      if (path.empty()) return kNoPathDelay;
      // No settling delay before opening: that was for one old system's
      // HID stack; Linux hidraw and vhid are ready once listed.
      KeyHandle handle = 0;
      if (keys_.Connect(path, handle) != 0 || handle == 0) return kRetryDelay;
      session_.handle.store(handle);
      FidoDevInfo info{};
      if (keys_.ReadInfo(handle, info) != 0) {
        keys_.Disconnect(handle);
        session_.handle.store(0);
        return kRetryDelay;
      }
      watchedPath_ = path;
      busySeen_ = false;
      state_ = ConnectionState::Watching;
      events_.KeyArrived(info);
      return Delay{0};
    }

    case ConnectionState::Watching: {
      bool present = false;
      keys_.CheckPresent(watchedPath_, present);
      if (session_.deviceBusy.load() == 1) {
        busySeen_ = true;
        return kBusyDelay;
      }
      // A key that was busy has re-enumerated (that is what the busy flag
      // is raised for), even if it is back under the same path by now: its
      // handle is stale and its record out of date, so the session ends and
      // the key is opened and read afresh.
      if (present && !busySeen_) return kPresenceInterval;
      EndSession();
      return Delay{0};
    }
  }
  return kRetryDelay;
}

void DeviceWatcher::EndSession() {
  const KeyHandle handle = session_.handle.exchange(0);
  // Usually the list refresh has closed it already (the handle is then
  // unknown and this is a no-op); after a re-enumeration it has not.
  if (handle != 0) keys_.Disconnect(handle);
  watchedPath_.clear();
  busySeen_ = false;
  state_ = ConnectionState::Opening;
  events_.KeyRemoved();
  events_.KeyGone();
}

void DeviceWatcher::Start() {
  if (listThread_.joinable() || connectionThread_.joinable()) return;
  stop_.store(false);
  listThread_ = std::thread([this] { Run(&DeviceWatcher::ListStep); });
  connectionThread_ = std::thread([this] { Run(&DeviceWatcher::ConnectionStep); });
}

void DeviceWatcher::Stop() {
  {
    std::lock_guard lock(sleepMutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  events_.Abandon();
  if (listThread_.joinable()) listThread_.join();
  if (connectionThread_.joinable()) connectionThread_.join();
}

void DeviceWatcher::Run(Delay (DeviceWatcher::*step)()) {
  while (!stop_.load()) {
    const Delay delay = (this->*step)();
    if (stop_.load()) break;
    std::unique_lock lock(sleepMutex_);
    wake_.wait_for(lock, delay, [this] { return stop_.load(); });
  }
}

}  // namespace vireo::lumo
