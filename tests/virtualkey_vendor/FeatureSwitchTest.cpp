// The feature switch: the key stores the functions, answers 90 00, leaves
// the bus and comes back with the interfaces a real key of its kind shows.
#include <gtest/gtest.h>

#include "VendorKeyTestSupport.h"
#include "virtualkey/VendorModule.h"

namespace vireo::test {
namespace {

// The tests compare whole interface lists, so order counts as well: the feature interface, number
// 0, stands before CTAPHID, number 1. A key with a single interface carries -1 instead of a
// number.
const vk::InterfaceSpec kMi00Feature{0, vk::InterfaceTransport::FeatureReport};
const vk::InterfaceSpec kMi01Ctaphid{1, vk::InterfaceTransport::Ctaphid};
const vk::InterfaceSpec kSingleCtaphid{-1, vk::InterfaceTransport::Ctaphid};

// A set bit in the mask switches a function off: 0x01 is FIDO, 0x02 is OTP, so 0x00 turns both on
// and 0x03 both off. The fifth byte is the data length, fixed at one.
Bytes SwitchApdu(uint8_t mask) { return {0x80, 0xC5, 0x02, 0x01, 0x01, mask}; }

class FeatureSwitchTest : public VirtualKeyFixture {};

TEST_F(FeatureSwitchTest, CompositeKeyWithoutFidoKeepsItsFeatureInterfaceAsMi00) {
  vk::VirtualKey& key = StartKey("bio");
  // The watch has to exist before the switch is sent; the key may be back before the test gets to
  // NextPlug.
  PlugWatch watch(key);
  {
    // The client lives only in this block because its interface disappears with the switch. The
    // answer is read through it first: the key replies before it leaves the bus.
    CtaphidClient client(SocketOf(key, vk::InterfaceTransport::Ctaphid));
    EXPECT_EQ(Hex(CtaphidApdu(client, 0xC1, SwitchApdu(0x01))), "90 00");
  }
  const auto without = watch.NextPlug();
  ASSERT_TRUE(without) << "the key did not come back";
  EXPECT_EQ(*without, std::vector<vk::InterfaceSpec>{kMi00Feature});
  ASSERT_EQ(key.Interfaces().size(), 1u);
  EXPECT_NE(key.Interfaces()[0].devicePath.find("mi_00"), std::string::npos) << key.Interfaces()[0].devicePath;
  EXPECT_FALSE(key.State().fidoEnabled);
  EXPECT_TRUE(key.State().otpEnabled);

  // Still reachable through feature reports: it reports FIDO2 off and takes the switch back.
  FeatureClient feature(SocketOf(key, vk::InterfaceTransport::FeatureReport));
  ASSERT_TRUE(feature.Connected());
  const Bytes block = feature.Transmit(kConfigBlockApdu);
  // Ten bytes of block and the status word 90 00. Byte 0 reads back like the switch mask, so 0x01
  // means that FIDO is off.
  ASSERT_EQ(block.size(), 12u);
  EXPECT_EQ(block[0], 0x01);
  // With CTAPHID gone, this interface is the only way to bring FIDO back.
  EXPECT_EQ(Hex(feature.Transmit(SwitchApdu(0x00))), "90 00");
  const auto with = watch.NextPlug();
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, (std::vector<vk::InterfaceSpec>{kMi00Feature, kMi01Ctaphid}));
  EXPECT_TRUE(key.State().fidoEnabled);
}

TEST_F(FeatureSwitchTest, SingleInterfaceKeyKeepsItAndRefusesCtap2) {
  vk::VirtualKey& key = StartKey("ctaphid");
  PlugWatch watch(key);
  {
    CtaphidClient client(SocketOf(key, vk::InterfaceTransport::Ctaphid));
    EXPECT_EQ(Hex(CtaphidApdu(client, 0xC1, SwitchApdu(0x01))), "90 00");
  }
  // Even with an unchanged interface list the key leaves and returns, so the test waits for the
  // plug before it opens a new client.
  const auto after = watch.NextPlug();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::vector<vk::InterfaceSpec>{kSingleCtaphid});
  EXPECT_FALSE(key.State().fidoEnabled);

  CtaphidClient client(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  const Bytes block = CtaphidApdu(client, 0xC1, kConfigBlockApdu);
  ASSERT_EQ(block.size(), 12u);
  EXPECT_EQ(block[0], 0x01);
  // authenticatorGetInfo: the authenticator is switched off.
  const uint32_t cid = client.Init();
  // 0x90 is the CTAPHID CBOR command and 0x04 asks for authenticatorGetInfo. The interface still
  // carries the message, but the answer is the lone CTAP status 01, invalid command, with no CBOR
  // behind it.
  auto info = client.Exchange(cid, 0x90, {0x04});
  ASSERT_TRUE(info);
  EXPECT_EQ(Hex(info->payload), "01");
}

TEST_F(FeatureSwitchTest, EverySwitchReenumerates) {
  // OTP off changes no interface, but the key still restarts its USB function.
  vk::VirtualKey& key = StartKey("pro");
  PlugWatch watch(key);
  // RunBytes is given the key and a route instead of a socket, so no client has to be reopened
  // between the two switches.
  EXPECT_EQ(RunBytes(key, SwitchApdu(0x02), vk::ApduRoute::FeatureReport).u2Sw, 0x9000);
  const auto after = watch.NextPlug();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (std::vector<vk::InterfaceSpec>{kMi00Feature, kMi01Ctaphid}));
  EXPECT_TRUE(key.State().fidoEnabled);
  EXPECT_FALSE(key.State().otpEnabled);
  EXPECT_EQ(RunBytes(key, kConfigBlockApdu).data.at(0), 0x02);

  // Both off: the management interface stays.
  EXPECT_EQ(RunBytes(key, SwitchApdu(0x03), vk::ApduRoute::FeatureReport).u2Sw, 0x9000);
  const auto bothOff = watch.NextPlug();
  ASSERT_TRUE(bothOff);
  // CTAPHID goes because of the FIDO bit in 0x03; the OTP bit alone left both interfaces in place
  // above.
  EXPECT_EQ(*bothOff, std::vector<vk::InterfaceSpec>{kMi00Feature});
  EXPECT_EQ(RunBytes(key, kConfigBlockApdu).data.at(0), 0x03);
}

TEST_F(FeatureSwitchTest, MalformedSwitchChangesNothing) {
  vk::VirtualKey& key = StartKey("bio");
  // Unknown mask bits give 6A80, a data length other than one gives 6700. 0x81 pairs the valid
  // FIDO bit with an unknown one, so a switch that applied the bits it knows would show up in the
  // state below.
  const std::pair<Bytes, uint16_t> cases[] = {
      {SwitchApdu(0x04), 0x6A80},
      {SwitchApdu(0x81), 0x6A80},
      {{0x80, 0xC5, 0x02, 0x01, 0x02, 0x01, 0x00}, 0x6700},
      {{0x80, 0xC5, 0x02, 0x01, 0x00}, 0x6700},
  };
  for (const auto& [apdu, u2Sw] : cases) {
    EXPECT_EQ(RunBytes(key, apdu).u2Sw, u2Sw) << Hex(apdu);
  }
  // Read once after all four commands, so a change left behind by one of them is caught here.
  const vk::KeyState state = key.State();
  EXPECT_TRUE(state.fidoEnabled);
  EXPECT_TRUE(state.otpEnabled);
  EXPECT_TRUE(state.interfaces.empty()) << "a refused switch asked for a re-enumeration: " << state.interfaces;
}

TEST_F(FeatureSwitchTest, InterfacesOfEveryPreset) {
  for (const vk::KeyPreset& preset : vk::AllPresets()) {
    EXPECT_EQ(vk::InterfacesWithFido(preset, true), preset.interfaces) << preset.name;
    // No key is started here; the function alone works out the list. A preset with several
    // interfaces shrinks to the feature interface, while one with a single interface keeps it,
    // whatever its transport.
    const auto without = vk::InterfacesWithFido(preset, false);
    if (preset.interfaces.size() > 1) {
      EXPECT_EQ(without, std::vector<vk::InterfaceSpec>{kMi00Feature}) << preset.name;
    } else {
      EXPECT_EQ(without, preset.interfaces) << preset.name;
    }
  }
}

TEST_F(FeatureSwitchTest, SwitchedKeyComesBackAsItWasAfterARestart) {
  const std::string stateFile = VhidDir() + "/bio.state";
  {
    // Both keys of this test are given the same state file, which is what carries the switch from
    // one to the other.
    vk::VirtualKey& key = StartKey("bio", [&](vk::KeyOptions& o) { o.stateFile = stateFile; });
    PlugWatch watch(key);
    EXPECT_EQ(RunBytes(key, SwitchApdu(0x01)).u2Sw, 0x9000);
    ASSERT_TRUE(watch.NextPlug());
    // The first key is stopped before the second starts on the same file. The reference is not
    // used after this.
    Environment().StopKey(key);
  }
  vk::VirtualKey& key = StartKey("bio", [&](vk::KeyOptions& o) { o.stateFile = stateFile; });
  // No switch was sent to this key, and a bio key starts with two interfaces, so the single one
  // must come from the stored state.
  ASSERT_EQ(key.Interfaces().size(), 1u);
  EXPECT_EQ(key.Interfaces()[0].spec, kMi00Feature);
  EXPECT_FALSE(key.State().fidoEnabled);
}

}  // namespace
}  // namespace vireo::test
