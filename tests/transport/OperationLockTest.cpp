// Whole operations on one key take turns: an operation that opens its own
// channel in raw-frame mode and one that sends APDUs in ApduMode, run over
// and over from two threads on one connection, never see each other's mode
// or frames, in either program.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "device/Companion.h"
#include "device/DevInfo.h"
#include "device/ToolDriver.h"
#include "mgmt/Identity.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"

namespace vireo {
namespace {

constexpr int kRounds = 25;

// Thread one reads the whole identity (INIT, vendor frames and getInfo on a
// channel of its own, raw mode on throughout); thread two reads the serial
// number as a plain APDU. Returns the number of failed operations.
int RunSideBySide(IDevManager& manager) {
  std::atomic<int> failures{0};
  std::thread frames([&] {
    for (int i = 0; i < kRounds; ++i) {
      FidoDevInfo info{};
      if (manager.FidoGetDevInfo(&info) != result::kOk || info.serialLength == 0) ++failures;
    }
  });
  std::thread apdus([&] {
    for (int i = 0; i < kRounds; ++i) {
      FidoDevInfo info{};
      if (FidoReadSerial(manager.Io(), info) != result::kOk || info.serialLength == 0) ++failures;
    }
  });
  frames.join();
  apdus.join();
  return failures.load();
}

class OperationLockTest : public test::VirtualKeyFixture {};

TEST_F(OperationLockTest, ToolOperationsOnOneKeyDoNotInterleave) {
  StartKey("ctaphid");
  tool::DeviceHandle handle = 0;
  ASSERT_EQ(tool::FidoHIDConnect(Key().Interfaces().front().devicePath.c_str(), &handle), 0u);
  const auto manager = tool::FindManager(handle);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(RunSideBySide(*manager), 0);
  EXPECT_EQ(tool::FidoHIDDisconnect(handle), 0u);
}

TEST_F(OperationLockTest, CompanionOperationsOnOneKeyDoNotInterleave) {
  StartKey("ctaphid");
  companion::ResetForTesting();
  char list[companion::kListBufferLength];
  uint32_t length = sizeof list;
  ASSERT_EQ(companion::FidoHIDEnumDevices(list, &length), 0u);
  companion::DeviceHandle handle = 0;
  ASSERT_EQ(companion::FidoHIDConnect(list, &handle), 0u);
  const auto manager = companion::FindManager(handle);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(RunSideBySide(*manager), 0);
  companion::ResetForTesting();
}

}  // namespace
}  // namespace vireo
