#include "advconfig/logic/ToolWatcher.h"

#include <mutex>
#include <vector>

#include "advconfig/logic/ToolWindowLogic.h"
#include "support/Result.h"
#include "transport/Profile.h"

namespace vireo::advconfig {

// Everything the watcher threads touch. The threads hold a share of it, so
// a thread that outlives Stop() (and the window) still finds it alive.
struct ToolWatcher::Core {
  Core(std::shared_ptr<IToolKeyAccess> keysIn, std::shared_ptr<IToolWatcherEvents> eventsIn,
       std::shared_ptr<StopSignal> signalIn, Delay watchedIntervalIn)
      : keys(std::move(keysIn)),
        events(std::move(eventsIn)),
        signal(std::move(signalIn)),
        waits(signal, watchedIntervalIn) {}

  Delay ListStep();
  Delay ConnectionStep();
  Delay OpenStep();
  Delay WatchStep();
  void CloseOpenKey();

  std::string Current() const {
    std::lock_guard lock(pathMutex);
    return currentPath;
  }

  const std::shared_ptr<IToolKeyAccess> keys;
  const std::shared_ptr<IToolWatcherEvents> events;
  const std::shared_ptr<StopSignal> signal;
  ReportedWaits waits;  // the idle waits, stretched while every change is reported

  mutable std::mutex pathMutex;
  std::string currentPath;  // guarded by pathMutex
  std::string warnedPath;   // guarded by pathMutex

  std::atomic<KeyHandle> handle{0};
  // The connection watcher's own; read by others only while it is not running.
  ConnectionState state = ConnectionState::Starting;
  std::string watchedPath;
};

ToolWatcher::Delay ToolWatcher::Core::ListStep() {
  std::vector<std::string> paths;
  if (keys->ListKeys(paths) != result::kOk || paths.empty()) {
    // No key: the next key (or the same one plugged in again) is new, and
    // is warned about again if it cannot be opened.
    std::lock_guard lock(pathMutex);
    currentPath.clear();
    warnedPath.clear();
    return waits.Idle(kNoKeyDelay);
  }
  const std::string pick = PickDevicePath(Program::Tool, paths);
  bool changed = false;
  {
    std::lock_guard lock(pathMutex);
    changed = pick != currentPath;
    if (changed) currentPath = pick;
  }
  // The listing's text, as a multi-string: its first entry.
  if (changed) {
    TOOL_WINDOW_LOG(1, kLogNewDevice, "CreateListProcess find a new device[%s]", paths.front().c_str());
    signal->Wake();  // ends the connection watcher's wait for a path
  }
  return waits.Idle(kListInterval);
}

ToolWatcher::Delay ToolWatcher::Core::ConnectionStep() {
  switch (state) {
    case ConnectionState::Starting:
      state = ConnectionState::Opening;
      return kStartDelay;
    case ConnectionState::Opening:
      return OpenStep();
    case ConnectionState::Watching:
      return WatchStep();
  }
  return kRetryDelay;
}

ToolWatcher::Delay ToolWatcher::Core::OpenStep() {
  const std::string path = Current();
  if (path.empty()) return waits.Idle(kNoPathDelay);
  KeyHandle opened = 0;
  const uint32_t rc = keys->Connect(path, opened);
  if (rc == result::kOk && opened != 0) {
    handle.store(opened);
    // Opening and reading may outlast Stop(): a key opened for a window
    // that is closing is closed again and never reported.
    if (signal->Stopping()) {
      CloseOpenKey();
      return kRetryDelay;
    }
    FidoDevInfo info{};
    if (const uint32_t read = keys->ReadInfo(opened, info); read != result::kOk) {
      TOOL_WINDOW_LOG(3, kLogDevInfoError, "FidoGetDevInfo error: %08X", read);
      CloseOpenKey();
      return kRetryDelay;
    }
    if (signal->Stopping()) {
      CloseOpenKey();
      return kRetryDelay;
    }
    watchedPath = path;
    state = ConnectionState::Watching;
    events->KeyArrived(opened, info);
    return Delay{0};
  }
  if (rc == result::kOsAccessDenied) {
    bool warn = false;
    {
      std::lock_guard lock(pathMutex);
      if (path != warnedPath) {
        warnedPath = path;
        warn = true;
      }
    }
    if (warn) events->AccessDenied(path);
  }
  TOOL_WINDOW_LOG(3, kLogConnectError, "FidoHIDConnect error: %08X, DevName=%s", rc, path.c_str());
  return kRetryDelay;
}

ToolWatcher::Delay ToolWatcher::Core::WatchStep() {
  bool present = false;
  keys->CheckPresent(watchedPath, present);  // a failed listing counts as gone
  if (present) return waits.Idle(kPresenceInterval);
  TOOL_WINDOW_LOG(2, kLogCheckState, "FidoHIDCheckState return 0");
  {
    std::lock_guard lock(pathMutex);
    currentPath.clear();
  }
  watchedPath.clear();
  state = ConnectionState::Opening;
  events->KeyRemoved();
  // The window no longer uses the handle; the connection is released too,
  // so that every plug does not leave an open node behind.
  CloseOpenKey();
  return Delay{0};
}

void ToolWatcher::Core::CloseOpenKey() {
  // Whoever takes the handle closes it: this watcher, or the window at exit.
  if (const KeyHandle open = handle.exchange(0); open != 0) keys->Disconnect(open);
}

ToolWatcher::ToolWatcher(std::shared_ptr<IToolKeyAccess> keys, std::shared_ptr<IToolWatcherEvents> events,
                         Delay watchedInterval)
    : core_(std::make_shared<Core>(std::move(keys), std::move(events), threads_.Signal(), watchedInterval)) {}

ToolWatcher::~ToolWatcher() { Stop(); }

ToolWatcher::Delay ToolWatcher::ListStep() { return core_->ListStep(); }
ToolWatcher::Delay ToolWatcher::ConnectionStep() { return core_->ConnectionStep(); }
void ToolWatcher::ChangesReported(bool complete) { core_->waits.Reported(complete); }
ToolWatcher::ConnectionState ToolWatcher::State() const { return core_->state; }
std::string ToolWatcher::CurrentPath() const { return core_->Current(); }

std::string ToolWatcher::WarnedPath() const {
  std::lock_guard lock(core_->pathMutex);
  return core_->warnedPath;
}

KeyHandle ToolWatcher::Handle() const { return core_->handle.load(); }

void ToolWatcher::Start() {
  if (threads_.Stopping()) return;
  if (!changes_) {
    changes_ = core_->keys->WatchChanges([core = core_](bool complete) { core->waits.Reported(complete); });
  }
  threads_.Start({[core = core_] { return core->ListStep(); }, [core = core_] { return core->ConnectionStep(); }});
}

bool ToolWatcher::Stop(Delay deadline) {
  threads_.RequestStop();
  core_->events->Abandon();
  changes_.reset();  // its threads end here; no report comes after
  return threads_.Stop(deadline);
}

void ToolWatcher::CloseOpenKey() { core_->CloseOpenKey(); }

}  // namespace vireo::advconfig
