// A virtual key for a test: started in-process in a fresh temporary vhid
// directory, with VIREO_VHID_DIR pointing at it for the test's duration.
//
//   class MyTest : public vireo::test::VirtualKeyFixture {};
//   TEST_F(MyTest, ReadsSerial) {
//     vk::VirtualKey& key = StartKey("bio");   // plugged; host code sees it now
//     ... host code lists and opens the key through VIREO_VHID_DIR ...
//     key.SetTouchMode(vk::TouchMode::Manual);
//     ASSERT_TRUE(key.WaitUntilWaitingForTouch(std::chrono::seconds(10)));
//     key.Touch();
//     key.EditFaults([](vk::FaultPlan& f) { f.channelBusy = 2; });
//     auto trace = key.Trace();               // every report in and out
//   }
//
// Keys start with TouchMode::Auto (every wait for touch is answered at once)
// and the standard command modules. The key's whole C++ control API
// (plug/unplug/power cycle, touch, faults, trace, state) is VirtualKey's; see
// virtualkey/VirtualKey.h. Tests with a fixture of their own can hold a
// VirtualKeyEnvironment instead.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ObjectNamespace.h"
#include "virtualkey/VirtualKey.h"

namespace vireo::test {

namespace vk = ::vireo::vk;

class VirtualKeyEnvironment {
 public:
  // Makes the directory and sets VIREO_VHID_DIR (the previous value comes back
  // on destruction); the library's named objects get a namespace of their
  // own as well (support/ObjectNamespace.h).
  VirtualKeyEnvironment();
  ~VirtualKeyEnvironment();  // stops the keys, removes the directory
  VirtualKeyEnvironment(const VirtualKeyEnvironment&) = delete;
  VirtualKeyEnvironment& operator=(const VirtualKeyEnvironment&) = delete;

  // Starts a key of the named preset (see virtualkey/README.md) and plugs it.
  // `adjust` may change the options first (serial, state file, time-outs,
  // touch mode, standardModules). Fails the test when the key cannot start.
  vk::VirtualKey& StartKey(const std::string& preset,
                           const std::function<void(vk::KeyOptions&)>& adjust = {});
  // The first key started.
  vk::VirtualKey& Key();
  // Stops and removes one key (its sockets disappear).
  void StopKey(vk::VirtualKey& key);

  const std::string& Directory() const { return directory_; }

 private:
  PrivateObjectNamespace objects_;
  std::string directory_;
  std::optional<std::string> previousDir_;
  std::vector<std::unique_ptr<vk::VirtualKey>> keys_;
};

class VirtualKeyFixture : public ::testing::Test {
 protected:
  void SetUp() override { environment_ = std::make_unique<VirtualKeyEnvironment>(); }
  void TearDown() override { environment_.reset(); }

  vk::VirtualKey& StartKey(const std::string& preset,
                           const std::function<void(vk::KeyOptions&)>& adjust = {}) {
    return environment_->StartKey(preset, adjust);
  }
  vk::VirtualKey& Key() { return environment_->Key(); }
  const std::string& VhidDir() const { return environment_->Directory(); }
  VirtualKeyEnvironment& Environment() { return *environment_; }

 private:
  std::unique_ptr<VirtualKeyEnvironment> environment_;
};

// Whether the trace holds anything the host sent (a refusal made before
// sending leaves none).
inline bool AnyHostMessage(const std::vector<vk::TraceEntry>& trace) {
  for (const vk::TraceEntry& entry : trace) {
    if (entry.direction == vk::TraceDirection::HostToKey) return true;
  }
  return false;
}

}  // namespace vireo::test
