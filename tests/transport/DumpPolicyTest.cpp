// Hex dumps of the tool's reports never show what carries a secret: a CTAP2
// command (CBOR frame or pass-through APDU), a sealed write or the random
// bytes of GET CHALLENGE are logged as report headers and lengths; other
// exchanges are dumped whole.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ctap/ClientPin.h"
#include "mgmt/HotpSlot.h"
#include "mgmt/VendorCommand.h"
#include "support/Hex.h"
#include "support/Log.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"
#include "transport/DumpPolicy.h"
#include "device/ToolDriver.h"

namespace vireo::test {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(DumpPolicyTest, WhichApdusAndFramesCarrySecrets) {
  struct Case {
    Bytes apdu;
    bool secret;
  };
  const Case cases[] = {
      {{0x80, 0xC5, 0x03, 0x00, 0x01, 0x04}, true},          // CTAP2 pass-through
      {{0x80, 0xC5, 0x00, 0x00, 0x50}, true},                // HOTP slot sealed write
      {{0x80, 0xC5, 0x05, 0x02, 0x50}, true},                // account sealed write
      {{0x00, 0x84, 0x00, 0x00, 0x20}, true},                // GET CHALLENGE
      {{0x80, 0x10, 0x00, 0x00, 0x01, 0x04}, true},          // NFCCTAP_MSG
      {{0x80, 0xC5, 0x01, 0x00, 0x00}, false},               // agreement point
      {{0x80, 0xC5, 0x02, 0x00, 0x0A}, false},               // configuration block
      {{0x80, 0xC5, 0x05, 0x00, 0x01}, false},               // account list
      {{0x80, 0x33, 0x00, 0x00, 0x12}, false},               // serial number
      {{0x80, 0xC5, 0x03}, false},                           // too short to tell
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex::Format(c.apdu.data(), c.apdu.size()));
    EXPECT_EQ(ApduCarriesSecret(c.apdu.data(), c.apdu.size()), c.secret);
    // The same APDU in a vendor frame of a fresh channel.
    Bytes frame{0x01, 0x02, 0x03, 0x04, 0xC1, 0x00, static_cast<uint8_t>(c.apdu.size())};
    frame.insert(frame.end(), c.apdu.begin(), c.apdu.end());
    EXPECT_EQ(FrameCarriesSecret(frame.data(), frame.size()), c.secret);
  }
  const Bytes cbor{0x01, 0x02, 0x03, 0x04, 0x90, 0x00, 0x01, 0x04};
  const Bytes init{0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_TRUE(FrameCarriesSecret(cbor.data(), cbor.size()));
  EXPECT_FALSE(FrameCarriesSecret(init.data(), init.size()));
  // A BCNT that claims more than arrived is read no further than what did.
  const Bytes lying{0x01, 0x02, 0x03, 0x04, 0xC1, 0xFF, 0xFF, 0x80, 0xC5};
  EXPECT_FALSE(FrameCarriesSecret(lying.data(), lying.size()));
}

class DumpPolicyOnKeyTest : public VirtualKeyFixture {
 protected:
  void SetUp() override {
    VirtualKeyFixture::SetUp();
    SetLogSink([this](int, const char*, int, std::string_view text) {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.emplace_back(text);
    });
  }
  void TearDown() override {
    SetLogSink(nullptr);
    for (tool::DeviceHandle handle : handles_) tool::FidoHIDDisconnect(handle);
    VirtualKeyFixture::TearDown();
  }
  std::shared_ptr<IDeviceIo> Connect(vk::VirtualKey& key) {
    tool::DeviceHandle handle = 0;
    EXPECT_EQ(tool::FidoHIDConnect(key.Interfaces().at(0).devicePath.c_str(), &handle), result::kOk);
    handles_.push_back(handle);
    Clear();
    return tool::FindDeviceIo(handle);
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }
  // The whole dumps (a report or packet in full) and the header-only ones.
  void Dumps(std::vector<Bytes>& whole, std::vector<std::string>& headers) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& line : lines_) {
      Bytes bytes;
      if (line.size() >= 128 && hex::Parse(line, bytes)) {
        whole.push_back(bytes);
      } else if (line.find(" bytes not shown)") != std::string::npos) {
        headers.push_back(line);
      }
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<tool::DeviceHandle> handles_;
};

TEST_F(DumpPolicyOnKeyTest, SettingAPinOverCtaphidDumpsOnlyTheChannelsInitInFull) {
  vk::VirtualKey& key = StartKey("ctaphid");
  std::shared_ptr<IDeviceIo> io = Connect(key);
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(FidoSetPin(*io, "1234", 4), result::kOk);
  std::vector<Bytes> whole;
  std::vector<std::string> headers;
  Dumps(whole, headers);
  ASSERT_FALSE(headers.empty()) << "the CTAP2 frames were dumped as headers";
  for (const Bytes& dump : whole) {
    // A report carries its id (0) first; a packet read back does not.
    const size_t offset = dump.size() == 65 ? 1 : 0;
    ASSERT_GE(dump.size(), offset + 7);
    EXPECT_EQ(dump[offset + 4], 0x86) << "only INIT and its reply in full: " << hex::Format(dump.data(), dump.size());
  }
  bool cborHeader = false;
  for (const std::string& line : headers) {
    // Report id, channel id, 90, BCNT: 16 hex digits and the count of the rest.
    cborHeader = cborHeader || (line.size() > 16 && line.substr(10, 2) == "90" && line[16] == ' ');
  }
  EXPECT_TRUE(cborHeader);
}

TEST_F(DumpPolicyOnKeyTest, SealedWritesAndRandomBytesOverFeatureReportsAreHeadersOnly) {
  vk::VirtualKey& key = StartKey("feature");
  std::shared_ptr<IDeviceIo> io = Connect(key);
  ASSERT_NE(io, nullptr);
  // The agreement point is no secret and is dumped whole; the write is not.
  ASSERT_EQ(OTPWriteHotp(*io, "JBSWY3DPEHPK3PXP", 16, 6), result::kOk);
  uint8_t random[32];
  ASSERT_EQ(FidoGetRandom(*io, random, sizeof random), result::kOk);
  std::vector<Bytes> whole;
  std::vector<std::string> headers;
  Dumps(whole, headers);
  bool agreementWhole = false;
  for (const Bytes& dump : whole) {
    // A sent report: id, 21, control, length, APDU; a received one: 21, control, length, data.
    const size_t apdu = dump.size() == 65 ? 4 : 3;
    ASSERT_GT(dump.size(), apdu + 2);
    const bool sealedWrite = dump[apdu] == 0x80 && dump[apdu + 1] == 0xC5 && dump[apdu + 2] == 0x00;
    const bool challenge = dump[apdu] == 0x00 && dump[apdu + 1] == 0x84;
    EXPECT_FALSE(sealedWrite || challenge) << hex::Format(dump.data(), dump.size());
    agreementWhole = agreementWhole || (dump[apdu] == 0x80 && dump[apdu + 1] == 0xC5 && dump[apdu + 2] == 0x01);
    // No dump holds the random bytes.
    EXPECT_EQ(std::search(dump.begin(), dump.end(), random, random + 8), dump.end());
  }
  EXPECT_TRUE(agreementWhole) << "other exchanges are still dumped in full";
  EXPECT_GE(headers.size(), 4u) << "the write's chunks and the random bytes' reply, as headers";
}

}  // namespace
}  // namespace vireo::test
