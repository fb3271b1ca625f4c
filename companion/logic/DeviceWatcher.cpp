#include "companion/logic/DeviceWatcher.h"

#include "transport/Profile.h"

namespace vireo::lumo {

// Everything the watcher threads touch. The threads hold a share of it, so
// a thread that outlives Stop() (and the window) still finds it alive.
struct DeviceWatcher::Core {
  Core(std::shared_ptr<IKeyAccess> keysIn, std::shared_ptr<CompanionSession> sessionIn,
       std::shared_ptr<IWatcherEvents> eventsIn, std::shared_ptr<StopSignal> signalIn, Delay watchedIntervalIn)
      : keys(std::move(keysIn)),
        session(std::move(sessionIn)),
        events(std::move(eventsIn)),
        signal(std::move(signalIn)),
        waits(signal, watchedIntervalIn) {}

  Delay ListStep();
  Delay ConnectionStep();
  void EndSession();
  // Closes the key the session holds, if it still holds one. The window
  // takes the handle the same way on shutdown, so exactly one side closes it.
  void CloseOpenKey();

  const std::shared_ptr<IKeyAccess> keys;
  const std::shared_ptr<CompanionSession> session;
  const std::shared_ptr<IWatcherEvents> events;
  const std::shared_ptr<StopSignal> signal;
  ReportedWaits waits;  // the idle waits, stretched while every change is reported


  // The connection watcher's own; read by others only while it is not running.
  ConnectionState state = ConnectionState::Starting;
  std::string watchedPath;
  bool goneWhileBusy = false;
};

DeviceWatcher::Delay DeviceWatcher::Core::ListStep() {
  std::vector<std::string> paths;
  if (keys->ListKeys(paths) != 0) return kListFailedDelay;  // keep the current path
  if (session->deviceBusy.load() == 1) return kBusyDelay;
  // A new path ends the connection watcher's wait for one.
  if (session->SetCurrentPath(PickDevicePath(Program::Companion, paths))) signal->Wake();
  return waits.Idle(kListInterval);
}

DeviceWatcher::Delay DeviceWatcher::Core::ConnectionStep() {
  switch (state) {
    case ConnectionState::Starting:
      state = ConnectionState::Opening;
      return kStartDelay;

    case ConnectionState::Opening: {
      const std::string path = session->CurrentPath();
      if (path.empty()) return waits.Idle(kNoPathDelay);
      // No settling delay before opening: that was for one old system's
      // HID stack; Linux hidraw and vhid are ready once listed.
      KeyHandle handle = 0;
      if (keys->Connect(path, handle) != 0 || handle == 0) return kRetryDelay;
      session->handle.store(handle);
      // Opening and reading may outlast Stop(): a key opened for a window
      // that is closing is closed again and never reported.
      if (signal->Stopping()) {
        CloseOpenKey();
        return kRetryDelay;
      }
      FidoDevInfo info{};
      if (keys->ReadInfo(handle, info) != 0 || signal->Stopping()) {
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
      if (present && !reenumerated) return waits.Idle(kPresenceInterval);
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

DeviceWatcher::DeviceWatcher(std::shared_ptr<IKeyAccess> keys, std::shared_ptr<CompanionSession> session,
                             std::shared_ptr<IWatcherEvents> events, Delay watchedInterval)
    : core_(std::make_shared<Core>(std::move(keys), std::move(session), std::move(events), threads_.Signal(),
                                   watchedInterval)) {}

DeviceWatcher::Delay DeviceWatcher::ListStep() { return core_->ListStep(); }
DeviceWatcher::Delay DeviceWatcher::ConnectionStep() { return core_->ConnectionStep(); }
void DeviceWatcher::ChangesReported(bool complete) { core_->waits.Reported(complete); }
DeviceWatcher::ConnectionState DeviceWatcher::State() const { return core_->state; }
std::string DeviceWatcher::WatchedPath() const { return core_->watchedPath; }
bool DeviceWatcher::Stopping() const { return threads_.Stopping(); }

void DeviceWatcher::Start() {
  if (threads_.Stopping()) return;
  if (!changes_) {
    changes_ = core_->keys->WatchChanges([core = core_](bool complete) { core->waits.Reported(complete); });
  }
  threads_.Start({[core = core_] { return core->ListStep(); }, [core = core_] { return core->ConnectionStep(); }});
}

bool DeviceWatcher::Stop(Delay deadline) {
  threads_.RequestStop();
  core_->events->Abandon();
  changes_.reset();  // its threads end here; no report comes after
  return threads_.Stop(deadline);
}

}  // namespace vireo::lumo
