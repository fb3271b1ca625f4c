// The tool's two key watchers. The list watcher picks a path from the
// attached keys (a composite key through its second interface); the
// connection watcher opens that path, reads the key's record, tells the
// window, and watches the key until it goes. Each is a step function that
// does one pass and returns the wait before the next, so tests can step
// them; Start() runs both on their own threads (support/StepThreads.h).
//
// While the key access reports every change (IToolKeyAccess::WatchChanges),
// the list, the presence check and the wait for a path run once a second
// instead of several times, and a change wakes both threads at once;
// without such reports they keep their timers.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "advconfig/logic/ToolKeyAccess.h"
#include "support/StepThreads.h"

namespace vireo::advconfig {

// The window's side.
class IToolWatcherEvents {
 public:
  virtual ~IToolWatcherEvents() = default;
  // A key was opened as `handle` and `info` read. Returns once the window
  // shows it (or the watchers are stopping).
  virtual void KeyArrived(KeyHandle handle, const FidoDevInfo& info) = 0;
  // The open key has gone. Returns once the window has emptied its lines.
  virtual void KeyRemoved() = 0;
  // The system refused access to `path`: the warning, once per path until
  // no key is listed. Does not wait for the user; the watcher retries.
  virtual void AccessDenied(const std::string& path) = 0;
  // The watchers are stopping: a call still waiting must return now, and
  // none made later may reach the window.
  virtual void Abandon() {}
};

class ToolWatcher {
 public:
  using Delay = std::chrono::milliseconds;
  static constexpr Delay kListInterval{150};
  static constexpr Delay kNoKeyDelay{500};
  static constexpr Delay kStartDelay{100};
  static constexpr Delay kNoPathDelay{200};
  static constexpr Delay kPresenceInterval{150};
  static constexpr Delay kRetryDelay{150};
  // Listing, presence and the wait for a path while every change is
  // reported: looked at anyway this often, in case a report was missed.
  static constexpr Delay kWatchedInterval{1000};
  // How long Stop() waits for the threads. Every wait ends at once when
  // they are stopped, so only a key that answers slowly keeps a thread
  // longer; that thread is then left to finish its call on its own.
  static constexpr Delay kStopDeadline{500};

  enum class ConnectionState { Starting, Opening, Watching };

  // The watcher shares ownership of what it touches, so that a thread left
  // inside a device call by Stop() finds all of it still there.
  // `watchedInterval` stands in for kWatchedInterval (tests make it long,
  // so that only a change report can end a wait).
  ToolWatcher(std::shared_ptr<IToolKeyAccess> keys, std::shared_ptr<IToolWatcherEvents> events,
              Delay watchedInterval = kWatchedInterval);
  ~ToolWatcher();
  ToolWatcher(const ToolWatcher&) = delete;
  ToolWatcher& operator=(const ToolWatcher&) = delete;

  // One pass of each watcher; the result is the wait before the next.
  Delay ListStep();
  Delay ConnectionStep();
  // What the change reports say (Start() hands them here; tests call it):
  // whether every change is reported now. Wakes both threads.
  void ChangesReported(bool complete);

  ConnectionState State() const;
  // The path the list watcher picked (empty: none) and the path the
  // access warning was last shown for; both read and replaced whole under
  // one lock, since both watchers replace the current path.
  std::string CurrentPath() const;
  std::string WarnedPath() const;
  // The open key, 0 when none.
  KeyHandle Handle() const;

  void Start();
  // Ends both threads: wakes them, abandons a call into the window that is
  // still waiting, and waits for them until `deadline`. A thread still
  // inside a device call then is left to finish it: when the call returns
  // it closes a key it has just opened, reports nothing and ends. True
  // when both threads have ended.
  bool Stop(Delay deadline = kStopDeadline);
  // Closes the open key, if the watcher still holds one (after Stop()).
  void CloseOpenKey();

 private:
  struct Core;
  StepThreads threads_;  // before core_, which shares its stop signal
  std::shared_ptr<Core> core_;
  std::unique_ptr<DeviceChangeWatch> changes_;  // from Start() to Stop()
};

}  // namespace vireo::advconfig
