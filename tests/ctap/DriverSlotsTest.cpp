// The tool's driver functions by handle: each reaches the slot of the
// handle's manager, keys reached by APDUs refuse the configuration slots
// without talking to the key, and unknown handles answer 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/ToolDriver.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"
#include "device/DevInfo.h"

namespace vireo {
namespace {

using test::AnyHostMessage;

class DriverSlotsTest : public test::VirtualKeyFixture {
 protected:
  void TearDown() override {
    if (handle_ != 0) tool::FidoHIDDisconnect(handle_);
    test::VirtualKeyFixture::TearDown();
  }
  // Connects the interface the tool would pick (mi_01 of a composite key).
  tool::DeviceHandle ConnectLast() {
    const auto interfaces = Key().Interfaces();
    EXPECT_FALSE(interfaces.empty());
    EXPECT_EQ(tool::FidoHIDConnect(interfaces.back().devicePath.c_str(), &handle_), 0u);
    return handle_;
  }
  tool::DeviceHandle handle_ = 0;
};

TEST_F(DriverSlotsTest, FeatureReportKeyRefusesConfigurationWithoutSending) {
  StartKey("feature");
  const tool::DeviceHandle handle = ConnectLast();
  Key().ClearTrace();
  uint8_t token[32] = {};
  uint32_t tokenLength = sizeof token;
  EXPECT_EQ(tool::FidoToggleAlwaysUv(handle), result::kNotAvailable);
  EXPECT_EQ(tool::FidoToggleAlwaysUv(handle, token, 16), result::kNotAvailable);
  EXPECT_EQ(tool::FidoSetMinPinLength(handle, 8), result::kNotAvailable);
  EXPECT_EQ(tool::FidoGetPinTokenWithPermissions(handle, "1234", 4, token, &tokenLength), result::kNotAvailable);
  EXPECT_FALSE(AnyHostMessage(Key().Trace()));

  FidoDevInfo info{};
  EXPECT_EQ(tool::FidoGetDevInfo(handle, &info), 0u);
  EXPECT_EQ(info.kind, static_cast<int32_t>(DeviceKind::FeatureReport));
  EXPECT_EQ(info.alwaysUvState, 0);
}

TEST_F(DriverSlotsTest, CtaphidKeyTogglesAlwaysUvThroughItsHandle) {
  StartKey("bio");
  const tool::DeviceHandle handle = ConnectLast();
  FidoDevInfo info{};
  ASSERT_EQ(tool::FidoGetDevInfo(handle, &info), 0u);
  EXPECT_EQ(info.kind, static_cast<int32_t>(DeviceKind::Ctaphid));
  EXPECT_EQ(info.alwaysUvState, 0x80);
  EXPECT_EQ(info.fido21Type, 2);

  // Without a PIN both commands go without a token (once alwaysUv is on,
  // the key wants one, so the minimum length goes first).
  EXPECT_EQ(tool::FidoSetMinPinLength(handle, 6), 0u);
  EXPECT_EQ(tool::FidoToggleAlwaysUv(handle), 0u);
  info = FidoDevInfo{};
  ASSERT_EQ(tool::FidoGetDevInfo(handle, &info), 0u);
  EXPECT_EQ(info.alwaysUvState, 0x81);
}

TEST_F(DriverSlotsTest, UnknownOrClosedHandlesAnswerOne) {
  StartKey("ctaphid");
  const tool::DeviceHandle handle = ConnectLast();
  ASSERT_EQ(tool::FidoHIDDisconnect(handle), 0u);
  handle_ = 0;
  FidoDevInfo info{};
  for (const tool::DeviceHandle h : {handle, tool::DeviceHandle{0}, tool::DeviceHandle{0x7FFFFFFF}}) {
    EXPECT_EQ(tool::FidoGetDevInfo(h, &info), 1u);
    EXPECT_EQ(tool::FidoToggleAlwaysUv(h), 1u);
    EXPECT_EQ(tool::FidoSetMinPinLength(h, 8), 1u);
    EXPECT_EQ(tool::FidoHIDDisconnect(h), 1u);
  }
}

}  // namespace
}  // namespace vireo
