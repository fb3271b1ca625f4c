// The decoding side of the identity read, the legacy fingerprint list and
// the vendor configuration, without a key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/Result.h"
#include "device/DevInfo.h"
#include "mgmt/LegacyFingerprint.h"
#include "mgmt/VendorCommand.h"

namespace vireo {
namespace {

// DecodeConfigBlock gets a pointer and no length, so the caller must supply a block long enough
// for all it reads; the tests here pass full blocks.
FidoDevInfo Decode(std::vector<uint8_t> block) {
  FidoDevInfo info;
  DecodeConfigBlock(block.data(), info);
  return info;
}

// Byte 1 is 0x0E = 0x02 | 0x04 | 0x08: PIN set, OTP present, fingerprint capable. Bytes 2 to 5 are
// the model and 6 to 8 the firmware, both high byte first, and 0x01 in byte 9 is TOTP.
TEST(ConfigBlockTest, ReferenceBlockDecodesEveryField) {
  const FidoDevInfo info = Decode({0x00, 0x0E, 0x85, 0x01, 0x00, 0x00, 0x02, 0x01, 0x05, 0x01});
  EXPECT_EQ(info.fidoEnabled, 1);
  EXPECT_EQ(info.otpEnabled, 1);
  EXPECT_EQ(info.pinSet, 1);
  EXPECT_EQ(info.fingerprintCapable, 1);
  EXPECT_EQ(info.modelId, 0x85010000u);
  EXPECT_EQ(info.firmware, 0x020105u);
  EXPECT_EQ(info.totpSupported, 1);
  EXPECT_EQ(info.hotpSupported, 1);
  EXPECT_EQ(info.nfc, 0);
  EXPECT_EQ(info.pinBlocked, 0);
  EXPECT_EQ(info.hotpConfigured, 0);
  EXPECT_EQ(info.newBioApi, 0);
  EXPECT_EQ(info.fingerprintEnrolled, 0);
  EXPECT_EQ(info.numericKeypad, 0);
}

TEST(ConfigBlockTest, SingleBitsSetTheirFields) {
  struct Case {
    size_t byte;
    uint8_t value;
    uint8_t FidoDevInfo::*field;
    uint8_t expected;
  };
  // Starting from a block with byte 1 bit 2 set (the key has OTP).
  const Case cases[] = {
      {0, 0x01, &FidoDevInfo::fidoEnabled, 0},         {0, 0x02, &FidoDevInfo::otpEnabled, 0},
      {1, 0x04 | 0x02, &FidoDevInfo::pinSet, 1},       {1, 0x04 | 0x08, &FidoDevInfo::fingerprintCapable, 1},
      {1, 0x04 | 0x10, &FidoDevInfo::nfc, 1},          {1, 0x04 | 0x40, &FidoDevInfo::pinBlocked, 1},
      {1, 0x04 | 0x80, &FidoDevInfo::hotpConfigured, 1}, {1, 0x00, &FidoDevInfo::otpEnabled, 0},
      {9, 0x01, &FidoDevInfo::totpSupported, 1},       {9, 0x02, &FidoDevInfo::newBioApi, 1},
      {9, 0x04, &FidoDevInfo::fingerprintEnrolled, 1}, {9, 0x08, &FidoDevInfo::numericKeypad, 1},
      {9, 0x20, &FidoDevInfo::hotpSupported, 0},       {9, 0x00, &FidoDevInfo::hotpSupported, 1},
  };
  // Some bits work in reverse: 0x01 and 0x02 in byte 0 switch FIDO and OTP off, and 0x20 in byte 9
  // takes HOTP support away, so a zero there means supported.
  for (const auto& c : cases) {
    std::vector<uint8_t> block(kConfigBlockLength, 0);
    block[1] = 0x04;
    // The value replaces the whole byte, which is why the rows for byte 1 repeat 0x04; the one
    // without it shows OTP as disabled although byte 0 is clear.
    block[c.byte] = c.value;
    const FidoDevInfo info = Decode(block);
    EXPECT_EQ(info.*c.field, c.expected) << "byte " << c.byte << " = " << int(c.value);
  }
}

// The second argument is the NFC flag, which decides between two names for 0x85020000. An unknown
// model gives a null pointer, not an empty text, so callers must check before printing.
TEST(IdentityTextTest, ModelNames) {
  EXPECT_STREQ(FidoModelName(0x85020000, 1), "Vireo FIDO2 NFC");
  EXPECT_STREQ(FidoModelName(0x85020000, 0), "Vireo FIDO2 Security Key");
  EXPECT_STREQ(FidoModelName(0x85031000, 0), "Vireo FIDO2 Security Key");
  EXPECT_STREQ(FidoModelName(0x86010000, 1), "Vireo FIDO2 Bio");
  EXPECT_STREQ(FidoModelName(0x86011000, 0), "Vireo FIDO2 Bio");
  EXPECT_STREQ(FidoModelName(0x83092000, 0), "Vireo FIDO2 PRO");
  EXPECT_EQ(FidoModelName(0x85010001, 0), nullptr);
  EXPECT_EQ(FidoModelName(0, 0), nullptr);
}

// Each of the three bytes is printed as a decimal number, so 0x020105 reads 2.1.5. Zero is the
// exception: it reads 2.0.1, not 0.0.0.
TEST(IdentityTextTest, FirmwareAndSerialTexts) {
  EXPECT_EQ(FidoFirmwareText(0x000000), "Firmware: 2.0.1");
  EXPECT_EQ(FidoFirmwareText(0x010000), "Firmware: 1.0.0");
  EXPECT_EQ(FidoFirmwareText(0x020105), "Firmware: 2.1.5");
  EXPECT_EQ(FidoFirmwareText(0xFFFFFF), "Firmware: 255.255.255");
  FidoDevInfo info;
  std::strcpy(info.serial, "VR-0001");
  EXPECT_EQ(FidoSerialText(info), "SN: VR-0001");
}

// The arguments say what stays enabled (FIDO, then OTP) while the mask says what is disabled, with
// the same bits as byte 0 of the configuration block.
TEST(IdentityTextTest, FeatureDisableMask) {
  EXPECT_EQ(FeatureDisableMask(1, 1), 0x00);
  EXPECT_EQ(FeatureDisableMask(0, 1), 0x01);
  EXPECT_EQ(FeatureDisableMask(1, 0), 0x02);
  EXPECT_EQ(FeatureDisableMask(0, 0), 0x03);
}

// Both the kind of key and the operation must call for a fresh channel: AccountStore and AutoEnter
// stay plain even on a CTAPHID key, and GetDevInfo is plain on a feature report key.
TEST(VendorPathTest, FreshChannelOnlyForCtaphidKeysAndItsOperations) {
  EXPECT_EQ(PathFor(DeviceKind::Ctaphid, VendorOperation::GetDevInfo), VendorPath::FreshChannel);
  EXPECT_EQ(PathFor(DeviceKind::Ctaphid, VendorOperation::HotpSlotWrite), VendorPath::FreshChannel);
  EXPECT_EQ(PathFor(DeviceKind::Ctaphid, VendorOperation::AccountStore), VendorPath::Plain);
  EXPECT_EQ(PathFor(DeviceKind::Ctaphid, VendorOperation::AutoEnter), VendorPath::Plain);
  EXPECT_EQ(PathFor(DeviceKind::FeatureReport, VendorOperation::GetDevInfo), VendorPath::Plain);
  EXPECT_EQ(PathFor(DeviceKind::Reader, VendorOperation::GetRandom), VendorPath::Plain);
}

// The length byte follows the four header bytes and is present even without data, where it is 0
// and the data pointer may be null.
TEST(VendorApduTest, ShortFormLayout) {
  const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(BuildApdu(0x80, 0xC5, 0x05, 0x02, data, 3),
            (std::vector<uint8_t>{0x80, 0xC5, 0x05, 0x02, 0x03, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(BuildApdu(0x80, 0xC5, 0x01, 0x00, nullptr, 0), (std::vector<uint8_t>{0x80, 0xC5, 0x01, 0x00, 0x00}));
}

// --- account vector ------------------------------------------------------------

class AccountVectorTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the setting is put back after each test. It
  // is copied into a string because a later setenv may invalidate the pointer from getenv.
  void SetUp() override {
    if (const char* v = std::getenv(vendor::kAccountIvVariable)) saved_ = v;
  }
  void TearDown() override {
    if (saved_.empty()) {
      unsetenv(vendor::kAccountIvVariable);
    } else {
      setenv(vendor::kAccountIvVariable, saved_.c_str(), 1);
    }
  }
  std::string saved_;
};

TEST_F(AccountVectorTest, DefaultOverrideAndMalformedSetting) {
  uint8_t iv[16] = {};
  unsetenv(vendor::kAccountIvVariable);
  ASSERT_EQ(GetAccountVector(iv), result::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(iv), 16), "Vireo-ACCOUNT-IV");

  // The setting is 32 hex digits for 16 bytes, in either case: the last two bytes are written in
  // capitals here.
  setenv(vendor::kAccountIvVariable, "000102030405060708090a0b0c0d0E0F", 1);
  ASSERT_EQ(GetAccountVector(iv), result::kOk);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(iv[i], i);

  // Empty, too short, one byte too long, and a bad last digit. An empty setting is an error,
  // unlike an unset one. In the last text only the final digit is wrong, so the unchanged first
  // byte shows that the output is not filled while the text is still being checked.
  for (const char* bad : {"", "0001", "000102030405060708090a0b0c0d0e0f00", "000102030405060708090a0b0c0d0e0g"}) {
    uint8_t untouched[16];
    std::memset(untouched, 0x5A, sizeof untouched);
    setenv(vendor::kAccountIvVariable, bad, 1);
    EXPECT_EQ(GetAccountVector(untouched), result::kBadArgument) << bad;
    EXPECT_EQ(untouched[0], 0x5A);
  }
}

// --- legacy fingerprint list -----------------------------------------------------

EnrollmentList Parse(const std::vector<uint8_t>& data) {
  EnrollmentList list;
  // Copy into an exact-size heap buffer so that a read past it is caught
  // under AddressSanitizer.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() + (data.empty() ? 1 : 0)]);
  // data() of an empty vector may be null, which memcpy does not allow even for zero bytes.
  if (!data.empty()) std::memcpy(exact.get(), data.data(), data.size());
  ParseLegacyFingerprintList(exact.get(), static_cast<uint32_t>(data.size()), list);
  return list;
}

// The length byte counts the identifier and the name: 5 is identifier 2 plus the four letters
// "ABCD". The second entry's name is two zero bytes, so it gets the default name, with the
// identifier padded to two digits.
TEST(LegacyFingerprintListTest, NamedAndDefaultEntries) {
  const EnrollmentList list = Parse({0x05, 0x02, 0x41, 0x42, 0x43, 0x44, 0x03, 0x07, 0x00, 0x00});
  ASSERT_EQ(list.count, 2);
  EXPECT_EQ(list.entries[0].id, 2);
  EXPECT_STREQ(list.entries[0].name, "ABCD");
  EXPECT_EQ(list.entries[1].id, 7);
  EXPECT_STREQ(list.entries[1].name, "Fingerprint07");
}

// A length is a claim that the data may not meet. A 9 followed by an identifier and two letters
// still gives an entry, named "XY", but a length with no identifier after it gives none. A zero
// length stops the walk, so the entry behind it is not read.
TEST(LegacyFingerprintListTest, WalkStaysInsideTheData) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    uint8_t count;
    uint8_t lastId;
    const char* lastName;
  };
  // Length 40 is the identifier 9 plus 39 letters, a to z and then a to m; the 32 that are kept
  // end at the second f.
  std::vector<uint8_t> longName = {40, 9};
  for (int i = 0; i < 39; ++i) longName.push_back(static_cast<uint8_t>('a' + i % 26));
  const Case cases[] = {
      {"empty", {}, 0, 0, ""},
      {"L = 1: no name", {0x01, 0x0C}, 1, 12, "Fingerprint12"},
      {"last entry cut at the end", {0x01, 0x03, 0x09, 0x04, 0x58, 0x59}, 2, 4, "XY"},
      {"identifier missing", {0x01, 0x03, 0x05}, 1, 3, "Fingerprint03"},
      {"L = 0 ends the walk", {0x01, 0x03, 0x00, 0x01, 0x04}, 1, 3, "Fingerprint03"},
      {"name cut to 32", longName, 1, 9, "abcdefghijklmnopqrstuvwxyzabcdef"},
      {"identifier 123", {0x01, 123}, 1, 123, "Fingerprint123"},
  };
  for (const auto& c : cases) {
    const EnrollmentList list = Parse(c.data);
    EXPECT_EQ(list.count, c.count) << c.what;
    // An empty list has no last entry, and with a wrong count the index would point at some other
    // entry.
    if (c.count != 0 && list.count == c.count) {
      EXPECT_EQ(list.entries[c.count - 1].id, c.lastId) << c.what;
      EXPECT_STREQ(list.entries[c.count - 1].name, c.lastName) << c.what;
    }
  }
}

// Each entry is three bytes: length 2, the identifier and one letter. Of the 35, the last five are
// dropped without disturbing the earlier ones, so entry 29 still holds identifier 30.
TEST(LegacyFingerprintListTest, KeepsTheFirstThirtyEntries) {
  std::vector<uint8_t> data;
  for (uint8_t id = 1; id <= 35; ++id) {
    data.push_back(0x02);
    data.push_back(id);
    data.push_back(static_cast<uint8_t>('A' + id % 26));
  }
  const EnrollmentList list = Parse(data);
  ASSERT_EQ(list.count, 30);
  EXPECT_EQ(list.entries[29].id, 30);
}

}  // namespace
}  // namespace vireo
