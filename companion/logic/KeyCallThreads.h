// The companion's key-call threads besides the watchers: a page's listing
// or code fetch, the touch prompt's workers, and the cancel it sends to the
// key. Every one is started here and stays joinable until its work has
// returned: none is detached. At exit the window waits for them with a
// deadline (Finish); a thread still inside a slow key call past it is why
// the program then ends without running static destructors, which would
// take the device library's tables from under it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vireo::lumo {

class KeyCallThreads {
 public:
  // The process's one set. Never destroyed: a thread may outlive main().
  static KeyCallThreads& Process();

  // Runs `work` on a thread of its own. The work holds a share of
  // everything it touches; it is destroyed before the thread counts as
  // ended, so what it held is let go by then.
  void Start(std::function<void()> work);
  // Waits up to `deadline` for every thread started so far, and joins
  // those that have ended. True when none is left running.
  bool Finish(std::chrono::milliseconds deadline);
  int Running() const;

  KeyCallThreads(const KeyCallThreads&) = delete;
  KeyCallThreads& operator=(const KeyCallThreads&) = delete;

 private:
  KeyCallThreads() = default;
  struct Entry {
    std::thread thread;
    bool ended = false;
  };
  // Takes the threads that have ended out of the list (under the lock).
  std::list<Entry> TakeEndedLocked();

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::list<Entry> threads_;
  int running_ = 0;
};

}  // namespace vireo::lumo
