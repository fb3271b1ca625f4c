// The state file and the APDU parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestModule.h"
#include "support/VirtualKeyFixture.h"
#include "virtualkey/Apdu.h"
#include "virtualkey/KeyState.h"

namespace vireo::test {
namespace {

using vk::Bytes;

TEST(KeyStateTest, RoundTripKeepsKnownAndUnknownEntries) {
  vk::KeyState state;
  state.fidoEnabled = false;
  state.interfaces = "0:feature,1:ctaphid";
  state.unknownEntries["pin.hash"] = "00ff";
  state.unknownEntries["totp.0.name"] = "a%20b";
  const std::string text = vk::SerializeKeyState(state);
  // Finding the text at position 0 makes this a prefix check: the header line with format number 1
  // has to come before any entry.
  EXPECT_EQ(text.rfind("vireo-virtual-key-state 1\n", 0), 0u);

  vk::KeyState loaded;
  std::string error;
  ASSERT_TRUE(vk::ParseKeyState(text, loaded, error)) << error;
  EXPECT_FALSE(loaded.fidoEnabled);
  // This field was never set before saving, so its default of true has to survive the trip next to
  // the changed one.
  EXPECT_TRUE(loaded.otpEnabled);
  EXPECT_EQ(loaded.interfaces, "0:feature,1:ctaphid");
  EXPECT_EQ(loaded.unknownEntries, state.unknownEntries);
  // Serializing the loaded state again must give the same text byte for byte, so entry order and
  // value encoding have to be stable, unknown entries included.
  EXPECT_EQ(vk::SerializeKeyState(loaded), text);
}

TEST(KeyStateTest, ToleratesWhatItDoesNotUnderstand) {
  const std::string text =
      "# written by a newer build\n"
      "vireo-virtual-key-state 7\n"
      "functions.fido 2\n"          // not a boolean: default stays
      "functions.otp 0\r\n"         // CRLF line ending
      "usb.interfaces a%2x\n"       // broken escape: default stays
      "future.thing some value\n";
  vk::KeyState loaded;
  std::string error;
  ASSERT_TRUE(vk::ParseKeyState(text, loaded, error)) << error;
  // The value 2 leaves the default true in place, while the 0 before the CRLF below differs from
  // its default and so proves that line was applied. One bad entry does not fail the whole parse.
  EXPECT_TRUE(loaded.fidoEnabled);
  EXPECT_FALSE(loaded.otpEnabled);
  EXPECT_EQ(loaded.interfaces, "");
  EXPECT_EQ(loaded.unknownEntries.at("future.thing"), "some value");

  // In order: no header at all, an entry where the header belongs, a format number that is not
  // numeric, and a foreign header name.
  for (const char* bad : {"", "functions.fido 1\n", "vireo-virtual-key-state x\n", "something else 1\n"}) {
    vk::KeyState untouched;
    // Set away from its default of true, so a parser that resets the output before it fails would
    // be caught.
    untouched.otpEnabled = false;
    EXPECT_FALSE(vk::ParseKeyState(bad, untouched, error)) << bad;
    EXPECT_FALSE(untouched.otpEnabled) << "left as it was: " << bad;
  }
}

TEST(KeyStateTest, InterfaceListForms) {
  std::vector<vk::InterfaceSpec> parsed;
  ASSERT_TRUE(vk::ParseInterfaces("0:feature,1:ctaphid", parsed));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0], (vk::InterfaceSpec{0, vk::InterfaceTransport::FeatureReport}));
  EXPECT_EQ(vk::FormatInterfaces(parsed), "0:feature,1:ctaphid");
  ASSERT_TRUE(vk::ParseInterfaces("-:ctaphid", parsed));
  // A dash in place of the number parses to -1. The vector still held two entries from the call
  // above, so reading -1 at index 0 also shows the old ones were replaced and not appended to.
  EXPECT_EQ(parsed[0].interfaceNumber, -1);
  // Rejected are an empty list, an unknown transport, a number that is not numeric, a missing
  // colon and an interface number of 100.
  for (const char* bad : {"", "0:usb", "x:feature", "0feature", "100:feature"}) {
    EXPECT_FALSE(vk::ParseInterfaces(bad, parsed)) << bad;
  }
}

class KeyStateFileTest : public VirtualKeyFixture {};

TEST_F(KeyStateFileTest, ChangesAreSavedAsTheyHappenAndLoadedAtStart) {
  const std::string file = VhidDir() + "/key.state";
  auto module = std::make_shared<TestModule>();
  {
    vk::VirtualKey& key = StartKey("feature", [&](vk::KeyOptions& o) { o.standardModules = false;
      o.stateFile = file;
      o.extraModules.push_back(module);
    });
    EXPECT_TRUE(key.State().fidoEnabled);
    // TestModule handles instruction 0x13 by storing whether its single data byte is nonzero, so
    // 0x00 turns fidoEnabled off. Any other data length would return a wrong-length status
    // instead.
    const vk::CommandApdu switchOff{0x80, 0x13, 0x00, 0x00, {0x00}, std::nullopt, false};
    EXPECT_EQ(key.RunApdu(switchOff).u2Sw, 0x9000);
    // Saved on change, before the key stops.
    vk::KeyState onDisk;
    bool existed = false;
    std::string error;
    ASSERT_TRUE(vk::LoadKeyStateFile(file, onDisk, existed, error)) << error;
    EXPECT_TRUE(existed);
    EXPECT_FALSE(onDisk.fidoEnabled);
    // The first key has to stop before the second one starts on the same state file.
    Environment().StopKey(key);
  }
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);
  // No TestModule this time: nothing here switches the function off again, so a false value can
  // only come from the file.
  vk::VirtualKey& again = StartKey("feature", [&](vk::KeyOptions& o) { o.standardModules = false; o.stateFile = file; });
  EXPECT_FALSE(again.State().fidoEnabled);
  std::string error;
  const std::string copy = VhidDir() + "/copy.state";
  ASSERT_TRUE(again.SaveState(copy, &error)) << error;
  vk::KeyState copied;
  bool existed = false;
  ASSERT_TRUE(vk::LoadKeyStateFile(copy, copied, existed, error));
  EXPECT_FALSE(copied.fidoEnabled);
}

TEST(ApduParseTest, FourCasesShortAndExtended) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool valid;
    size_t dataLength;
    std::optional<uint32_t> le;
    bool extended;
  };
  // Four header bytes, 00 to mark the extended form, then Lc 01 00 = 256. The resize keeps these 7
  // bytes and appends 256 data bytes.
  Bytes case3e{0x80, 0xC5, 0x03, 0x00, 0x00, 0x01, 0x00};
  case3e.resize(7 + 256, 0xAB);
  Bytes case4e = case3e;
  // Two zero bytes after the data form the extended Le, read as 65536; case 4E needs no further 00
  // marker because Lc already carried it.
  case4e.push_back(0x00);
  case4e.push_back(0x00);
  // A fifth byte of 00 is read by what follows it: alone it is a short Le of 256, with more bytes
  // after it the extended form begins. In the invalid rows the last three fields are placeholders
  // that the loop never compares.
  const std::vector<Case> cases = {
      {"case 1", {0x00, 0xA4, 0x04, 0x00}, true, 0, std::nullopt, false},
      {"case 2S", {0x00, 0x84, 0x00, 0x00, 0x20}, true, 0, 32u, false},
      {"case 2S, Le 00 is 256", {0x80, 0xC5, 0x01, 0x00, 0x00}, true, 0, 256u, false},
      {"case 3S", {0x80, 0xC5, 0x02, 0x01, 0x01, 0x03}, true, 1, std::nullopt, false},
      {"case 4S", {0x80, 0xC5, 0x02, 0x01, 0x01, 0x03, 0x10}, true, 1, 16u, false},
      {"case 2E, Le 0000 is 65536", {0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}, true, 0, 65536u, true},
      {"case 3E", case3e, true, 256, std::nullopt, true},
      {"case 4E", case4e, true, 256, 65536u, true},
      {"header cut", {0x00, 0x84, 0x00}, false, 0, std::nullopt, false},
      {"Lc longer than the data", {0x80, 0x14, 0x00, 0x00, 0x05, 0x01, 0x02}, false, 0, std::nullopt, false},
      {"Lc shorter than the data", {0x80, 0x14, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03}, false, 0, std::nullopt, false},
      {"extended Lc 0 with data", {0x80, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, false, 0, std::nullopt, false},
      {"extended, one length byte", {0x80, 0x14, 0x00, 0x00, 0x00, 0x01}, false, 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto parsed = vk::ParseCommandApdu(c.bytes);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.what;
    if (!parsed) continue;
    EXPECT_EQ(parsed->data.size(), c.dataLength) << c.what;
    // An absent Le stays nullopt and is distinct from any number, so case 3 cannot pass as case 4.
    EXPECT_EQ(parsed->u4Le, c.le) << c.what;
    EXPECT_EQ(parsed->extended, c.extended) << c.what;
    // Rebuilding the exact input needs the extended flag as well as the values, since the same
    // lengths could otherwise be written in the other form.
    EXPECT_EQ(vk::SerializeCommandApdu(*parsed), c.bytes) << c.what;
  }
}

}  // namespace
}  // namespace vireo::test
