// A virtual key with a test command module, in the test's own vhid
// directory, and helpers to reach it through the tool's driver functions.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "transport/DeviceIo.h"
#include "device/ToolDriver.h"
#include "support/VirtualKeyFixture.h"

namespace vireo::test {

// APDUs of the test module (class 0x80):
//   80 10 P1 P2 [data]  echo the data, or without data P1P2 bytes 00 01 02 ...
//   80 11 00 00         wait for touch: 90 00 when touched, 69 85 when cancelled
//   80 12 00 00         answer status word 63 C2
//   80 13 00 00 data    answer the data's length (2 bytes) and byte sum (4 bytes)
// (Replies stay within 64 reports: the host keeps 64 input reports, as a
// real HID stack does, and a loaded test machine may read slowly.)
std::vector<uint8_t> EchoApdu(size_t dataLength);       // 80 10 00 00 Lc data (extended Lc past 255)
std::vector<uint8_t> PatternApdu(uint16_t replyLength);  // 80 10 hi lo
std::vector<uint8_t> WaitTouchApdu();
std::vector<uint8_t> Sw63C2Apdu();

class TransportFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts a key of the preset with the test module, plugged.
  vk::VirtualKey& StartTestKey(const std::string& preset);
  // The device path of the key's interface number (-1: the only one).
  std::string PathOf(vk::VirtualKey& key, int interfaceNumber = -1);
  // Connects through the tool's driver functions; fails the test otherwise.
  std::shared_ptr<IDeviceIo> ConnectTool(const std::string& path, tool::DeviceHandle* handle = nullptr);

  // Reports of one vhid type that the host sent on one interface.
  static std::vector<std::vector<uint8_t>> Sent(const std::vector<vk::TraceEntry>& trace, char type);

  std::unique_ptr<VirtualKeyEnvironment> environment_;
  std::vector<std::unique_ptr<vk::VirtualKey>> keys_;
  std::vector<tool::DeviceHandle> handles_;
};

}  // namespace vireo::test
