// The window's device work: one piece at a time off the caller's thread,
// and a finish with a deadline that leaves a stuck piece to end on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "advconfig/logic/DeviceWork.h"
#include "support/WaitFor.h"

namespace vireo::advconfig {
namespace {

// A piece that waits inside until the test opens the gate (or a 20 s guard
// passes, so that a test that would hang fails instead).
struct Gate {
  void Enter() {
    std::unique_lock lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
  }
  bool WaitInside() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [this] { return inside; });
  }
  void Open() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool open = false;
};

TEST(DeviceWorkTest, OnePieceAtATimeOffTheCallersThread) {
  DeviceWork work;
  auto gate = std::make_shared<Gate>();
  std::thread::id ranOn;
  EXPECT_FALSE(work.Busy());
  ASSERT_TRUE(work.Start([gate, &ranOn] {
    ranOn = std::this_thread::get_id();
    gate->Enter();
  }));
  ASSERT_TRUE(gate->WaitInside());
  EXPECT_TRUE(work.Busy());
  std::atomic<int> second{0};
  EXPECT_FALSE(work.Start([&] { ++second; }));  // refused while the first runs
  gate->Open();
  ASSERT_TRUE(test::WaitFor([&] { return !work.Busy(); }));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  ASSERT_TRUE(work.Start([&] { ++second; }));
  EXPECT_TRUE(work.Finish());
  EXPECT_EQ(second.load(), 1);
}

TEST(DeviceWorkTest, FinishLeavesAStuckPieceBehindAtItsDeadline) {
  auto work = std::make_unique<DeviceWork>();
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(work->Start([gate] { gate->Enter(); }));
  ASSERT_TRUE(gate->WaitInside());
  EXPECT_FALSE(work->Finish(DeviceWork::Delay{50}));
  EXPECT_FALSE(work->Finish(DeviceWork::Delay{0}));  // still reported as left running
  work.reset();
  gate->Open();
  EXPECT_TRUE(test::WaitFor([&] { return gate.use_count() == 1; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace vireo::advconfig
