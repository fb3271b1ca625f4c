// The two thread helpers of the desktop programs: step threads that stop
// with a deadline, and the handoff onto a window's thread with its cut-off.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/StepThreads.h"
#include "support/WaitFor.h"
#include "support/WindowHandoff.h"

namespace vireo {
namespace {

using namespace std::chrono_literals;

// Stands in for a window's event loop: runs queued tasks on its own thread,
// or holds them while paused.
class TaskLoop {
 public:
  TaskLoop() : thread_([this] { Run(); }) {}
  ~TaskLoop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void Post(WindowHandoff::Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    changed_.notify_all();
  }
  void SetPaused(bool paused) {
    {
      std::lock_guard lock(mutex_);
      paused_ = paused;
    }
    changed_.notify_all();
  }
  size_t Queued() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return stop_ || (!paused_ && !tasks_.empty()); });
      if (stop_) return;
      WindowHandoff::Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<WindowHandoff::Task> tasks_;
  bool paused_ = false;
  bool stop_ = false;
  std::thread thread_;
};

TEST(WindowHandoffTest, CallAndWaitRunsOnTheWindowThreadAndReturnsAfterIt) {
  TaskLoop loop;
  WindowHandoff handoff([&loop](WindowHandoff::Task task) { loop.Post(std::move(task)); });
  std::thread::id ranOn;
  bool done = false;
  EXPECT_TRUE(handoff.CallAndWait([&] {
    std::this_thread::sleep_for(20ms);  // a handler that takes a while is still waited for
    ranOn = std::this_thread::get_id();
    done = true;
  }));
  EXPECT_TRUE(done);
  EXPECT_EQ(ranOn, loop.Id());
}

TEST(WindowHandoffTest, AbandonReleasesAWaitingCallAndDropsWhatIsQueued) {
  TaskLoop loop;
  loop.SetPaused(true);
  WindowHandoff handoff([&loop](WindowHandoff::Task task) { loop.Post(std::move(task)); });
  std::atomic<int> ran{0};
  std::atomic<int> result{-1};
  std::thread caller([&] { result = handoff.CallAndWait([&] { ++ran; }) ? 1 : 0; });
  handoff.Post([&] { ++ran; });
  ASSERT_TRUE(test::WaitFor([&] { return loop.Queued() == 2; }));
  EXPECT_EQ(result.load(), -1) << "returned before the window ran the handler";
  handoff.Abandon();
  caller.join();
  EXPECT_EQ(result.load(), 0);

  // Nothing queued earlier or posted later reaches the window.
  handoff.Post([&] { ++ran; });
  EXPECT_FALSE(handoff.CallAndWait([&] { ++ran; }));
  loop.SetPaused(false);
  ASSERT_TRUE(test::WaitFor([&] { return loop.Queued() == 0; }));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(handoff.Abandoned());
}

TEST(StepThreadsTest, StepsRepeatAndALongWaitEndsAtStop) {
  StepThreads threads;
  std::atomic<int> fast{0};
  std::atomic<int> slow{0};
  threads.Start({[&] { return ++fast, StepThreads::Delay{1}; }, [&] { return ++slow, StepThreads::Delay{3600000}; }});
  ASSERT_TRUE(test::WaitFor([&] { return fast.load() >= 3 && slow.load() == 1; }));
  EXPECT_TRUE(threads.Stop(StepThreads::Delay{10000}));
  EXPECT_EQ(slow.load(), 1);
  EXPECT_TRUE(threads.Stopping());
  threads.Start({[&] { return ++slow, StepThreads::Delay{1}; }});  // once only
  EXPECT_EQ(slow.load(), 1);
}

// A wake-up ends an hour-long wait without stopping the threads, and one that
// comes while a step runs ends the wait that step then asks for: it is not
// lost between the step and its wait.
TEST(StepThreadsTest, AWakeEndsTheWaitAndOneDuringAStepEndsTheNextWait) {
  constexpr StepThreads::Delay kHour{3600000};
  StepThreads threads;
  const std::shared_ptr<StopSignal> signal = threads.Signal();
  std::atomic<int> passes{0};
  threads.Start({[&] {
    // The second pass is woken from inside: its hour-long wait ends at once.
    if (passes.fetch_add(1) == 1) signal->Wake();
    return kHour;
  }});
  ASSERT_TRUE(test::WaitFor([&] { return passes.load() == 1; }));
  signal->Wake();  // ends the first wait
  ASSERT_TRUE(test::WaitFor([&] { return passes.load() >= 3; })) << "the wake-up inside the second pass was lost";
  EXPECT_FALSE(threads.Stopping());
  EXPECT_TRUE(threads.Stop(StepThreads::Delay{10000}));
}

// A step inside a call that does not return is left behind at the deadline
// and keeps only what it shares; it ends once the call returns.
TEST(StepThreadsTest, AStuckStepIsLeftBehindAndEndsOnItsOwn) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto threads = std::make_unique<StepThreads>();
  const std::shared_ptr<StopSignal> signal = threads->Signal();
  threads->Start({[gate] {
    std::unique_lock lock(gate->mutex);
    gate->inside = true;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });  // a guard, not a wait
    return StepThreads::Delay{0};
  }});
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->inside; }));
  }
  EXPECT_FALSE(threads->Stop(StepThreads::Delay{50}));
  EXPECT_TRUE(signal->Stopping());
  threads.reset();
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  EXPECT_TRUE(test::WaitFor([&] { return gate.use_count() == 1 && signal.use_count() == 1; },
                            std::chrono::seconds(20)));
}

}  // namespace
}  // namespace vireo
