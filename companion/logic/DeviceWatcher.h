// The two watchers that keep one key open: the list watcher picks a path
// from the attached keys; the connection watcher opens it, reads its record,
// tells the window, and watches until it goes. Each is a step function that
// does one pass and says how long to wait before the next, so tests can
// step them; Start() runs both on their own threads.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "companion/logic/CompanionSession.h"
#include "companion/logic/KeyAccess.h"

namespace vireo::lumo {

// The window's side. Each call returns once the window has handled it
// (or the watcher is being stopped).
class IWatcherEvents {
 public:
  virtual ~IWatcherEvents() = default;
  // A key was opened and `info` read; the window takes the record over.
  virtual void KeyArrived(const FidoDevInfo& info) = 0;
  // The open key went away: the window clears the record and closes dialogs.
  virtual void KeyRemoved() = 0;
  // Sent right after KeyRemoved: the pages refresh for no key.
  virtual void KeyGone() = 0;
  // The watchers are stopping: a call still waiting must return now.
  virtual void Abandon() {}
};

class DeviceWatcher {
 public:
  using Delay = std::chrono::milliseconds;
  static constexpr Delay kListInterval{150};
  static constexpr Delay kListFailedDelay{1000};
  static constexpr Delay kBusyDelay{200};
  static constexpr Delay kNoPathDelay{500};
  static constexpr Delay kStartDelay{100};
  static constexpr Delay kPresenceInterval{150};
  static constexpr Delay kRetryDelay{150};

  enum class ConnectionState { Starting, Opening, Watching };

  DeviceWatcher(IKeyAccess& keys, CompanionSession& session, IWatcherEvents& events)
      : keys_(keys), session_(session), events_(events) {}
  ~DeviceWatcher() { Stop(); }
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // One pass of each watcher; the result is the wait before the next.
  Delay ListStep();
  Delay ConnectionStep();

  ConnectionState State() const { return state_; }
  const std::string& WatchedPath() const { return watchedPath_; }

  void Start();
  // Ends both threads and waits for them; a call into the window that is
  // still waiting is abandoned first.
  void Stop();
  bool Stopping() const { return stop_.load(); }

 private:
  void Run(Delay (DeviceWatcher::*step)());
  void EndSession();

  IKeyAccess& keys_;
  CompanionSession& session_;
  IWatcherEvents& events_;

  ConnectionState state_ = ConnectionState::Starting;
  std::string watchedPath_;
  bool busySeen_ = false;

  std::atomic<bool> stop_{false};
  std::mutex sleepMutex_;
  std::condition_variable wake_;
  std::thread listThread_;
  std::thread connectionThread_;
};

}  // namespace vireo::lumo
