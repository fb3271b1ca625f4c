// Typing options, the legacy fingerprint list, and the vendor state in the
// key's state file.
#include <gtest/gtest.h>

#include <fstream>

#include "VendorKeyTestSupport.h"
#include "virtualkey/VendorModule.h"

namespace vireo::test {
namespace {

// Settings commands and fingerprint-list requests go to a virtual key unsealed, and their effect
// is checked in its state, its configuration block and its state file. State is prepared by
// command, through EditState or from a file written by hand. The configuration block is read again
// after changes, because its bits have to follow the state. The last two tests take the state
// through the file format, once in memory and once through a key that is started and stopped.
class SettingsAndFingerprintsTest : public VirtualKeyFixture {};

TEST_F(SettingsAndFingerprintsTest, TypingOptionsAreStored) {
  vk::VirtualKey& key = StartKey("feature");
  // The value of this option is inverted: 01 turns Enter after the code off and 00 turns it on.
  // The keypad option under P2 = 06 is direct, with 01 for on.
  EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x02, 0x02, 0x01, 0x01}).u2Sw, 0x9000);
  EXPECT_FALSE(key.State().otp.typeEnterAfterCode);
  EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x02, 0x02, 0x01, 0x00}).u2Sw, 0x9000);
  EXPECT_TRUE(key.State().otp.typeEnterAfterCode);

  EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x02, 0x06, 0x01, 0x01}).u2Sw, 0x9000);
  EXPECT_TRUE(key.State().otp.numericKeypad);
  EXPECT_EQ(RunBytes(key, kConfigBlockApdu).data.at(9) & 0x08, 0x08);
  EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x02, 0x06, 0x01, 0x00}).u2Sw, 0x9000);
  EXPECT_EQ(RunBytes(key, kConfigBlockApdu).data.at(9) & 0x08, 0x00);

  // Both options take exactly one byte, 00 or 01. The value 02 is wrong data, while two bytes or
  // none are a wrong length.
  for (uint8_t p2 : {uint8_t{0x02}, uint8_t{0x06}}) {
    EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x02, p2, 0x01, 0x02}).u2Sw, 0x6A80) << int(p2);
    EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x02, p2, 0x02, 0x01, 0x00}).u2Sw, 0x6700) << int(p2);
    EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x02, p2, 0x00}).u2Sw, 0x6700) << int(p2);
  }
  // None of the refused commands changed anything: both options still have the values last
  // accepted.
  EXPECT_TRUE(key.State().otp.typeEnterAfterCode);
  EXPECT_FALSE(key.State().otp.numericKeypad);
}

TEST_F(SettingsAndFingerprintsTest, TypingOptionsNeedTheirFunctions) {
  vk::VirtualKey& noKeypad = StartKey("legacy-bio");  // HOTP slot without the keypad option
  EXPECT_EQ(RunBytes(noKeypad, {0x80, 0xC5, 0x02, 0x06, 0x01, 0x01}).u2Sw, 0x6A81);
  EXPECT_EQ(RunBytes(noKeypad, {0x80, 0xC5, 0x02, 0x02, 0x01, 0x01}).u2Sw, 0x9000);
  // The unchanged "feature" preset accepts both commands. Taking away the slot alone makes both
  // fail, so the keypad option depends on the slot too.
  vk::VirtualKey& noSlot = StartKey("feature", [](vk::KeyOptions& o) { o.preset.capabilities.hotpSlot = false; });
  EXPECT_EQ(RunBytes(noSlot, {0x80, 0xC5, 0x02, 0x02, 0x01, 0x01}).u2Sw, 0x6A81);
  EXPECT_EQ(RunBytes(noSlot, {0x80, 0xC5, 0x02, 0x06, 0x01, 0x01}).u2Sw, 0x6A81);
}

TEST_F(SettingsAndFingerprintsTest, LegacyListOnTheWire) {
  vk::VirtualKey& key = StartKey("legacy-bio");
  FeatureClient feature(SocketOf(key, vk::InterfaceTransport::FeatureReport));
  ASSERT_TRUE(feature.Connected());
  // With nothing enrolled the list answers 6A 83, not an empty success.
  EXPECT_EQ(Hex(feature.Transmit(kLegacyListApdu)), "6A 83");
  EXPECT_EQ(RunBytes(key, kConfigBlockApdu).data.at(9) & 0x04, 0) << "nothing enrolled";

  // The templates are added while the client stays connected. "Right thumb" has 11 characters, so
  // its L is 0C, and "Left" with 4 has 05.
  key.EditState([](vk::KeyState& s) {
    s.fingerprints.Put(1, "Right thumb");
    s.fingerprints.Put(7, "");
    s.fingerprints.Put(12, "Left");
  });
  // L, identifier, L - 1 name bytes; the empty name is L = 1.
  EXPECT_EQ(Hex(feature.Transmit(kLegacyListApdu)),
            "0C 01 52 69 67 68 74 20 74 68 75 6D 62 01 07 05 0C 4C 65 66 74 90 00");
  EXPECT_EQ(RunBytes(key, kConfigBlockApdu).data.at(9) & 0x04, 0x04);
}

TEST_F(SettingsAndFingerprintsTest, LegacyListOnlyOnLegacyFingerprintKeys) {
  // On "legacy-bio" the 6A 83 means that the command is known and the list empty. The other
  // presets, "bio" among them, do not know the command at all.
  const std::pair<const char*, uint16_t> cases[] = {
      {"legacy-bio", 0x6A83}, {"bio", 0x6D00}, {"feature", 0x6D00}, {"ctaphid", 0x6D00}};
  for (const auto& [preset, u2Sw] : cases) {
    vk::VirtualKey& key = StartKey(preset);
    EXPECT_EQ(RunBytes(key, kLegacyListApdu).u2Sw, u2Sw) << preset;
    Environment().StopKey(key);
  }
  vk::VirtualKey& key = StartKey("legacy-bio");
  // One data byte is a wrong length. Two bytes have the right length, but the value 00 01 is
  // refused.
  EXPECT_EQ(RunBytes(key, {0x80, 0x57, 0x00, 0x80, 0x01, 0x00}).u2Sw, 0x6700);
  EXPECT_EQ(RunBytes(key, {0x80, 0x57, 0x00, 0x80, 0x02, 0x00, 0x01}).u2Sw, 0x6A80);
}

TEST_F(SettingsAndFingerprintsTest, VendorStateSurvivesTheStateFile) {
  vk::KeyState state;
  // The secret contains 00 and FF, so it survives only if the file keeps bytes by length and not
  // as text ending at a zero.
  state.otp.hotp = {8, vk::Bytes{0x00, 0x25, 0xFF}};
  state.otp.typeEnterAfterCode = false;
  state.otp.numericKeypad = true;
  state.otp.accounts = {{vk::Bytes{0x01, 0xC1, 0x00, 0x1E, 0x06, 0x00, 0x00, 0x01, 'n', 0x01, 0x7F}},
                        {vk::Bytes{0x00, 0xC2, 0x00, 0x01, 0x08, 0x01, 0x01, 'i', 0x01, 'm', 0x01, 0x00}}};
  state.fingerprints.Put(3, "index finger");
  state.fingerprints.Put(4, "");
  state.fingerprints.Put(200, "100% \xC3\xBC");  // spaces, '%' and UTF-8 are encoded

  vk::KeyState loaded;
  std::string error;
  ASSERT_TRUE(vk::ParseKeyState(vk::SerializeKeyState(state), loaded, error)) << error;
  EXPECT_EQ(loaded.otp.hotp.u1Digits, 8);
  EXPECT_EQ(loaded.otp.hotp.secret, state.otp.hotp.secret);
  EXPECT_FALSE(loaded.otp.typeEnterAfterCode);
  EXPECT_TRUE(loaded.otp.numericKeypad);
  ASSERT_EQ(loaded.otp.accounts.size(), 2u);
  EXPECT_EQ(loaded.otp.accounts[1].record, state.otp.accounts[1].record);
  ASSERT_EQ(loaded.fingerprints.templates.size(), 3u);
  EXPECT_EQ(loaded.fingerprints.templates[1].u1Id, 4);
  EXPECT_EQ(loaded.fingerprints.templates[1].name, "");
  EXPECT_EQ(loaded.fingerprints.templates[2].u1Id, 200);
  EXPECT_EQ(loaded.fingerprints.templates[2].name, "100% \xC3\xBC");
  // An entry that was written but not recognised on reading would be left over here.
  EXPECT_TRUE(loaded.unknownEntries.empty());
  // Writing the loaded state again must give the same text, which also covers fields not compared
  // one by one above.
  EXPECT_EQ(vk::SerializeKeyState(loaded), vk::SerializeKeyState(state));
}

TEST_F(SettingsAndFingerprintsTest, KeyStartsFromAHandWrittenStateFile) {
  // Templates (one without a name) and a HOTP secret preset in a state file.
  const std::string stateFile = VhidDir() + "/legacy.state";
  {
    std::ofstream out(stateFile);
    // The last name entry has no value after its key and must be read as an empty name, not as an
    // error.
    out << "vireo-virtual-key-state 1\n"
           "otp.hotp.digits 6\n"
           "otp.hotp.secret 3132333435363738393031323334353637383930\n"
           "fingerprints.templates.count 2\n"
           "fingerprints.templates.0.id 2\n"
           "fingerprints.templates.0.name ABCD\n"
           "fingerprints.templates.1.id 7\n"
           "fingerprints.templates.1.name\n";
  }
  vk::VirtualKey& key = StartKey("legacy-bio", [&](vk::KeyOptions& o) { o.stateFile = stateFile; });
  // "ABCD" gives L = 05. The template without a name gives L = 01 and only its identifier 07.
  EXPECT_EQ(Hex(RunBytes(key, kLegacyListApdu).data), "05 02 41 42 43 44 01 07");
  const Bytes block = RunBytes(key, kConfigBlockApdu).data;
  ASSERT_EQ(block.size(), 10u);
  EXPECT_EQ(block[1] & 0x80, 0x80) << "HOTP slot holds a secret";
  EXPECT_EQ(block[9] & 0x04, 0x04) << "a fingerprint is enrolled";

  // What the key changes is written back.
  EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x02, 0x02, 0x01, 0x01}).u2Sw, 0x9000);
  // The key is stopped before the file is read back, so the check sees what it left behind.
  Environment().StopKey(key);
  vk::KeyState saved;
  bool existed = false;
  std::string error;
  ASSERT_TRUE(vk::LoadKeyStateFile(stateFile, saved, existed, error)) << error;
  EXPECT_FALSE(saved.otp.typeEnterAfterCode);
  // The templates and the 20-byte secret were not touched by the command and must still be in the
  // rewritten file.
  EXPECT_EQ(saved.fingerprints.templates.size(), 2u);
  EXPECT_EQ(saved.otp.hotp.secret.size(), 20u);
}

}  // namespace
}  // namespace vireo::test
