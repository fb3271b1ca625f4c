// The key's CTAP2 authenticator driven from the key side: the test plays the
// platform with CBOR and crypto of its own and runs each message through the
// key's command thread (VirtualKey::RunCtap2).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "PlatformHost.h"
#include "support/VirtualKeyFixture.h"
#include "virtualkey/Ctap2Authenticator.h"

namespace vireo::test {
namespace {

using namespace std::chrono_literals;

// Fixture that holds one key and the platform side talking to it. Start or StartWith must run
// before P() or PowerCycle(), because both dereference pointers that are null until then. The key
// is held as a plain pointer to what StartKey returned, while the platform object belongs to the
// fixture.
class Ctap2Test : public VirtualKeyFixture {
 protected:
  // A key with the standard modules (the authenticator with its defaults).
  vk::VirtualKey& Start(const std::string& preset) {
    key_ = &StartKey(preset);
    platform_ = std::make_unique<Platform>(*key_);
    return *key_;
  }
  // A key with only an authenticator of the given options, kept in module_.
  vk::VirtualKey& StartWith(const std::string& preset, vk::Ctap2Options options,
                            vk::TouchMode touch = vk::TouchMode::Auto) {
    // The module is kept here as well as handed to the key, so a test can look inside it, for
    // example at LastPlatformKey. After Start, module_ stays null.
    module_ = std::make_shared<vk::Ctap2Authenticator>(options);
    key_ = &StartKey(preset, [&](vk::KeyOptions& o) {
      // Without this the key would also load its standard modules, whose authenticator has the
      // default options rather than the ones given here.
      o.standardModules = false;
      o.touch = touch;
      o.extraModules.push_back(module_);
    });
    platform_ = std::make_unique<Platform>(*key_);
    return *key_;
  }
  Platform& P() { return *platform_; }
  // An ASSERT inside a helper leaves only the helper. If the power cycle fails, the failure is
  // recorded but the calling test runs on.
  void PowerCycle() { ASSERT_TRUE(key_->PowerCycle()); }

  vk::VirtualKey* key_ = nullptr;
  std::shared_ptr<vk::Ctap2Authenticator> module_;
  std::unique_ptr<Platform> platform_;
};

// ------------------------------------------------------------ getInfo

struct InfoCase {
  const char* preset;
  bool v21;
  // Says whether the "uv" option is listed at all. It is separate from bioEnroll because
  // "legacy-bio" has a sensor but does not list "bioEnroll".
  bool fingerprint;
  bool bioEnroll;
};

class Ctap2InfoTest : public Ctap2Test, public ::testing::WithParamInterface<InfoCase> {};

// Canonical CTAP2 order: integer keys ascending, text keys by length then bytes.
void ExpectCanonicalOrder(const cbor_item_t* map) {
  ASSERT_TRUE(map != nullptr && cbor_isa_map(map));
  Bytes previous;
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    // Comparing encoded keys by length and then by bytes gives the canonical order for both kinds
    // of key. For example "rk" is 62 72 6B and "up" is 62 75 70: equal lengths, and 72 comes
    // before 75. The comparison is strict, so a repeated key fails as well.
    const Bytes key = CMap::Serialize(cbor_map_handle(map)[i].key);
    if (i > 0) {
      EXPECT_TRUE(previous.size() < key.size() || (previous.size() == key.size() && previous < key))
          << "key " << i << " out of canonical order";
    }
    previous = key;
  }
}

TEST_P(Ctap2InfoTest, ShapeFollowsTheModel) {
  const InfoCase c = GetParam();
  Start(c.preset);
  const Reply info = P().Info();
  ASSERT_TRUE(info.Ok());
  ExpectCanonicalOrder(info.Root());
  ExpectCanonicalOrder(info.Get(4));
  // Our own encoding of the decoded map must give the same bytes (shortest heads, definite lengths).
  EXPECT_EQ(CMap::Serialize(info.Root()), P().InfoBytes());

  const auto versions = Reply::Texts(info.Get(1));
  const std::vector<std::string> expectedVersions =
      c.v21 ? std::vector<std::string>{"FIDO_2_0", "FIDO_2_1"} : std::vector<std::string>{"FIDO_2_0"};
  EXPECT_EQ(versions, expectedVersions);
  const auto aaguid = Reply::ByteString(info.Get(3));
  ASSERT_TRUE(aaguid);
  EXPECT_EQ(aaguid->size(), 16u);
  ASSERT_NE(info.Get(6), nullptr);
  ASSERT_EQ(cbor_array_size(info.Get(6)), 1u);
  EXPECT_EQ(Reply::Uint(cbor_array_handle(info.Get(6))[0]), 1u);

  const cbor_item_t* options = info.Get(4);
  // Yields an optional, so an absent option and one that is false are different results. Expecting
  // false means the option is listed and off, as "clientPin" is before a PIN is set, while
  // has_value() asks only whether the model lists it.
  const auto option = [&](const char* name) { return Reply::Bool(Reply::FindText(options, name)); };
  EXPECT_EQ(option("rk"), true);
  EXPECT_EQ(option("up"), true);
  EXPECT_EQ(option("clientPin"), false);
  EXPECT_EQ(option("uv").has_value(), c.fingerprint);
  if (c.v21) {
    EXPECT_EQ(option("alwaysUv"), false);
    EXPECT_EQ(option("authnrCfg"), true);
    EXPECT_EQ(option("setMinPINLength"), true);
    EXPECT_EQ(option("pinUvAuthToken"), true);
    // Field 0x0D is the minimum PIN length and 0x0C says whether a PIN change is forced. A CTAP
    // 2.0 model must leave out the minimum, as the other branch checks.
    EXPECT_EQ(Reply::Uint(info.Get(0x0D)), 4u);
    EXPECT_EQ(Reply::Bool(info.Get(0x0C)), false);
  } else {
    for (const char* name : {"alwaysUv", "authnrCfg", "setMinPINLength", "pinUvAuthToken"}) {
      EXPECT_FALSE(option(name).has_value()) << name;
    }
    EXPECT_EQ(info.Get(0x0D), nullptr);
  }
  EXPECT_EQ(option("bioEnroll").has_value(), c.bioEnroll);

  // Setting a PIN at the end shows that getInfo reports the present state and not a fixed answer
  // per model.
  ASSERT_EQ(P().SetPin("1234"), 0);
  EXPECT_EQ(P().Option("clientPin"), true);
}

INSTANTIATE_TEST_SUITE_P(Presets, Ctap2InfoTest,
                         ::testing::Values(InfoCase{"ctaphid", true, false, false}, InfoCase{"nfc", true, false, false},
                                           InfoCase{"bio", true, true, true}, InfoCase{"pro", true, false, false},
                                           InfoCase{"feature", false, false, false},
                                           InfoCase{"legacy-bio", false, true, false},
                                           InfoCase{"gm", false, false, false}),
                         [](const auto& paramInfo) {
                           std::string name = paramInfo.param.preset;
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, so "legacy-bio" becomes "legacy_bio".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(Ctap2Test, InfoTakesNoParameters) {
  Start("ctaphid");
  // 0xA0 is an empty CBOR map. Even that counts as a parameter here and is refused with the
  // invalid length status.
  EXPECT_EQ(P().Send(0x04, {0xA0}).u1Status, 0x03);
}

TEST_F(Ctap2Test, AaguidDiffersBetweenModelsAndStaysPerModel) {
  Start("ctaphid");
  const auto first = Reply::ByteString(P().Info().Get(3));
  // Started with StartKey and given its own Platform, so P() and PowerCycle() still address the
  // first key. Its AAGUID can then be read again after a power cycle while the second key is
  // running.
  vk::VirtualKey& other = StartKey("bio");
  Platform bio(other);
  const auto second = Reply::ByteString(bio.Info().Get(3));
  PowerCycle();
  EXPECT_EQ(Reply::ByteString(P().Info().Get(3)), first);
  EXPECT_NE(first, second);
}

// ------------------------------------------------------------ PIN happy paths

TEST_F(Ctap2Test, SetChangeAndTokens) {
  Start("ctaphid");
  ASSERT_EQ(P().SetPin("1234"), 0);
  Bytes token;
  ASSERT_EQ(P().Token("1234", token), 0);
  EXPECT_EQ(token.size(), 32u);
  Bytes second;
  ASSERT_EQ(P().Token("1234", second), 0);
  EXPECT_NE(token, second) << "every grant makes a new token";

  ASSERT_EQ(P().ChangePin("1234", "abcdef"), 0);
  // The old PIN costs one retry, and the right one on the next line restores the count, which is
  // why PinRetries expects 8 and not 7.
  EXPECT_EQ(P().Token("1234", token), 0x31);
  EXPECT_EQ(P().Token("abcdef", token), 0);
  EXPECT_EQ(P().PinRetries(), 8u);

  // The longest PIN: 63 bytes; multi-byte UTF-8 counts as one code point each.
  const std::string longest(63, 'p');
  // A PIN travels padded with zeros to 64 bytes and needs at least one zero as its end mark, so 63
  // bytes is the most that fits. The "PinWithoutPadding" case sends 64 and is refused.
  ASSERT_EQ(P().ChangePin("abcdef", longest), 0);
  EXPECT_EQ(P().Token(longest, token), 0);
  // Each of these characters takes two bytes in UTF-8. The PIN passes the minimum of four because
  // code points are counted; the case "FourBytesThreeCodePoints" shows the other side, four bytes
  // that are too short.
  ASSERT_EQ(P().ChangePin(longest, "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"), 0) << "four code points in eight bytes";
  EXPECT_EQ(P().Token("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", token), 0);
}

TEST_F(Ctap2Test, StateKeepsOnlyTheLeftHalfOfThePinHash) {
  Start("ctaphid");
  ASSERT_EQ(P().SetPin("2468"), 0);
  const vk::KeyState state = key_->State();
  // The expected value is the first 16 bytes of SHA-256 over the PIN's characters, worked out by
  // the test's own crypto. The checks on the serialized text then make sure that the PIN itself is
  // not written out while its hash entry is.
  EXPECT_EQ(state.clientPin.pinHash, Left16(Sha256(Bytes{'2', '4', '6', '8'})));
  EXPECT_TRUE(state.clientPin.PinSet());
  EXPECT_FALSE(state.clientPin.PinBlocked());
  const std::string text = vk::SerializeKeyState(state);
  EXPECT_EQ(text.find("2468"), std::string::npos);
  EXPECT_NE(text.find("fido.clientpin.hash"), std::string::npos);
}

TEST_F(Ctap2Test, KeyAgreementKeyLastsUntilAWrongPinOrPowerCycle) {
  Start("ctaphid");
  const Bytes first = P().KeyAgreement().authenticatorPoint;
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(P().KeyAgreement().authenticatorPoint, first);
  ASSERT_EQ(P().SetPin("1234"), 0);
  Bytes token;
  ASSERT_EQ(P().Token("1234", token), 0);
  EXPECT_EQ(P().KeyAgreement().authenticatorPoint, first) << "a right PIN keeps the key";
  EXPECT_EQ(P().Token("9999", token), 0x31);
  // Read again after the wrong PIN because that has replaced the key. The power cycle is then
  // compared with this newer key; comparing it with the first would pass even if the power cycle
  // changed nothing.
  const Bytes afterWrongPin = P().KeyAgreement().authenticatorPoint;
  EXPECT_NE(afterWrongPin, first);
  PowerCycle();
  EXPECT_NE(P().KeyAgreement().authenticatorPoint, afterWrongPin);
}

TEST_F(Ctap2Test, RecordsTheLastPlatformKey) {
  // StartWith is needed here because only it fills module_, through which the recorded key is
  // read.
  StartWith("ctaphid", {});
  EXPECT_TRUE(module_->LastPlatformKey().empty());
  Agreement a = P().KeyAgreement();
  const Bytes newPinEnc = a.Encrypt(Agreement::Padded("1234"));
  // This setPIN request is put together by hand so the test knows which platform key went into it
  // and can compare that key with the recorded one.
  CMap request;
  request.Put(1, CUint(1)).Put(2, CUint(sub::kSetPin)).Put(3, a.CoseKey()).Put(4, CBytes(a.Auth(newPinEnc)))
      .Put(5, CBytes(newPinEnc));
  ASSERT_EQ(P().ClientPin(request).u1Status, 0);
  EXPECT_EQ(module_->LastPlatformKey(), a.platformPoint);
  Bytes token;
  ASSERT_EQ(P().Token("1234", token), 0);
  const Bytes second = module_->LastPlatformKey();
  EXPECT_EQ(second.size(), 64u);
  EXPECT_NE(second, a.platformPoint);
  PowerCycle();
  P().Info();  // the key notices the power-up when the next command runs
  EXPECT_TRUE(module_->LastPlatformKey().empty());
}

// ------------------------------------------------------------ what the key refuses

struct Refusal {
  const char* name;
  // A function rather than finished bytes, because most requests need the key agreement of a key
  // that is not running yet when the case list is built. The test calls it with a fresh agreement.
  std::function<Bytes(Agreement&)> request;  // a whole clientPIN request
  uint8_t u1Status;
};

// setPIN requests, each wrong in one way.
Bytes SetPinRequest(Agreement& a, std::function<void(CMap&, const Bytes& newPinEnc)> extra = {},
                    const std::string& pin = "1234", size_t padTo = 64, bool withAuth = true, bool withKey = true,
                    bool withEnc = true, bool withProtocol = true) {
  // With all defaults the result is a good setPIN request. A case spoils it in one way: by another
  // PIN or padding, by switching off a field, or by switching a field off and letting extra put a
  // wrong one in its place.
  const Bytes newPinEnc = a.Encrypt(Agreement::Padded(pin, padTo));
  CMap m;
  if (withProtocol) m.Put(1, CUint(1));
  m.Put(2, CUint(sub::kSetPin));
  if (withKey) m.Put(3, a.CoseKey());
  if (withAuth) m.Put(4, CBytes(a.Auth(newPinEnc)));
  if (withEnc) m.Put(5, CBytes(newPinEnc));
  // Runs after the standard fields and receives the encrypted PIN, so a case can derive a value
  // from it, such as a pinAuth that is one byte short.
  if (extra) extra(m, newPinEnc);
  return m.Encode();
}

Cbor CoseKeyWith(const Agreement& a, int64_t kty, int64_t alg, int64_t crv, size_t xLength, bool flipY = false) {
  Bytes x(a.platformPoint.begin(), a.platformPoint.begin() + 32);
  Bytes y(a.platformPoint.begin() + 32, a.platformPoint.end());
  // A good key has kty 2, alg -25, curve 1 and a 32-byte X. Asking for 31 cuts off the last byte
  // of X, and a longer length would be filled up with 0x01.
  x.resize(xLength, 0x01);
  // Changing the last bit of Y leaves the lengths and labels right, so the key can refuse the
  // point only by checking that it lies on the curve.
  if (flipY) y[31] ^= 0x01;
  return CMap().Put(1, CInt(kty)).Put(3, CInt(alg)).Put(-1, CInt(crv)).Put(-2, CBytes(x)).Put(-3, CBytes(y)).Build();
}

class Ctap2RefusalTest : public Ctap2Test, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Ctap2RefusalTest, SetPinIsRefusedAndNothingChanges) {
  Start("ctaphid");
  Agreement a = P().KeyAgreement();
  ASSERT_EQ(a.u1Status, 0);
  const vk::Ctap2Reply reply = P().Send(0x06, GetParam().request(a));
  // Three things must hold for each case: the exact status, no CBOR beside an error, and no PIN
  // stored. The good request that follows shows that the refusal left the key usable.
  EXPECT_EQ(reply.u1Status, GetParam().u1Status);
  EXPECT_TRUE(reply.cbor.empty());
  EXPECT_FALSE(key_->State().clientPin.PinSet());
  EXPECT_EQ(P().SetPin("1234"), 0) << "a good request still works afterwards";
}

// The statuses tell apart where a request fails: 0x12 for bytes that are not acceptable CBOR, 0x11
// for a wrong type, 0x14 for a missing parameter, 0x02 for a bad value, 0x3E for an unknown
// subcommand, 0x33 for a failed authentication and 0x37 for a PIN that breaks the rules. Each case
// is otherwise well formed, so that an earlier check does not answer first.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ctap2RefusalTest,
    ::testing::Values(
        // CBOR itself
        Refusal{"NotAMap", [](Agreement&) { return Bytes{0x82, 0x01, 0x02}; }, 0x11},
        Refusal{"Truncated", [](Agreement& a) { Bytes b = SetPinRequest(a); b.pop_back(); return b; }, 0x12},
        Refusal{"TrailingByte", [](Agreement& a) { Bytes b = SetPinRequest(a); b.push_back(0x00); return b; }, 0x12},
        Refusal{"Garbage", [](Agreement&) { return Bytes{0xFF, 0x00}; }, 0x12},
        Refusal{"IndefiniteMap", [](Agreement&) { return Bytes{0xBF, 0x01, 0x01, 0x02, 0x03, 0xFF}; }, 0x12},
        Refusal{"IndefiniteByteString",
                [](Agreement&) { return Bytes{0xA3, 0x01, 0x01, 0x02, 0x03, 0x05, 0x5F, 0x41, 0x00, 0xFF}; }, 0x12},
        Refusal{"DuplicateKey", [](Agreement&) { return Bytes{0xA3, 0x01, 0x01, 0x02, 0x03, 0x01, 0x01}; }, 0x12},
        Refusal{"HugeDeclaredArray",
                [](Agreement&) { return Bytes{0xA2, 0x01, 0x01, 0x02, 0x9A, 0x10, 0x00, 0x00, 0x00}; }, 0x12},
        Refusal{"TextMapKey", [](Agreement&) { return Bytes{0xA2, 0x61, 'a', 0x01, 0x02, 0x03}; }, 0x11},
        Refusal{"EmptyRequest", [](Agreement&) { return Bytes{}; }, 0x14},
        // parameter types
        Refusal{"ProtocolAsText",
                [](Agreement& a) {
                  // The last argument leaves the standard protocol field out, so the map carries
                  // key 1 just once, as text. Sent twice it would be a duplicate key, which is
                  // answered with 0x12 instead.
                  return SetPinRequest(a, [](CMap& m, const Bytes&) { m.Put(1, CText("1")); }, "1234", 64, true, true,
                                       true, false);
                },
                0x11},
        Refusal{"SubCommandAsBytes", [](Agreement&) { return CMap().Put(2, CBytes({3})).Encode(); }, 0x11},
        Refusal{"KeyAgreementAsBytes",
                [](Agreement& a) {
                  return SetPinRequest(a, [](CMap& m, const Bytes&) { m.Put(3, CBytes(Bytes(64, 1))); }, "1234", 64,
                                       true, false);
                },
                0x11},
        Refusal{"PinAuthAsText",
                [](Agreement& a) {
                  // The text has 16 characters, the length of a real pinAuth, so only its type is
                  // wrong.
                  return SetPinRequest(a, [](CMap& m, const Bytes&) { m.Put(4, CText("0123456789abcdef")); }, "1234",
                                       64, false);
                },
                0x11},
        Refusal{"PermissionsNegative",
                [](Agreement& a) { return SetPinRequest(a, [](CMap& m, const Bytes&) { m.Put(9, CInt(-1)); }); },
                0x11},
        // missing parameters
        Refusal{"NoSubCommand", [](Agreement&) { return CMap().Put(1, CUint(1)).Encode(); }, 0x14},
        Refusal{"KeyAgreementWithoutProtocol", [](Agreement&) { return CMap().Put(2, CUint(2)).Encode(); }, 0x14},
        Refusal{"KeyAgreementForProtocolTwo",
                [](Agreement&) { return CMap().Put(1, CUint(2)).Put(2, CUint(2)).Encode(); }, 0x02},
        Refusal{"NoProtocol",
                [](Agreement& a) { return SetPinRequest(a, {}, "1234", 64, true, true, true, false); }, 0x14},
        Refusal{"NoKeyAgreement", [](Agreement& a) { return SetPinRequest(a, {}, "1234", 64, true, false); }, 0x14},
        Refusal{"NoPinAuth", [](Agreement& a) { return SetPinRequest(a, {}, "1234", 64, false); }, 0x14},
        Refusal{"NoNewPinEnc", [](Agreement& a) { return SetPinRequest(a, {}, "1234", 64, true, true, false); },
                0x14},
        // values
        Refusal{"ProtocolTwo",
                [](Agreement& a) {
                  return SetPinRequest(a, [](CMap& m, const Bytes&) { m.Put(1, CUint(2)); }, "1234", 64, true, true,
                                       true, false);
                },
                0x02},
        Refusal{"UnknownSubCommand", [](Agreement&) { return CMap().Put(1, CUint(1)).Put(2, CUint(8)).Encode(); },
                0x3E},
        Refusal{"CoseKtyOkp",
                [](Agreement& a) {
                  return SetPinRequest(a, [&a](CMap& m, const Bytes&) { m.Put(3, CoseKeyWith(a, 1, -25, 1, 32)); },
                                       "1234", 64, true, false);
                },
                0x02},
        Refusal{"CoseAlgEs256",
                [](Agreement& a) {
                  return SetPinRequest(a, [&a](CMap& m, const Bytes&) { m.Put(3, CoseKeyWith(a, 2, -7, 1, 32)); },
                                       "1234", 64, true, false);
                },
                0x02},
        Refusal{"CoseCurveP384",
                [](Agreement& a) {
                  return SetPinRequest(a, [&a](CMap& m, const Bytes&) { m.Put(3, CoseKeyWith(a, 2, -25, 2, 32)); },
                                       "1234", 64, true, false);
                },
                0x02},
        Refusal{"CoseShortX",
                [](Agreement& a) {
                  return SetPinRequest(a, [&a](CMap& m, const Bytes&) { m.Put(3, CoseKeyWith(a, 2, -25, 1, 31)); },
                                       "1234", 64, true, false);
                },
                0x02},
        Refusal{"PointOffTheCurve",
                [](Agreement& a) {
                  return SetPinRequest(
                      a, [&a](CMap& m, const Bytes&) { m.Put(3, CoseKeyWith(a, 2, -25, 1, 32, true)); }, "1234", 64,
                      true, false);
                },
                0x02},
        Refusal{"WrongPinAuth",
                [](Agreement& a) {
                  // Sixteen bytes is the right length, so this is refused for its content. The
                  // next case does the opposite and sends a correct value with its last byte
                  // missing, which must not pass as a match.
                  return SetPinRequest(a, [](CMap& m, const Bytes&) { m.Put(4, CBytes(Bytes(16, 0x5A))); }, "1234",
                                       64, false);
                },
                0x33},
        Refusal{"PinAuthOfWrongLength",
                [](Agreement& a) {
                  return SetPinRequest(
                      a, [&a](CMap& m, const Bytes& enc) { Bytes shortened = a.Auth(enc); shortened.pop_back(); m.Put(4, CBytes(shortened)); },
                      "1234", 64, false);
                },
                0x33},
        Refusal{"NewPinEncOf48Bytes", [](Agreement& a) { return SetPinRequest(a, {}, "1234", 48); }, 0x02},
        Refusal{"NewPinEncOf80Bytes", [](Agreement& a) { return SetPinRequest(a, {}, "1234", 80); }, 0x02},
        Refusal{"NewPinEncNotBlocks",
                [](Agreement& a) {
                  // The extra byte is added before the authentication is computed, so pinAuth is
                  // right for what is sent and the refusal comes from the length. It is 0x33 here,
                  // whereas whole blocks of the wrong total, 48 or 80 bytes, give 0x02.
                  Bytes enc = a.Encrypt(Agreement::Padded("1234"));
                  enc.push_back(0);
                  return CMap().Put(1, CUint(1)).Put(2, CUint(sub::kSetPin)).Put(3, a.CoseKey())
                      .Put(4, CBytes(a.Auth(enc))).Put(5, CBytes(enc)).Encode();
                },
                0x33},
        Refusal{"PinTooShort", [](Agreement& a) { return SetPinRequest(a, {}, "123"); }, 0x37},
        Refusal{"PinWithoutPadding", [](Agreement& a) { return SetPinRequest(a, {}, std::string(64, 'x')); }, 0x37},
        Refusal{"PinNotUtf8", [](Agreement& a) { return SetPinRequest(a, {}, "12\xFF" "45"); }, 0x37},
        Refusal{"PinWithZeroInside", [](Agreement& a) { return SetPinRequest(a, {}, std::string("12\0" "45", 5)); },
                0x37},
        Refusal{"FourBytesThreeCodePoints", [](Agreement& a) { return SetPinRequest(a, {}, "\xC3\xA4" "bc"); },
                0x37}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(Ctap2Test, UnknownSubCommandOnACtap20Key) {
  Start("feature");
  // A CTAP 2.0 key answers an unknown subcommand with 0x02, where the 2.1 model in the cases above
  // answers 0x3E. Subcommands 9 and 6 are the token requests with permissions.
  EXPECT_EQ(P().Send(0x06, CMap().Put(1, CUint(1)).Put(2, CUint(9)).Encode()).u1Status, 0x02);
  EXPECT_EQ(P().Send(0x06, CMap().Put(1, CUint(1)).Put(2, CUint(6)).Encode()).u1Status, 0x02);
}

TEST_F(Ctap2Test, SecondSetPinIsRefused) {
  Start("ctaphid");
  ASSERT_EQ(P().SetPin("1234"), 0);
  // With a PIN in place setPIN is refused as an authentication failure, and the old PIN still
  // works afterwards. Replacing it takes changePIN, which proves the current one.
  EXPECT_EQ(P().SetPin("5678"), 0x33);
  Bytes token;
  EXPECT_EQ(P().Token("1234", token), 0);
}

TEST_F(Ctap2Test, PinOperationsWithoutAPin) {
  Start("ctaphid");
  Bytes token;
  EXPECT_EQ(P().Token("1234", token), 0x35);
  // Giving permissions selects the other token request, so both ways to a token and changePIN are
  // checked. None of them costs a retry when there is no PIN to be wrong about.
  EXPECT_EQ(P().Token("1234", token, 0x20), 0x35);
  EXPECT_EQ(P().ChangePin("1234", "5678"), 0x35);
  EXPECT_EQ(P().PinRetries(), 8u);
}

TEST_F(Ctap2Test, ChangePinRefusals) {
  Start("ctaphid");
  ASSERT_EQ(P().SetPin("1234"), 0);
  Agreement a = P().KeyAgreement();
  const Bytes newPinEnc = a.Encrypt(Agreement::Padded("5678"));
  const Bytes pinHashEnc = a.PinHashEnc("1234");
  // Keeps the agreement and the new PIN fixed and varies only the authentication and the encrypted
  // hash. The one agreement serves until the first wrong PIN, which makes the key replace its key
  // agreement key, so the request that counts as a wrong PIN comes last.
  const auto request = [&](const Bytes& auth, const Bytes& hashEnc) {
    return CMap().Put(1, CUint(1)).Put(2, CUint(sub::kChangePin)).Put(3, a.CoseKey()).Put(4, CBytes(auth))
        .Put(5, CBytes(newPinEnc)).Put(6, CBytes(hashEnc)).Encode();
  };
  Bytes authenticated = newPinEnc;
  authenticated.insert(authenticated.end(), pinHashEnc.begin(), pinHashEnc.end());
  // pinAuth over newPinEnc alone: refused before any PIN is tried.
  EXPECT_EQ(P().Send(0x06, request(a.Auth(newPinEnc), pinHashEnc)).u1Status, 0x33);
  EXPECT_EQ(P().PinRetries(), 8u);
  // No pinHashEnc: missing.
  EXPECT_EQ(P().Send(0x06, CMap().Put(1, CUint(1)).Put(2, CUint(sub::kChangePin)).Put(3, a.CoseKey())
                               .Put(4, CBytes(a.Auth(newPinEnc))).Put(5, CBytes(newPinEnc)).Encode())
                .u1Status,
            0x14);
  // A pinHashEnc that is no AES block counts as a wrong PIN.
  Bytes shortHash(pinHashEnc.begin(), pinHashEnc.begin() + 15);
  // The authentication covers the new PIN followed by the 15-byte hash, just as sent. It is
  // therefore valid, and the request gets as far as the PIN check, where it costs a retry: 8
  // becomes 7.
  Bytes shortAuthenticated = newPinEnc;
  shortAuthenticated.insert(shortAuthenticated.end(), shortHash.begin(), shortHash.end());
  EXPECT_EQ(P().Send(0x06, request(a.Auth(shortAuthenticated), shortHash)).u1Status, 0x31);
  EXPECT_EQ(P().PinRetries(), 7u);
  // New PIN shorter than the minimum: the current PIN was right, so the retries come back.
  EXPECT_EQ(P().ChangePin("1234", "567"), 0x37);
  EXPECT_EQ(P().PinRetries(), 8u);
  Bytes token;
  EXPECT_EQ(P().Token("1234", token), 0);
}

TEST_F(Ctap2Test, GetPinTokenRefusesPermissionsOnCtap21Keys) {
  Start("ctaphid");
  ASSERT_EQ(P().SetPin("1234"), 0);
  Agreement a = P().KeyAgreement();
  CMap withPermissions;
  // Both requests carry the right PIN hash, so only the extra field can be the reason for the
  // refusal: permissions in field 9 here, an RP ID in field 10 below.
  withPermissions.Put(1, CUint(1)).Put(2, CUint(sub::kGetPinToken)).Put(3, a.CoseKey())
      .Put(6, CBytes(a.PinHashEnc("1234"))).Put(9, CUint(0x20));
  EXPECT_EQ(P().ClientPin(withPermissions).u1Status, 0x02);
  CMap withRpId;
  withRpId.Put(1, CUint(1)).Put(2, CUint(sub::kGetPinToken)).Put(3, a.CoseKey())
      .Put(6, CBytes(a.PinHashEnc("1234"))).Put(10, CText("example.com"));
  EXPECT_EQ(P().ClientPin(withRpId).u1Status, 0x02);
  EXPECT_EQ(P().PinRetries(), 8u);
}

TEST_F(Ctap2Test, PermissionTokenRequests) {
  Start("ctaphid");
  ASSERT_EQ(P().SetPin("1234"), 0);
  Bytes token;
  EXPECT_EQ(P().Token("1234", token, 0x10), 0x40) << "largeBlobWrite is not offered";
  EXPECT_EQ(P().Token("1234", token, 0x08), 0x40) << "no bio enrollment on this model";
  EXPECT_EQ(P().Token("1234", token, 0x04), 0) << "credential management";
  // Bit 0x40 has no meaning and is dropped, leaving 0x20 for configuration. A defined bit that the
  // model does not support, such as 0x10, is refused instead.
  EXPECT_EQ(P().Token("1234", token, 0x40 | 0x20), 0) << "undefined bits are ignored";
  EXPECT_EQ(token.size(), 32u);
  Agreement a = P().KeyAgreement();
  // Permissions of zero are a bad value (0x02), while leaving the field out is a missing parameter
  // (0x14). Both come with the right PIN and are turned down all the same.
  CMap zero;
  zero.Put(1, CUint(1)).Put(2, CUint(sub::kGetTokenUsingPin)).Put(3, a.CoseKey()).Put(6, CBytes(a.PinHashEnc("1234")))
      .Put(9, CUint(0));
  EXPECT_EQ(P().ClientPin(zero).u1Status, 0x02);
  CMap missing;
  missing.Put(1, CUint(1)).Put(2, CUint(sub::kGetTokenUsingPin)).Put(3, a.CoseKey())
      .Put(6, CBytes(a.PinHashEnc("1234")));
  EXPECT_EQ(P().ClientPin(missing).u1Status, 0x14);
  EXPECT_EQ(P().PinRetries(), 8u) << "refused before the PIN was tried";
}

// ------------------------------------------------------------ counting wrong PINs

TEST_F(Ctap2Test, ThreeWrongPinsBlockUntilPowerCycle) {
  Start("ctaphid");
  ASSERT_EQ(P().SetPin("1234"), 0);
  Bytes token;
  EXPECT_EQ(P().Token("0000", token), 0x31);
  EXPECT_EQ(P().ChangePin("0000", "4321"), 0x31);
  std::optional<bool> powerCycleState;
  EXPECT_EQ(P().PinRetries(&powerCycleState), 6u);
  EXPECT_EQ(powerCycleState, false);
  // The third wrong PIN in a row is answered with 0x34 at once and still costs a retry, so the
  // count goes 8, 7, 6, 5. The three tries use three different requests, which shows that they
  // share one counter.
  EXPECT_EQ(P().Token("0000", token, 0x20), 0x34);
  EXPECT_EQ(P().Token("1234", token), 0x34) << "the right PIN waits for a power cycle";
  EXPECT_EQ(P().ChangePin("1234", "4321"), 0x34);
  EXPECT_EQ(P().PinRetries(&powerCycleState), 5u) << "blocked tries cost no retries";
  EXPECT_EQ(powerCycleState, true);
  PowerCycle();
  EXPECT_EQ(P().Token("1234", token), 0);
  EXPECT_EQ(P().PinRetries(&powerCycleState), 8u);
  EXPECT_EQ(powerCycleState, false);
}

TEST_F(Ctap2Test, ARightPinEndsTheRunOfWrongOnes) {
  Start("ctaphid");
  ASSERT_EQ(P().SetPin("1234"), 0);
  Bytes token;
  EXPECT_EQ(P().Token("0000", token), 0x31);
  EXPECT_EQ(P().Token("0000", token), 0x31);
  // The right PIN clears the run, so four wrong tries with this one in between do not block the
  // key. Only the third in a row after it does.
  EXPECT_EQ(P().Token("1234", token), 0);
  EXPECT_EQ(P().Token("0000", token), 0x31);
  EXPECT_EQ(P().Token("0000", token), 0x31);
  EXPECT_EQ(P().Token("0000", token), 0x34);
}

TEST_F(Ctap2Test, UsedUpRetriesBlockThePinUntilReset) {
  Start("ctaphid");
  ASSERT_EQ(P().SetPin("1234"), 0);
  Bytes token;
  std::vector<uint8_t> statuses;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Power cycles come before attempts 3 and 6, counting from 0, because three wrong PINs in a
    // row block the key until then. The eight tries use up all eight retries: attempts 2 and 5
    // answer 0x34, and attempt 7 answers 0x32 because no retry is left.
    if (attempt > 0 && attempt % 3 == 0) PowerCycle();
    statuses.push_back(P().Token("0000", token));
  }
  EXPECT_EQ(statuses, (std::vector<uint8_t>{0x31, 0x31, 0x34, 0x31, 0x31, 0x34, 0x31, 0x32}));
  EXPECT_TRUE(key_->State().clientPin.PinBlocked());
  EXPECT_EQ(P().PinRetries(), 0u);
  EXPECT_EQ(P().Token("1234", token), 0x32);
  EXPECT_EQ(P().Token("1234", token, 0x20), 0x32);
  EXPECT_EQ(P().ChangePin("1234", "4321"), 0x32);
  PowerCycle();
  EXPECT_EQ(P().Token("1234", token), 0x32) << "a power cycle does not help";
  // The reset follows the power cycle directly because it is accepted only within a short time
  // after power-up.
  ASSERT_EQ(P().Send(0x07, {}).u1Status, 0);
  EXPECT_FALSE(key_->State().clientPin.PinSet());
  EXPECT_EQ(P().SetPin("1234"), 0);
  EXPECT_EQ(P().Token("1234", token), 0);
}

// ------------------------------------------------------------ reset

TEST_F(Ctap2Test, ResetWithinTheWindowClearsEverything) {
  Start("bio");
  ASSERT_EQ(P().SetPin("123456"), 0);
  Bytes token;
  ASSERT_EQ(P().Token("123456", token, 0x20), 0);
  // The lines up to the power cycle move each stored value away from its default: minimum length
  // 6, alwaysUv on, a fingerprint and a used retry. A reset that forgot one of them would then be
  // noticed.
  ASSERT_EQ(P().Config(0x03, Platform::MinLengthParams(6), token), 0);
  ASSERT_EQ(P().Config(0x02, std::nullopt, token), 0);
  key_->EditState([](vk::KeyState& s) { s.fingerprints.Put(3, "thumb"); });
  EXPECT_EQ(P().Token("000000", token), 0x31);
  // Read after the wrong PIN, which replaces this key by itself.
  const Bytes keyBefore = P().KeyAgreement().authenticatorPoint;

  // Starts a new power-up so that the reset falls within its time window, however long the setup
  // above took.
  PowerCycle();
  ASSERT_EQ(P().Send(0x07, {}).u1Status, 0);
  const vk::KeyState state = key_->State();
  EXPECT_FALSE(state.clientPin.PinSet());
  EXPECT_EQ(state.clientPin.u1PinRetries, 8);
  EXPECT_EQ(state.clientPin.u1MinPinLength, 4);
  EXPECT_FALSE(state.clientPin.alwaysUv);
  EXPECT_TRUE(state.fingerprints.Empty());
  EXPECT_NE(P().KeyAgreement().authenticatorPoint, keyBefore);
  const Reply info = P().Info();
  EXPECT_EQ(Reply::Uint(info.Get(0x0D)), 4u);
  EXPECT_EQ(Reply::Bool(Reply::FindText(info.Get(4), "alwaysUv")), false);
  EXPECT_EQ(Reply::Bool(Reply::FindText(info.Get(4), "clientPin")), false);
  EXPECT_EQ(P().SetPin("1234"), 0) << "the default minimum is back";
}

TEST_F(Ctap2Test, ResetAfterTheWindowIsRefused) {
  // Sleeping 300 ms passes the 200 ms window. Touch is automatic and its timeout is 10 s, so the
  // refusal can come only from the window and not from a missing touch.
  StartWith("ctaphid", {.resetWindow = 200ms, .userActionTimeout = 10s});
  ASSERT_EQ(P().SetPin("1234"), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(P().Send(0x07, {}).u1Status, 0x30);
  EXPECT_TRUE(key_->State().clientPin.PinSet());
}

TEST_F(Ctap2Test, ResetWithoutTouchTimesOut) {
  // The reverse of the test above: the window is long and the wait for a touch is short. With
  // manual touch and nobody touching, the status is the timeout 0x2F and not 0x30.
  StartWith("ctaphid", {.resetWindow = 10s, .userActionTimeout = 200ms}, vk::TouchMode::Manual);
  ASSERT_EQ(P().SetPin("1234"), 0);
  EXPECT_EQ(P().Send(0x07, {}).u1Status, 0x2F);
  EXPECT_TRUE(key_->State().clientPin.PinSet());
}

TEST_F(Ctap2Test, ResetWaitsForTheTouch) {
  StartWith("ctaphid", {}, vk::TouchMode::Manual);
  ASSERT_EQ(P().SetPin("1234"), 0);
  // Send blocks until the reset ends, so the touch has to come from a second thread. It first
  // waits until the key asks for one, because a touch made too early might not count.
  std::thread user([&] {
    if (key_->WaitUntilWaitingForTouch(10s)) key_->Touch();
  });
  EXPECT_EQ(P().Send(0x07, {}).u1Status, 0);
  user.join();
  EXPECT_FALSE(key_->State().clientPin.PinSet());
}

TEST_F(Ctap2Test, ResetTakesNoParameters) {
  Start("ctaphid");
  EXPECT_EQ(P().Send(0x07, {0xA0}).u1Status, 0x03);
}

// ------------------------------------------------------------ authenticatorConfig

TEST_F(Ctap2Test, ConfigWithoutPin) {
  Start("ctaphid");
  EXPECT_EQ(P().Config(0x03, Platform::MinLengthParams(6), {}), 0);
  EXPECT_EQ(P().Config(0x03, Platform::MinLengthParams(5), {}), 0x37) << "the minimum only grows";
  EXPECT_EQ(P().Config(0x03, Platform::MinLengthParams(6), {}), 0) << "the same length is fine";
  EXPECT_EQ(P().Config(0x03, std::nullopt, {}), 0) << "no parameters: the length stays";
  EXPECT_EQ(Reply::Uint(P().Info().Get(0x0D)), 6u);
  EXPECT_EQ(P().SetPin("12345"), 0x37);
  // Subcommand 2 is a toggle without parameters: this call turns alwaysUv on, and the call with a
  // token at the end turns it off again.
  EXPECT_EQ(P().Config(0x02, std::nullopt, {}), 0);
  EXPECT_EQ(P().Option("alwaysUv"), true);
  // No PIN exists yet, but with alwaysUv on the key still wants a token. The only way on is to set
  // a PIN, six characters long because of the raised minimum, and to fetch a token with it.
  EXPECT_EQ(P().Config(0x02, std::nullopt, {}), 0x36) << "alwaysUv on: configuration needs a token";
  EXPECT_EQ(P().SetPin("123456"), 0);
  Bytes token;
  ASSERT_EQ(P().Token("123456", token, 0x20), 0);
  EXPECT_EQ(P().Config(0x02, std::nullopt, token), 0);
  EXPECT_EQ(P().Option("alwaysUv"), false);
}

TEST_F(Ctap2Test, ConfigWithPinNeedsAConfigurationToken) {
  Start("ctaphid");
  ASSERT_EQ(P().SetPin("123456"), 0);
  // No authentication at all gives 0x36, which asks for a token. The tokens tried below are
  // refused with 0x33, because they lack the permission or are not the key's.
  EXPECT_EQ(P().Config(0x02, std::nullopt, {}), 0x36);
  Bytes token;
  ASSERT_EQ(P().Token("123456", token), 0);
  EXPECT_EQ(P().Config(0x02, std::nullopt, token), 0x33) << "a getPINToken token has no acfg permission";
  ASSERT_EQ(P().Token("123456", token, 0x01), 0);
  EXPECT_EQ(P().Config(0x02, std::nullopt, token), 0x33) << "makeCredential only";
  ASSERT_EQ(P().Token("123456", token, 0x20), 0);
  EXPECT_EQ(P().Config(0x02, std::nullopt, Bytes(32, 0x5A)), 0x33) << "authenticated with another token";
  // The option toggles, so a refused request that took effect anyway would show here.
  EXPECT_EQ(P().Option("alwaysUv"), false);
  EXPECT_EQ(P().Config(0x02, std::nullopt, token), 0);
  EXPECT_EQ(P().Option("alwaysUv"), true);
  EXPECT_EQ(P().Config(0x03, Platform::MinLengthParams(8), token), 0) << "a token serves more than once";
  EXPECT_EQ(P().Config(0x03, Platform::MinLengthParams(7), token), 0x37);

  // The pinUvAuthParam covers the parameters as sent.
  Bytes message(32, 0xFF);
  // The authenticated message is 32 bytes of 0xFF, the command 0x0D, the subcommand and the
  // encoded parameters. It is computed for length 9, but the request asks for 10. Both lie above
  // the current minimum of 8, so the length rule is not what refuses it.
  message.push_back(0x0D);
  message.push_back(0x03);
  const Bytes params = Platform::MinLengthParams(9);
  message.insert(message.end(), params.begin(), params.end());
  CMap tampered;
  tampered.Put(1, CUint(3)).Put(2, CMap().Put(1, CUint(10)).Build()).Put(3, CUint(1))
      .Put(4, CBytes(Hmac16(token, message)));
  EXPECT_EQ(P().Send(0x0D, tampered.Encode()).u1Status, 0x33);
  CMap noProtocol;
  noProtocol.Put(1, CUint(2)).Put(4, CBytes(Bytes(16, 0)));
  EXPECT_EQ(P().Send(0x0D, noProtocol.Encode()).u1Status, 0x14);

  PowerCycle();
  EXPECT_EQ(P().Config(0x02, std::nullopt, token), 0x33) << "tokens end with the power cycle";
  // The stored PIN has six characters and the minimum is now 8. It can still be used to change to
  // a PIN that is long enough.
  ASSERT_EQ(P().ChangePin("123456", "abcdefgh"), 0);
}

TEST_F(Ctap2Test, ChangingThePinEndsTheToken) {
  Start("ctaphid");
  ASSERT_EQ(P().SetPin("123456"), 0);
  Bytes token;
  ASSERT_EQ(P().Token("123456", token, 0x20), 0);
  ASSERT_EQ(P().ChangePin("123456", "654321"), 0);
  // The token had the configuration permission and no power cycle came between, so only the PIN
  // change can have ended it.
  EXPECT_EQ(P().Config(0x02, std::nullopt, token), 0x33);
}

TEST_F(Ctap2Test, RaisingTheMinimumAboveThePinForcesAChange) {
  Start("ctaphid");
  ASSERT_EQ(P().SetPin("123456"), 0);
  Bytes token;
  ASSERT_EQ(P().Token("123456", token, 0x20), 0);
  // The boundary case: a minimum equal to the PIN's length forces nothing. Raising it to 8 does,
  // because the six-character PIN is then too short.
  ASSERT_EQ(P().Config(0x03, Platform::MinLengthParams(6), token), 0);
  EXPECT_EQ(Reply::Bool(P().Info().Get(0x0C)), false) << "the PIN is long enough";
  ASSERT_EQ(P().Config(0x03, Platform::MinLengthParams(8), token), 0);
  EXPECT_EQ(Reply::Bool(P().Info().Get(0x0C)), true);
  // The right PIN now gets 0x37 instead of a token, and both kinds of token request behave alike.
  // Retries stay at 8 because the PIN was not wrong, and only changePIN to at least eight
  // characters ends this state.
  EXPECT_EQ(P().Token("123456", token), 0x37);
  EXPECT_EQ(P().Token("123456", token, 0x20), 0x37);
  EXPECT_EQ(P().PinRetries(), 8u) << "the PIN was right";
  EXPECT_EQ(P().ChangePin("123456", "1234567"), 0x37) << "shorter than the minimum";
  ASSERT_EQ(P().ChangePin("123456", "12345678"), 0);
  EXPECT_EQ(Reply::Bool(P().Info().Get(0x0C)), false);
  EXPECT_EQ(P().Token("12345678", token, 0x20), 0);
}

TEST_F(Ctap2Test, ForceChangePinWantsANewPin) {
  Start("ctaphid");
  EXPECT_EQ(P().Config(0x03, CMap().Put(3, CBool(true)).Encode(), {}), 0x35) << "no PIN to change";
  ASSERT_EQ(P().SetPin("123456"), 0);
  Bytes token;
  ASSERT_EQ(P().Token("123456", token, 0x20), 0);
  ASSERT_EQ(P().Config(0x03, CMap().Put(3, CBool(true)).Encode(), token), 0);
  // The PIN is long enough, so it is refused only for being the same as before. Any other PIN that
  // meets the rules ends the forced change.
  EXPECT_EQ(P().ChangePin("123456", "123456"), 0x37) << "the same PIN again";
  EXPECT_EQ(P().ChangePin("123456", "654321"), 0);
}

TEST_F(Ctap2Test, ConfigRefusals) {
  Start("ctaphid");
  EXPECT_EQ(P().Config(0x01, std::nullopt, {}), 0x3E) << "enterprise attestation is not offered";
  EXPECT_EQ(P().Config(0xFF, std::nullopt, {}), 0x3E);
  // Parameters without a subcommand count as a missing parameter. The lines after it spoil one
  // type at a time: the subcommand, the parameters as a whole, then single fields inside them.
  EXPECT_EQ(P().Send(0x0D, CMap().Put(2, CMap().Build()).Encode()).u1Status, 0x14);
  EXPECT_EQ(P().Send(0x0D, CMap().Put(1, CText("x")).Encode()).u1Status, 0x11);
  EXPECT_EQ(P().Send(0x0D, CMap().Put(1, CUint(3)).Put(2, CUint(6)).Encode()).u1Status, 0x11);
  EXPECT_EQ(P().Config(0x03, CMap().Put(1, CText("6")).Encode(), {}), 0x11);
  EXPECT_EQ(P().Config(0x03, CMap().Put(2, CText("example.com")).Encode(), {}), 0x11);
  Cbor rpIds(cbor_new_definite_array(1));
  Cbor rp = CText("example.com");
  // Pushing an item makes the array take a reference of its own, so rp still releases the one it
  // holds. The call returns false when a definite array is already full.
  ASSERT_TRUE(cbor_array_push(rpIds.get(), rp.get()));
  EXPECT_EQ(P().Config(0x03, CMap().Put(2, std::move(rpIds)).Encode(), {}), 0x28) << "no room for RP IDs";
  Cbor emptyRpIds(cbor_new_definite_array(0));
  EXPECT_EQ(P().Config(0x03, CMap().Put(2, std::move(emptyRpIds)).Encode(), {}), 0);
  EXPECT_EQ(P().Config(0x03, Platform::MinLengthParams(64), {}), 0x37) << "longer than any PIN";
  // Placed near the end because the minimum can only grow: after this call no length below 63 is
  // accepted any more.
  EXPECT_EQ(P().Config(0x03, Platform::MinLengthParams(63), {}), 0);
  // The map header announces one pair, but the bytes end after its key, so this is broken CBOR and
  // not a missing parameter.
  EXPECT_EQ(P().Send(0x0D, {0xA1, 0x01}).u1Status, 0x12);
  // Without a PIN, a request that brings an authentication value must bring a right one.
  EXPECT_EQ(P().Config(0x02, std::nullopt, Bytes(32, 1)), 0x33);
}

TEST_F(Ctap2Test, Ctap20KeysHaveNoConfiguration) {
  Start("feature");
  EXPECT_EQ(P().Config(0x02, std::nullopt, {}), 0x01);
  ASSERT_EQ(P().SetPin("1234"), 0);
  Bytes token;
  ASSERT_EQ(P().Token("1234", token), 0);
  EXPECT_EQ(token.size(), 32u);
}

// ------------------------------------------------------------ fingerprint UV

TEST_F(Ctap2Test, FingerprintTokenNeedsAnEnrolledFingerAndATouch) {
  // The short timeout keeps the case without a touch quick, and manual mode leaves the sensor
  // untouched until the test switches to automatic.
  StartWith("bio", {.resetWindow = 10s, .userActionTimeout = 200ms}, vk::TouchMode::Manual);
  // Takes a fresh agreement for every request and returns the status. Leaving out the permissions
  // omits field 9 altogether. The token is decrypted only on success, when the reply holds it in
  // field 2.
  const auto uvToken = [&](std::optional<uint64_t> permissions, Bytes* token = nullptr) {
    Agreement a = P().KeyAgreement();
    CMap m;
    m.Put(1, CUint(1)).Put(2, CUint(sub::kGetTokenUsingUv)).Put(3, a.CoseKey());
    if (permissions) m.Put(9, CUint(*permissions));
    const vk::Ctap2Reply reply = P().ClientPin(m);
    if (reply.u1Status == 0 && token != nullptr) *token = a.Decrypt(*Reply::ByteString(Reply(reply.cbor).Get(2)));
    return reply.u1Status;
  };
  EXPECT_EQ(uvToken(0x04), 0x30) << "no finger enrolled";
  EXPECT_EQ(P().Option("uv"), false);
  EXPECT_EQ(P().Option("bioEnroll"), false);
  key_->EditState([](vk::KeyState& s) { s.fingerprints.Put(1, "index"); });
  EXPECT_EQ(P().Option("uv"), true);
  EXPECT_EQ(P().Option("bioEnroll"), true);
  // These three requests are refused at once for their permissions: missing, zero, or not offered
  // by the model. None of them waits for a finger, otherwise they would end in 0x2F like the valid
  // request after them.
  EXPECT_EQ(uvToken(std::nullopt), 0x14) << "a CTAP 2.1 key wants permissions";
  EXPECT_EQ(uvToken(0), 0x02);
  EXPECT_EQ(uvToken(0x10), 0x40);
  EXPECT_EQ(uvToken(0x08), 0x2F) << "nobody touched the sensor";

  key_->SetTouchMode(vk::TouchMode::Auto);
  Bytes token;
  ASSERT_EQ(uvToken(0x08 | 0x20, &token), 0);
  EXPECT_EQ(token.size(), 32u);
  // No PIN was ever set on this key. The enrolled finger alone is enough to make configuration
  // need a token.
  EXPECT_EQ(P().Config(0x02, std::nullopt, {}), 0x36) << "an enrolled finger protects the key";
  EXPECT_EQ(P().Config(0x02, std::nullopt, token), 0);

  CMap retries;
  retries.Put(2, CUint(sub::kGetUvRetries));
  const vk::Ctap2Reply reply = P().ClientPin(retries);
  ASSERT_EQ(reply.u1Status, 0);
  EXPECT_EQ(Reply::Uint(Reply(reply.cbor).Get(5)), 8u);
}

TEST_F(Ctap2Test, FingerprintWaitCanBeCancelledByUnplugging) {
  StartWith("bio", {}, vk::TouchMode::Manual);
  key_->EditState([](vk::KeyState& s) { s.fingerprints.Put(1, "index"); });
  Agreement a = P().KeyAgreement();
  CMap m;
  m.Put(1, CUint(1)).Put(2, CUint(sub::kGetTokenUsingUv)).Put(3, a.CoseKey()).Put(9, CUint(0x08));
  // ClientPin blocks while the key waits for a finger, so the unplugging happens on a second
  // thread once that wait has begun. The pending command must then end with the cancel status 0x2D
  // and not run into its timeout.
  std::thread user([&] {
    if (key_->WaitUntilWaitingForFinger(10s)) key_->Unplug();
  });
  EXPECT_EQ(P().ClientPin(m).u1Status, 0x2D);
  user.join();
}

TEST_F(Ctap2Test, NoFingerprintSensorNoUvSubcommands) {
  Start("ctaphid");
  // Without a sensor the key treats the fingerprint subcommands as unknown, so the answer is 0x3E
  // and not a complaint about a missing finger.
  EXPECT_EQ(P().Send(0x06, CMap().Put(1, CUint(1)).Put(2, CUint(sub::kGetUvRetries)).Encode()).u1Status, 0x3E);
  Agreement a = P().KeyAgreement();
  CMap m;
  m.Put(1, CUint(1)).Put(2, CUint(sub::kGetTokenUsingUv)).Put(3, a.CoseKey()).Put(9, CUint(0x01));
  EXPECT_EQ(P().ClientPin(m).u1Status, 0x3E);
}

TEST_F(Ctap2Test, OlderFingerprintKeyTakesTheRequestWithoutPermissions) {
  Start("legacy-bio");
  // An entry with an empty name still counts as an enrolled finger.
  key_->EditState([](vk::KeyState& s) { s.fingerprints.Put(2, ""); });
  Agreement a = P().KeyAgreement();
  CMap m;
  // Field 9 is left out on purpose. The CTAP 2.1 model above answers the same request with 0x14,
  // while this older one grants a token.
  m.Put(1, CUint(1)).Put(2, CUint(sub::kGetTokenUsingUv)).Put(3, a.CoseKey());
  const vk::Ctap2Reply reply = P().ClientPin(m);
  ASSERT_EQ(reply.u1Status, 0);
  EXPECT_EQ(a.Decrypt(*Reply::ByteString(Reply(reply.cbor).Get(2))).size(), 32u);
}

// ------------------------------------------------------------ FIDO switched off

TEST_F(Ctap2Test, FidoSwitchedOffAnswersInvalidCommand) {
  Start("ctaphid");
  // A PIN is set first so there is something to lose: if it is still there after the refused
  // reset, the reset did not run.
  ASSERT_EQ(P().SetPin("1234"), 0);
  key_->EditState([](vk::KeyState& s) { s.fidoEnabled = false; });
  EXPECT_EQ(P().Send(0x04, {}).u1Status, 0x01);
  EXPECT_EQ(P().Send(0x06, CMap().Put(2, CUint(1)).Encode()).u1Status, 0x01);
  EXPECT_EQ(P().Send(0x07, {}).u1Status, 0x01);
  EXPECT_EQ(P().Send(0x0D, CMap().Put(1, CUint(2)).Encode()).u1Status, 0x01);
  EXPECT_TRUE(key_->State().clientPin.PinSet()) << "the reset did not run";
  // Switching FIDO back on takes effect with the next command, without a power cycle.
  key_->EditState([](vk::KeyState& s) { s.fidoEnabled = true; });
  EXPECT_EQ(P().Send(0x04, {}).u1Status, 0x00);
}

}  // namespace
}  // namespace vireo::test
