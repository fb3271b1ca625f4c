// The rest of the HOTP slot on the virtual key: seeds from the key's random
// generator, the inverted Enter byte, the keypad option on its own channel
// on CTAPHID keys, and the configuration block following every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/DevInfo.h"
#include "device/ToolDriver.h"
#include "mgmt/HotpSlot.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"
#include "tinycrypto/Base32.h"

namespace vireo {
namespace {

using Bytes = std::vector<uint8_t>;
namespace vkns = ::vireo::vk;

class HotpOptionsTest : public test::VirtualKeyFixture {
 protected:
  // Starts a key of `preset` (in place of the one before) and connects the tool's driver.
  IDevManager& Open(const std::string& preset) {
    Close();
    vkns::VirtualKey& key = StartKey(preset);
    EXPECT_EQ(tool::FidoHIDConnect(key.Interfaces().back().devicePath.c_str(), &handle_), 0u);
    manager_ = tool::FindManager(handle_);
    ctaphid_ = key.Interfaces().back().spec.transport == vkns::InterfaceTransport::Ctaphid;
    key.ClearTrace();
    return *manager_;
  }
  void Close() {
    manager_.reset();
    if (handle_ != 0) {
      tool::FidoHIDDisconnect(handle_);
      Environment().StopKey(Key());
    }
    handle_ = 0;
  }
  void TearDown() override {
    Close();
    test::VirtualKeyFixture::TearDown();
  }
  FidoDevInfo Info() {
    FidoDevInfo info{};
    EXPECT_EQ(manager_->FidoGetDevInfo(&info), 0u);
    return info;
  }
  // Host reports (without report id) of the trace.
  std::vector<Bytes> HostReports() {
    std::vector<Bytes> reports;
    for (const auto& entry : Key().Trace()) {
      if (entry.direction != vkns::TraceDirection::HostToKey || entry.body.size() != 65) continue;
      if (entry.type == 'W' || entry.type == 'S') reports.emplace_back(entry.body.begin() + 1, entry.body.end());
    }
    return reports;
  }
  bool Sent(size_t offset, const Bytes& bytes) {
    for (const Bytes& r : HostReports()) {
      if (std::equal(bytes.begin(), bytes.end(), r.begin() + static_cast<std::ptrdiff_t>(offset))) return true;
    }
    return false;
  }

  tool::DeviceHandle handle_ = 0;
  std::shared_ptr<IDevManager> manager_;
  bool ctaphid_ = false;
};

TEST_F(HotpOptionsTest, GeneratedSeedsAreTwentyRandomBytesInBase32) {
  for (const char* preset : {"ctaphid", "feature"}) {
    IDevManager& manager = Open(preset);
    char first[kSeedTextLength + 1] = {}, second[kSeedTextLength + 1] = {};
    uint32_t length = 0;
    ASSERT_EQ(manager.OTPGenerateSeed(first, &length), 0u) << preset;
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(std::strlen(first), 32u);
    EXPECT_TRUE(std::all_of(first, first + 32, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }))
        << first;
    ASSERT_EQ(manager.OTPGenerateSeed(second, &length), 0u);
    EXPECT_STRNE(first, second);
    // The seed writes as it is: 20 bytes in the slot.
    ASSERT_EQ(manager.OTPWriteHotp(first, length, 6), 0u);
    EXPECT_EQ(Key().State().otp.hotp.secret.size(), 20u);
    EXPECT_EQ(manager.OTPGenerateSeed(nullptr, &length), result::kBadArgument);
  }
}

TEST_F(HotpOptionsTest, EnterOptionSendsTheInvertedByte) {
  for (const char* preset : {"ctaphid", "feature"}) {
    IDevManager& manager = Open(preset);
    const size_t at = ctaphid_ ? 7 : 3;
    ASSERT_EQ(manager.FidoEnableAutoEnter(1), 0u);
    EXPECT_TRUE(Sent(at, {0x80, 0xC5, 0x02, 0x02, 0x01, 0x00})) << preset;
    EXPECT_TRUE(Key().State().otp.typeEnterAfterCode);
    ASSERT_EQ(manager.FidoEnableAutoEnter(0), 0u);
    EXPECT_TRUE(Sent(at, {0x80, 0xC5, 0x02, 0x02, 0x01, 0x01})) << preset;
    EXPECT_FALSE(Key().State().otp.typeEnterAfterCode);
    // Plainly on both kinds: on the channel the driver keeps, no INIT of its own.
    Key().ClearTrace();
    ASSERT_EQ(manager.FidoEnableAutoEnter(1), 0u);
    if (ctaphid_) {
      EXPECT_FALSE(Sent(4, {0x86})) << "an INIT for the Enter option";
    }
  }
}

TEST_F(HotpOptionsTest, KeypadOptionTravelsOnItsOwnChannelOnCtaphidKeys) {
  IDevManager& manager = Open("ctaphid");
  ASSERT_EQ(manager.FidoSetNumericKeypad(1), 0u);
  // INIT on the broadcast channel, then C1 with BCNT 6: the APDU and its data byte.
  EXPECT_TRUE(Sent(0, {0xFF, 0xFF, 0xFF, 0xFF, 0x86}));
  EXPECT_TRUE(Sent(4, {0xC1, 0x00, 0x06, 0x80, 0xC5, 0x02, 0x06, 0x01, 0x01}));
  EXPECT_EQ(Info().numericKeypad, 1);
  ASSERT_EQ(manager.FidoSetNumericKeypad(0), 0u);
  EXPECT_EQ(Info().numericKeypad, 0);
}

TEST_F(HotpOptionsTest, KeypadOptionIsPlainOnFeatureKeysAndRefusedWhereMissing) {
  IDevManager& manager = Open("feature");
  ASSERT_EQ(manager.FidoSetNumericKeypad(1), 0u);
  EXPECT_TRUE(Sent(3, {0x80, 0xC5, 0x02, 0x06, 0x01, 0x01}));
  EXPECT_EQ(Info().numericKeypad, 1);
  // A model without the option says so in its status word, on its own channel too.
  IDevManager& gm = Open("gm");
  EXPECT_EQ(gm.FidoSetNumericKeypad(1), result::kStatusWordBase + 0x6A81);
}

TEST_F(HotpOptionsTest, ConfiguredFlagFollowsWritesAndDeletes) {
  IDevManager& manager = Open("pro");
  EXPECT_EQ(Info().hotpConfigured, 0);
  ASSERT_EQ(manager.OTPWriteHotp("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 32, 8), 0u);
  EXPECT_EQ(Info().hotpConfigured, 1);
  EXPECT_EQ(Key().State().otp.hotp.u1Digits, 8);
  ASSERT_EQ(manager.OTPDeleteHotp(), 0u);
  EXPECT_EQ(Info().hotpConfigured, 0);
}

}  // namespace
}  // namespace vireo
