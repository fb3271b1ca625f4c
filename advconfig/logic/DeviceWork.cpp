#include "advconfig/logic/DeviceWork.h"

#include <condition_variable>
#include <mutex>

namespace vireo::advconfig {

struct DeviceWork::State {
  mutable std::mutex mutex;
  std::condition_variable ended;
  bool running = false;  // guarded by mutex
};

DeviceWork::DeviceWork() : state_(std::make_shared<State>()) {}

DeviceWork::~DeviceWork() { Finish(Delay{0}); }

bool DeviceWork::Busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

bool DeviceWork::Start(std::function<void()> piece) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) return false;
    state_->running = true;
  }
  if (thread_.joinable()) thread_.join();  // the last piece, which has ended
  thread_ = std::thread([state = state_, piece = std::move(piece)] {
    piece();
    {
      std::lock_guard lock(state->mutex);
      state->running = false;
    }
    state->ended.notify_all();
  });
  return true;
}

bool DeviceWork::Finish(Delay deadline) {
  bool ended = false;
  {
    std::unique_lock lock(state_->mutex);
    ended = state_->ended.wait_for(lock, deadline, [this] { return !state_->running; });
  }
  if (thread_.joinable()) {
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();  // inside a slow device call; see the header
      leftRunning_ = true;
    }
  }
  return !leftRunning_;
}

}  // namespace vireo::advconfig
