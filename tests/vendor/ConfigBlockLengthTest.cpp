// A key reached by APDUs that sends its configuration block with more bytes
// than the ten the programs read still has its block read; one that sends
// fewer has none, and the read says so instead of reporting a key without
// any function.
#include <gtest/gtest.h>

#include "device/DevInfo.h"
#include "device/ToolDriver.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"
#include "virtualkey/CommandModule.h"

namespace vireo {
namespace {

// Answers the configuration block with `blockLength` bytes (the usual ten
// first, then filler) and the serial number; nothing else.
class BlockModule final : public vk::ICommandModule {
 public:
  explicit BlockModule(size_t blockLength) : blockLength_(blockLength) {}
  std::string_view Name() const override { return "config block"; }
  std::optional<vk::ResponseApdu> HandleApdu(const vk::CommandApdu& apdu, vk::KeyContext&) override {
    if (apdu.u1Cla == 0x80 && apdu.u1Ins == 0xC5 && apdu.u1P1 == 0x02 && apdu.u1P2 == 0x00) {
      std::vector<uint8_t> block = {0x00, 0x06, 0x85, 0x01, 0x00, 0x00, 0x02, 0x01, 0x05, 0x01};
      block.resize(blockLength_, 0xEE);
      return vk::ResponseApdu::Ok(block);
    }
    if (apdu.u1Cla == 0x80 && apdu.u1Ins == 0x33) return vk::ResponseApdu::Ok({0xD1, 0x03, 'A', 'B', 'C'});
    return std::nullopt;
  }

 private:
  size_t blockLength_;
};

class ConfigBlockLengthTest : public test::VirtualKeyFixture {
 protected:
  uint32_t ReadInfo(size_t blockLength, FidoDevInfo& info) {
    StartKey("feature", [&](vk::KeyOptions& options) {
      options.standardModules = false;
      options.extraModules.push_back(std::make_shared<BlockModule>(blockLength));
    });
    tool::DeviceHandle handle = 0;
    EXPECT_EQ(tool::FidoHIDConnect(Key().Interfaces().front().devicePath.c_str(), &handle), 0u);
    info = FidoDevInfo{};
    const uint32_t rc = tool::FidoGetDevInfo(handle, &info);
    tool::FidoHIDDisconnect(handle);
    return rc;
  }
};

TEST_F(ConfigBlockLengthTest, LongerBlockIsReadFromItsFirstTenBytes) {
  FidoDevInfo info{};
  ASSERT_EQ(ReadInfo(16, info), result::kOk);
  EXPECT_EQ(info.modelId, 0x85010000u);
  EXPECT_EQ(info.firmware, 0x020105u);
  EXPECT_EQ(info.fidoEnabled, 1);
  EXPECT_EQ(info.pinSet, 1);
  EXPECT_EQ(info.totpSupported, 1);
  EXPECT_STREQ(info.serial, "ABC");
}

TEST_F(ConfigBlockLengthTest, ShorterBlockIsAFailureNotAnEmptyKey) {
  FidoDevInfo info{};
  EXPECT_EQ(ReadInfo(9, info), result::kUnexpectedReply);
  EXPECT_EQ(info.modelId, 0u);
}

}  // namespace
}  // namespace vireo
