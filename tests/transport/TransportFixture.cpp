/*
 * Puts virtual keys on a private test bus and connects the tool's driver to them, with an extra
 * command module on each key that gives predictable replies to class 0x80 APDUs. The APDU builders
 * produce the requests the module answers. SetUp makes the environment whose directory each key is
 * started in, so it must run before a key is started. Connections are recorded as they open, and
 * TearDown unwinds in reverse: handles, keys, environment.
 */
#include "TransportFixture.h"

#include "support/Result.h"

namespace vireo::test {
namespace {

class TestModule final : public vk::ICommandModule {
 public:
  std::string_view Name() const override { return "transport-test"; }
  std::optional<vk::ResponseApdu> HandleApdu(const vk::CommandApdu& apdu, vk::KeyContext& ctx) override {
    if (apdu.u1Cla != 0x80) return std::nullopt;
    switch (apdu.u1Ins) {
      case 0x10: {
        if (!apdu.data.empty()) return vk::ResponseApdu::Ok(apdu.data);
        // P1 and P2 form a big-endian length: 01 2C gives 300 bytes. The values wrap after FF, so
        // byte 256 is 00 again.
        std::vector<uint8_t> pattern((size_t{apdu.u1P1} << 8) | apdu.u1P2);
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i);
        return vk::ResponseApdu::Ok(std::move(pattern));
      }
      case 0x11:
        // Blocks for up to 20 seconds; every result but a touch, a time-out included, gives the
        // same failure status.
        return ctx.WaitForTouch(std::chrono::seconds(20)) == vk::TouchResult::Touched
                   ? vk::ResponseApdu::Status(vk::sw::kSuccess)
                   : vk::ResponseApdu::Status(vk::sw::kConditionsNotSatisfied);
      case 0x12:
        return vk::ResponseApdu::Status(0x63C2);
      case 0x13: {  // a short digest of a long request: length and byte sum
        uint32_t sum = 0;
        for (uint8_t b : apdu.data) sum += b;
        const size_t n = apdu.data.size();
        // Both numbers go out high byte first: 300 bytes of 01 give 01 2C 00 00 01 2C.
        return vk::ResponseApdu::Ok({static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n),
                                     static_cast<uint8_t>(sum >> 24), static_cast<uint8_t>(sum >> 16),
                                     static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)});
      }
      default:
        return std::nullopt;
    }
  }
};

}  // namespace

std::vector<uint8_t> EchoApdu(size_t dataLength) {
  std::vector<uint8_t> apdu = {0x80, 0x10, 0x00, 0x00};
  // 255 bytes still fit the one-byte form, FF; 300 become 00 01 2C.
  if (dataLength <= 255) {
    apdu.push_back(static_cast<uint8_t>(dataLength));
  } else {
    apdu.push_back(0x00);
    apdu.push_back(static_cast<uint8_t>(dataLength >> 8));
    apdu.push_back(static_cast<uint8_t>(dataLength));
  }
  // The step of 7 is odd, so values repeat only after 256 bytes, and a lost or swapped chunk shows
  // up in the echo.
  for (size_t i = 0; i < dataLength; ++i) apdu.push_back(static_cast<uint8_t>(i * 7 + 1));
  return apdu;
}

std::vector<uint8_t> PatternApdu(uint16_t replyLength) {
  return {0x80, 0x10, static_cast<uint8_t>(replyLength >> 8), static_cast<uint8_t>(replyLength)};
}
std::vector<uint8_t> WaitTouchApdu() { return {0x80, 0x11, 0x00, 0x00}; }
std::vector<uint8_t> Sw63C2Apdu() { return {0x80, 0x12, 0x00, 0x00}; }

void TransportFixture::SetUp() { environment_ = std::make_unique<VirtualKeyEnvironment>(); }

void TransportFixture::TearDown() {
  for (tool::DeviceHandle handle : handles_) tool::FidoHIDDisconnect(handle);
  keys_.clear();
  environment_.reset();
}

vk::VirtualKey& TransportFixture::StartTestKey(const std::string& preset) {
  vk::KeyOptions options;
  options.preset = *vk::FindPreset(preset);
  options.directory = environment_->Directory();
  // The count before this key is added keeps serials apart within a test, even for equal presets:
  // T0-bio, then T1-bio.
  options.serial = "T" + std::to_string(keys_.size()) + "-" + preset;
  auto key = std::make_unique<vk::VirtualKey>(options);
  key->AddModule(std::make_shared<TestModule>());
  std::string error;
  EXPECT_TRUE(key->Plug(&error)) << error;
  keys_.push_back(std::move(key));
  // The vector owns pointers, so this reference survives later starts and ends with TearDown.
  return *keys_.back();
}

std::string TransportFixture::PathOf(vk::VirtualKey& key, int interfaceNumber) {
  for (const vk::PluggedInterface& itf : key.Interfaces()) {
    if (interfaceNumber < 0) return itf.devicePath;
    const std::string mi = interfaceNumber == 0 ? "mi_00" : "mi_01";
    if (itf.devicePath.find(mi) != std::string::npos) return itf.devicePath;
  }
  ADD_FAILURE() << "no such interface";
  return {};
}

std::shared_ptr<IDeviceIo> TransportFixture::ConnectTool(const std::string& path, tool::DeviceHandle* handle) {
  tool::DeviceHandle connected = 0;
  const uint32_t rc = tool::FidoHIDConnect(path.c_str(), &connected);
  EXPECT_EQ(rc, result::kOk) << path;
  // The failed check above does not stop the test, so callers can get null, with their handle left
  // unwritten.
  if (rc != result::kOk) return nullptr;
  handles_.push_back(connected);
  if (handle != nullptr) *handle = connected;
  return tool::FindDeviceIo(connected);
}

std::vector<std::vector<uint8_t>> TransportFixture::Sent(const std::vector<vk::TraceEntry>& trace, char type) {
  std::vector<std::vector<uint8_t>> reports;
  for (const vk::TraceEntry& entry : trace) {
    if (entry.direction == vk::TraceDirection::HostToKey && entry.type == type) reports.push_back(entry.Payload());
  }
  return reports;
}

}  // namespace vireo::test
