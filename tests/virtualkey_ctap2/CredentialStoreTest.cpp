// The key's credentials beyond what a client sees: kept in the state file,
// gone after a reset, and no credential management on a model without it.
#include <gtest/gtest.h>

#include <string>

#include "support/VirtualKeyFixture.h"
#include "virtualkey/KeyState.h"

namespace vireo::test {
namespace {

vk::StoredCredential Sample(uint8_t u1Seed) {
  vk::StoredCredential c;
  c.id.assign(32, u1Seed);
  c.rpId = "example.com";
  c.rpName = "Example Inc.";
  c.userId = {0x00, 0xFF, u1Seed};
  c.userName = "alice@example.com";
  c.displayName = "Alice Example";
  c.privateKey.assign(32, 0x11);
  c.publicKey.assign(64, 0x22);
  c.u4SignCount = 4000000000u;
  c.discoverable = u1Seed % 2 == 0;
  return c;
}

TEST(CredentialStore, SurvivesTheStateFile) {
  vk::KeyState state;
  state.credentials.credentials = {Sample(2), Sample(3)};
  vk::KeyState loaded;
  std::string error;
  ASSERT_TRUE(vk::ParseKeyState(vk::SerializeKeyState(state), loaded, error)) << error;
  ASSERT_EQ(loaded.credentials.credentials.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const vk::StoredCredential& a = state.credentials.credentials[i];
    const vk::StoredCredential& b = loaded.credentials.credentials[i];
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.rpId, b.rpId);
    EXPECT_EQ(a.rpName, b.rpName);
    EXPECT_EQ(a.userId, b.userId);
    EXPECT_EQ(a.userName, b.userName);
    EXPECT_EQ(a.displayName, b.displayName);
    EXPECT_EQ(a.privateKey, b.privateKey);
    EXPECT_EQ(a.publicKey, b.publicKey);
    EXPECT_EQ(a.u4SignCount, b.u4SignCount);
    EXPECT_EQ(a.discoverable, b.discoverable);
  }
  EXPECT_EQ(loaded.credentials.Remaining(), 23u);
}

class CredentialKey : public VirtualKeyFixture {};

TEST_F(CredentialKey, ResetRemovesEveryCredential) {
  vk::VirtualKey& key = StartKey("ctaphid");
  key.EditState([](vk::KeyState& s) { s.credentials.credentials = {Sample(2), Sample(4)}; });
  ASSERT_EQ(key.RunCtap2(0x07, {}).u1Status, 0);
  EXPECT_TRUE(key.State().credentials.credentials.empty());
}

// Each model takes one form of the command; the other is unknown to it.
TEST_F(CredentialKey, EachModelTakesItsOwnFormOnly) {
  struct Case {
    const char* preset;
    bool standardOnly;
    uint8_t u1Command;  // the form the model takes; 0: none
  };
  for (const Case& c : {Case{"ctaphid", false, 0x0A}, Case{"gm", false, 0x41}, Case{"bio", true, 0}}) {
    SCOPED_TRACE(c.preset);
    vk::VirtualKey& key = StartKey(c.preset, [&](vk::KeyOptions& o) {
      o.preset.capabilities.standardBioPermissionOnly = c.standardOnly;
    });
    const std::vector<uint8_t> metadata{0xA1, 0x01, 0x01};  // {1: getCredsMetadata}, no token
    for (uint8_t u1Command : {uint8_t{0x0A}, uint8_t{0x41}}) {
      EXPECT_EQ(key.RunCtap2(u1Command, metadata).u1Status, u1Command == c.u1Command ? 0x36 : 0x01)
          << "command " << int{u1Command};
    }
    Environment().StopKey(key);
  }
}

}  // namespace
}  // namespace vireo::test
