// The HOTP slot writes on both kinds of key: the secret limit is checked
// before anything is sent, and the key's slot follows writes and deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/ToolDriver.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"
#include "tinycrypto/Base32.h"
#include "device/DevInfo.h"
#include "mgmt/HotpSlot.h"

namespace vireo {
namespace {

// Gives the Base32 text of `length` patterned bytes (1, 8, 15, ...), cut to the count Base32Encode
// returns so that size() can be passed on as the text length.
std::string Base32Of(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string text(Base32EncodedLength(length) + 1, '\0');
  text.resize(Base32Encode(bytes.data(), bytes.size(), text.data()));
  return text;
}

using test::AnyHostMessage;

class HotpSlotTest : public test::VirtualKeyFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  // A failed ASSERT here skips the test body but not TearDown, which therefore checks handle_
  // before disconnecting.
  void SetUp() override {
    test::VirtualKeyFixture::SetUp();
    StartKey(GetParam());
    const auto interfaces = Key().Interfaces();
    ASSERT_EQ(tool::FidoHIDConnect(interfaces.back().devicePath.c_str(), &handle_), 0u);
    io_ = tool::FindDeviceIo(handle_);
    ASSERT_NE(io_, nullptr);
  }
  void TearDown() override {
    // Gives up this fixture's hold on the device object before its handle is closed.
    io_.reset();
    if (handle_ != 0) tool::FidoHIDDisconnect(handle_);
    test::VirtualKeyFixture::TearDown();
  }
  // Asks the key anew on each call, so it sends messages of its own.
  bool HotpConfigured() {
    FidoDevInfo info{};
    EXPECT_EQ(FidoGetDevInfo(*io_, Program::Tool, &info), 0u);
    return info.hotpConfigured != 0;
  }

  tool::DeviceHandle handle_ = 0;
  std::shared_ptr<IDeviceIo> io_;
};

TEST_P(HotpSlotTest, SixtyFourBytesAreWrittenSixtyFiveRefusedBeforeSending) {
  const std::string tooLong = Base32Of(65);
  // Drops whatever connecting left in the trace. The trace check must also come before
  // HotpConfigured(), whose read would add host messages.
  Key().ClearTrace();
  EXPECT_EQ(OTPWriteHotp(*io_, tooLong.c_str(), static_cast<uint32_t>(tooLong.size()), 6), result::kBadArgument);
  EXPECT_FALSE(AnyHostMessage(Key().Trace()));
  EXPECT_FALSE(HotpConfigured());

  const std::string longest = Base32Of(64);
  ASSERT_EQ(OTPWriteHotp(*io_, longest.c_str(), static_cast<uint32_t>(longest.size()), 8), 0u);
  const vk::KeyState state = Key().State();
  EXPECT_EQ(state.otp.hotp.secret.size(), 64u);
  EXPECT_EQ(state.otp.hotp.u1Digits, 8);
  EXPECT_TRUE(HotpConfigured());

  ASSERT_EQ(OTPDeleteHotp(*io_), 0u);
  EXPECT_TRUE(Key().State().otp.hotp.secret.empty());
  EXPECT_FALSE(HotpConfigured());
}

TEST_P(HotpSlotTest, TextOfPaddingOnlyClearsTheSlot) {
  const std::string secret = Base32Of(10);
  ASSERT_EQ(OTPWriteHotp(*io_, secret.c_str(), static_cast<uint32_t>(secret.size()), 6), 0u);
  EXPECT_EQ(Key().State().otp.hotp.secret.size(), 10u);
  // Padding alone carries no secret bytes, yet the write succeeds. The slot was filled first, so
  // its emptiness can only come from this call.
  ASSERT_EQ(OTPWriteHotp(*io_, "========", 8, 6), 0u);
  EXPECT_TRUE(Key().State().otp.hotp.secret.empty());
}

// Each test runs once per preset, which SetUp takes from GetParam().
INSTANTIATE_TEST_SUITE_P(Keys, HotpSlotTest, ::testing::Values("ctaphid", "feature"));

}  // namespace
}  // namespace vireo
