#include "companion/logic/DeviceWatcher.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "transport/Profile.h"

namespace vireo::lumo {

// Everything the watcher threads touch. The threads hold a share of it, so
// a thread that outlives Stop() (and the window) still finds it alive.
struct DeviceWatcher::Core {
  Core(std::shared_ptr<IKeyAccess> keysIn, std::shared_ptr<CompanionSession> sessionIn,
       std::shared_ptr<IWatcherEvents> eventsIn)
      : keys(std::move(keysIn)), session(std::move(sessionIn)), events(std::move(eventsIn)) {}

  Delay ListStep();
  Delay ConnectionStep();
  void EndSession();
  // Closes the key the session holds, if it still holds one. The window
  // takes the handle the same way on shutdown, so exactly one side closes it.
  void CloseOpenKey();
  void Run(Delay (Core::*step)());

  const std::shared_ptr<IKeyAccess> keys;
  const std::shared_ptr<CompanionSession> session;
  const std::shared_ptr<IWatcherEvents> events;

  // The connection watcher's own; read by others only while it is not running.
  ConnectionState state = ConnectionState::Starting;
  std::string watchedPath;
  bool goneWhileBusy = false;

  std::atomic<bool> stop{false};
  std::mutex mutex;
  // Ends the threads' sleeps early on stop; Stop() waits on it for the
  // threads to end.
  std::condition_variable wake;
  bool listEnded = false;        // guarded by mutex
  bool connectionEnded = false;  // guarded by mutex
};

DeviceWatcher::Delay DeviceWatcher::Core::ListStep() {
  std::vector<std::string> paths;
  if (keys->ListKeys(paths) != 0) return kListFailedDelay;  // keep the current path
  if (session->deviceBusy.load() == 1) return kBusyDelay;
  session->SetCurrentPath(PickDevicePath(Program::Companion, paths));
  return kListInterval;
}

DeviceWatcher::Delay DeviceWatcher::Core::ConnectionStep() {
  switch (state) {
    case ConnectionState::Starting:
      state = ConnectionState::Opening;
      return kStartDelay;

    case ConnectionState::Opening: {
      const std::string path = session->CurrentPath();
      if (path.empty()) return kNoPathDelay;
      // No settling delay before opening: that was for one old system's
      // HID stack; Linux hidraw and vhid are ready once listed.
      KeyHandle handle = 0;
      if (keys->Connect(path, handle) != 0 || handle == 0) return kRetryDelay;
      session->handle.store(handle);
      // Opening and reading may outlast Stop(): a key opened for a window
      // that is closing is closed again and never reported.
      if (stop.load()) {
        CloseOpenKey();
        return kRetryDelay;
      }
      FidoDevInfo info{};
      if (keys->ReadInfo(handle, info) != 0 || stop.load()) {
        CloseOpenKey();
        return kRetryDelay;
      }
      watchedPath = path;
      goneWhileBusy = false;
      session->keyReenumerated.store(false);  // this reading is fresh
      state = ConnectionState::Watching;
      events->KeyArrived(info);
      return Delay{0};
    }

    case ConnectionState::Watching: {
      bool present = false;
      keys->CheckPresent(watchedPath, present);
      if (session->deviceBusy.load() == 1) {
        if (!present) goneWhileBusy = true;
        return kBusyDelay;
      }
      // A key that re-enumerated while the watchers were held off (its
      // switch succeeded, or it was seen gone) has a stale handle and an
      // out-of-date record even if it is back under the same path: the
      // session ends and the key is opened and read afresh. A key that
      // never left (a refused or failed switch) is simply kept.
      const bool reenumerated = session->keyReenumerated.exchange(false) || goneWhileBusy;
      if (present && !reenumerated) return kPresenceInterval;
      EndSession();
      return Delay{0};
    }
  }
  return kRetryDelay;
}

void DeviceWatcher::Core::CloseOpenKey() {
  // Usually the list refresh has closed it already (the handle is then
  // unknown and this is a no-op); after a re-enumeration it has not.
  if (const KeyHandle handle = session->handle.exchange(0); handle != 0) keys->Disconnect(handle);
}

void DeviceWatcher::Core::EndSession() {
  CloseOpenKey();
  watchedPath.clear();
  goneWhileBusy = false;
  state = ConnectionState::Opening;
  events->KeyRemoved();
  events->KeyGone();
}

void DeviceWatcher::Core::Run(Delay (Core::*step)()) {
  while (!stop.load()) {
    const Delay delay = (this->*step)();
    std::unique_lock lock(mutex);
    wake.wait_for(lock, delay, [this] { return stop.load(); });
  }
}

DeviceWatcher::DeviceWatcher(std::shared_ptr<IKeyAccess> keys, std::shared_ptr<CompanionSession> session,
                             std::shared_ptr<IWatcherEvents> events)
    : core_(std::make_shared<Core>(std::move(keys), std::move(session), std::move(events))) {}

DeviceWatcher::Delay DeviceWatcher::ListStep() { return core_->ListStep(); }
DeviceWatcher::Delay DeviceWatcher::ConnectionStep() { return core_->ConnectionStep(); }
DeviceWatcher::ConnectionState DeviceWatcher::State() const { return core_->state; }
std::string DeviceWatcher::WatchedPath() const { return core_->watchedPath; }
bool DeviceWatcher::Stopping() const { return core_->stop.load(); }

void DeviceWatcher::Start() {
  // Once only: a stopped watcher may have left a thread behind that still
  // shares its state.
  if (listThread_.joinable() || connectionThread_.joinable() || core_->stop.load()) return;
  const auto run = [](std::shared_ptr<Core> core, Delay (Core::*step)(), bool Core::*ended) {
    core->Run(step);
    {
      std::lock_guard lock(core->mutex);
      core.get()->*ended = true;
    }
    core->wake.notify_all();
  };
  listThread_ = std::thread(run, core_, &Core::ListStep, &Core::listEnded);
  connectionThread_ = std::thread(run, core_, &Core::ConnectionStep, &Core::connectionEnded);
}

bool DeviceWatcher::Stop(Delay deadline) {
  {
    std::lock_guard lock(core_->mutex);
    core_->stop.store(true);
  }
  core_->wake.notify_all();
  core_->events->Abandon();

  bool listEnded = false;
  bool connectionEnded = false;
  {
    std::unique_lock lock(core_->mutex);
    core_->wake.wait_for(lock, deadline, [&] {
      return (!listThread_.joinable() || core_->listEnded) &&
             (!connectionThread_.joinable() || core_->connectionEnded);
    });
    listEnded = core_->listEnded;
    connectionEnded = core_->connectionEnded;
  }
  bool allEnded = true;
  for (auto [thread, ended] : {std::pair{&listThread_, listEnded}, std::pair{&connectionThread_, connectionEnded}}) {
    if (!thread->joinable()) continue;
    if (ended) {
      thread->join();
    } else {
      thread->detach();  // still inside a device call; see the header
      allEnded = false;
    }
  }
  leftRunning_ = leftRunning_ || !allEnded;
  return !leftRunning_;
}

}  // namespace vireo::lumo
