// The virtual key's fingerprint sensor on its own, driven through the key's
// C++ entry points with a platform written from the protocol (nothing of the
// host library): bio enrollment under both command numbers, the token-less
// variant, UV retries, the older keys' APDUs and what the state file keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/VirtualKeyFixture.h"
#include "virtualkey/ControlServer.h"
#include "support/WaitFor.h"
#include "virtualkey_ctap2/PlatformHost.h"

namespace vireo::test {
namespace {

using namespace std::chrono_literals;

// These tests drive one virtual key's fingerprint functions directly, by CTAP2 command or APDU,
// and compare reply bytes and stored templates with fixed values. A test calls Start first,
// because Bio and PinToken work on the key and platform it sets. PinToken sets a PIN and fetches a
// token, and Bio signs its request with that token. Fingers are placed through the key or a
// control server, and EditState puts the key into a wanted state without going through the
// protocol.
class SensorTest : public VirtualKeyFixture {
 protected:
  vk::VirtualKey& Start(const std::string& preset, const std::function<void(vk::KeyOptions&)>& adjust = {}) {
    key_ = &StartKey(preset, adjust);
    platform_ = std::make_unique<Platform>(*key_);
    return *key_;
  }

  // A bio-enrollment request: {1: 1, 2: sub, 3: params, 4: 1, 5: auth} (no
  // auth when `token` is empty).
  vk::Ctap2Reply Bio(uint8_t command, uint64_t sub, std::optional<Bytes> params, const Bytes& token) {
    // The MAC covers 01, the subcommand and the parameter bytes. Subcommand 2 with IdParams(1)
    // signs 01 02 A1 01 42 00 01. The parameters are signed as given but sent after being parsed
    // and encoded again, so they should already be in the form that Encode produces; IdParams
    // ensures this by using Encode itself.
    CMap map;
    map.Put(1, CUint(1)).Put(2, CUint(sub));
    Bytes message = {0x01, static_cast<uint8_t>(sub)};
    if (params) {
      cbor_load_result loaded{};
      Cbor item(cbor_load(params->data(), params->size(), &loaded));
      map.Put(3, std::move(item));
      message.insert(message.end(), params->begin(), params->end());
    }
    // Keys 4 and 5 go in together or not at all, so an empty token gives a request with no sign of
    // authentication.
    if (!token.empty()) map.Put(4, CUint(1)).Put(5, CBytes(Hmac16(token, message)));
    return key_->RunCtap2(command, map.Encode());
  }
  // Template ids are two bytes on the wire, high byte first, with the high byte fixed at 0: id 1
  // becomes 00 01, as the enrollment replies show it.
  static Bytes IdParams(uint8_t id) {
    CMap p;
    p.Put(1, CBytes({0x00, id}));
    return p.Encode();
  }

  // Sets the PIN as well, so it suits a key that has none; a test wanting a second token asks the
  // platform directly. The checks are EXPECT because ASSERT can't be used in a function that
  // returns a value.
  Bytes PinToken(uint8_t permissions) {
    EXPECT_EQ(platform_->SetPin("1234"), 0);
    Bytes token;
    EXPECT_EQ(platform_->Token("1234", token, permissions), 0);
    return token;
  }

  // Not owned here. It follows Start but not StartKey, so a test can run a second key without
  // redirecting Bio.
  vk::VirtualKey* key_ = nullptr;
  std::unique_ptr<Platform> platform_;
};

TEST_F(SensorTest, StandardNumberingEnrollsWithItsOwnReplyKeys) {
  vk::VirtualKey& key = Start("bio");
  const Bytes token = PinToken(0x08);
  vk::Ctap2Reply reply = Bio(0x09, 1, std::nullopt, token);
  ASSERT_EQ(reply.u1Status, 0);
  Reply begun(reply.cbor);
  EXPECT_EQ(Reply::ByteString(begun.Get(4)), Bytes({0x00, 0x01}));
  EXPECT_EQ(Reply::Uint(begun.Get(5)), 0u);
  EXPECT_EQ(Reply::Uint(begun.Get(6)), 3u);
  // Beginning the enrollment reported three samples left, so the captures must report 2, 1 and 0.
  // The break at 0 comes before the unsigned counter could wrap.
  for (uint64_t left = 2;; --left) {
    reply = Bio(0x09, 2, IdParams(1), token);
    ASSERT_EQ(reply.u1Status, 0);
    EXPECT_EQ(Reply::Uint(Reply(reply.cbor).Get(6)), left);
    if (left == 0) break;
  }
  EXPECT_EQ(key.State().fingerprints.templates.size(), 1u);
  // The pre-release number answers the same under keys 1 to 3.
  reply = Bio(0x40, 1, std::nullopt, token);
  ASSERT_EQ(reply.u1Status, 0);
  EXPECT_EQ(Reply::ByteString(Reply(reply.cbor).Get(1)), Bytes({0x00, 0x02}));
  EXPECT_EQ(Reply::Uint(Reply(reply.cbor).Get(3)), 3u);
  EXPECT_EQ(Bio(0x40, 3, std::nullopt, {}).u1Status, 0) << "cancelCurrentEnrollment needs no token";
  EXPECT_EQ(Bio(0x40, 2, IdParams(2), token).u1Status, 0x02) << "nothing to capture for after a cancel";
}

TEST_F(SensorTest, SensorInfoAndModality) {
  Start("bio");
  vk::Ctap2Reply reply = Bio(0x40, 7, std::nullopt, {});
  ASSERT_EQ(reply.u1Status, 0);
  Reply info(reply.cbor);
  EXPECT_EQ(Reply::Uint(info.Get(2)), 1u);
  // Four samples make an enrollment: one taken by the begin request and the three that the
  // enrollment tests capture after it.
  EXPECT_EQ(Reply::Uint(info.Get(3)), 4u);
  EXPECT_EQ(Reply::Uint(info.Get(8)), 32u);
  // Built by hand because Bio always adds keys 1 and 2, while this request holds just key 6.
  CMap getModality;
  getModality.Put(6, CBool(true));
  reply = key_->RunCtap2(0x09, getModality.Encode());
  ASSERT_EQ(reply.u1Status, 0);
  EXPECT_EQ(Reply::Uint(Reply(reply.cbor).Get(1)), 1u);
}

TEST_F(SensorTest, AuthenticationIsCheckedAgainstTheTokenAndItsPermission) {
  Start("bio", [](vk::KeyOptions& o) { o.preset.capabilities.standardBioPermissionOnly = true; });
  EXPECT_EQ(Bio(0x40, 4, std::nullopt, {}).u1Status, 0x36) << "no pinUvAuthParam";
  const Bytes makeCredentialOnly = PinToken(0x01);
  EXPECT_EQ(Bio(0x40, 4, std::nullopt, makeCredentialOnly).u1Status, 0x33);
  Bytes familyToken;
  EXPECT_EQ(platform_->Token("1234", familyToken, 0x04), 0x40) << "a key of the standard refuses 0x04";
  Bytes bioToken;
  ASSERT_EQ(platform_->Token("1234", bioToken, 0x08), 0);
  // 0x2C instead of 0x33 shows that the token was accepted and the request failed later, on the
  // empty template list.
  EXPECT_EQ(Bio(0x40, 4, std::nullopt, bioToken).u1Status, 0x2C) << "no template: invalid option";
  Bytes forged = bioToken;
  // One flipped bit keeps the token's length, so the refusal comes from the MAC and not from the
  // token's form.
  forged[0] ^= 1;
  EXPECT_EQ(Bio(0x40, 4, std::nullopt, forged).u1Status, 0x33);
}

TEST_F(SensorTest, TheTokenlessVariantEnrollsOnlyTheFirstFingerOfAKeyWithoutPin) {
  vk::VirtualKey& key = Start("bio");
  ASSERT_EQ(Bio(0xB0, 1, std::nullopt, {}).u1Status, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Bio(0xB0, 2, IdParams(1), {}).u1Status, 0);
  EXPECT_EQ(key.State().fingerprints.templates.size(), 1u);
  EXPECT_EQ(Bio(0xB0, 1, std::nullopt, {}).u1Status, 0x36) << "a template exists";
  EXPECT_EQ(Bio(0xB0, 4, std::nullopt, {}).u1Status, 0x3E) << "nothing but enrollment without a token";
  // The template has to go first, or the refusal below could still be caused by it and would say
  // nothing about the PIN.
  key.EditState([](vk::KeyState& s) { s.fingerprints = {}; });
  ASSERT_EQ(platform_->SetPin("1234"), 0);
  EXPECT_EQ(Bio(0xB0, 1, std::nullopt, {}).u1Status, 0x36) << "a PIN is set";
}

TEST_F(SensorTest, UvRetriesCountDownAndLock) {
  vk::VirtualKey& key = Start("bio", [](vk::KeyOptions& o) { o.touch = vk::TouchMode::Manual; });
  key.EditState([](vk::KeyState& s) { s.fingerprints.Put(1, "Thumb"); });
  // Asks for a token by fingerprint, with a fresh key agreement each time, and returns just the
  // status.
  const auto uvToken = [&]() {
    Agreement a = platform_->KeyAgreement();
    CMap request;
    request.Put(1, CUint(1)).Put(2, CUint(6)).Put(3, a.CoseKey()).Put(9, CUint(0x04));
    return platform_->ClientPin(request).u1Status;
  };
  const auto uvRetries = [&]() {
    CMap request;
    request.Put(1, CUint(1)).Put(2, CUint(7));
    return Reply::Uint(Reply(platform_->ClientPin(request).cbor).Get(5));
  };
  // Eight wrong fingers take the counter from 8 to 0, with left running from 7 to 0. Decrementing
  // 0 wraps to the largest value, which is what ends the loop.
  for (uint64_t left = 7; left != static_cast<uint64_t>(-1); --left) {
    key.PlaceFinger(vk::Finger::Wrong);
    EXPECT_EQ(uvToken(), 0x3C);
    EXPECT_EQ(uvRetries(), left);
  }
  key.PlaceFinger(vk::Finger::Matching);
  EXPECT_EQ(uvToken(), 0x3C) << "locked: no finger is read";
  EXPECT_TRUE(key.IsWaitingForFinger() == false);
  // A reset gives the sensor its retries back.
  key.EditState([](vk::KeyState& s) { s.clientPin.u1UvRetries = vk::ClientPinState::kMaxUvRetries; });
  // The matching finger was placed during the lock and not used up by the refused attempt, so it
  // needs no second placing.
  EXPECT_EQ(uvToken(), 0) << "the finger placed before is read";
  key.PlaceFinger(vk::Finger::None);
  // An empty sensor gives 0x2F, distinct from the 0x3C of a wrong finger or a lock.
  EXPECT_EQ(uvToken(), 0x2F);
}

TEST_F(SensorTest, TemplatesPersistAndTheConfigurationBlockFollowsThem) {
  // Both starts name this file, which is the only link between the first key and the second.
  const std::string stateFile = VhidDir() + "/sensor.state";
  {
    vk::VirtualKey& key = Start("legacy-bio", [&](vk::KeyOptions& o) { o.stateFile = stateFile; });
    const vk::ResponseApdu block = key.RunApdu(*vk::ParseCommandApdu(Bytes{0x80, 0xC5, 0x02, 0x00, 0x0A, 0, 0, 0, 0,
                                                                           0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(block.u2Sw, 0x9000);
    EXPECT_EQ(block.data.at(9) & 0x04, 0) << "nothing enrolled";
    Bytes enroll = {0x80, 0x57, 0x02, 0x00, 0x1A, 0x00, 0x00, 0x01, 0x04, 'T', 'h', 'u', 'm', 'b'};
    // Pads the name to 16 bytes: 5 header bytes, 3 fixed ones, the id and the name make 25. With
    // the six bytes added next, the data is 3 + 1 + 16 + 6 = 26, the Lc of 0x1A.
    enroll.resize(5 + 3 + 1 + 16, 0x00);
    enroll.insert(enroll.end(), {0x00, 0x96, 0x00, 0x1E, 0x00, 0x1E});
    EXPECT_EQ(key.RunApdu(*vk::ParseCommandApdu(enroll)).u2Sw, 0x9000);
    const vk::ResponseApdu after = key.RunApdu(*vk::ParseCommandApdu(Bytes{0x80, 0xC5, 0x02, 0x00, 0x0A, 0, 0, 0,
                                                                           0, 0, 0, 0, 0, 0, 0}));
    EXPECT_NE(after.data.at(9) & 0x04, 0) << "enrolled";
    // The first key is stopped before another opens the same state file. Until the next Start,
    // key_ and platform_ still refer to the stopped key.
    Environment().StopKey(key);
  }
  vk::VirtualKey& again = Start("legacy-bio", [&](vk::KeyOptions& o) { o.stateFile = stateFile; });
  ASSERT_EQ(again.State().fingerprints.templates.size(), 1u);
  EXPECT_EQ(again.State().fingerprints.templates[0].u1Id, 4);
  EXPECT_EQ(again.State().fingerprints.templates[0].name, "Thumb");
}

TEST_F(SensorTest, OlderKeysAnswerTheFamilysApdus) {
  vk::VirtualKey& key = Start("legacy-bio");
  const auto run = [&](const Bytes& apdu) { return key.RunApdu(*vk::ParseCommandApdu(apdu)); };
  EXPECT_EQ(run({0x80, 0x57, 0x03, 0x00, 0x03, 0x00, 0x00, 0x01}).u2Sw, 0x6A83) << "nothing to verify against";
  key.EditState([](vk::KeyState& s) { s.fingerprints.Put(7, ""); });
  vk::ResponseApdu info = run({0x80, 0x57, 0x01, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00});
  EXPECT_EQ(info.data, Bytes({0x00, 0x01, 0x00, 0x08, 0x00}));
  key.PlaceFinger(vk::Finger::Wrong);
  // The answer is 01 for no match, FF in place of an id, and a count that fell from 8 to 7.
  EXPECT_EQ(run({0x80, 0x57, 0x03, 0x00, 0x03, 0x00, 0x00, 0x01}).data, Bytes({0x01, 0xFF, 0x07}));
  // No finger is placed for this call: the wrong one served a single command. The match names id 7
  // and brings the count back to 8.
  EXPECT_EQ(run({0x80, 0x57, 0x03, 0x00, 0x03, 0x00, 0x00, 0x01}).data, Bytes({0x00, 0x07, 0x08}));
  info = run({0x80, 0x57, 0x01, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00});
  EXPECT_EQ(info.data.at(4), 1) << "verified since power-up";
  // Enrollment with three data bytes lacks the id and all that follows, so the length is refused.
  EXPECT_EQ(run({0x80, 0x57, 0x02, 0x00, 0x03, 0x00, 0x00, 0x01}).u2Sw, 0x6700);
  // The length is right, 3 + 1 + 16 = 20 bytes, but id 9 isn't stored; the key holds just id 7.
  EXPECT_EQ(run({0x80, 0x57, 0x0B, 0x01, 0x14, 0x00, 0x00, 0x01, 0x09, 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                 0, 0})
                .u2Sw,
            0x6A83);
  EXPECT_EQ(run({0x80, 0x57, 0x04, 0x01, 0x04, 0x00, 0x00, 0x01, 0x07}).u2Sw, 0x9000);
  EXPECT_EQ(run({0x80, 0x57, 0x05, 0x00, 0x00}).u2Sw, 0x9000);
  // The keys of the standard protocol do not know these.
  vk::VirtualKey& bio = StartKey("bio");
  EXPECT_EQ(bio.RunApdu(*vk::ParseCommandApdu(Bytes{0x80, 0x57, 0x01, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00})).u2Sw,
            0x6D00);
}

TEST_F(SensorTest, FingersFromTheControlSocket) {
  vk::VirtualKey& key = Start("legacy-bio", [](vk::KeyOptions& o) { o.touch = vk::TouchMode::Manual; });
  key.EditState([](vk::KeyState& s) {
    s.fingerprints.Put(3, "Thumb");
    s.fingerprints.Put(9, "Index");
  });
  vk::ControlServer control(VhidDir(), {&key}, {});
  const auto verify = [&] {
    return key.RunApdu(*vk::ParseCommandApdu(Bytes{0x80, 0x57, 0x03, 0x00, 0x03, 0x00, 0x00, 0x01}));
  };
  // With no command waiting, the finger is kept for the next one, and the reply says so. The id
  // picks which of the two templates it matches.
  EXPECT_EQ(control.Execute("finger match 9"), key.Serial() + ": the finger stays on the sensor\nok");
  EXPECT_EQ(verify().data, Bytes({0x00, 0x09, 0x08}));
  EXPECT_EQ(control.Execute("finger wrong"), key.Serial() + ": the finger stays on the sensor\nok");
  EXPECT_EQ(verify().data, Bytes({0x01, 0xFF, 0x07}));
  EXPECT_EQ(control.Execute("finger none"), key.Serial() + ": the finger stays on the sensor\nok");
  EXPECT_EQ(verify().u2Sw, 0x6FF9);
  // While a command waits, the finger is read at once.
  std::thread user([&] {
    ASSERT_TRUE(key.WaitUntilWaitingForFinger(10s));
    EXPECT_NE(control.Execute("status").find("waiting-for-finger"), std::string::npos);
    EXPECT_EQ(control.Execute("finger match"), "ok");
  });
  // Without an id, the match falls on template 3, the first of the two stored.
  EXPECT_EQ(verify().data, Bytes({0x00, 0x03, 0x08}));
  user.join();
  // Template ids are one byte, so 300 is out of range. Searching backwards from position 0 can
  // match only at the start, which makes this a prefix test.
  EXPECT_EQ(control.Execute("finger match 300").rfind("error:", 0), 0u);
  EXPECT_EQ(control.Execute("finger maybe").rfind("error:", 0), 0u);
}

}  // namespace
}  // namespace vireo::test
