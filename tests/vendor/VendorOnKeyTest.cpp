// The vendor operations against the virtual key over vhid: paths by kind,
// fresh-channel failures, sealed writes, the identity read and the switch.
// Tests that need the key's vendor command set skip while the key answers
// those commands with 6D 00 (instruction not supported).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctap/ClientPin.h"
#include "transport/Driver.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"
#include "device/DevInfo.h"
#include "mgmt/LegacyFingerprint.h"
#include "mgmt/VendorCommand.h"

namespace vireo {
namespace {

using test::vk::InterfaceTransport;
namespace vkns = ::vireo::vk;

constexpr uint32_t kInstructionNotSupported = result::kStatusWordBase + 0x6D00;

// A key with only its built-in commands: it refuses every vendor command
// with 6D 00, as a key of another family would.
void WithoutVendorCommands(vkns::KeyOptions& options) { options.standardModules = false; }

class VendorOnKeyTest : public test::VirtualKeyFixture {
 protected:
  // Starts the preset and connects the tool's driver to its interface of
  // the given transport.
  Driver& Open(const std::string& preset, InterfaceTransport transport,
               const std::function<void(vkns::KeyOptions&)>& adjust = {}) {
    vkns::VirtualKey& key = StartKey(preset, adjust);
    for (const auto& plugged : key.Interfaces()) {
      if (plugged.spec.transport != transport) continue;
      driver_ = std::make_unique<Driver>(Program::Tool);
      EXPECT_EQ(driver_->Connect(plugged.devicePath.c_str()), result::kOk) << plugged.devicePath;
      return *driver_;
    }
    ADD_FAILURE() << preset << " has no interface of that transport";
    driver_ = std::make_unique<Driver>(Program::Tool);
    return *driver_;
  }

  // Whether the key answers the vendor management commands at all.
  static bool KeyTakesVendorCommands(IDeviceIo& io) {
    std::vector<uint8_t> data;
    return PlainCommand(io, BuildApdu(0x80, 0xC5, 0x01, 0x00, nullptr, 0), data) != kInstructionNotSupported;
  }

  // Host-to-key reports (after their report id) that the key received.
  std::vector<std::vector<uint8_t>> HostReports() {
    std::vector<std::vector<uint8_t>> reports;
    for (const auto& entry : Key().Trace()) {
      if (entry.direction != vkns::TraceDirection::HostToKey) continue;
      // Output and feature reports the host sent: report id, then 64 bytes.
      if ((entry.type != 'W' && entry.type != 'S') || entry.body.size() != 65) continue;
      reports.emplace_back(64);
      std::memcpy(reports.back().data(), entry.body.data() + 1, 64);
    }
    return reports;
  }

  // CTAPHID initialization packets from the host with this command byte.
  std::vector<std::vector<uint8_t>> HostFrames(uint8_t command) {
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& report : HostReports()) {
      if (report.size() >= 7 && report[4] == command) frames.push_back(report);
    }
    return frames;
  }

  // Whether a host report carries `bytes` at `offset` (the start of the
  // payload: 7 for a CTAPHID initialization packet, 3 for a feature chunk).
  bool SentAt(size_t offset, const std::vector<uint8_t>& bytes) {
    for (const auto& report : HostReports()) {
      if (report.size() >= offset + bytes.size() && std::equal(bytes.begin(), bytes.end(), report.begin() + offset)) {
        return true;
      }
    }
    return false;
  }

  // A plain APDU exchange that only works in APDU mode: proves raw-frame mode is off.
  static uint32_t PlainGetChallenge(IDeviceIo& io) {
    std::vector<uint8_t> data;
    const uint32_t rc = PlainCommand(io, {0x00, 0x84, 0x00, 0x00, 0x08}, data);
    return rc == result::kOk && data.size() != 8 ? result::kUnexpectedReply : rc;
  }

  std::unique_ptr<Driver> driver_;
};

// --- GET CHALLENGE ---------------------------------------------------------------

TEST_F(VendorOnKeyTest, GetRandomTakesThePlainPathOnFeatureKeys) {
  Driver& io = Open("feature", InterfaceTransport::FeatureReport);
  uint8_t first[32] = {}, second[32] = {};
  ASSERT_EQ(FidoGetRandom(io, first, 32), result::kOk);
  ASSERT_EQ(FidoGetRandom(io, second, 32), result::kOk);
  EXPECT_NE(0, std::memcmp(first, second, 32));
  EXPECT_TRUE(SentAt(3, {0x00, 0x84, 0x00, 0x00, 0x20}));
}

TEST_F(VendorOnKeyTest, GetRandomOpensItsOwnChannelOnCtaphidKeys) {
  Driver& io = Open("ctaphid", InterfaceTransport::Ctaphid);
  Key().ClearTrace();  // the tool's connect step sent its own INIT
  uint8_t first[32] = {}, second[32] = {};
  ASSERT_EQ(FidoGetRandom(io, first, 32), result::kOk);
  ASSERT_EQ(FidoGetRandom(io, second, 32), result::kOk);
  EXPECT_NE(0, std::memcmp(first, second, 32));
  // Each call: INIT with the fixed nonce on the broadcast channel, then the APDU in a 0xC1 frame.
  const auto inits = HostFrames(0x86);
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(inits[0].begin(), inits[0].begin() + 15),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                  0x77, 0x88}));
  EXPECT_TRUE(SentAt(4, {0xC1, 0x00, 0x05, 0x00, 0x84, 0x00, 0x00, 0x20}));
  EXPECT_EQ(PlainGetChallenge(io), result::kOk);  // raw-frame mode is off again
}

TEST_F(VendorOnKeyTest, GetRandomRefusesBadArgumentsBeforeSending) {
  Driver& io = Open("feature", InterfaceTransport::FeatureReport);
  Key().ClearTrace();
  uint8_t out[32];
  EXPECT_EQ(FidoGetRandom(io, nullptr, 32), result::kBadArgument);
  EXPECT_EQ(FidoGetRandom(io, out, 0), result::kBadArgument);
  EXPECT_EQ(FidoGetRandom(io, out, 256), result::kBadArgument);
  EXPECT_TRUE(HostReports().empty());
}

// --- fresh channel: a bad INIT reply ends the operation, raw mode off ---------------

TEST_F(VendorOnKeyTest, BadInitReplyEndsEveryFreshChannelOperation) {
  Driver& io = Open("ctaphid", InterfaceTransport::Ctaphid);
  struct Case {
    const char* operation;
    std::function<uint32_t()> run;
    uint32_t expected;
  };
  uint8_t random[32];
  const uint8_t secret[2] = {0x00, 0x00};
  FidoDevInfo info{};
  const Case cases[] = {
      {"FidoGetDevInfo", [&] { return FidoGetDevInfo(io, Program::Tool, &info); }, result::kTransportFailure},
      {"FidoSetFeatures", [&] { return FidoSetFeatures(io, 1, 1); }, result::kTransportFailure},
      {"FidoGetRandom", [&] { return FidoGetRandom(io, random, 32); }, result::kUnexpectedReply},
      {"SealedWrite (HOTP slot)",
       [&] { return SealedWrite(io, 0x00, 0x00, secret, 2, vendor::kHotpSlotVector.data()); },
       result::kUnexpectedReply},
  };
  for (const auto& c : cases) {
    // The key answers the INIT with CTAPHID_ERROR on the broadcast channel.
    Key().EditFaults([](vkns::FaultPlan& plan) { plan.errorInsteadOfReply = 0x7F; });
    Key().ClearTrace();
    EXPECT_EQ(c.run(), c.expected) << c.operation;
    EXPECT_TRUE(HostFrames(0xC1).empty()) << c.operation << ": a vendor frame followed a bad INIT";
    EXPECT_EQ(PlainGetChallenge(io), result::kOk) << c.operation << ": raw-frame mode left on";
  }
}

// --- sealed writes ------------------------------------------------------------

TEST_F(VendorOnKeyTest, SealedWriteRefusesBeforeSending) {
  for (auto [preset, transport] : {std::pair{"feature", InterfaceTransport::FeatureReport},
                                   std::pair{"ctaphid", InterfaceTransport::Ctaphid}}) {
    Driver& io = Open(preset, transport);
    Key().ClearTrace();
    const std::vector<uint8_t> plaintext(176, 0x41);
    EXPECT_EQ(SealedWrite(io, 0x00, 0x00, plaintext.data(), 176, vendor::kHotpSlotVector.data()),
              result::kBadArgument);
    EXPECT_EQ(SealedWrite(io, 0x05, 0x02, plaintext.data(), 176, vendor::kHotpSlotVector.data()),
              result::kBadArgument);
    EXPECT_EQ(SealedWrite(io, 0x05, 0x02, plaintext.data(), 16, nullptr), result::kBadArgument);
    EXPECT_EQ(SealedWrite(io, 0x05, 0x02, nullptr, 16, vendor::kHotpSlotVector.data()), result::kBadArgument);
    EXPECT_TRUE(HostReports().empty()) << preset;
    Environment().StopKey(Key());
  }
}

TEST_F(VendorOnKeyTest, AccountWriteRefusesAMalformedAccountVector) {
  Driver& io = Open("feature", InterfaceTransport::FeatureReport);
  const char* previous = std::getenv(vendor::kAccountIvVariable);
  const std::string saved = previous != nullptr ? previous : "";
  setenv(vendor::kAccountIvVariable, "not-a-vector", 1);
  Key().ClearTrace();
  const uint8_t record[16] = {};
  EXPECT_EQ(SealedAccountWrite(io, record, sizeof record), result::kBadArgument);
  EXPECT_TRUE(HostReports().empty());
  if (previous != nullptr) {
    setenv(vendor::kAccountIvVariable, saved.c_str(), 1);
  } else {
    unsetenv(vendor::kAccountIvVariable);
  }
}

// HOTP slot content: digits, secret length, secret (length 0 clears the slot).
std::vector<uint8_t> HotpSlotContent(size_t secretLength) {
  std::vector<uint8_t> content = {0x06, static_cast<uint8_t>(secretLength)};
  for (size_t i = 0; i < secretLength; ++i) content.push_back(static_cast<uint8_t>(0xA0 + i));
  return content;
}

// An account record of 175 bytes, the longest a sealed write carries: TOTP,
// HMAC-SHA-1, 30 s, 6 digits, no touch, a 64-byte issuer and name and a
// 38-byte secret.
std::vector<uint8_t> LongestAccountRecord() {
  std::vector<uint8_t> record = {0x01, 0xC1, 0x00, 0x1E, 0x06, 0x00};
  record.push_back(64);
  record.insert(record.end(), 64, 'i');
  record.push_back(64);
  record.insert(record.end(), 64, 'n');
  record.push_back(38);
  record.insert(record.end(), 38, 0x5A);
  return record;
}

void WithOtpFunctions(vkns::KeyOptions& options) {
  options.preset.capabilities.hotpSlot = true;
  options.preset.capabilities.totpStore = true;
}

TEST_F(VendorOnKeyTest, SealedWritesOfTwoSixteenAnd175BytesAreAccepted) {
  struct Write {
    const char* what;
    std::vector<uint8_t> plaintext;
    bool account;
    uint8_t lc;
  };
  const Write writes[] = {
      {"2-byte HOTP content", HotpSlotContent(0), false, 0x50},
      {"16-byte HOTP content", HotpSlotContent(14), false, 0x60},
      {"175-byte account record", LongestAccountRecord(), true, 0xF0},
  };
  for (auto [preset, transport] : {std::pair{"feature", InterfaceTransport::FeatureReport},
                                   std::pair{"ctaphid", InterfaceTransport::Ctaphid}}) {
    Driver& io = Open(preset, transport, WithOtpFunctions);
    ASSERT_TRUE(KeyTakesVendorCommands(io)) << "the virtual key does not answer vendor commands yet";
    const size_t apduOffset = transport == InterfaceTransport::Ctaphid ? 7 : 3;
    for (const Write& write : writes) {
      ASSERT_EQ(write.plaintext.size() == 175, write.account);
      Key().ClearTrace();
      const uint32_t length = static_cast<uint32_t>(write.plaintext.size());
      const uint32_t rc = write.account
                              ? SealedAccountWrite(io, write.plaintext.data(), length)
                              : SealedWrite(io, 0x00, 0x00, write.plaintext.data(), length,
                                            vendor::kHotpSlotVector.data());
      EXPECT_EQ(rc, result::kOk) << preset << ": " << write.what;
      const uint8_t p1 = write.account ? 0x05 : 0x00, p2 = write.account ? 0x02 : 0x00;
      EXPECT_TRUE(SentAt(apduOffset, {0x80, 0xC5, p1, p2, write.lc})) << preset << ": " << write.what;
      // The HOTP writes open their own channel on a CTAPHID key; account writes do not.
      // (Only CTAPHID reports carry a command byte; a feature-report chunk
      // holds ciphertext where a CTAPHID report has it.)
      if (transport == InterfaceTransport::Ctaphid) {
        EXPECT_EQ(HostFrames(0x86).size(), write.account ? 0u : 1u) << preset << ": " << write.what;
      }
    }
    const vkns::KeyState state = Key().State();
    EXPECT_EQ(state.otp.hotp.secret.size(), 14u) << preset;
    Environment().StopKey(Key());
  }
}

// --- identity --------------------------------------------------------------

// Model 0x85010000, firmware 2.1.5, fingerprint sensor on the legacy
// protocol, TOTP store and HOTP slot, PIN set: the block 00 0E 85 01 00 00 02 01 05 01.
void ReferenceKey(vkns::KeyOptions& options) {
  options.preset.u4ModelId = 0x85010000;
  options.preset.firmware = {2, 1, 5};
  options.preset.capabilities = {.nfc = false, .fingerprint = true, .newBioProtocol = false,
                                 .totpStore = true, .hotpSlot = true, .numericKeypadOption = false};
  options.serial = "VR-SERIAL1";
}

TEST_F(VendorOnKeyTest, IdentityReadDecodesTheReferenceBlockOnBothKinds) {
  for (auto [preset, transport] : {std::pair{"feature", InterfaceTransport::FeatureReport},
                                   std::pair{"ctaphid", InterfaceTransport::Ctaphid}}) {
    Driver& io = Open(preset, transport, ReferenceKey);
    ASSERT_TRUE(KeyTakesVendorCommands(io)) << "the virtual key does not answer vendor commands yet";
    ASSERT_EQ(FidoSetPin(io, "246810", 6), result::kOk) << preset;
    FidoDevInfo info{};
    ASSERT_EQ(FidoGetDevInfo(io, Program::Tool, &info), result::kOk) << preset;
    EXPECT_EQ(info.pinSet, 1) << preset;
    EXPECT_EQ(info.totpSupported, 1) << preset;
    EXPECT_EQ(info.vendorId, io.Source().vendorId);
    EXPECT_EQ(info.productId, io.Source().productId);
    EXPECT_EQ(info.kind, static_cast<int32_t>(io.Kind()));
    EXPECT_EQ(std::string(info.path), io.Source().path);
    EXPECT_EQ(info.pathLength, static_cast<int32_t>(io.Source().path.size()));
    EXPECT_EQ(info.fidoEnabled, 1) << preset;
    EXPECT_EQ(info.otpEnabled, 1) << preset;
    EXPECT_EQ(info.fingerprintCapable, 1) << preset;
    EXPECT_EQ(info.modelId, 0x85010000u) << preset;
    EXPECT_EQ(info.firmware, 0x020105u) << preset;
    EXPECT_EQ(info.hotpSupported, 1) << preset;
    EXPECT_EQ(info.newBioApi, 0) << preset;
    EXPECT_EQ(info.nfc, 0) << preset;
    EXPECT_EQ(info.pinBlocked, 0) << preset;
    EXPECT_EQ(info.hotpConfigured, 0) << preset;
    EXPECT_EQ(info.numericKeypad, 0) << preset;
    EXPECT_EQ(info.fingerprintCount, 0) << preset;  // the legacy list ran and is empty
    EXPECT_EQ(info.fingerprintEnrolled, 0) << preset;
    EXPECT_STREQ(info.serial, "VR-SERIAL1");
    EXPECT_EQ(info.serialLength, 10);
    EXPECT_EQ(FidoSerialText(info), "SN: VR-SERIAL1");
    // getInfo is read on CTAPHID keys only; it names alwaysUv (off).
    EXPECT_EQ(info.alwaysUvState, transport == InterfaceTransport::Ctaphid ? 0x80 : 0x00) << preset;

    // The companion: no getInfo, no USB ids, and models without the account
    // store (product ids 0xF0xx) lose the TOTP flag.
    FidoDevInfo companion{};
    ASSERT_EQ(FidoGetDevInfo(io, Program::Companion, &companion), result::kOk) << preset;
    EXPECT_EQ(companion.alwaysUvState, 0);
    EXPECT_EQ(companion.vendorId, 0);
    EXPECT_EQ(companion.totpSupported, transport == InterfaceTransport::Ctaphid ? 0 : 1) << preset;  // 0xF025 vs 0xE101
    EXPECT_EQ(companion.modelId, 0x85010000u);
    Environment().StopKey(Key());
  }
}

TEST_F(VendorOnKeyTest, SerialFallsBackToCommand89) {
  Driver& io = Open("ctaphid", InterfaceTransport::Ctaphid, ReferenceKey);
  ASSERT_TRUE(KeyTakesVendorCommands(io)) << "the virtual key does not answer vendor commands yet";
  // The configuration block and the 0xC1 serial frame get a bare status word.
  Key().EditFaults([](vkns::FaultPlan& plan) {
    plan.bareStatusReplies = 2;
    plan.u2BareStatusWord = 0x6D00;
  });
  Key().ClearTrace();
  FidoDevInfo info{};
  ASSERT_EQ(FidoGetDevInfo(io, Program::Companion, &info), result::kOk);
  EXPECT_EQ(info.modelId, 0u);  // the block's fields stay zero, the read went on
  EXPECT_EQ(HostFrames(0x89).size(), 1u);
  EXPECT_STREQ(info.serial, "VR-SERIAL1");
  EXPECT_EQ(info.serialLength, 10);
}

TEST_F(VendorOnKeyTest, UnansweredSerialOnCtaphidKeyFailsTheRead) {
  Driver& io = Open("ctaphid", InterfaceTransport::Ctaphid, WithoutVendorCommands);
  Key().ClearTrace();
  FidoDevInfo info{};
  EXPECT_EQ(FidoGetDevInfo(io, Program::Companion, &info), result::kTransportFailure);
  EXPECT_EQ(info.serialLength, 0);
  EXPECT_EQ(HostFrames(0x89).size(), 1u);  // asked again on 0x89 before giving up
  EXPECT_EQ(PlainGetChallenge(io), result::kOk);
}

TEST_F(VendorOnKeyTest, RefusedBlockOnFeatureKeyEndsTheRead) {
  Driver& io = Open("feature", InterfaceTransport::FeatureReport);
  Key().EditFaults([](vkns::FaultPlan& plan) {
    plan.bareStatusReplies = 1;
    plan.u2BareStatusWord = 0x6982;
  });
  FidoDevInfo info{};
  EXPECT_EQ(FidoGetDevInfo(io, Program::Tool, &info), result::kStatusWordBase + 0x6982);
  EXPECT_EQ(std::string(info.path), io.Source().path);  // filled as far as the read got
  EXPECT_EQ(info.kind, 0);
}

TEST_F(VendorOnKeyTest, LegacyListOfAKeyWithoutTemplatesIsEmpty) {
  Driver& io = Open("legacy-bio", InterfaceTransport::FeatureReport);
  ASSERT_TRUE(KeyTakesVendorCommands(io)) << "the virtual key does not answer vendor commands yet";
  EnrollmentList list;
  list.count = 7;
  ASSERT_EQ(FidoFpListLegacy(io, &list), result::kOk);
  EXPECT_EQ(list.count, 0);
}

TEST_F(VendorOnKeyTest, LegacyListRefusalLeavesTheListAlone) {
  Driver& io = Open("feature", InterfaceTransport::FeatureReport);
  Key().EditFaults([](vkns::FaultPlan& plan) {
    plan.bareStatusReplies = 1;
    plan.u2BareStatusWord = 0x6F00;
  });
  EnrollmentList list;
  list.count = 7;
  EXPECT_EQ(FidoFpListLegacy(io, &list), result::kStatusWordBase + 0x6F00);
  EXPECT_EQ(list.count, 7);
  EXPECT_TRUE(SentAt(3, {0x80, 0x57, 0x00, 0x80, 0x02, 0x00, 0x00}));
}

// --- feature switch ---------------------------------------------------------------

struct SwitchCase {
  const char* preset;
  InterfaceTransport transport;
  size_t apduOffset;        // where the APDU starts in the first report
  uint32_t refusedResult;   // what a key that refuses the command gives
};
const SwitchCase kSwitchCases[] = {
    {"feature", InterfaceTransport::FeatureReport, 3, kInstructionNotSupported},
    {"ctaphid", InterfaceTransport::Ctaphid, 7, result::kTransportFailure},
};

TEST_F(VendorOnKeyTest, SetFeaturesRefusedByTheKeyIsNeverSuccess) {
  for (const auto& c : kSwitchCases) {
    Driver& io = Open(c.preset, c.transport, WithoutVendorCommands);
    Key().ClearTrace();
    EXPECT_EQ(FidoSetFeatures(io, 1, 0), c.refusedResult) << c.preset;
    EXPECT_TRUE(SentAt(c.apduOffset, {0x80, 0xC5, 0x02, 0x01, 0x01, 0x02})) << c.preset;
    EXPECT_EQ(PlainGetChallenge(io), result::kOk) << c.preset;
    Environment().StopKey(Key());
  }
}

TEST_F(VendorOnKeyTest, SetFeaturesSwitchesTheKeysFunctions) {
  for (const auto& c : kSwitchCases) {
    Driver& io = Open(c.preset, c.transport);
    ASSERT_TRUE(KeyTakesVendorCommands(io)) << "the virtual key does not answer vendor commands yet";
    Key().ClearTrace();
    EXPECT_EQ(FidoSetFeatures(io, 0, 1), result::kOk) << c.preset;
    EXPECT_TRUE(SentAt(c.apduOffset, {0x80, 0xC5, 0x02, 0x01, 0x01, 0x01})) << c.preset;
    EXPECT_FALSE(Key().State().fidoEnabled) << c.preset;
    EXPECT_TRUE(Key().State().otpEnabled) << c.preset;
    Environment().StopKey(Key());
  }
}

}  // namespace
}  // namespace vireo
