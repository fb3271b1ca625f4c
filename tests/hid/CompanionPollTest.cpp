// The companion's watchers poll the list and the key's presence every
// 150 ms while a key sits connected: those polls must not reach the key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/Companion.h"
#include "support/Result.h"
#include "support/VhidTestPeer.h"
#include "transport/DevicePath.h"

namespace vireo::test {
namespace {

std::vector<std::string> CompanionList() {
  std::vector<char> buffer(companion::kListBufferLength);
  uint32_t length = companion::kListBufferLength;
  EXPECT_EQ(companion::FidoHIDEnumDevices(buffer.data(), &length), result::kOk);
  return SplitDeviceList(buffer.data(), length);
}

class CompanionPollTest : public ::testing::Test {
 protected:
  void SetUp() override { companion::ResetForTesting(); }
  void TearDown() override { companion::ResetForTesting(); }
};

TEST_F(CompanionPollTest, ListingAndPresenceOpenNothingYetSeeAKeyGo) {
  VhidTestDir dir;
  VhidTestPeer key(dir.path(), "vid_2c7b&pid_f025#poll");
  ASSERT_TRUE(key.Listening());
  const std::string path = key.DevicePath();

  for (int poll = 0; poll < 3; ++poll) {
    ASSERT_EQ(CompanionList(), std::vector<std::string>{path});
    uint32_t present = 0;
    ASSERT_EQ(companion::FidoHIDCheckState(path.c_str(), &present), result::kOk);
    EXPECT_EQ(present, 1u);
  }
  EXPECT_LT(key.Accept(0), 0);  // no connection was ever asked for

  // Opened by the connection watcher: one connection, and the polls that
  // follow add none.
  companion::DeviceHandle handle = 0;
  ASSERT_EQ(companion::FidoHIDConnect(path.c_str(), &handle), result::kOk);
  EXPECT_GE(key.Accept(), 0);
  CompanionList();
  EXPECT_LT(key.Accept(0), 0);

  key.Unplug();
  EXPECT_TRUE(CompanionList().empty());
  EXPECT_EQ(companion::OpenRecordCountForTesting(), 0u);  // the gone key's record is closed
  uint32_t present = 1;
  ASSERT_EQ(companion::FidoHIDCheckState(path.c_str(), &present), result::kOk);
  EXPECT_EQ(present, 0u);
}

}  // namespace
}  // namespace vireo::test
