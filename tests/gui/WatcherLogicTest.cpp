// The watchers' state machine, stepped by hand over a scripted key list.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "companion/logic/DeviceWatcher.h"

namespace {

using namespace vireo::lumo;
using Delay = DeviceWatcher::Delay;

class ScriptedKeys final : public IKeyAccess {
 public:
  uint32_t ListKeys(std::vector<std::string>& paths) override {
    if (listFails) return 0xFFFFFFFF;
    paths = attached;
    return 0;
  }
  uint32_t CheckPresent(const std::string& path, bool& present) override {
    ++presenceChecks;
    present = false;
    for (const auto& p : attached) present = present || p == path;
    return 0;
  }
  uint32_t Connect(const std::string& path, KeyHandle& handle) override {
    connects.push_back(path);
    if (connectFails) return 2;
    handle = ++lastHandle;
    open[handle] = path;
    return 0;
  }
  uint32_t Disconnect(KeyHandle handle) override {
    disconnects.push_back(handle);
    return open.erase(handle) ? 0 : 0x1001;
  }
  uint32_t ReadInfo(KeyHandle handle, vireo::FidoDevInfo& info) override {
    if (readFails) return 0xFFFFFFFF;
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
    Delay d{0};
    for (int i = 0; i < 5 && (d = watcher.ConnectionStep()) == Delay{0};) ++i;
    return d;
  }
  ScriptedKeys keys;
  CompanionSession session;
  RecordingEvents events;
  DeviceWatcher watcher{keys, session, events};
};

const std::string kFirst = "\\\\?\\vhid#vid_2c7b&pid_fc26&mi_00#K1";
const std::string kSecond = "\\\\?\\vhid#vid_2c7b&pid_fc26&mi_01#K1";

TEST_F(WatcherLogicTest, ListWatcherPicksAndKeepsPathOnFailure) {
  keys.attached = {kSecond, kFirst};
  EXPECT_EQ(watcher.ListStep(), Delay{150});
  EXPECT_EQ(session.CurrentPath(), kFirst);
  keys.listFails = true;
  EXPECT_EQ(watcher.ListStep(), Delay{1000});
  EXPECT_EQ(session.CurrentPath(), kFirst);
  keys.listFails = false;
  keys.attached = {};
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
  watcher.ListStep();
  EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
  EXPECT_EQ(watcher.State(), DeviceWatcher::ConnectionState::Watching);
  EXPECT_EQ(events.log, (std::vector<std::string>{"arrived " + kFirst}));
  EXPECT_NE(session.handle.load(), 0u);
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});

  keys.attached = {};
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
  keys.fidoEnabled = 0;
  EXPECT_EQ(watcher.ConnectionStep(), Delay{200});
  EXPECT_EQ(events.log.size(), 1u) << "nothing reaches the window while busy";

  session.deviceBusy = 0;
  // Back under the same path: the old session ends, its handle is closed,
  // and the key is opened and read again.
  EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
  EXPECT_EQ(events.log, (std::vector<std::string>{"arrived " + kFirst, "removed", "gone"}));
  EXPECT_EQ(keys.disconnects, (std::vector<KeyHandle>{before}));
  EXPECT_EQ(watcher.ConnectionStep(), Delay{0});
  EXPECT_EQ(events.log.back(), "arrived " + kFirst);
  EXPECT_EQ(events.lastInfo.fidoEnabled, 0);
  EXPECT_NE(session.handle.load(), before);
  EXPECT_EQ(watcher.ConnectionStep(), Delay{150});
}

TEST_F(WatcherLogicTest, ThreadsStopPromptly) {
  keys.attached = {kFirst};
  watcher.Start();
  watcher.Stop();  // joins both threads; a hang here fails by time-out
  EXPECT_TRUE(watcher.Stopping());
}

}  // namespace
