#include "support/StepThreads.h"

namespace vireo {

void StopSignal::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
}

void StopSignal::Wake() {
  {
    std::lock_guard lock(mutex_);
    wakes_.fetch_add(1);
  }
  wake_.notify_all();
}

void StopSignal::Sleep(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, delay, [this] { return stop_.load(); });
}

void StopSignal::SleepUnlessWoken(std::chrono::milliseconds delay, uint64_t seen) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, delay, [this, seen] { return stop_.load() || wakes_.load() != seen; });
}

struct StepThreads::Ends {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> ended;  // one per thread, guarded by mutex
};

StepThreads::StepThreads() : signal_(std::make_shared<StopSignal>()), ends_(std::make_shared<Ends>()) {}

StepThreads::~StepThreads() { Stop(Delay{0}); }

void StepThreads::Start(std::vector<Step> steps) {
  if (started_ || signal_->Stopping()) return;
  started_ = true;
  {
    std::lock_guard lock(ends_->mutex);
    ends_->ended.assign(steps.size(), false);
  }
  for (size_t index = 0; index < steps.size(); ++index) {
    threads_.emplace_back([signal = signal_, ends = ends_, step = std::move(steps[index]), index] {
      while (!signal->Stopping()) {
        // Read before the step: a wake-up during it ends the wait after it.
        const uint64_t seen = signal->Wakes();
        signal->SleepUnlessWoken(step(), seen);
      }
      {
        std::lock_guard lock(ends->mutex);
        ends->ended[index] = true;
      }
      ends->changed.notify_all();
    });
  }
}

void StepThreads::RequestStop() { signal_->Stop(); }

bool StepThreads::Stop(Delay deadline) {
  RequestStop();
  std::vector<bool> ended;
  {
    std::unique_lock lock(ends_->mutex);
    ends_->changed.wait_for(lock, deadline, [this] {
      for (size_t index = 0; index < threads_.size(); ++index) {
        if (threads_[index].joinable() && !ends_->ended[index]) return false;
      }
      return true;
    });
    ended = ends_->ended;
  }
  for (size_t index = 0; index < threads_.size(); ++index) {
    std::thread& thread = threads_[index];
    if (!thread.joinable()) continue;
    if (ended[index]) {
      thread.join();
    } else {
      thread.detach();  // inside a slow call; it holds its share of the state
      leftRunning_ = true;
    }
  }
  return !leftRunning_;
}

}  // namespace vireo
