// A key whose record read does not return until the test lets it: the slow
// device call that a closing window must not wait for.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "companion/logic/KeyAccess.h"
#include "device/DevInfo.h"

namespace lumo::test {

class BlockingReadKeys final : public vireo::lumo::IKeyAccess {
 public:
  static constexpr vireo::lumo::KeyHandle kHandle = 7;
  inline static const std::string kPath = "\\\\?\\vhid#vid_2c7b&pid_f025#SLOW";

  uint32_t ListKeys(std::vector<std::string>& paths) override {
    paths = {kPath};
    return 0;
  }
  uint32_t CheckPresent(const std::string&, bool& present) override {
    present = true;
    return 0;
  }
  uint32_t Connect(const std::string&, vireo::lumo::KeyHandle& handle) override {
    handle = kHandle;
    return 0;
  }
  uint32_t Disconnect(vireo::lumo::KeyHandle handle) override {
    std::lock_guard lock(mutex_);
    disconnects_.push_back(handle);
    return 0;
  }
  // Succeeds, but only once released.
  uint32_t ReadInfo(vireo::lumo::KeyHandle, vireo::FidoDevInfo& info) override {
    std::unique_lock lock(mutex_);
    reading_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    reading_ = false;
    info.pathLength = static_cast<int32_t>(kPath.size());
    return 0;
  }
  uint32_t SetFeatures(vireo::lumo::KeyHandle, bool, bool) override { return 0; }

  bool WaitUntilReading(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return reading_; });
  }
  bool Reading() {
    std::lock_guard lock(mutex_);
    return reading_;
  }
  // Lets the read return; `after` > 0 waits that long first unless released
  // meanwhile (a guard, so that a test that would hang fails instead).
  void Release(std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, after, [this] { return released_; });
    released_ = true;
    changed_.notify_all();
  }
  std::vector<vireo::lumo::KeyHandle> Disconnects() {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool released_ = false;
  std::vector<vireo::lumo::KeyHandle> disconnects_;
};

}  // namespace lumo::test
