// The watchers' state machine, stepped by hand over a scripted key list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "companion/logic/DeviceWatcher.h"
#include "gui/BlockingKeys.h"
#include "gui/GuiHelpers.h"
#include "support/ReportedKeys.h"

namespace {

using namespace vireo::lumo;
using Delay = DeviceWatcher::Delay;

// An in-memory key source. A test changes `attached` or a failure flag between two steps, and the
// watcher meets the change at its next call. The members have no lock, so the tests set them only
// while no watcher thread runs.
class ScriptedKeys final : public IKeyAccess {
 public:
  uint32_t ListKeys(std::vector<std::string>& paths) override {
    // Returns before `paths` is touched, so a failed listing leaves the caller's vector as it was.
    if (listFails) return 0xFFFFFFFF;
    paths = attached;
    return 0;
  }
  uint32_t CheckPresent(const std::string& path, bool& present) override {
    ++presenceChecks;
    present = false;
    // An absent key is an answer, not an error: `present` is false and the call still returns 0.
    for (const auto& p : attached) present = present || p == path;
    return 0;
  }
  uint32_t Connect(const std::string& path, KeyHandle& handle) override {
    // Recorded ahead of the failure test, so `connects` counts refused attempts too.
    connects.push_back(path);
    if (connectFails) return 2;
    // Handles count up from 1 and are not reused. So 0 can stand for "no handle", and a key opened
    // a second time is told from the first by its number.
    handle = ++lastHandle;
    open[handle] = path;
    return 0;
  }
  uint32_t Disconnect(KeyHandle handle) override {
    // Every close is noted, even of an unknown handle. A second close of the same handle erases
    // nothing and returns 0x1001.
    disconnects.push_back(handle);
    return open.erase(handle) ? 0 : 0x1001;
  }
  uint32_t ReadInfo(KeyHandle handle, vireo::FidoDevInfo& info) override {
    if (readFails) return 0xFFFFFFFF;
    // `at` throws for a handle that is not open, so a read after the close cannot pass unnoticed.
    const std::string& path = open.at(handle);
    snprintf(info.path, sizeof info.path, "%s", path.c_str());
    info.pathLength = static_cast<int32_t>(path.size());
    info.fidoEnabled = fidoEnabled;
    return 0;
  }
  uint32_t SetFeatures(KeyHandle, bool, bool) override { return 0; }

  std::vector<std::string> attached;
  bool listFails = false, connectFails = false, readFails = false;
  uint8_t fidoEnabled = 1;
  int presenceChecks = 0;
  KeyHandle lastHandle = 0;
  std::map<KeyHandle, std::string> open;
  std::vector<std::string> connects;
  std::vector<KeyHandle> disconnects;
};

// Keeps one string per event in the order of the calls, so that a test can compare the whole
// sequence and catch an extra event as well as a missing one.
class RecordingEvents final : public IWatcherEvents {
 public:
  void KeyArrived(const vireo::FidoDevInfo& info) override {
    log.push_back("arrived " + std::string(info.path));
    lastInfo = info;
  }
  void KeyRemoved() override { log.push_back("removed"); }
  void KeyGone() override { log.push_back("gone"); }
  std::vector<std::string> log;
  vireo::FidoDevInfo lastInfo{};
};

class WatcherLogicTest : public ::testing::Test {
 protected:
  // Runs the connection watcher until it reports a wait (one "pass").
  Delay Pass() {
    // A step that returns 0 asks to be followed at once. After an arrival the first step gives 0
    // and the second 150, so Pass() returns 150. The bound of five steps ends the loop if the
    // watcher never waits; Delay{0} is then returned.
    Delay d{0};
    for (int i = 0; i < 5 && (d = watcher.ConnectionStep()) == Delay{0};) ++i;
    return d;
  }
  std::shared_ptr<ScriptedKeys> keysOwner = std::make_shared<ScriptedKeys>();
  std::shared_ptr<CompanionSession> sessionOwner = std::make_shared<CompanionSession>();
  std::shared_ptr<RecordingEvents> eventsOwner = std::make_shared<RecordingEvents>();
  // The references name the objects owned by the pointers above, so they must be declared after
  // them. The watcher shares the same three objects, and what a test sets here is what it sees.
  ScriptedKeys& keys = *keysOwner;
  CompanionSession& session = *sessionOwner;
  RecordingEvents& events = *eventsOwner;
  DeviceWatcher watcher{keysOwner, sessionOwner, eventsOwner};
};

const std::string kFirst = "\\\\?\\vhid#vid_2c7b&pid_fc26&mi_00#K1";
const std::string kSecond = "\\\\?\\vhid#vid_2c7b&pid_fc26&mi_01#K1";

TEST_F(WatcherLogicTest, ListWatcherPicksAndKeepsPathOnFailure) {
  // Listed in reverse order: a watcher that simply took the first entry would pick kSecond and
  // fail here.
  keys.attached = {kSecond, kFirst};
  EXPECT_EQ(watcher.ListStep(), Delay{150});
  EXPECT_EQ(session.CurrentPath(), kFirst);
  keys.listFails = true;
  EXPECT_EQ(watcher.ListStep(), Delay{1000});
  EXPECT_EQ(session.CurrentPath(), kFirst);
  keys.listFails = false;
  keys.attached = {};
  // The same empty list is stepped twice. Under the busy flag it leaves the path alone; once the
  // flag is cleared it empties the path.
  session.deviceBusy = 1;
  EXPECT_EQ(watcher.ListStep(), Delay{200});
  EXPECT_EQ(session.CurrentPath(), kFirst) << "no pick while busy";
  session.deviceBusy = 0;
  EXPECT_EQ(watcher.ListStep(), Delay{150});
  EXPECT_EQ(session.CurrentPath(), "");
}

TEST_F(WatcherLogicTest, ArrivalWatchingAndRemoval) {
  EXPECT_EQ(watcher.ConnectionStep(), Delay{100});  // once at start
  EXPECT_EQ(watcher.ConnectionStep(), Delay{500});  // no path yet
  keys.attached = {kFirst};
  // The connection watcher opens the path that the list watcher left in the session, so attaching
  // a key has no effect on it until ListStep() has run.
  watcher.ListStep();
  EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
  EXPECT_EQ(watcher.State(), DeviceWatcher::ConnectionState::Watching);
  EXPECT_EQ(events.log, (std::vector<std::string>{"arrived " + kFirst}));
  EXPECT_NE(session.handle.load(), 0u);
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});

  keys.attached = {};
  // One step does the whole ending: both events are posted, the handle is zeroed and the state
  // goes back to Opening.
  EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
  EXPECT_EQ(events.log, (std::vector<std::string>{"arrived " + kFirst, "removed", "gone"}));
  EXPECT_EQ(session.handle.load(), 0u);
  EXPECT_EQ(watcher.State(), DeviceWatcher::ConnectionState::Opening);
}

TEST_F(WatcherLogicTest, FailedOpenOrReadRetriesAndPostsNothing) {
  watcher.ConnectionStep();
  keys.attached = {kFirst};
  watcher.ListStep();
  keys.connectFails = true;
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
  keys.connectFails = false;
  keys.readFails = true;
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
  // The single close belongs to the failed read. The failed open before it gave no handle, so it
  // adds none.
  EXPECT_EQ(keys.disconnects.size(), 1u) << "a key whose record cannot be read is closed";
  EXPECT_EQ(session.handle.load(), 0u);
  EXPECT_TRUE(events.log.empty());
  keys.readFails = false;
  EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
  EXPECT_EQ(events.log.size(), 1u);
}

TEST_F(WatcherLogicTest, SecondKeyWaitsUntilTheFirstHasGone) {
  watcher.ConnectionStep();
  keys.attached = {kFirst};
  watcher.ListStep();
  Pass();
  const std::string other = "\\\\?\\vhid#vid_2c7b&pid_f025#K2";
  keys.attached = {other, kFirst};
  watcher.ListStep();
  // From here the session's path and the watched path differ: the list watcher has moved on to the
  // new key while the connection watcher stays with the one it opened.
  EXPECT_EQ(session.CurrentPath(), other);
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});  // still watching the first
  EXPECT_EQ(watcher.WatchedPath(), kFirst);
  EXPECT_EQ(keys.connects.size(), 1u);
}

TEST_F(WatcherLogicTest, BusyKeyIsLeftAloneThenReadAfresh) {
  watcher.ConnectionStep();
  keys.attached = {kFirst};
  watcher.ListStep();
  Pass();
  const KeyHandle before = session.handle.load();

  // The key switches its functions: it leaves and returns under the busy flag.
  session.deviceBusy = 1;
  keys.attached = {};
  EXPECT_EQ(watcher.ConnectionStep(), Delay{200});
  keys.attached = {kFirst};
  // Changed while the key is away, so that the value in `lastInfo` further down can only come from
  // a second read.
  keys.fidoEnabled = 0;
  EXPECT_EQ(watcher.ConnectionStep(), Delay{200});
  EXPECT_EQ(events.log.size(), 1u) << "nothing reaches the window while busy";

  session.deviceBusy = 0;
  // Back under the same path: the old session ends, its handle is closed,
  // and the key is opened and read again.
  EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
  // The log still ends with "gone": closing and opening again are two separate steps, and the new
  // arrival comes with the second.
  EXPECT_EQ(events.log, (std::vector<std::string>{"arrived " + kFirst, "removed", "gone"}));
  EXPECT_EQ(keys.disconnects, (std::vector<KeyHandle>{before}));
  EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
  EXPECT_EQ(events.log.back(), "arrived " + kFirst);
  EXPECT_EQ(events.lastInfo.fidoEnabled, 0);
  EXPECT_NE(session.handle.load(), before);
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
}

// After the busy flag is cleared the session ends only for a key that
// re-enumerated meanwhile; a switch that failed leaves the key where it was.
TEST(WatcherBusyTest, SessionEndsOnlyForAKeyThatReenumerated) {
  // Two independent signs of a re-enumeration, each tried alone: an absence seen by a presence
  // check, and the page's report. With neither, the session must go on.
  struct Case {
    const char* name;
    bool goneWhileBusy;   // a presence check saw the key away
    bool switchWentThrough;  // the page reported a switch that succeeded
    bool readAfresh;
  };
  const Case cases[] = {
      {"failed switch, key stayed", false, false, false},
      {"switch went through, key already back", false, true, true},
      {"switch reported failed, key left anyway", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = std::make_shared<ScriptedKeys>();
    auto session = std::make_shared<CompanionSession>();
    auto events = std::make_shared<RecordingEvents>();
    DeviceWatcher watcher(keys, session, events);
    watcher.ConnectionStep();
    keys->attached = {kFirst};
    watcher.ListStep();
    ASSERT_EQ(watcher.ConnectionStep(), Delay{0});
    const KeyHandle before = session->handle.load();

    session->deviceBusy = 1;
    if (c.goneWhileBusy) {
      keys->attached = {};
      // This step is what lets the watcher notice the absence. Without it the key would leave and
      // return between two checks.
      EXPECT_EQ(watcher.ConnectionStep(), Delay{200});
      keys->attached = {kFirst};
    }
    // The key is present again in this step, so an absence seen earlier has to be remembered until
    // the busy flag is cleared.
    EXPECT_EQ(watcher.ConnectionStep(), Delay{200});
    session->keyReenumerated = c.switchWentThrough;
    session->deviceBusy = 0;

    if (!c.readAfresh) {
      EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
      EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
      EXPECT_EQ(events->log.size(), 1u) << "the window was told of a removal";
      EXPECT_EQ(session->handle.load(), before);
      EXPECT_TRUE(keys->disconnects.empty());
      continue;
    }
    EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
    EXPECT_EQ(events->log, (std::vector<std::string>{"arrived " + kFirst, "removed", "gone"}));
    EXPECT_EQ(keys->disconnects, (std::vector<KeyHandle>{before}));
    EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
    EXPECT_EQ(events->log.back(), "arrived " + kFirst);
    // The test does not reset the flag itself, so this shows that the watcher did.
    EXPECT_FALSE(session->keyReenumerated.load());
    // The fresh session is watched like any other: no second re-reading.
    EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
    EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
  }
}

// While every change is reported, the list, the presence check and the wait
// for a path all run at the watched interval; busy and failed passes keep
// theirs; once reports stop being complete the timers are back.
TEST_F(WatcherLogicTest, ReportedChangesStretchTheIdleWaitsOnly) {
  const Delay watched = DeviceWatcher::kWatchedInterval;
  watcher.ChangesReported(true);
  EXPECT_EQ(watcher.ConnectionStep(), Delay{100});  // the start delay stays
  EXPECT_EQ(watcher.ConnectionStep(), watched);     // no path yet
  EXPECT_EQ(watcher.ListStep(), watched);
  keys.attached = {kFirst};
  EXPECT_EQ(watcher.ListStep(), watched);
  EXPECT_EQ(Pass(), watched);  // arrived, then watching
  keys.listFails = true;
  EXPECT_EQ(watcher.ListStep(), Delay{1000});
  keys.listFails = false;
  session.deviceBusy = 1;
  EXPECT_EQ(watcher.ListStep(), Delay{200});
  EXPECT_EQ(watcher.ConnectionStep(), Delay{200});
  session.deviceBusy = 0;

  watcher.ChangesReported(false);
  EXPECT_EQ(watcher.ListStep(), Delay{150});
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
}

// A key access that reports its changes, and whose keys tests plug and pull
// from their own thread while the watchers run.
class ReportingKeys final : public IKeyAccess {
 public:
  uint32_t ListKeys(std::vector<std::string>& paths) override {
    paths = keys.List();
    return 0;
  }
  uint32_t CheckPresent(const std::string& path, bool& present) override {
    present = keys.Present(path);
    return 0;
  }
  uint32_t Connect(const std::string&, KeyHandle& handle) override {
    handle = keys.NextHandle();
    return 0;
  }
  uint32_t Disconnect(KeyHandle) override { return 0; }
  uint32_t ReadInfo(KeyHandle, vireo::FidoDevInfo& info) override {
    const std::vector<std::string> attached = keys.Attached();
    snprintf(info.path, sizeof info.path, "%s", attached.empty() ? "" : attached.front().c_str());
    info.pathLength = static_cast<int32_t>(std::strlen(info.path));
    return 0;
  }
  uint32_t SetFeatures(KeyHandle, bool, bool) override { return 0; }
  std::unique_ptr<vireo::DeviceChangeWatch> WatchChanges(vireo::DeviceChangeNotify notify) override {
    return keys.Watch(std::move(notify));
  }

  vireo::test::ReportedKeys keys;
};

class LockedEvents final : public IWatcherEvents {
 public:
  void KeyArrived(const vireo::FidoDevInfo& info) override { Add("arrived " + std::string(info.path)); }
  void KeyRemoved() override { Add("removed"); }
  void KeyGone() override { Add("gone"); }
  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> log_;
};

// With waits an hour long, only the reports can bring a key in and take it
// out: a report wakes the list watcher, whose new path wakes the connection
// watcher.
TEST(WatcherReportsTest, AReportedChangeEndsTheLongWaitsAtOnce) {
  constexpr Delay kHour{3600000};
  auto access = std::make_shared<ReportingKeys>();
  vireo::test::ReportedKeys& keys = access->keys;
  auto session = std::make_shared<CompanionSession>();
  auto events = std::make_shared<LockedEvents>();
  DeviceWatcher watcher(access, session, events, kHour);
  watcher.Start();
  keys.Report();  // the monitor is up: every change will be reported
  // The list watcher has listed under the reports, so it now waits an hour.
  const int before = keys.Listings();
  ASSERT_TRUE(lumo::test::WaitUntil([&] { return keys.Listings() > before; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both threads in their long waits

  keys.SetAttached({kFirst});
  keys.Report();
  ASSERT_TRUE(lumo::test::WaitUntil([&] { return !events->Log().empty(); })) << "the plugged key was not seen";
  EXPECT_EQ(events->Log(), (std::vector<std::string>{"arrived " + kFirst}));

  keys.SetAttached({});
  keys.Report();
  ASSERT_TRUE(lumo::test::WaitUntil([&] { return events->Log().size() == 3; })) << "the pulled key was not seen";
  EXPECT_EQ(events->Log(), (std::vector<std::string>{"arrived " + kFirst, "removed", "gone"}));
  EXPECT_TRUE(watcher.Stop());
}

// Asserts nothing about events, because how far the threads get before Stop() is not fixed.
TEST_F(WatcherLogicTest, ThreadsStopPromptly) {
  keys.attached = {kFirst};
  watcher.Start();
  EXPECT_TRUE(watcher.Stop());  // both threads ended within the deadline
  EXPECT_TRUE(watcher.Stopping());
}

// A watcher inside a device read that does not return is left behind by
// Stop() once the deadline has passed; it outlives the watcher object,
// finishes the read, closes the key it opened and reports nothing.
TEST(WatcherStopTest, ASlowReadIsLeftBehindAndTouchesOnlyWhatItShares) {
  auto keys = std::make_shared<lumo::test::BlockingReadKeys>();
  auto session = std::make_shared<CompanionSession>();
  auto events = std::make_shared<RecordingEvents>();
  // Held by pointer so that the test can destroy the watcher while its thread is still in the
  // read.
  auto watcher = std::make_unique<DeviceWatcher>(keys, session, events);
  watcher->Start();
  // Stopping before the read has begun would let both threads end in time, and the case would not
  // be tested.
  ASSERT_TRUE(keys->WaitUntilReading(std::chrono::seconds(20)));

  // Releases the read in any case, so that a Stop() that waits for it
  // fails this test instead of hanging it.
  std::thread guard([keys] { keys->Release(std::chrono::seconds(20)); });
  const bool ended = watcher->Stop();
  // Sampled right after Stop() returns and before the test's own release. Had Stop() waited for
  // the guard to free the read, this would be false.
  const bool stillReading = keys->Reading();
  EXPECT_FALSE(ended);
  EXPECT_TRUE(stillReading) << "Stop() waited for the device read";
  watcher.reset();

  keys->Release();
  // The guard's lambda holds its own copy of `keys`, so the thread must have ended before the use
  // count below can fall to one.
  guard.join();
  ASSERT_TRUE(lumo::test::WaitUntil([&] {
    return keys.use_count() == 1 && session.use_count() == 1 && events.use_count() == 1;
  })) << "the left thread still holds the watcher's state";
  // With each count down to one, the left thread has let go of everything, and these are its final
  // results.
  EXPECT_EQ(keys->Disconnects(), (std::vector<KeyHandle>{lumo::test::BlockingReadKeys::kHandle}));
  EXPECT_EQ(session->handle.load(), 0u);
  EXPECT_TRUE(events->log.empty());
}

}  // namespace
