// The two watchers that keep one key open: the list watcher picks a path
// from the attached keys; the connection watcher opens it, reads its record,
// tells the window, and watches until it goes. Each is a step function that
// does one pass and says how long to wait before the next, so tests can
// step them; Start() runs both on their own threads (support/StepThreads.h).
//
// While the key access reports every change (IKeyAccess::WatchChanges), the
// list, the presence check and the wait for a path run once a second
// instead of several times, and a change wakes both threads at once; so an
// idle program costs next to nothing and still sees a key come at once.
// Without such reports they keep their timers.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "companion/logic/CompanionSession.h"
#include "companion/logic/KeyAccess.h"
#include "support/StepThreads.h"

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
  // The watchers are stopping: a call still waiting must return now, and
  // none made later may reach the window.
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
  // Listing, presence and the wait for a path while every change is
  // reported: looked at anyway this often, in case a report was missed.
  static constexpr Delay kWatchedInterval{1000};
  // How long Stop() waits for the threads. A pass that makes no slow device
  // call ends at once when woken; only a key that answers slowly keeps one.
  static constexpr Delay kStopDeadline{500};

  enum class ConnectionState { Starting, Opening, Watching };

  // The watcher shares ownership of what it touches, so that a thread left
  // inside a device call by Stop() finds all of it still there.
  // `watchedInterval` stands in for kWatchedInterval (tests make it long,
  // so that only a change report can end a wait).
  DeviceWatcher(std::shared_ptr<IKeyAccess> keys, std::shared_ptr<CompanionSession> session,
                std::shared_ptr<IWatcherEvents> events, Delay watchedInterval = kWatchedInterval);
  ~DeviceWatcher() { Stop(); }
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // One pass of each watcher; the result is the wait before the next.
  Delay ListStep();
  Delay ConnectionStep();
  // What the change reports say (Start() hands them here; tests call it):
  // whether every change is reported now. Wakes both threads.
  void ChangesReported(bool complete);

  ConnectionState State() const;
  std::string WatchedPath() const;

  void Start();
  // Ends both threads: wakes them, abandons a call into the window that is
  // still waiting, and waits for them until `deadline`. A thread still
  // inside a device call then is left to finish it on its own: it holds
  // its share of everything it touches, so nothing is freed under it; when
  // the call returns it closes a key it may just have opened, reports
  // nothing and ends. True when both threads have ended.
  bool Stop(Delay deadline = kStopDeadline);
  bool Stopping() const;

 private:
  struct Core;
  StepThreads threads_;  // before core_, which shares its stop signal
  std::shared_ptr<Core> core_;
  std::unique_ptr<DeviceChangeWatch> changes_;  // from Start() to Stop()
};

}  // namespace vireo::lumo
