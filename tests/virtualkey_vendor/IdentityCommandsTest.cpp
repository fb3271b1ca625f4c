// The key's identity commands: the configuration block built from preset and
// state, and the serial number on every route.
#include <gtest/gtest.h>

#include "VendorKeyTestSupport.h"
#include "virtualkey/VendorModule.h"

namespace vireo::test {
namespace {

// Model 0x85010000, firmware 2.1.5, fingerprint sensor on the legacy
// protocol, TOTP store and HOTP slot, no keypad option.
void ReferenceKey(vk::KeyOptions& options) {
  // Model and firmware appear unchanged in bytes 2 to 8 of the configuration block, as 85 01 00 00
  // and 02 01 05. The tests lay these values over different presets to get the same block through
  // different interfaces.
  options.preset.u4ModelId = 0x85010000;
  options.preset.firmware = {2, 1, 5};
  options.preset.capabilities = {.nfc = false, .fingerprint = true, .newBioProtocol = false,
                                 .totpStore = true, .hotpSlot = true, .numericKeypadOption = false};
  // Ten characters, which the serial tests count on: the reply is then 14 bytes long.
  options.serial = "VR-SERIAL1";
}

// A PIN set, as the CTAP2 authenticator keeps it.
void SetPin(vk::VirtualKey& key) {
  // The configuration block tells only whether a PIN is set, and no test here verifies one, so
  // sixteen filler bytes will do for the hash.
  key.EditState([](vk::KeyState& s) { s.clientPin.pinHash = vk::Bytes(16, 0x5A); });
}

class IdentityCommandsTest : public VirtualKeyFixture {};

TEST_F(IdentityCommandsTest, ReferenceKeyShowsTheReferenceBlockOnTheWire) {
  // Byte 0 is 00 as nothing is switched off. Byte 1 is 0x0E: PIN set 0x02, OTP function 0x04,
  // fingerprint sensor 0x08. Byte 9 is 0x01 for the TOTP store; 0x20 stays clear because there is
  // a HOTP slot. The last two bytes are the status word.
  const Bytes expected{0x00, 0x0E, 0x85, 0x01, 0x00, 0x00, 0x02, 0x01, 0x05, 0x01, 0x90, 0x00};
  {
    vk::VirtualKey& key = StartKey("feature", ReferenceKey);
    SetPin(key);
    FeatureClient feature(SocketOf(key, vk::InterfaceTransport::FeatureReport));
    ASSERT_TRUE(feature.Connected());
    EXPECT_EQ(Hex(feature.Transmit(kConfigBlockApdu)), Hex(expected));
    // Ends the first key before another starts with the same serial number; the reference must not
    // be used afterwards.
    Environment().StopKey(key);
  }
  vk::VirtualKey& key = StartKey("ctaphid", ReferenceKey);
  SetPin(key);
  CtaphidClient client(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  uint8_t command = 0;
  EXPECT_EQ(Hex(CtaphidApdu(client, 0xC1, kConfigBlockApdu, &command)), Hex(expected));
  // The answer comes back under the CTAPHID command that carried the request.
  EXPECT_EQ(command, 0xC1);

  // A PIN blocked by wrong attempts shows as set and blocked.
  key.EditState([](vk::KeyState& s) { s.clientPin.u1PinRetries = 0; });
  // Only byte 1 differs from the block above: 0x0E with the blocked bit 0x40 added is 0x4E. The
  // PIN set bit stays on.
  EXPECT_EQ(Hex(CtaphidApdu(client, 0xC1, kConfigBlockApdu)), "00 4E 85 01 00 00 02 01 05 01 90 00");
}

TEST_F(IdentityCommandsTest, EveryBitFollowsPresetAndState) {
  struct Case {
    const char* what;
    // The three arguments are all that the block is built from. A case edits its own copies of
    // them.
    std::function<void(vk::KeyPreset&, vk::KeyState&, vk::PinFacts&)> change;
    size_t byte;
    uint8_t mask;      // the bits that must change
    bool set;          // whether they are set afterwards
  };
  // Some rows expect a bit to keep its plain value: either OTP store alone is enough for 0x04, and
  // a stored keypad setting shows nothing without the option. The HOTP bit 0x20 in byte 9 runs the
  // other way round, as it is set when the slot is missing.
  const Case cases[] = {
      {"FIDO2 off", [](auto&, auto& s, auto&) { s.fidoEnabled = false; }, 0, 0x01, true},
      {"OTP off", [](auto&, auto& s, auto&) { s.otpEnabled = false; }, 0, 0x02, true},
      {"PIN set", [](auto&, auto&, auto& pin) { pin.set = true; }, 1, 0x02, true},
      {"no OTP function",
       [](auto& p, auto&, auto&) { p.capabilities.hotpSlot = p.capabilities.totpStore = false; }, 1, 0x04, false},
      {"TOTP store alone is an OTP function", [](auto& p, auto&, auto&) { p.capabilities.hotpSlot = false; }, 1,
       0x04, true},
      {"fingerprint sensor", [](auto& p, auto&, auto&) { p.capabilities.fingerprint = true; }, 1, 0x08, true},
      {"NFC", [](auto& p, auto&, auto&) { p.capabilities.nfc = true; }, 1, 0x10, true},
      {"PIN blocked", [](auto&, auto&, auto& pin) { pin.set = pin.blocked = true; }, 1, 0x40 | 0x02, true},
      {"HOTP secret", [](auto&, auto& s, auto&) { s.otp.hotp = {6, vk::Bytes(20, 0x31)}; }, 1, 0x80, true},
      {"no TOTP store", [](auto& p, auto&, auto&) { p.capabilities.totpStore = false; }, 9, 0x01, false},
      {"new bio protocol", [](auto& p, auto&, auto&) { p.capabilities.newBioProtocol = true; }, 9, 0x02, true},
      {"fingerprint enrolled",
       [](auto& p, auto& s, auto&) {
         // The base key has no sensor, so this case adds one along with the fingerprint. That
         // moves 0x08 in byte 1 as well, which goes unnoticed because a case compares only its own
         // byte.
         p.capabilities.fingerprint = true;
         s.fingerprints.Put(3, "thumb");
       },
       9, 0x04, true},
      {"keypad on", [](auto&, auto& s, auto&) { s.otp.numericKeypad = true; }, 9, 0x08, true},
      {"keypad on without the option",
       [](auto& p, auto& s, auto&) {
         // The setting is on in the state while the preset lacks the option; the preset wins and
         // the bit stays clear.
         p.capabilities.numericKeypadOption = false;
         s.otp.numericKeypad = true;
       },
       9, 0x08, false},
      {"no HOTP slot", [](auto& p, auto&, auto&) { p.capabilities.hotpSlot = false; }, 9, 0x20, true},
  };
  // A key with every function but no sensor, fresh state.
  vk::KeyPreset base = *vk::FindPreset("feature");
  // Without a sensor, NFC or PIN, byte 1 holds only the OTP function, 0x04, and byte 9 only the
  // TOTP store, 0x01. The three checks below pin this starting point, since each case is measured
  // against it.
  base.capabilities = {.nfc = false, .fingerprint = false, .newBioProtocol = false,
                       .totpStore = true, .hotpSlot = true, .numericKeypadOption = true};
  const vk::ConfigurationBlock plain = vk::BuildConfigurationBlock(base, vk::KeyState{}, vk::PinFacts{});
  EXPECT_EQ(plain[0], 0x00);
  EXPECT_EQ(plain[1], 0x04);
  EXPECT_EQ(plain[9], 0x01);
  for (const Case& c : cases) {
    // Fresh copies for each case, so that no change carries over into the next.
    vk::KeyPreset preset = base;
    vk::KeyState state;
    vk::PinFacts pin;
    c.change(preset, state, pin);
    const vk::ConfigurationBlock block = vk::BuildConfigurationBlock(preset, state, pin);
    // The bits under the mask must all be set or all be clear. For a blocked PIN the mask is 0x42,
    // so both the blocked and the set bit have to be there.
    EXPECT_EQ(block[c.byte] & c.mask, c.set ? c.mask : 0) << c.what;
    // The remaining bits of that byte must equal those of the plain block; the other nine bytes
    // are not looked at.
    EXPECT_EQ(block[c.byte] & ~c.mask, plain[c.byte] & ~c.mask) << c.what << ": other bits moved";
  }
  // Model and firmware, big-endian.
  base.u4ModelId = 0x86011000;
  base.firmware = {1, 2, 3};
  const vk::ConfigurationBlock block = vk::BuildConfigurationBlock(base, vk::KeyState{}, vk::PinFacts{});
  // The end of the range is exclusive: bytes 2 to 5 are the model, 6 to 8 the firmware.
  EXPECT_EQ(Hex(vk::Bytes(block.begin() + 2, block.begin() + 9)), "86 01 10 00 01 02 03");
}

TEST_F(IdentityCommandsTest, BlockRequestIsCheckedAsSent) {
  vk::VirtualKey& key = StartKey("pro");
  struct Case {
    const char* what;
    Bytes apdu;
    uint16_t u2Sw;
  };
  // The rows also fix the order of the checks. The unknown P1 comes without data and still gets
  // 6A86, not 6700, so the parameters are judged before the length. The non-zero byte sits in data
  // of the right length and gets 6A80.
  const Case cases[] = {
      {"as the host sends it", kConfigBlockApdu, 0x9000},
      {"nine bytes", Concat({0x80, 0xC5, 0x02, 0x00, 0x09}, Bytes(9, 0)), 0x6700},
      {"no data", {0x80, 0xC5, 0x02, 0x00, 0x00}, 0x6700},
      {"a non-zero byte", Concat({0x80, 0xC5, 0x02, 0x00, 0x0A, 0x01}, Bytes(9, 0)), 0x6A80},
      {"unknown P2", Concat({0x80, 0xC5, 0x02, 0x07, 0x0A}, Bytes(10, 0)), 0x6A86},
      {"unknown P1", {0x80, 0xC5, 0x09, 0x00, 0x00}, 0x6A86},
  };
  for (const Case& c : cases) {
    const Reply reply = RunBytes(key, c.apdu, vk::ApduRoute::CtaphidVendor);
    EXPECT_EQ(reply.u2Sw, c.u2Sw) << c.what;
    if (c.u2Sw == 0x9000) {
      // Byte 1 is 0x14: NFC 0x10 and OTP function 0x04, with no PIN set. Byte 9 is 0x01 because
      // the TOTP store is there and the HOTP slot is not missing.
      EXPECT_EQ(Hex(reply.data), "00 14 83 09 10 00 02 03 00 01") << "pro: NFC, TOTP store, HOTP slot";
    } else {
      EXPECT_TRUE(reply.data.empty()) << c.what;
    }
  }
}

TEST_F(IdentityCommandsTest, SerialOnBothCtaphidCommandsAndOnFeatureReports) {
  vk::VirtualKey& key = StartKey("bio", [](vk::KeyOptions& o) { o.serial = "VK-0123456789-ABC"; });
  // The tag D1, a length that counts only the 17 characters, the serial itself and the status
  // word: 21 bytes in all.
  const Bytes expected = Concat(Concat({0xD1, 17}, Bytes{'V', 'K', '-', '0', '1', '2', '3', '4', '5', '6', '7', '8',
                                                         '9', '-', 'A', 'B', 'C'}),
                                {0x90, 0x00});
  CtaphidClient client(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  for (uint8_t command : {uint8_t{0xC1}, uint8_t{0x89}}) {
    // Starts at zero in each round, so a command left over from the round before cannot satisfy
    // the check.
    uint8_t replyCommand = 0;
    EXPECT_EQ(Hex(CtaphidApdu(client, command, kSerialApdu, &replyCommand)), Hex(expected)) << int(command);
    EXPECT_EQ(replyCommand, command);
  }
  // The bio key has both interfaces, so the same key answers here while the CTAPHID client is
  // still open.
  FeatureClient feature(SocketOf(key, vk::InterfaceTransport::FeatureReport));
  EXPECT_EQ(Hex(feature.Transmit(kSerialApdu)), Hex(expected));
}

TEST_F(IdentityCommandsTest, BareStatusFaultHitsTheC1SerialButNot89) {
  // What a key does that answers the serial number on 0x89 only.
  vk::VirtualKey& key = StartKey("ctaphid", ReferenceKey);
  // The count of one makes the fault hit a single reply: the first 0xC1 request below gets just 6D
  // 00, without tag or serial.
  key.EditFaults([](vk::FaultPlan& plan) {
    plan.bareStatusReplies = 1;
    plan.u2BareStatusWord = 0x6D00;
  });
  CtaphidClient client(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  uint8_t replyCommand = 0;
  EXPECT_EQ(Hex(CtaphidApdu(client, 0xC1, kSerialApdu, &replyCommand)), "6D 00");
  EXPECT_EQ(replyCommand, 0xC1);
  const Bytes viaSerialCommand = CtaphidApdu(client, 0x89, kSerialApdu, &replyCommand);
  EXPECT_EQ(replyCommand, 0x89);
  // Tag, length, ten characters and status word make 14. It has to be an ASSERT, as the next line
  // steps two bytes in from both ends and would run out of range on a short reply.
  ASSERT_EQ(viaSerialCommand.size(), 14u);  // BCNT 14: a 10-character serial
  EXPECT_EQ(std::string(viaSerialCommand.begin() + 2, viaSerialCommand.end() - 2), "VR-SERIAL1");
  // The fault was used up: 0xC1 answers again.
  EXPECT_EQ(CtaphidApdu(client, 0xC1, kSerialApdu).size(), 14u);
}

TEST_F(IdentityCommandsTest, SerialRequestIsCheckedAsSent) {
  vk::VirtualKey& key = StartKey("ctaphid");
  // Offsets count from the start of the command: four header bytes and the length, then the tag at
  // 5, the inner length at 6 and sixteen zero bytes at 7 to 22. Each copy breaks exactly one of
  // these or P1 at 2, so its status word can be traced to one check.
  Bytes wrongTag = kSerialApdu;
  wrongTag[5] = 0xD2;
  Bytes wrongInnerLength = kSerialApdu;
  wrongInnerLength[6] = 0x0F;
  Bytes nonZero = kSerialApdu;
  nonZero.at(22) = 0x01;  // the last of the sixteen zero bytes
  Bytes wrongP1 = kSerialApdu;
  wrongP1[2] = 0x01;
  // A wrong total length gives 6700, wrong content at the right length 6A80, a wrong P1 6A86. The
  // first row is one zero byte short, with its length byte lowered to 0x11 to match.
  const std::pair<Bytes, uint16_t> cases[] = {
      {Concat({0x80, 0x33, 0x00, 0x00, 0x11, 0xD1, 0x10}, Bytes(15, 0)), 0x6700},
      {{0x80, 0x33, 0x00, 0x00}, 0x6700},
      {wrongTag, 0x6A80},
      {wrongInnerLength, 0x6A80},
      {nonZero, 0x6A80},
      {wrongP1, 0x6A86},
  };
  for (const auto& [apdu, u2Sw] : cases) {
    // Both CTAPHID routes have to refuse in the same way, so every command runs through each.
    for (auto route : {vk::ApduRoute::CtaphidVendor, vk::ApduRoute::CtaphidSerial}) {
      EXPECT_EQ(RunBytes(key, apdu, route).u2Sw, u2Sw) << Hex(apdu);
    }
  }
}

TEST_F(IdentityCommandsTest, SerialCommandCarriesOnlyTheSerialRequest) {
  // Management commands sent as CTAPHID 0x89 are not taken as such.
  vk::VirtualKey& key = StartKey("ctaphid");
  // The bytes are the same in both calls and only the route differs, so 6D00 comes from the route
  // and not from a malformed request.
  EXPECT_EQ(RunBytes(key, kConfigBlockApdu, vk::ApduRoute::CtaphidSerial).u2Sw, 0x6D00);
  EXPECT_EQ(RunBytes(key, kConfigBlockApdu, vk::ApduRoute::CtaphidVendor).u2Sw, 0x9000);
}

TEST_F(IdentityCommandsTest, GetChallengeHasOneHome) {
  // The key's built-in GET CHALLENGE answers; the vendor module leaves it alone.
  vk::VirtualKey& key = StartKey("feature");
  // The last byte, 0x20, is the expected length and asks for 32 random bytes.
  const Reply first = RunBytes(key, {0x00, 0x84, 0x00, 0x00, 0x20}, vk::ApduRoute::FeatureReport);
  const Reply second = RunBytes(key, {0x00, 0x84, 0x00, 0x00, 0x20}, vk::ApduRoute::FeatureReport);
  EXPECT_EQ(first.u2Sw, 0x9000);
  EXPECT_EQ(first.data.size(), 32u);
  // Two honest draws of 32 random bytes practically never match, so equal data would mean a fixed
  // or repeated challenge.
  EXPECT_NE(first.data, second.data);
}

}  // namespace
}  // namespace vireo::test
