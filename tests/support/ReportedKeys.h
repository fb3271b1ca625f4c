// Keys that a test plugs and pulls from its own thread while a program's
// watchers run, with a change report after each change, as the change
// monitor makes them. The two programs' fake key accesses hold one and
// answer their listing, presence and change-report calls from it.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DeviceChanges.h"

namespace vireo::test {

class ReportedKeys {
 public:
  // A listing, counted.
  std::vector<std::string> List() {
    std::lock_guard lock(mutex_);
    ++listings_;
    return attached_;
  }
  std::vector<std::string> Attached() {
    std::lock_guard lock(mutex_);
    return attached_;
  }
  bool Present(const std::string& path) {
    std::lock_guard lock(mutex_);
    return std::find(attached_.begin(), attached_.end(), path) != attached_.end();
  }
  uint64_t NextHandle() {
    std::lock_guard lock(mutex_);
    return ++lastHandle_;
  }
  // What the key access's WatchChanges returns.
  std::unique_ptr<DeviceChangeWatch> Watch(DeviceChangeNotify notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
    return std::make_unique<WatchHandle>(*this);
  }

  // What a change monitor says after keys came or went.
  void Report() {
    DeviceChangeNotify notify;
    {
      std::lock_guard lock(mutex_);
      notify = notify_;
    }
    ASSERT_TRUE(notify) << "the watcher asked for no reports";
    notify(true);
  }
  void SetAttached(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    attached_ = std::move(paths);
  }
  int Listings() {
    std::lock_guard lock(mutex_);
    return listings_;
  }

 private:
  // As a monitor does, reports nothing once the watch has gone (the report
  // holds the watcher's state, which holds the key access).
  class WatchHandle final : public DeviceChangeWatch {
   public:
    explicit WatchHandle(ReportedKeys& keys) : keys_(keys) {}
    ~WatchHandle() override {
      std::lock_guard lock(keys_.mutex_);
      keys_.notify_ = nullptr;
    }

   private:
    ReportedKeys& keys_;
  };

  std::mutex mutex_;
  std::vector<std::string> attached_;
  DeviceChangeNotify notify_;
  int listings_ = 0;
  uint64_t lastHandle_ = 0;
};

}  // namespace vireo::test
