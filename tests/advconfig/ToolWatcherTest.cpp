// The tool's two watchers, stepped by hand over a scripted key list: the
// pick, arrival, watching and removal, a failed read, the access warning
// once per path, the log records the window's log carries, and stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "advconfig/logic/ToolWatcher.h"
#include "support/Log.h"
#include "support/ReportedKeys.h"
#include "support/Result.h"
#include "support/WaitFor.h"

namespace vireo::advconfig {
namespace {

using Delay = ToolWatcher::Delay;

class ScriptedKeys final : public IToolKeyAccess {
 public:
  // A failed listing returns before `paths` is written, so the caller keeps whatever it passed in.
  uint32_t ListKeys(std::vector<std::string>& paths) override {
    if (listFails) return 0xFFFFFFFF;
    paths = attached;
    return 0;
  }
  // The call succeeds even for a path that is not attached; absence is told through `present`.
  // Clearing `attached` is therefore how a test unplugs a key that is already open.
  uint32_t CheckPresent(const std::string& path, bool& present) override {
    present = false;
    for (const auto& p : attached) present = present || p == path;
    return 0;
  }
  // The attempt is recorded before any refusal, so `connects` counts denied and failed tries too.
  // Denial is checked first and wins over `connectFails`. A refused try leaves `handle` unset and
  // uses up no number.
  uint32_t Connect(const std::string& path, KeyHandle& handle) override {
    connects.push_back(path);
    if (denied.count(path) != 0) return result::kOsAccessDenied;
    if (connectFails) return result::kOsFileNotFound;
    // Counting starts at 1, which keeps 0 free to mean that no key is open. Numbers are not
    // reused, so a reopened key shows up under a new handle.
    handle = ++lastHandle;
    open[handle] = path;
    return 0;
  }
  // The handle is recorded even when it is not open, so a double close would show in
  // `disconnects`. Its second `erase` removes nothing and the call returns 1.
  uint32_t Disconnect(KeyHandle handle) override {
    disconnects.push_back(handle);
    return open.erase(handle) != 0 ? 0 : 1;
  }
  // The handle must be open, because `open.at` throws otherwise.
  uint32_t ReadInfo(KeyHandle handle, FidoDevInfo& info) override {
    if (readFails) return 0xFFFFFFFF;
    // The serial is made from the last two characters of the path, so an event shows which key was
    // read. A path ending in `#K2` gives `SN-K2`, which is the length of 5 set below.
    std::snprintf(info.serial, sizeof info.serial, "SN-%s", open.at(handle).substr(open.at(handle).size() - 2).c_str());
    info.serialLength = 5;
    info.alwaysUvState = 0x81;
    return 0;
  }
  std::shared_ptr<IDevManager> Manager(KeyHandle) override { return nullptr; }

  std::vector<std::string> attached;
  // Being in the map is what denies a path; the bool is not looked at. To allow a path again its
  // entry has to be removed, as setting it to false would change nothing.
  std::map<std::string, bool> denied;
  bool listFails = false, connectFails = false, readFails = false;
  KeyHandle lastHandle = 0;
  std::map<KeyHandle, std::string> open;
  std::vector<std::string> connects;
  std::vector<KeyHandle> disconnects;
};

// Turns each callback into one string, so a single vector comparison checks kind, order and number
// of events. The vector has no lock; with threads running, read it after they have let go of this
// object.
class RecordingEvents final : public IToolWatcherEvents {
 public:
  void KeyArrived(KeyHandle handle, const FidoDevInfo& info) override {
    log.push_back("arrived " + std::to_string(handle) + " " + info.serial);
  }
  void KeyRemoved() override { log.push_back("removed"); }
  void AccessDenied(const std::string& path) override { log.push_back("denied " + path); }
  std::vector<std::string> log;
};

// Every log record while it lives, as "source:line text".
class LogCapture {
 public:
  // The sink holds `this`, so the object has to stay where it is while installed. Records go to
  // this capture alone and are not passed on to the previous sink.
  LogCapture() {
    previous_ = SetLogSink([this](int level, const char* file, int line, std::string_view text) {
      std::lock_guard lock(mutex_);
      // The level comes first, ahead of the source and line, as in `3 Ox_FidoToolDlg:347 ...`.
      records_.push_back(std::to_string(level) + " " + file + ":" + std::to_string(line) + " " + std::string(text));
    });
  }
  // Puts back the sink found at construction, so nested captures must end in reverse order.
  ~LogCapture() { SetLogSink(previous_); }
  std::vector<std::string> Records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  LogSink previous_;
  std::mutex mutex_;
  std::vector<std::string> records_;
};

// These two paths differ in `mi_00` against `mi_01` and share the ending `K1`, so they stand for
// two interfaces of one key. `kPlain` below has no `mi_` part and is picked as it is.
const std::string kFirstOnly = "\\\\?\\vhid#vid_2c7b&pid_fc26&mi_00#K1";
const std::string kSecondOfK1 = "\\\\?\\vhid#vid_2c7b&pid_fc26&mi_01#K1";
const std::string kPlain = "\\\\?\\vhid#vid_2c7b&pid_f025#K2";

class ToolWatcherTest : public ::testing::Test {
 protected:
  // Runs the connection watcher past its start-up wait.
  void PastStart() { ASSERT_EQ(watcher.ConnectionStep(), Delay{100}); }

  // Members are initialised in the order they are declared, so both owners must stay above the
  // references and the watcher that are built from them. The watcher shares ownership, which lets
  // the tests keep looking through the references.
  std::shared_ptr<ScriptedKeys> keysOwner = std::make_shared<ScriptedKeys>();
  std::shared_ptr<RecordingEvents> eventsOwner = std::make_shared<RecordingEvents>();
  ScriptedKeys& keys = *keysOwner;
  RecordingEvents& events = *eventsOwner;
  ToolWatcher watcher{keysOwner, eventsOwner};
};

// One watcher runs through the whole table, so a row starts with the pick the row before it left.
// That is how the empty list is seen to forget `kPlain`. The wait depends on whether anything was
// listed, not on whether it could be picked: the first row picks nothing and still waits 150,
// while an empty or failed listing waits 500.
TEST_F(ToolWatcherTest, ListWatcherPicksTheSecondInterfaceAndForgetsOnAnEmptyList) {
  struct Case {
    const char* name;
    std::vector<std::string> attached;
    bool fails;
    std::string pick;
    Delay wait;
  };
  const Case cases[] = {
      {"first interface only: never opened", {kFirstOnly}, false, "", Delay{150}},
      {"composite: its second interface", {kFirstOnly, kSecondOfK1}, false, kSecondOfK1, Delay{150}},
      {"empty entries skipped", {"", kPlain}, false, kPlain, Delay{150}},
      {"empty list", {}, false, "", Delay{500}},
      {"listing fails", {kPlain}, true, "", Delay{500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys.attached = c.attached;
    keys.listFails = c.fails;
    EXPECT_EQ(watcher.ListStep(), c.wait);
    EXPECT_EQ(watcher.CurrentPath(), c.pick);
  }
}

// Follows one key through the connection watcher. The list step supplies the path, and the
// connection step does the opening, reporting and watching. Waits are checked at each point
// because they tell which state the step went through.
TEST_F(ToolWatcherTest, ArrivalWatchingAndRemoval) {
  keys.attached = {kFirstOnly, kSecondOfK1};
  PastStart();
  EXPECT_EQ(watcher.ConnectionStep(), Delay{200});  // nothing picked yet
  watcher.ListStep();
  // Opening, reading and reporting happen in one step. The zero wait means the first presence
  // check follows without a pause.
  EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
  EXPECT_EQ(events.log, (std::vector<std::string>{"arrived 1 SN-K1"}));
  EXPECT_EQ(keys.connects, (std::vector<std::string>{kSecondOfK1}));
  EXPECT_EQ(watcher.Handle(), 1u);
  EXPECT_EQ(watcher.State(), ToolWatcher::ConnectionState::Watching);
  // Two quiet steps: the log comparison after the removal would show a second arrival if watching
  // reported the key again.
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});

  // No list step runs after this, so the connection step has to notice the removal and drop the
  // current path by itself.
  keys.attached.clear();
  EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
  EXPECT_EQ(events.log, (std::vector<std::string>{"arrived 1 SN-K1", "removed"}));
  EXPECT_EQ(watcher.CurrentPath(), "");
  EXPECT_EQ(watcher.Handle(), 0u);
  EXPECT_EQ(keys.disconnects, (std::vector<KeyHandle>{1}));  // the connection is released
  // With the path forgotten the watcher is back to waiting for a pick, the same 200 as before the
  // key was found.
  EXPECT_EQ(watcher.ConnectionStep(), Delay{200});
}

// Covers two failures with different clean-up. A failed open yields no handle, so there is nothing
// to close. A failed read happens with handle 1 already open, and that handle has to be closed
// before the retry. The final arrival carries handle 2 for this reason.
TEST_F(ToolWatcherTest, FailedOpenOrReadRetriesAndReportsNothing) {
  keys.attached = {kPlain};
  watcher.ListStep();
  PastStart();
  keys.connectFails = true;
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
  keys.connectFails = false;
  keys.readFails = true;
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
  EXPECT_EQ(keys.disconnects, (std::vector<KeyHandle>{1}));
  EXPECT_EQ(watcher.Handle(), 0u);
  EXPECT_TRUE(events.log.empty());
  keys.readFails = false;
  EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
  EXPECT_EQ(events.log, (std::vector<std::string>{"arrived 2 SN-K2"}));
}

TEST_F(ToolWatcherTest, AccessDeniedWarnsOncePerPathAndKeepsRetrying) {
  keys.attached = {kPlain};
  keys.denied[kPlain] = true;
  keys.denied[kSecondOfK1] = true;
  watcher.ListStep();
  PastStart();
  // Three attempts are made, as the connect count shows, but the warning is held back after the
  // first because the path is remembered in `WarnedPath`.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
  EXPECT_EQ(keys.connects.size(), 3u);
  EXPECT_EQ(events.log, (std::vector<std::string>{"denied " + kPlain}));
  EXPECT_EQ(watcher.WarnedPath(), kPlain);

  // Another key: warned about once too.
  keys.attached = {kFirstOnly, kSecondOfK1};
  watcher.ListStep();
  // The first of these steps gives the warning for the new path, and the second shows that it is
  // not repeated.
  watcher.ConnectionStep();
  watcher.ConnectionStep();
  EXPECT_EQ(events.log, (std::vector<std::string>{"denied " + kPlain, "denied " + kSecondOfK1}));

  // No key listed: the same key plugged in again is warned about again.
  keys.attached.clear();
  // The empty listing is what clears the remembered path. Without this step the replugged key
  // would still match it and stay silent.
  watcher.ListStep();
  EXPECT_EQ(watcher.WarnedPath(), "");
  keys.attached = {kSecondOfK1};
  watcher.ListStep();
  watcher.ConnectionStep();
  EXPECT_EQ(events.log.size(), 3u);
  EXPECT_EQ(events.log.back(), "denied " + kSecondOfK1);

  // Once the system lets it open, the key arrives.
  keys.denied.clear();
  // The handle is 1 in spite of the many earlier attempts, since denied ones take no number.
  EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
  EXPECT_EQ(events.log.back(), "arrived 1 SN-K1");
}

// Compares the complete list of records, so an extra record fails the test as much as a missing
// one. The texts, levels and line numbers are fixed expectations and must be kept when the
// watcher's code moves.
TEST_F(ToolWatcherTest, LogRecordsCarryTheWindowLogSourceAndLines) {
  LogCapture capture;
  keys.attached = {kPlain};
  watcher.ListStep();
  watcher.ListStep();  // the same pick is not new
  PastStart();
  keys.denied[kPlain] = true;
  watcher.ConnectionStep();
  keys.denied.clear();
  keys.readFails = true;
  // This time the open succeeds and the read fails, giving the `FFFFFFFF` record, which is the
  // value `ReadInfo` returns.
  watcher.ConnectionStep();
  keys.readFails = false;
  // The key arrives here without a record of its own. It must be open for the removal below to be
  // noticed and logged.
  watcher.ConnectionStep();
  keys.attached.clear();
  watcher.ConnectionStep();
  EXPECT_EQ(capture.Records(), (std::vector<std::string>{
                                   "1 Ox_FidoToolDlg:282 CreateListProcess find a new device[" + kPlain + "]",
                                   "3 Ox_FidoToolDlg:339 FidoHIDConnect error: 00000005, DevName=" + kPlain,
                                   "3 Ox_FidoToolDlg:347 FidoGetDevInfo error: FFFFFFFF",
                                   "2 Ox_FidoToolDlg:370 FidoHIDCheckState return 0",
                               }));
}

TEST_F(ToolWatcherTest, ThreadsFindAKeyAndStopPromptly) {
  keys.attached = {kPlain};
  // While the threads run the test reads only the handle, which is atomic.
  watcher.Start();
  EXPECT_TRUE(test::WaitFor([&] { return watcher.Handle() != 0; }));
  EXPECT_TRUE(watcher.Stop());  // both threads ended within the deadline
  // Stopping leaves the found key open; this call releases it. The scripted fields are read after
  // the threads have ended, since they have no lock.
  watcher.CloseOpenKey();
  EXPECT_EQ(watcher.Handle(), 0u);
  EXPECT_EQ(keys.disconnects, (std::vector<KeyHandle>{1}));
}

// While every change is reported the idle waits (list, no key, no path,
// presence) are the watched interval; retries keep theirs; without complete
// reports the timers are back.
TEST_F(ToolWatcherTest, ReportedChangesStretchTheIdleWaitsOnly) {
  const Delay watched = ToolWatcher::kWatchedInterval;
  watcher.ChangesReported(true);
  PastStart();
  EXPECT_EQ(watcher.ListStep(), watched);        // no key
  EXPECT_EQ(watcher.ConnectionStep(), watched);  // no path
  keys.attached = {kPlain};
  EXPECT_EQ(watcher.ListStep(), watched);
  keys.connectFails = true;
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});  // a failed open is retried as before
  keys.connectFails = false;
  EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
  EXPECT_EQ(watcher.ConnectionStep(), watched);  // watching
  watcher.ChangesReported(false);
  EXPECT_EQ(watcher.ListStep(), Delay{150});
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
}

// Keys plugged and pulled from the test's thread while the watchers run,
// with a report after each change.
class ReportingKeys final : public IToolKeyAccess {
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
    handle = static_cast<KeyHandle>(keys.NextHandle());
    return 0;
  }
  uint32_t Disconnect(KeyHandle) override { return 0; }
  uint32_t ReadInfo(KeyHandle, FidoDevInfo& info) override {
    std::snprintf(info.serial, sizeof info.serial, "SN-R");
    info.serialLength = 4;
    return 0;
  }
  std::shared_ptr<IDevManager> Manager(KeyHandle) override { return nullptr; }
  std::unique_ptr<DeviceChangeWatch> WatchChanges(DeviceChangeNotify notify) override {
    return keys.Watch(std::move(notify));
  }

  test::ReportedKeys keys;
};

class LockedEvents final : public IToolWatcherEvents {
 public:
  void KeyArrived(KeyHandle handle, const FidoDevInfo& info) override {
    Add("arrived " + std::to_string(handle) + " " + info.serial);
  }
  void KeyRemoved() override { Add("removed"); }
  void AccessDenied(const std::string& path) override { Add("denied " + path); }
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

// With waits an hour long only the reports can bring a key in and take it
// out: a report wakes the list watcher, whose new pick wakes the connection
// watcher.
TEST(ToolWatcherReportsTest, AReportedChangeEndsTheLongWaitsAtOnce) {
  constexpr Delay kHour{3600000};
  auto access = std::make_shared<ReportingKeys>();
  test::ReportedKeys& keys = access->keys;
  auto events = std::make_shared<LockedEvents>();
  ToolWatcher watcher(access, events, kHour);
  watcher.Start();
  keys.Report();
  const int before = keys.Listings();
  ASSERT_TRUE(test::WaitFor([&] { return keys.Listings() > before; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both threads in their long waits

  keys.SetAttached({kPlain});
  keys.Report();
  ASSERT_TRUE(test::WaitFor([&] { return !events->Log().empty(); })) << "the plugged key was not seen";
  EXPECT_EQ(events->Log(), (std::vector<std::string>{"arrived 1 SN-R"}));

  keys.SetAttached({});
  keys.Report();
  ASSERT_TRUE(test::WaitFor([&] { return events->Log().size() == 2; })) << "the pulled key was not seen";
  EXPECT_EQ(events->Log().back(), "removed");
  EXPECT_TRUE(watcher.Stop());
}

// A read that does not return until released.
class BlockingReadKeys final : public IToolKeyAccess {
 public:
  uint32_t ListKeys(std::vector<std::string>& paths) override {
    paths = {kPlain};
    return 0;
  }
  uint32_t CheckPresent(const std::string&, bool& present) override {
    present = true;
    return 0;
  }
  uint32_t Connect(const std::string&, KeyHandle& handle) override {
    // A fixed number, so the disconnect list can be checked against exactly this handle.
    handle = 7;
    return 0;
  }
  uint32_t Disconnect(KeyHandle handle) override {
    std::lock_guard lock(mutex_);
    disconnects_.push_back(handle);
    return 0;
  }
  // Announces that the read has begun, then blocks until `Release`. Waiting gives up the mutex, so
  // the test can still call `Reading` and `Disconnects`. The read ends in success, so a missing
  // arrival event cannot be put down to a read error.
  uint32_t ReadInfo(KeyHandle, FidoDevInfo&) override {
    std::unique_lock lock(mutex_);
    reading_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    reading_ = false;
    return 0;
  }
  std::shared_ptr<IDevManager> Manager(KeyHandle) override { return nullptr; }

  // Returns false after 20 seconds without a read, so the test fails rather than hangs.
  bool WaitUntilReading() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return reading_; });
  }
  bool Reading() {
    std::lock_guard lock(mutex_);
    return reading_;
  }
  // Lets the read return, after `after` unless released meanwhile (a
  // guard, so that a test that would hang fails instead).
  void Release(std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
    {
      // The wait ends early if another call releases first. With a delay of zero it falls through
      // at once. `released_` is not reset, so later reads do not block.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, after, [this] { return released_; });
      released_ = true;
    }
    changed_.notify_all();
  }
  std::vector<KeyHandle> Disconnects() {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool released_ = false;
  std::vector<KeyHandle> disconnects_;
};

// Stop() leaves a watcher inside a read that does not return once the
// deadline has passed; the thread outlives the watcher object, finishes the
// read, closes the key it opened and reports nothing.
TEST(ToolWatcherStopTest, ASlowReadIsLeftBehindAndClosesItsKey) {
  auto keys = std::make_shared<BlockingReadKeys>();
  auto events = std::make_shared<RecordingEvents>();
  auto watcher = std::make_unique<ToolWatcher>(keys, events);
  watcher->Start();
  ASSERT_TRUE(keys->WaitUntilReading());

  // Releases the read in any case, so that a Stop() that waits for it
  // fails this test instead of hanging it.
  std::thread guard([keys] { keys->Release(std::chrono::seconds(20)); });
  // The read is still blocked here, so false means that the deadline passed with a thread left
  // running.
  EXPECT_FALSE(watcher->Stop());
  EXPECT_TRUE(keys->Reading()) << "Stop() waited for the device read";
  // Destroys the watcher while its thread is still inside the read. What the thread needs
  // afterwards must be owned by shared state, not by this object.
  watcher.reset();

  keys->Release();
  // The guard's lambda holds its own copy of `keys`, so it has to finish before the use count can
  // fall to 1. The release above wakes it early.
  guard.join();
  // A count of 1 on both means only the test's own pointers remain, so the left thread has closed
  // its key and dropped its state before the results are read.
  ASSERT_TRUE(test::WaitFor([&] { return keys.use_count() == 1 && events.use_count() == 1; },
                            std::chrono::seconds(20)))
      << "the left thread still holds the watcher's state";
  EXPECT_EQ(keys->Disconnects(), (std::vector<KeyHandle>{7}));
  EXPECT_TRUE(events->log.empty());
}

}  // namespace
}  // namespace vireo::advconfig
