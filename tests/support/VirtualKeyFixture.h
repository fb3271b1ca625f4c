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
// With KeyFace::Hidraw the keys show themselves as hidraw nodes served
// through FUSE (virtualkey/HidrawFuse.h) instead: their sockets sit in a
// private directory below, and VIREO_HIDRAW_SYSFS / VIREO_HIDRAW_DEV lead the
// host to the nodes. Device paths then come from DevicePath(), which waits
// for the nodes; a key plugged again has a new path, as a real one does.
// Where FUSE is missing, HidrawUnavailable() says why (tests skip).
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

enum class KeyFace { Vhid, Hidraw };

inline const char* FaceName(KeyFace face) { return face == KeyFace::Hidraw ? "hidraw" : "vhid"; }

class VirtualKeyEnvironment {
 public:
  explicit VirtualKeyEnvironment(KeyFace face);
  // Makes the directory and sets VIREO_VHID_DIR (the previous value comes back
  // on destruction); the library's named objects get a namespace of their
  // own as well (support/ObjectNamespace.h).
  VirtualKeyEnvironment() : VirtualKeyEnvironment(KeyFace::Vhid) {}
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

  // The directory VIREO_VHID_DIR names (as hidraw nodes: one without sockets).
  const std::string& Directory() const { return directory_; }
  KeyFace Face() const { return face_; }
  // Empty when the face works; else why hidraw nodes cannot be served here.
  const std::string& HidrawUnavailable() const { return hidrawUnavailable_; }

  // The host's device paths of the key's interfaces as it is plugged now
  // (hidraw: once its nodes are there); empty when it is not plugged.
  std::vector<std::string> DevicePaths(vk::VirtualKey& key);
  std::string DevicePath(vk::VirtualKey& key, size_t index = 0);
  // hidraw only: the node files (DIR/dev/hidrawN) in the same order.
  std::vector<std::string> NodePaths(vk::VirtualKey& key);
  // hidraw only: waits until the key's nodes have gone.
  bool WaitUntilNodesGone(vk::VirtualKey& key);

 private:
  struct HidrawFace;
  PrivateObjectNamespace objects_;
  KeyFace face_ = KeyFace::Vhid;
  std::string directory_;
  std::string keyDirectory_;
  std::optional<std::string> previousDir_;
  std::optional<std::string> previousSysfs_;
  std::optional<std::string> previousDev_;
  std::string hidrawUnavailable_;
  std::unique_ptr<HidrawFace> hidraw_;
  std::vector<std::unique_ptr<vk::VirtualKey>> keys_;
};

class VirtualKeyFixture : public ::testing::Test {
 protected:
  // Parametrised fixtures choose the face here; the hidraw face is skipped
  // with the reason where the machine cannot serve it.
  virtual KeyFace Face() const { return KeyFace::Vhid; }
  void SetUp() override {
    environment_ = std::make_unique<VirtualKeyEnvironment>(Face());
    if (!environment_->HidrawUnavailable().empty()) {
      GTEST_SKIP() << "hidraw nodes cannot be served here: " << environment_->HidrawUnavailable();
    }
  }
  void TearDown() override { environment_.reset(); }
  std::string DevicePath(vk::VirtualKey& key, size_t index = 0) { return environment_->DevicePath(key, index); }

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
