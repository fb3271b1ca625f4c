// Fingerprint replies that a hostile or broken key might send: every one
// ends the operation with a clean result, never a hang or a read past what
// arrived.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ctap/BioEnrollment.h"
#include "device/ToolDriver.h"
#include "mgmt/LegacyFingerprint.h"
#include "support/Result.h"
#include "support/TraceMessages.h"
#include "support/VirtualKeyFixture.h"

namespace vireo {
namespace {

namespace vk = ::vireo::vk;
using Bytes = std::vector<uint8_t>;

// A key whose CTAP2 and APDU answers the test writes.
class ScriptedModule final : public vk::ICommandModule {
 public:
  // Both handlers are looked up at call time, so a test can install or swap a script after the key
  // has started. While one is empty, the module declines the command by returning nullopt.
  std::function<vk::Ctap2Reply(uint8_t, const Bytes&)> ctap2;
  std::function<vk::ResponseApdu(const vk::CommandApdu&)> apdu;
  std::string_view Name() const override { return "scripted"; }
  std::optional<vk::Ctap2Reply> HandleCtap2(uint8_t command, std::span<const uint8_t> cbor,
                                            vk::KeyContext&) override {
    if (!ctap2) return std::nullopt;
    return ctap2(command, Bytes(cbor.begin(), cbor.end()));
  }
  std::optional<vk::ResponseApdu> HandleApdu(const vk::CommandApdu& a, vk::KeyContext&) override {
    // Only instruction 0x57 reaches the script; any other APDU is declined even when a script is
    // set.
    if (!apdu || a.u1Ins != 0x57) return std::nullopt;
    return apdu(a);
  }
};

class HostileFingerprintKey : public test::VirtualKeyFixture {
 protected:
  // Order matters: the I/O object found through the handle is released before the handle is
  // disconnected, and the base fixture tears down last. A zero handle means there is no connection
  // to close.
  void TearDown() override {
    io_.reset();
    if (handle_ != 0) tool::FidoHIDDisconnect(handle_);
    test::VirtualKeyFixture::TearDown();
  }
  // Starts the preset with its standard modules off, so that they do not answer in place of the
  // script. The fixture shares ownership of the module with the key, which lets tests change the
  // replies through module_. The returned reference is valid until TearDown.
  IDeviceIo& Connect(const char* preset) {
    module_ = std::make_shared<ScriptedModule>();
    vk::VirtualKey& key = StartKey(preset, [&](vk::KeyOptions& o) {
      o.standardModules = false;
      o.extraModules.push_back(module_);
    });
    EXPECT_EQ(tool::FidoHIDConnect(key.Interfaces().back().devicePath.c_str(), &handle_), 0u);
    io_ = tool::FindDeviceIo(handle_);
    return *io_;
  }
  std::shared_ptr<ScriptedModule> module_;
  tool::DeviceHandle handle_ = 0;
  std::shared_ptr<IDeviceIo> io_;
};

TEST_F(HostileFingerprintKey, AnEnrollmentThatNeverCountsDownEnds) {
  IDeviceIo& io = Connect("bio");
  int samples = 0;
  // Every request, enrollBegin included, succeeds with 3 samples still to go, so only the cap can
  // end the loop: 1 + 32 = 33 calls.
  module_->ctap2 = [&](uint8_t, const Bytes&) {
    ++samples;
    // {1: h'0001', 2: 0, 3: 3}
    return vk::Ctap2Reply{0, {0xA3, 0x01, 0x42, 0x00, 0x01, 0x02, 0x00, 0x03, 0x03}};
  };
  EnrollmentControl control;
  EXPECT_EQ(FidoBioEnroll(io, nullptr, 0, control, nullptr), result::kUnexpectedReply);
  // enrollBegin and exactly the capped number of capture requests.
  EXPECT_EQ(samples, 1 + kMaxEnrollCaptureRequests);
  EXPECT_EQ(kMaxEnrollCaptureRequests, 32);
  EXPECT_EQ(control.u1Remainings.load(), 3);
}

TEST_F(HostileFingerprintKey, EnrollAndListRepliesOfTheWrongShape) {
  IDeviceIo& io = Connect("bio");
  // The last entry is well-formed CBOR, an indefinite-length array closed at once, so it must be
  // refused for its type and not for its length.
  const std::vector<Bytes> replies = {
      {},                                      // a bare status
      {0xA1, 0x03, 0x18},                      // cut in the middle of an item
      {0xA1, 0x03, 0x61, 'x'},                 // remaining samples as text
      {0xA1, 0x01, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF},  // a byte string that claims 4 GB
      {0x9F, 0xFF},                            // not a map
  };
  const uint8_t token[32] = {1};
  for (const Bytes& cbor : replies) {
    // The script ignores the command, so the enroll, list and info calls below all get this same
    // reply. It holds cbor by reference and is replaced on each pass.
    module_->ctap2 = [&](uint8_t, const Bytes&) { return vk::Ctap2Reply{0, cbor}; };
    EnrollmentControl control;
    EXPECT_EQ(FidoBioEnroll(io, token, sizeof token, control, nullptr), result::kUnexpectedReply);
    EnrollmentList list;
    EXPECT_EQ(FidoBioEnumerate(io, token, sizeof token, &list), result::kUnexpectedReply);
    EXPECT_EQ(list.count, 0);
    uint32_t retries = 0;
    EXPECT_EQ(FidoBioGetInfo(io, &retries), result::kUnexpectedReply);
  }
}

TEST_F(HostileFingerprintKey, OlderKeyRepliesTooShort) {
  IDeviceIo& io = Connect("legacy-bio");
  module_->apdu = [](const vk::CommandApdu& a) {
    if (a.u1P1 == 0x03) return vk::ResponseApdu::Ok({0x00, 0x01});           // verify: 2 of 3 bytes
    if (a.u1P1 == 0x01) return vk::ResponseApdu::Ok({0x00, 0x01, 0x00, 0x05});  // information: 4 of 5
    return vk::ResponseApdu::Status(0x6F00);
  };
  uint32_t retries = 99;
  EXPECT_EQ(FidoLegacyFpVerify(io, &retries), result::kUnexpectedReply);
  // The starting value 99 shows that a failed verify leaves the caller's count untouched.
  EXPECT_EQ(retries, 99u);
  LegacyFingerprintInfo info;
  EXPECT_EQ(FidoLegacyFpGetInfo(io, &info), result::kUnexpectedReply);
  const uint8_t name[] = {'x'};
  // An error status from the key comes back added to a base: the script answers 0x6F00 to anything
  // but P1 0x03 and 0x01.
  EXPECT_EQ(FidoLegacyFpSetName(io, 1, name, 1), result::kStatusWordBase + 0x6F00);
}

TEST(LegacyFingerprintInfo, ReadsItsFiveBytesAndNothingBeyond) {
  struct Case {
    Bytes data;
    uint32_t rc;
    uint16_t retries;
    bool verified;
  };
  // Retries are bytes 2 and 3, high byte first: 0x01, 0x00 gives 256, where the reverse order
  // would give 1. Byte 4 is the verified flag. Rows that fail expect 0 and false in the struct,
  // and the empty row may pass a null pointer with size 0.
  const Case cases[] = {
      {{0x00, 0x02, 0x00, 0x08, 0x00}, 0, 8, false},
      {{0x12, 0x34, 0x01, 0x00, 0x01, 0xEE}, 0, 256, true},  // more than five bytes: the rest is not read
      {{0x00, 0x02, 0x00, 0x08}, result::kUnexpectedReply, 0, false},
      {{}, result::kUnexpectedReply, 0, false},
  };
  for (const Case& c : cases) {
    LegacyFingerprintInfo info;
    EXPECT_EQ(ReadLegacyFingerprintInfo(c.data.data(), static_cast<uint32_t>(c.data.size()), &info), c.rc);
    EXPECT_EQ(info.u2Retries, c.retries);
    EXPECT_EQ(info.verified, c.verified);
  }
}

}  // namespace
}  // namespace vireo
