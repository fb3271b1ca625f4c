// Credential management through the library against the virtual key: the
// 0x0A command on a CTAP 2.1 key over CTAPHID, the 0x41 preview over CTAPHID
// and over feature-report pass-through, and a key without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ctap/ClientPin.h"
#include "ctap/CredentialManagement.h"
#include "device/ToolDriver.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"

namespace vireo {
namespace {

namespace vk = ::vireo::vk;

vk::StoredCredential Stored(uint8_t u1Seed, const std::string& rpId, const std::string& user, bool discoverable = true) {
  vk::StoredCredential c;
  c.id.assign(32, u1Seed);
  c.rpId = rpId;
  c.rpName = rpId == "example.com" ? "Example" : "";
  c.userId = {u1Seed, 0x01};
  c.userName = user;
  c.displayName = user.empty() ? "" : "Display " + user;
  c.privateKey.assign(32, 0x11);
  c.publicKey.assign(64, 0x22);
  c.discoverable = discoverable;
  return c;
}

struct FormCase {
  const char* preset;
  CredentialManagementForm form;
};

class CredentialManagementOnKey : public test::VirtualKeyFixture, public ::testing::WithParamInterface<FormCase> {
 protected:
  void TearDown() override {
    io_.reset();
    if (handle_ != 0) tool::FidoHIDDisconnect(handle_);
    test::VirtualKeyFixture::TearDown();
  }
  IDeviceIo& Connect(vk::VirtualKey& key) {
    const auto interfaces = key.Interfaces();
    EXPECT_EQ(tool::FidoHIDConnect(interfaces.at(0).devicePath.c_str(), &handle_), 0u);
    io_ = tool::FindDeviceIo(handle_);
    return *io_;
  }
  // PIN 1234, the form read from the key and a token for it.
  void Prepare(IDeviceIo& io) {
    ASSERT_EQ(FidoSetPin(io, "1234", 4), 0u);
    ASSERT_EQ(FidoCredentialManagementForm(io, &form_), 0u);
    ASSERT_EQ(form_, GetParam().form);
    tokenLength_ = sizeof token_;
    ASSERT_EQ(FidoGetCredentialManagementToken(io, form_, "1234", 4, token_, &tokenLength_), 0u);
  }

  tool::DeviceHandle handle_ = 0;
  std::shared_ptr<IDeviceIo> io_;
  CredentialManagementForm form_ = CredentialManagementForm::None;
  uint8_t token_[32] = {};
  uint32_t tokenLength_ = 0;
};

TEST_P(CredentialManagementOnKey, ListsRenamesAndDeletes) {
  vk::VirtualKey& key = StartKey(GetParam().preset);
  key.EditState([](vk::KeyState& s) {
    s.credentials.credentials = {Stored(1, "example.com", "alice"), Stored(2, "example.org", ""),
                                 Stored(3, "example.com", "bob"), Stored(4, "example.net", "hidden", false)};
  });
  IDeviceIo& io = Connect(key);
  Prepare(io);

  PasskeyList list;
  ASSERT_EQ(FidoCredentialsList(io, form_, token_, tokenLength_, &list), 0u);
  EXPECT_EQ(list.existing, 3u);
  EXPECT_EQ(list.remaining, 21u);
  ASSERT_EQ(list.credentials.size(), 3u);
  EXPECT_EQ(list.credentials[0].rpId, "example.com");
  EXPECT_EQ(list.credentials[0].rpName, "Example");
  EXPECT_EQ(list.credentials[0].userName, "alice");
  EXPECT_EQ(list.credentials[0].displayName, "Display alice");
  EXPECT_EQ(list.credentials[0].credentialId, std::vector<uint8_t>(32, 1));
  EXPECT_EQ(list.credentials[0].userId, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(list.credentials[1].userName, "bob");
  EXPECT_EQ(list.credentials[2].rpId, "example.org");
  EXPECT_EQ(list.credentials[2].userName, "");

  ASSERT_EQ(FidoCredentialUpdateUser(io, form_, token_, tokenLength_, std::vector<uint8_t>(32, 3), {3, 1}, "robert",
                                     ""),
            0u);
  ASSERT_EQ(FidoCredentialDelete(io, form_, token_, tokenLength_, std::vector<uint8_t>(32, 1)), 0u);
  EXPECT_EQ(FidoCredentialDelete(io, form_, token_, tokenLength_, std::vector<uint8_t>(32, 1)), 0x2Eu)
      << "gone already";
  EXPECT_EQ(FidoCredentialDelete(io, form_, token_, tokenLength_, std::vector<uint8_t>(32, 4)), 0x2Eu)
      << "not a discoverable credential";

  const vk::KeyState state = key.State();
  ASSERT_EQ(state.credentials.credentials.size(), 3u);
  EXPECT_TRUE(std::none_of(state.credentials.credentials.begin(), state.credentials.credentials.end(),
                           [](const vk::StoredCredential& c) { return c.id == std::vector<uint8_t>(32, 1); }));
  const auto bob = std::find_if(state.credentials.credentials.begin(), state.credentials.credentials.end(),
                                [](const vk::StoredCredential& c) { return c.id == std::vector<uint8_t>(32, 3); });
  ASSERT_NE(bob, state.credentials.credentials.end());
  EXPECT_EQ(bob->userName, "robert");
  EXPECT_EQ(bob->displayName, "") << "left out: removed";

  uint32_t existing = 0, remaining = 0;
  ASSERT_EQ(FidoCredentialsMetadata(io, form_, token_, tokenLength_, &existing, &remaining), 0u);
  EXPECT_EQ(existing, 2u);
  EXPECT_EQ(remaining, 22u);
  uint8_t wrong[32];
  std::memcpy(wrong, token_, sizeof wrong);
  wrong[0] ^= 1;
  EXPECT_EQ(FidoCredentialsMetadata(io, form_, wrong, tokenLength_, &existing, &remaining), 0x33u);
}

TEST_P(CredentialManagementOnKey, AnEmptyKeyListsNothing) {
  vk::VirtualKey& key = StartKey(GetParam().preset);
  IDeviceIo& io = Connect(key);
  Prepare(io);
  PasskeyList list;
  list.credentials.resize(2);
  ASSERT_EQ(FidoCredentialsList(io, form_, token_, tokenLength_, &list), 0u);
  EXPECT_TRUE(list.credentials.empty());
  EXPECT_EQ(list.existing, 0u);
  EXPECT_EQ(list.remaining, 25u);
}

INSTANTIATE_TEST_SUITE_P(Forms, CredentialManagementOnKey,
                         ::testing::Values(FormCase{"ctaphid", CredentialManagementForm::Command},
                                           FormCase{"gm", CredentialManagementForm::Preview},
                                           FormCase{"feature", CredentialManagementForm::Preview}),
                         [](const auto& testInfo) { return std::string(testInfo.param.preset); });

class NoCredentialManagement : public test::VirtualKeyFixture {};

TEST_F(NoCredentialManagement, IsNotSupportedBeforeAnythingIsSent) {
  vk::VirtualKey& key = StartKey("bio", [](vk::KeyOptions& o) {
    o.preset.capabilities.standardBioPermissionOnly = true;
  });
  tool::DeviceHandle handle = 0;
  std::string path;
  for (const auto& iface : key.Interfaces()) {
    if (iface.spec.transport == vk::InterfaceTransport::Ctaphid) path = iface.devicePath;
  }
  ASSERT_EQ(tool::FidoHIDConnect(path.c_str(), &handle), 0u);
  auto io = tool::FindDeviceIo(handle);
  CredentialManagementForm form = CredentialManagementForm::Command;
  ASSERT_EQ(FidoCredentialManagementForm(*io, &form), 0u);
  EXPECT_EQ(form, CredentialManagementForm::None);
  key.ClearTrace();
  uint8_t token[32] = {1};
  uint32_t tokenLength = sizeof token;
  PasskeyList list;
  EXPECT_EQ(FidoGetCredentialManagementToken(*io, form, "1234", 4, token, &tokenLength), result::kNotAvailable);
  EXPECT_EQ(FidoCredentialsList(*io, form, token, 32, &list), result::kNotAvailable);
  EXPECT_EQ(FidoCredentialDelete(*io, form, token, 32, std::vector<uint8_t>(32, 1)), result::kNotAvailable);
  EXPECT_FALSE(test::AnyHostMessage(key.Trace()));
  io.reset();
  tool::FidoHIDDisconnect(handle);
}

}  // namespace
}  // namespace vireo
