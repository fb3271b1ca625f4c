// Path identification, the two programs' accept and classification tables,
// the composite-key pick rule and the device multi-string.
#include <gtest/gtest.h>

#include <cstring>

#include "transport/DevicePath.h"
#include "transport/Profile.h"
#include "support/Result.h"

namespace vireo {
namespace {

// Only the vid/pid/mi part varies between test paths. The instance part and the interface-class
// GUID are fixed, so the result ends at the closing brace. "vid_2c7b&pid_f025" becomes
// \\?\hid#vid_2c7b&pid_f025#7&1a2b&0&0000#{...}.
std::string HidPath(const char* identity) { return std::string("\\\\?\\hid#") + identity + "#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"; }

// Both programs must read the same ids from the same path. A digit that is not hex counts as 0 but
// keeps its place, so fzz6 is read as f, 0, 0, 6 and gives 0xF006 instead of being refused.
TEST(IdentifyDevicePath, ReadsIdsAndInterface) {
  struct Case {
    std::string path;
    uint16_t vid, pid, mi;
    // When this is false the row's mi is only a filler. The loop then leaves interfaceNumber
    // unchecked, so that an absent tag is not confused with interface 0.
    bool hasInterface;
  } cases[] = {
      {HidPath("vid_2c7b&pid_fc26&mi_00"), 0x2C7B, 0xFC26, 0, true},
      {HidPath("vid_2c7b&pid_fc26&mi_01"), 0x2C7B, 0xFC26, 1, true},
      {HidPath("vid_2c7b&pid_fc26&mi_02"), 0x2C7B, 0xFC26, 2, true},
      {HidPath("VID_2C7B&PID_FC26&MI_01"), 0x2C7B, 0xFC26, 1, true},  // upper-case markers and digits
      {HidPath("vid_4d62&pid_0011"), 0x4D62, 0x0011, 0, false},
      {"\\\\?\\vhid#vid_2c7b&pid_e101#VK5-feature", 0x2C7B, 0xE101, 0, false},
      {HidPath("vid_2c7b&pid_fzz6"), 0x2C7B, 0xF006, 0, false},  // non-hex characters count as 0
  };
  for (const Case& c : cases) {
    for (Program program : {Program::Companion, Program::Tool}) {
      // A new identity for each program, so a field one of them fails to set cannot pass on a
      // value left by the other.
      DeviceIdentity id;
      ASSERT_TRUE(IdentifyDevicePath(program, c.path.c_str(), &id)) << c.path;
      EXPECT_EQ(id.vendorId, c.vid) << c.path;
      EXPECT_EQ(id.productId, c.pid) << c.path;
      EXPECT_EQ(id.hasInterface, c.hasInterface) << c.path;
      if (c.hasInterface) {
        EXPECT_EQ(id.interfaceNumber, c.mi) << c.path;
      }
      EXPECT_FALSE(id.isReader);
    }
  }
}

TEST(IdentifyDevicePath, RefusesPathsWithoutIds) {
  // Both markers are required, and in order: the last path holds a vid and a pid but is refused
  // because the pid comes first.
  for (const char* path : {"", "\\\\?\\hid#pid_fc26", "\\\\?\\hid#vid_2c7b", "/dev/hidraw0", "pid_fc26&vid_2c7b"}) {
    DeviceIdentity id;
    // A recognisable value put in beforehand shows that a refusal does not touch the caller's
    // identity.
    id.vendorId = 0x1234;
    EXPECT_FALSE(IdentifyDevicePath(Program::Tool, path, &id)) << path;
    EXPECT_EQ(id.vendorId, 0x1234) << "left unchanged: " << path;
  }
  EXPECT_FALSE(IdentifyDevicePath(Program::Tool, nullptr, nullptr));
}

// The string ends after two of the four product digits. The missing ones count as 0 on the right,
// so "f1" gives 0xF100 and not 0x00F1.
TEST(IdentifyDevicePath, ShortIdAtTheEndReadsAsZeroDigits) {
  DeviceIdentity id;
  ASSERT_TRUE(IdentifyDevicePath(Program::Tool, "vid_2c7b&pid_f1", &id));
  EXPECT_EQ(id.productId, 0xF100);
}

// A reader name carries only the product id, as the four hex digits at indexes 29 to 32. The
// vendor id is filled in as 0x2C7B, and the interface number is 0xFF because a name has no
// interface tag.
TEST(IdentifyDevicePath, ReaderNames) {
  DeviceIdentity id;
  ASSERT_TRUE(IdentifyDevicePath(Program::Tool, "Saltmarsh FIDO2 Security Key(FE26) 0", &id));
  EXPECT_EQ(id.vendorId, 0x2C7B);
  EXPECT_EQ(id.productId, 0xFE26);
  EXPECT_EQ(id.interfaceNumber, 0xFF);
  EXPECT_TRUE(id.isReader);
  EXPECT_EQ(ClassifyToolTypeCode("Saltmarsh FIDO2 Security Key(FE26) 0"), 0x200u);

  // Unlike the ids in a device path, a reader name is matched strictly by position. The first
  // entry has the full 36 characters, but its ')' sits at index 32. The last one contains a
  // complete valid name, but not at the start.
  for (const char* bad : {"Saltmarsh FIDO2 Security Key(FE2) 00",   // ')' not at index 33
                          "Saltmarsh FIDO2 Security Key(FE26)0",    // too short
                          "Saltmarsh FIDO2 Security Key(FEZ6) 0",   // not all hex
                          "Saltmarsh FIDO2 Security Key FE26) 0",   // no '('
                          "ACME Saltmarsh FIDO2 Security Key(FE26) 0"}) {
    DeviceIdentity none;
    EXPECT_FALSE(IdentifyDevicePath(Program::Tool, bad, &none)) << bad;
  }
  // The companion does not know reader names.
  DeviceIdentity companion;
  EXPECT_FALSE(IdentifyDevicePath(Program::Companion, "Saltmarsh FIDO2 Security Key(FE26) 0", &companion));
}

TEST(ParseHexId, PairsBigEndianWithNonHexAsZero) {
  EXPECT_EQ(ParseHexId("fc26"), 0xFC26);
  EXPECT_EQ(ParseHexId("FC26"), 0xFC26);
  // Each pair of characters makes one byte: g1 is 0 and 1, giving 0x01, and h2 gives 0x02.
  EXPECT_EQ(ParseHexId("g1h2"), 0x0102);
  EXPECT_EQ(ParseHexId("ab"), 0xAB00);
}

// One row per path: accepted by each program, companion kind, tool type code,
// companion "no TOTP store".
struct TableCase {
  const char* identity;
  bool companionAccepts;
  bool toolAccepts;
  // Compared with the companion's kind as an int. It also fixes the companion's record type code:
  // 1 gives 0x101, anything else 0x102.
  int companionKind;
  uint32_t toolCode;
  int noTotp;
};

// Acceptance and classification are separate answers. A refused key such as vid_1050 still gets a
// kind and a type code, and the two programs can class one key differently: pid_f925 is kind 2 for
// the companion but 0x101 for the tool.
TEST(ProgramTables, AcceptAndClassify) {
  const TableCase cases[] = {
      {"vid_2c7b&pid_fc26&mi_00", true, true, 1, 0x101, 0},
      {"vid_2c7b&pid_fc26&mi_01", true, true, 2, 0x102, 0},
      {"vid_2c7b&pid_fe26&mi_00", false, true, 1, 0x101, 0},
      {"vid_2c7b&pid_fe26", false, true, 2, 0x102, 0},  // no mi_: not interface 0
      {"vid_2c7b&pid_e101", true, true, 1, 0x101, 0},
      {"vid_2c7b&pid_f025", true, true, 2, 0x102, 1},
      {"vid_2c7b&pid_f925", false, true, 2, 0x101, 0},
      {"vid_2c7b&pid_f825", false, true, 2, 0x102, 0},
      {"vid_2c7b&pid_8001", false, true, 2, 0x200, 0},
      {"vid_2c7b&pid_1234", false, false, 2, 0x102, 0},
      {"vid_4d62&pid_0011", true, true, 1, 0x101, 0},
      {"vid_4d62&pid_0010", true, true, 2, 0x102, 1},
      {"vid_4d62&pid_0020", true, true, 2, 0x102, 1},
      {"vid_4d62&pid_0200", true, true, 2, 0x102, 1},
      {"vid_4d62&pid_0201", true, true, 1, 0x101, 0},
      {"vid_4d62&pid_0013", false, true, 2, 0x102, 0},
      {"vid_1050&pid_0407", false, false, 2, 0x102, 0},
  };
  for (const TableCase& c : cases) {
    const std::string path = HidPath(c.identity);
    DeviceIdentity companionId;
    DeviceIdentity toolId;
    // Identification has to succeed even in rows that neither program accepts, since it only reads
    // the ids; AcceptDevice makes the choice.
    ASSERT_TRUE(IdentifyDevicePath(Program::Companion, path.c_str(), &companionId));
    ASSERT_TRUE(IdentifyDevicePath(Program::Tool, path.c_str(), &toolId));
    EXPECT_EQ(AcceptDevice(Program::Companion, companionId), c.companionAccepts) << c.identity;
    EXPECT_EQ(AcceptDevice(Program::Tool, toolId), c.toolAccepts) << c.identity;
    EXPECT_EQ(static_cast<int>(ClassifyCompanionKind(path)), c.companionKind) << c.identity;
    EXPECT_EQ(ClassifyToolTypeCode(path), c.toolCode) << c.identity;
    EXPECT_EQ(HasNoTotpStore(path), c.noTotp) << c.identity;
    EXPECT_EQ(RecordTypeCode(Program::Companion, path), c.companionKind == 1 ? 0x101u : 0x102u);
    EXPECT_EQ(RecordTypeCode(Program::Tool, path), c.toolCode);
  }
}

TEST(ProgramTables, ReaderKeysAcceptedByToolOnly) {
  DeviceIdentity id;
  ASSERT_TRUE(IdentifyDevicePath(Program::Tool, "Saltmarsh FIDO2 Security Key(FE26) 1", &id));
  EXPECT_TRUE(AcceptDevice(Program::Tool, id));
  // The identity was read by the tool, so this checks that the companion's accept rule itself
  // refuses a reader, apart from its failure to parse the name.
  EXPECT_FALSE(AcceptDevice(Program::Companion, id));
  // The name is well formed and is identified, but product id 0x1234 is not one the tool accepts.
  ASSERT_TRUE(IdentifyDevicePath(Program::Tool, "Saltmarsh FIDO2 Security Key(1234) 1", &id));
  EXPECT_FALSE(AcceptDevice(Program::Tool, id));
}

TEST(ProgramTables, OpenAccess) {
  using hid::Access;
  const std::vector<Access> none{Access::None};
  const std::vector<Access> readWrite{Access::ReadWrite};
  // The companion gets a single access mode that depends on the ids, with no second attempt.
  EXPECT_EQ(OpenAccessOrder(Program::Companion, HidPath("vid_2c7b&pid_fc26&mi_01")), none);
  EXPECT_EQ(OpenAccessOrder(Program::Companion, HidPath("vid_2c7b&pid_e101")), none);
  EXPECT_EQ(OpenAccessOrder(Program::Companion, HidPath("vid_4d62&pid_0022")), none);
  EXPECT_EQ(OpenAccessOrder(Program::Companion, HidPath("vid_2c7b&pid_f025")), readWrite);
  EXPECT_EQ(OpenAccessOrder(Program::Companion, HidPath("vid_4d62&pid_0010")), readWrite);
  // The connect-time reading needs lower-case markers; upper case gives ids 0.
  EXPECT_EQ(OpenAccessOrder(Program::Companion, HidPath("VID_2C7B&PID_FC26")), readWrite);
  // The order counts, because comparing vectors compares positions: ReadWrite comes first and None
  // is the fallback.
  const std::vector<Access> fallback{Access::ReadWrite, Access::None};
  EXPECT_EQ(OpenAccessOrder(Program::Tool, HidPath("vid_2c7b&pid_fc26&mi_00")), fallback);
}

TEST(ProgramTables, ProfilesDifferWhereTheProgramsDo) {
  const Profile& companion = ProfileOf(Program::Companion);
  const Profile& tool = ProfileOf(Program::Tool);
  EXPECT_TRUE(companion.processWideChannelState);
  EXPECT_FALSE(tool.processWideChannelState);
  EXPECT_FALSE(companion.logs);
  EXPECT_TRUE(tool.logs);
  EXPECT_FALSE(companion.usesDeviceLock);
  EXPECT_TRUE(tool.usesDeviceLock);
  EXPECT_TRUE(tool.listsReaders && tool.probesFido21);
  EXPECT_FALSE(companion.listsReaders || companion.probesFido21);
}

// The tool passes over mi_00 and the companion mi_01. Empty entries are ignored and a path without
// a tag is usable. If nothing usable is left the result is an empty string, even when the list
// held one path of the wrong interface.
TEST(PickDevicePath, EachProgramSkipsTheInterfaceItDoesNotUse) {
  const std::string mi00 = HidPath("vid_2c7b&pid_fc26&mi_00");
  const std::string mi01 = HidPath("vid_2c7b&pid_fc26&mi_01");
  const std::string plain = HidPath("vid_2c7b&pid_f025");
  EXPECT_EQ(PickDevicePath(Program::Tool, {"", mi00, mi01}), mi01);
  EXPECT_EQ(PickDevicePath(Program::Companion, {"", mi01, mi00}), mi00);
  EXPECT_EQ(PickDevicePath(Program::Tool, {mi00, plain}), plain);
  EXPECT_EQ(PickDevicePath(Program::Tool, {mi00}), "");
  EXPECT_EQ(PickDevicePath(Program::Companion, {mi01}), "");
  EXPECT_EQ(PickDevicePath(Program::Tool, {}), "");
}

// One rule for every front end: an interface tag counts written all in
// lower case or all in upper case; a mixed spelling is no tag at all.
TEST(PickDevicePath, TagsAreAllLowerOrAllUpperCase) {
  const std::string upper00 = HidPath("VID_2C7B&PID_FC26&MI_00");
  const std::string upper01 = HidPath("VID_2C7B&PID_FC26&MI_01");
  EXPECT_EQ(PickDevicePath(Program::Tool, {upper00, upper01}), upper01);
  EXPECT_EQ(PickDevicePath(Program::Companion, {upper01, upper00}), upper00);
  // Mi_00 is no tag, so the path is treated like an untagged one and is kept.
  EXPECT_EQ(PickDevicePath(Program::Tool, {"x#Mi_00#K1"}), "x#Mi_00#K1");
  EXPECT_EQ(PickDevicePath(Program::Companion, {"x#mI_01#K1"}), "x#mI_01#K1");
  // A path that names both interfaces is kept, because the tool's own mi_01 outweighs MI_00 even
  // though the two are spelled differently.
  EXPECT_EQ(PickDevicePath(Program::Tool, {"x#MI_00#mi_01"}), "x#MI_00#mi_01");  // partner in the other spelling
  // Here Mi_01 does not count as the partner, which leaves mi_00 alone, and the tool skips the
  // path.
  EXPECT_EQ(PickDevicePath(Program::Tool, {"x#mi_00#Mi_01", "x#plain"}), "x#plain");
}

TEST(DeviceList, MultiString) {
  char buffer[32];
  // Filling with 'x' makes a written terminator visible, and later shows that a failed call wrote
  // nothing.
  std::memset(buffer, 'x', sizeof buffer);
  uint32_t length = sizeof buffer;
  ASSERT_EQ(WriteDeviceList({}, buffer, &length), result::kOk);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(buffer[0], '\0');

  // The length is the capacity on the way in and the bytes used on the way out. It must be set
  // again, since the call above left it at 1.
  length = sizeof buffer;
  ASSERT_EQ(WriteDeviceList({"ab", "cde"}, buffer, &length), result::kOk);
  // Each name takes its own terminator and one more closes the list: 3 + 4 + 1 = 8.
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::string(buffer, 8), std::string("ab\0cde\0\0", 8));
  EXPECT_EQ(SplitDeviceList(buffer, length), (std::vector<std::string>{"ab", "cde"}));

  // Too small: nothing written, length unchanged.
  std::memset(buffer, 'x', sizeof buffer);
  // One byte short of the 8 needed, so leaving out the closing terminator would not be enough to
  // pass.
  length = 7;
  EXPECT_EQ(WriteDeviceList({"ab", "cde"}, buffer, &length), result::kBufferTooSmall);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(buffer[0], 'x');

  // No buffer: only the length.
  length = 0;
  // Without a buffer the incoming length of 0 is not treated as a capacity, so a caller can ask
  // for the size first and allocate afterwards.
  EXPECT_EQ(WriteDeviceList({"ab", "cde"}, nullptr, &length), result::kOk);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(WriteDeviceList({}, buffer, nullptr), result::kBadArgument);
}

TEST(DeviceList, SplitNeverReadsPastTheLength) {
  const char unterminated[3] = {'a', 'b', 'c'};
  // The last name is kept even though the length, not a terminator, ends it.
  EXPECT_EQ(SplitDeviceList(unterminated, 3), (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(SplitDeviceList(nullptr, 10).empty());
}

// The status is taken from the end of the reply, so the leading 0x01 is ignored and 90 00 gives 0.
// Any other status is returned in the low half of the error: 63 C2 becomes 0xE06163C2.
TEST(CheckStatusWord, LastTwoBytes) {
  const uint8_t ok[] = {0x01, 0x90, 0x00};
  const uint8_t refused[] = {0x63, 0xC2};
  EXPECT_EQ(CheckStatusWord(ok, 3), 0u);
  EXPECT_EQ(CheckStatusWord(refused, 2), 0xE06163C2u);
  // One byte cannot hold a status word. The test asks only for some error, not a particular code.
  EXPECT_NE(CheckStatusWord(refused, 1), 0u);
}

}  // namespace
}  // namespace vireo

// A virtual interface's tag may begin another's; only a path that ends at
// the interface-class brace may match a longer entry.
TEST(ListedEntryMatchesTest, VirtualTagsMatchWholeHidPathsByPrefix) {
  struct Case {
    const char* entry;
    const char* path;
    bool matches;
  };
  // K1 begins K10, yet they must stay distinct. The entry with an extra x after the brace does
  // match, because its path ends at the brace. An empty path matches nothing, although it is a
  // prefix of every entry.
  const Case cases[] = {
      {R"(\\?\vhid#vid_2c7b&pid_fc26&mi_00#K1)", R"(\\?\vhid#vid_2c7b&pid_fc26&mi_00#K1)", true},
      {R"(\\?\vhid#vid_2c7b&pid_fc26&mi_00#K10)", R"(\\?\vhid#vid_2c7b&pid_fc26&mi_00#K1)", false},
      {R"(\\?\hid#vid_2c7b&pid_f025#0003:2c7b:f025.0001#{4d1e55b2-f16f-11cf-88cb-001111000030})",
       R"(\\?\hid#vid_2c7b&pid_f025#0003:2c7b:f025.0001#{4d1e55b2-f16f-11cf-88cb-001111000030})", true},
      {R"(\\?\hid#vid_2c7b&pid_f025#0003:2c7b:f025.0001#{4d1e55b2-f16f-11cf-88cb-001111000030}x)",
       R"(\\?\hid#vid_2c7b&pid_f025#0003:2c7b:f025.0001#{4d1e55b2-f16f-11cf-88cb-001111000030})", true},
      {R"(\\?\vhid#vid_2c7b&pid_fc26&mi_00#K1)", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vireo::ListedEntryMatches(c.entry, c.path), c.matches) << c.entry << " / " << c.path;
  }
}
