// Threads that each repeat one step until they are stopped. A step does one
// pass and returns how long to wait before the next; that wait ends early
// when the threads are stopped or woken. The key watchers of both desktop
// programs run this way, and stop with a deadline: a pass that is inside a
// slow device call when the deadline passes is left to finish on its own.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vireo {

// The stop request, shared by the threads and their owner. A thread left
// running after Stop() holds its own share, so it can still ask. It also
// carries wake-ups: Wake() ends the threads' current waits early without
// stopping them, so a step that waits long can still act at once on news
// (a key came or went).
class StopSignal {
 public:
  bool Stopping() const { return stop_.load(); }
  void Stop();
  // Ends every wait now, and the next wait of a thread that was inside its
  // step when this was called.
  void Wake();
  // How many wake-ups there have been; what SleepUnlessWoken compares.
  uint64_t Wakes() const { return wakes_.load(); }
  // Waits `delay`, or returns as soon as a stop is requested.
  void Sleep(std::chrono::milliseconds delay);
  // As Sleep, and also returns once Wakes() is no longer `seen` (at once
  // when a wake-up came since the caller read it).
  void SleepUnlessWoken(std::chrono::milliseconds delay, uint64_t seen);

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> wakes_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
};

// The idle waits of key watchers that a change monitor may stretch: while
// it reports every change, such a wait lasts `watched` (a report ends it
// early through the signal's Wake); otherwise the step's own interval.
class ReportedWaits {
 public:
  ReportedWaits(std::shared_ptr<StopSignal> signal, std::chrono::milliseconds watched)
      : signal_(std::move(signal)), watched_(watched) {}
  std::chrono::milliseconds Idle(std::chrono::milliseconds interval) const {
    return complete_.load() ? watched_ : interval;
  }
  // What the monitor says: whether every change is reported now. Wakes the
  // threads, so that their waits follow at once.
  void Reported(bool complete) {
    complete_.store(complete);
    signal_->Wake();
  }

 private:
  const std::shared_ptr<StopSignal> signal_;
  const std::chrono::milliseconds watched_;
  std::atomic<bool> complete_{false};
};

class StepThreads {
 public:
  using Delay = std::chrono::milliseconds;
  using Step = std::function<Delay()>;

  StepThreads();
  // Stops without waiting: a thread still running is detached (the owner
  // is expected to have called Stop() with its own deadline first).
  ~StepThreads();
  StepThreads(const StepThreads&) = delete;
  StepThreads& operator=(const StepThreads&) = delete;

  // What the steps check inside a long pass. A step must hold a share of
  // everything it touches, since it may outlive this object.
  const std::shared_ptr<StopSignal>& Signal() const { return signal_; }

  // One thread per step. Once only: after a stop a thread may still be
  // running on the shared state.
  void Start(std::vector<Step> steps);
  // Asks the threads to end and wakes their waits; returns at once.
  void RequestStop();
  // RequestStop(), then waits up to `deadline` for every thread to end.
  // Threads that ended are joined, the others detached. True when none was
  // left running (now or by an earlier call).
  bool Stop(Delay deadline);
  bool Stopping() const { return signal_->Stopping(); }

 private:
  struct Ends;  // which threads have ended; shared with them
  std::shared_ptr<StopSignal> signal_;
  std::shared_ptr<Ends> ends_;
  std::vector<std::thread> threads_;
  bool started_ = false;
  bool leftRunning_ = false;
};

}  // namespace vireo
