// The credential management request form and its reply readers on hand-made
// bytes: what a key may send, and what a hostile one may.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctap/CredentialManagement.h"
#include "support/Result.h"

namespace vireo {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kHash(32, 0xAB);
// {"id": "a.b"} and {"id": "a.b", "name": "N"}
const Bytes kRp = {0xA1, 0x62, 'i', 'd', 0x63, 'a', '.', 'b'};
const Bytes kRpNamed = {0xA2, 0x62, 'i', 'd', 0x63, 'a', '.', 'b', 0x64, 'n', 'a', 'm', 'e', 0x61, 'N'};

TEST(CredentialRequest, FormsAndAuthentication) {
  const uint8_t auth[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Bytes expected = {0x0A, 0xA3, 0x01, 0x01, 0x03, 0x01, 0x04, 0x50};
  expected.insert(expected.end(), auth, auth + 16);
  EXPECT_EQ(BuildCredentialManagementRequest(CredentialManagementForm::Command, 1, {}, auth), expected);
  EXPECT_EQ(BuildCredentialManagementRequest(CredentialManagementForm::Preview, 3, {}, nullptr),
            (Bytes{0x41, 0xA1, 0x01, 0x03}));
  EXPECT_EQ(BuildCredentialManagementRequest(CredentialManagementForm::Preview, 4, {0xA0}, nullptr),
            (Bytes{0x41, 0xA2, 0x01, 0x04, 0x02, 0xA0}));
  EXPECT_TRUE(BuildCredentialManagementRequest(CredentialManagementForm::None, 1, {}, auth).empty());
}

struct RpCase {
  const char* name;
  Bytes payload;
  uint32_t expected;
};

TEST(CredentialReplies, RelyingParty) {
  const std::vector<RpCase> cases = {
      {"Ordinary", Cat({{0x00, 0xA3, 0x03}, kRpNamed, {0x04, 0x58, 0x20}, kHash, {0x05, 0x02}}), 0},
      {"NoName", Cat({{0x00, 0xA3, 0x03}, kRp, {0x04, 0x58, 0x20}, kHash, {0x05, 0x02}}), 0},
      {"StatusNotZero", {0x2E}, 1},
      {"NoTotal", Cat({{0x00, 0xA2, 0x03}, kRp, {0x04, 0x58, 0x20}, kHash}), 1},
      {"ShortHash", Cat({{0x00, 0xA3, 0x03}, kRp, {0x04, 0x50}, Bytes(16, 1), {0x05, 0x02}}), 1},
      {"IdNotText", Cat({{0x00, 0xA3, 0x03, 0xA1, 0x62, 'i', 'd', 0x01, 0x04, 0x58, 0x20}, kHash, {0x05, 0x02}}), 1},
      {"TotalBeyond32Bits",
       Cat({{0x00, 0xA3, 0x03}, kRp, {0x04, 0x58, 0x20}, kHash, {0x05, 0x1B, 1, 0, 0, 0, 0, 0, 0, 0}}), 1},
      {"TextLongerThanTheReply", Cat({{0x00, 0xA3, 0x03, 0xA1, 0x62, 'i', 'd', 0x7A, 0x7F, 0xFF, 0xFF, 0xFF}}), 1},
      {"CutShort", Cat({{0x00, 0xA3, 0x03}, kRp, {0x04, 0x58, 0x20}, Bytes(10, 1)}), 1},
  };
  for (const RpCase& c : cases) {
    std::string rpId = "old", rpName = "old";
    Bytes hash;
    uint32_t total = 0;
    EXPECT_EQ(ReadRelyingPartyReply(c.payload.data(), static_cast<uint32_t>(c.payload.size()), &rpId, &rpName,
                                    &hash, &total),
              c.expected)
        << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(rpId, "a.b") << c.name;
      EXPECT_EQ(total, 2u) << c.name;
      EXPECT_EQ(hash, kHash) << c.name;
    }
  }
}

TEST(CredentialReplies, Credential) {
  // {6: {"id": h'01', "name": "u"}, 7: {"id": ID, "type": "public-key"}, 9: 1}
  const auto reply = [](const Bytes& id) {
    return Cat({{0x00, 0xA3, 0x06, 0xA2, 0x62, 'i', 'd', 0x41, 0x01, 0x64, 'n', 'a', 'm', 'e', 0x61, 'u', 0x07, 0xA2,
                 0x62, 'i', 'd'},
                id,
                {0x64, 't', 'y', 'p', 'e', 0x6A, 'p', 'u', 'b', 'l', 'i', 'c', '-', 'k', 'e', 'y', 0x09, 0x01}});
  };
  PasskeyCredential c;
  uint32_t total = 0;
  Bytes ok = reply({0x42, 0xCC, 0xDD});
  ASSERT_EQ(ReadCredentialReply(ok.data(), static_cast<uint32_t>(ok.size()), &c, &total), 0u);
  EXPECT_EQ(c.credentialId, (Bytes{0xCC, 0xDD}));
  EXPECT_EQ(c.userId, (Bytes{0x01}));
  EXPECT_EQ(c.userName, "u");
  EXPECT_EQ(total, 1u);
  for (const Bytes& id : {Bytes{0x40}, Cat({{0x59, 0x01, 0x00}, Bytes(256, 7)}), Bytes{0x61, 'x'}}) {
    const Bytes bad = reply(id);
    EXPECT_EQ(ReadCredentialReply(bad.data(), static_cast<uint32_t>(bad.size()), &c, &total), 1u)
        << "an id that is empty, longer than 255 bytes or not bytes";
  }
  // A user name that is not UTF-8: "u" made C3 28.
  Bytes badName = reply({0x42, 0xCC, 0xDD});
  ASSERT_EQ(badName[14], 0x61);
  badName[14] = 0x62;
  badName[15] = 0xC3;
  badName.insert(badName.begin() + 16, 0x28);
  EXPECT_EQ(ReadCredentialReply(badName.data(), static_cast<uint32_t>(badName.size()), &c, &total), 1u);
}

TEST(CredentialReplies, FormFromGetInfo) {
  // {4: {"credMgmt": true}} / {"credentialMgmtPreview": true} / {"credMgmt": false}
  const Bytes command = {0x00, 0xA1, 0x04, 0xA1, 0x68, 'c', 'r', 'e', 'd', 'M', 'g', 'm', 't', 0xF5};
  Bytes preview = {0x00, 0xA1, 0x04, 0xA1, 0x75};
  for (char ch : std::string("credentialMgmtPreview")) preview.push_back(static_cast<uint8_t>(ch));
  preview.push_back(0xF5);
  Bytes off = command;
  off.back() = 0xF4;
  EXPECT_EQ(ReadCredentialManagementForm(command.data(), static_cast<uint32_t>(command.size())),
            CredentialManagementForm::Command);
  EXPECT_EQ(ReadCredentialManagementForm(preview.data(), static_cast<uint32_t>(preview.size())),
            CredentialManagementForm::Preview);
  EXPECT_EQ(ReadCredentialManagementForm(off.data(), static_cast<uint32_t>(off.size())),
            CredentialManagementForm::None);
  EXPECT_EQ(ReadCredentialManagementForm(command.data(), 8), CredentialManagementForm::None) << "cut short";
  // A float where a boolean belongs is no "true", and no reason to stop.
  Bytes asFloat = command;
  asFloat.back() = 0xF9;
  asFloat.insert(asFloat.end(), {0x3C, 0x00});
  EXPECT_EQ(ReadCredentialManagementForm(asFloat.data(), static_cast<uint32_t>(asFloat.size())),
            CredentialManagementForm::None);
}

}  // namespace
}  // namespace vireo
