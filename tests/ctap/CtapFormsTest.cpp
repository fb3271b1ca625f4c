// Wire forms of the CTAP2 requests and the readers' handling of recorded
// replies, including the shapes a misbehaving key may send.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "ctap/AuthenticatorConfig.h"
#include "ctap/AuthenticatorInfo.h"
#include "ctap/ClientPin.h"
#include "ctap/CtapCommands.h"
#include "ctap/CtapCbor.h"
#include "support/Result.h"

namespace vireo {
namespace {

// Compares the bytes of built requests with expected ones and feeds hand-made replies to the
// readers, all in memory without a key. Small helpers assemble the bytes: hex text, counting
// fills, CBOR text items and, for getInfo, a whole transport frame around a payload. Requests are
// compared in full, so key order, head form and length are all fixed by these tests. Replies begin
// with a status byte followed by CBOR, and the readers differ in what they return for a bad status
// or shape, which the tests pin one reader at a time.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    // Dropping everything except hex digits allows spaces in the literals. The cast matters
    // because isxdigit is undefined for negative char values.
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  // Digits are taken in pairs and an odd last one is dropped without notice, so "41 0" gives the
  // single byte 41.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The result is a new vector, so a caller may pass its own buffer as a part and assign the result
// back to it, as EnrollmentReply does.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Counting bytes make a shifted, swapped or cut field visible in a comparison, which a constant
// fill would hide. Values wrap after 0xFF.
std::vector<uint8_t> Fill(size_t n, uint8_t first) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// Encodes through the writer that is itself under test, whose text heads are checked against
// literal bytes below. The length is cast to one byte, so strings must stay under 256 bytes.
std::vector<uint8_t> Text(const std::string& s) {
  std::vector<uint8_t> out;
  CtapRequestWriter(out).Text(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint8_t>(s.size()));
  return out;
}

// Computes the expected authentication value directly with OpenSSL: HMAC-SHA-256 cut to its first
// 16 bytes.
std::vector<uint8_t> Hmac16(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  uint8_t mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac, &len);
  return std::vector<uint8_t>(mac, mac + 16);
}

// ------------------------------------------------------------ item forms

TEST(CtapRequestWriter, ItemFormsAsTheKeysTakeThem) {
  struct Case {
    const char* name;
    std::function<void(CtapRequestWriter&)> write;
    const char* expected;
  };
  const uint8_t id5[] = {0x00, 0x05};
  const std::vector<uint8_t> name23(23, 'a'), name24(24, 'b');
  // The values sit on different head sizes. Up to 23 fits in the head byte, so 16 is 10; 0x20 is
  // 32 and needs 18 20; 20000 is 0x4E20 and needs two bytes. CBOR stores a negative n as -1 - n,
  // so -25 is sent as 24, giving 38 18.
  const Case cases[] = {
      {"min PIN length 16", [](auto& w) { w.Uint(16); }, "10"},
      {"permissions 0x20", [](auto& w) { w.Uint(0x20); }, "18 20"},
      {"time-out 20000", [](auto& w) { w.Uint(20000); }, "19 4E 20"},
      {"COSE -1 -2 -3", [](auto& w) { w.NegInt(-1).NegInt(-2).NegInt(-3); }, "20 21 22"},
      {"alg -25", [](auto& w) { w.NegInt(-25); }, "38 18"},
      {"template id 5", [&](auto& w) { w.BytesShort(id5, 2); }, "42 00 05"},
      {"map of 5", [](auto& w) { w.Map(5); }, "A5"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    CtapRequestWriter w(out);
    c.write(w);
    EXPECT_EQ(out, Hex(c.expected)) << c.name;
  }
  std::vector<uint8_t> out;
  CtapRequestWriter(out).Text(name23.data(), 23);
  // 23 is the last length that fits in the head byte: 0x60 + 23 = 0x77, and 1 + 23 = 24 bytes in
  // all. One character more needs the two-byte head 78 18, so 2 + 24 = 26.
  EXPECT_EQ(out[0], 0x77);
  EXPECT_EQ(out.size(), 24u);
  out.clear();
  CtapRequestWriter(out).Text(name24.data(), 24);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 2), Hex("78 18"));
  EXPECT_EQ(out.size(), 26u);
}

TEST(CtapRequestWriter, ItemsThatDoNotFitTheirFormAreRefusedNotCut) {
  const std::vector<uint8_t> bytes32(32, 0x11);
  // Each item lies outside its form: 32 bytes in a short byte string, an integer above two bytes,
  // a negative whose stored value 256 exceeds one byte, zero passed as a negative, and a map count
  // above 23.
  const std::vector<std::function<void(CtapRequestWriter&)>> tooBig = {
      [&](auto& w) { w.BytesShort(bytes32.data(), 32); },
      [](auto& w) { w.Uint(65536); },
      [](auto& w) { w.NegInt(-257); },
      [](auto& w) { w.NegInt(0); },
      [](auto& w) { w.Map(24); },
  };
  for (size_t i = 0; i < tooBig.size(); ++i) {
    std::vector<uint8_t> out;
    CtapRequestWriter w(out);
    // Two valid items go first, so the test can tell a refused item that writes nothing from one
    // that leaves a partial head or clears the buffer.
    w.Map(1).Uint(1);
    tooBig[i](w);
    EXPECT_FALSE(w.Ok()) << i;
    EXPECT_EQ(out, Hex("A1 01")) << i;  // nothing of the refused item
  }
  std::vector<uint8_t> out;
  CtapRequestWriter w(out);
  // The largest values still accepted, one below the refused ones for integers and map counts:
  // -256 is stored as 255, which just fits one byte.
  w.Uint(65535).NegInt(-256).BytesShort(bytes32.data(), 23).Map(23);
  EXPECT_TRUE(w.Ok());
}

TEST(CtapRequestWriter, PlatformKeyAgreementKeyIs78Bytes) {
  const auto x = Fill(32, 0x10), y = Fill(32, 0x80);
  std::vector<uint8_t> out;
  CtapRequestWriter(out).PlatformKeyAgreementKey(x.data(), y.data());
  // A COSE key as a map of five: key type 2, algorithm -25, curve 1, then x and y under -2 and -3.
  // The length is 11 + 32 + 3 + 32 = 78.
  EXPECT_EQ(out, Cat({Hex("A5 01 02 03 38 18 20 01 21 58 20"), x, Hex("22 58 20"), y}));
  EXPECT_EQ(out.size(), kPlatformKeyAgreementKeyLength);
}

// ------------------------------------------------------------ clientPIN requests

class ClientPinRequests : public ::testing::Test {
 protected:
  // The fields start at different values, so a builder that mixes up two of its pointers fails the
  // comparison.
  std::vector<uint8_t> key = Cat({Hex("A5 01 02 03 38 18 20 01 21 58 20"), Fill(32, 1), Hex("22 58 20"), Fill(32, 0x40)});
  std::vector<uint8_t> auth = Fill(16, 0xA0);
  std::vector<uint8_t> newPinEnc = Fill(64, 0x20);
  std::vector<uint8_t> hashEnc = Fill(16, 0xD0);
};

TEST_F(ClientPinRequests, SetPin) {
  const auto req = BuildSetPinRequest(key.data(), auth.data(), newPinEnc.data());
  // 7 bytes up to key 3, 78 for the key, 3 + 16 for the authentication value and 3 + 64 for the
  // encrypted PIN make 171. The 16-byte string goes with the longer head 58 10 although 50 would
  // hold it.
  EXPECT_EQ(req.size(), 171u);
  EXPECT_EQ(req, Cat({Hex("06 A5 01 01 02 03 03"), key, Hex("04 58 10"), auth, Hex("05 58 40"), newPinEnc}));
}

TEST_F(ClientPinRequests, ChangePinSendsKey5BeforeKey4) {
  // The builder's parameters follow the wire order, with the new PIN before the authentication
  // value, unlike BuildSetPinRequest. Both are plain byte pointers, so the compiler would not
  // notice a swap.
  const auto req = BuildChangePinRequest(key.data(), newPinEnc.data(), auth.data(), hashEnc.data());
  EXPECT_EQ(req.size(), 190u);
  EXPECT_EQ(req, Cat({Hex("06 A6 01 01 02 04 03"), key, Hex("05 58 40"), newPinEnc, Hex("04 58 10"), auth,
                      Hex("06 58 10"), hashEnc}));
}

TEST_F(ClientPinRequests, GetPinTokenWithAndWithoutPermissions) {
  const auto plain = BuildGetPinTokenRequest(key.data(), hashEnc.data(), false);
  EXPECT_EQ(plain.size(), 104u);
  EXPECT_EQ(plain, Cat({Hex("06 A4 01 01 02 05 03"), key, Hex("06 58 10"), hashEnc}));
  // With permissions the subcommand changes from 05 to 09 and key 9 is added at the end. Its three
  // bytes 09 18 20 take the length from 104 to 107, and the map head from A4 to A5.
  const auto perms = BuildGetPinTokenRequest(key.data(), hashEnc.data(), true);
  EXPECT_EQ(perms.size(), 107u);
  EXPECT_EQ(perms, Cat({Hex("06 A5 01 01 02 09 03"), key, Hex("06 58 10"), hashEnc, Hex("09 18 20")}));
}

TEST(PassThroughApdu, LcFormIsFixedPerCommand) {
  const auto uvRetries = Hex("06 A2 01 01 02 07");
  // The extended form spends three bytes, 00 00 06, on a length that would fit in one. The caller
  // chooses the form; the builder does not derive it from the size.
  EXPECT_EQ(BuildPassThroughApdu(uvRetries.data(), 6, LcForm::Extended), Hex("80 C5 03 00 00 00 06 06 A2 01 01 02 07"));
  const auto keyAgreement = Hex("06 A2 01 01 02 02");
  EXPECT_EQ(BuildPassThroughApdu(keyAgreement.data(), 6, LcForm::Short), Hex("80 C5 03 00 06 06 A2 01 01 02 02"));
  const std::vector<uint8_t> reset = {0x07};
  EXPECT_EQ(BuildPassThroughApdu(reset.data(), 1, LcForm::Short), Hex("80 C5 03 00 01 07"));
  // A 171-byte setPIN still goes with a one-byte Lc.
  std::vector<uint8_t> setPin(171, 0x06);
  // 171 is below 256, so one length byte is enough: four header bytes, Lc and 171 data bytes.
  const auto apdu = BuildPassThroughApdu(setPin.data(), 171, LcForm::Short);
  EXPECT_EQ(apdu.size(), 5u + 171u);
  EXPECT_EQ(apdu[4], 171);
}

// ------------------------------------------------------------ configuration requests

TEST(ConfigRequests, WithoutTokenCarryNoKeys3And4) {
  // Starting at 99 shows that the builder itself writes the 0.
  uint32_t rc = 99;
  EXPECT_EQ(BuildToggleAlwaysUvRequest(nullptr, 0, &rc), Hex("0D A1 01 02"));
  EXPECT_EQ(rc, 0u);
  const uint8_t token[32] = {1};
  // A token of length 0 counts as no token.
  EXPECT_EQ(BuildToggleAlwaysUvRequest(token, 0, &rc), Hex("0D A1 01 02"));
  EXPECT_EQ(BuildSetMinPinLengthRequest(16, nullptr, 0, &rc), Hex("0D A2 01 03 02 A1 01 10"));
}

TEST(ConfigRequests, TokenAuthenticatesAllFfAndSubcommand) {
  const auto token = Fill(32, 0x33);
  uint32_t rc = 99;
  const auto toggle = BuildToggleAlwaysUvRequest(token.data(), 32, &rc);
  ASSERT_EQ(rc, 0u);
  // The authenticated input is 32 bytes of FF, the command 0D and the subcommand, 34 bytes here.
  // These bytes are not sent; only the shortened HMAC over them is.
  const auto toggleInput = Cat({std::vector<uint8_t>(32, 0xFF), Hex("0D 02")});
  EXPECT_EQ(toggleInput.size(), 34u);
  EXPECT_EQ(toggle, Cat({Hex("0D A3 01 02 03 01 04 50"), Hmac16(token, toggleInput)}));
  EXPECT_EQ(toggle.size(), 24u);

  const auto minLen = BuildSetMinPinLengthRequest(16, token.data(), 32, &rc);
  ASSERT_EQ(rc, 0u);
  // Subcommand parameters are authenticated too, in the same encoding as they are sent, so A1 01
  // 10 appears in both places and the input grows to 37 bytes. Changing one encoding without the
  // other would break the match.
  const auto minInput = Cat({std::vector<uint8_t>(32, 0xFF), Hex("0D 03 A1 01 10")});
  EXPECT_EQ(minInput.size(), 37u);
  EXPECT_EQ(ConfigAuthInput(0x03, Hex("A1 01 10")), minInput);
  EXPECT_EQ(minLen, Cat({Hex("0D A4 01 03 02 A1 01 10 03 01 04 50"), Hmac16(token, minInput)}));
  EXPECT_EQ(minLen.size(), 28u);

  // A 16-byte token works the same way.
  const auto shortToken = Fill(16, 0x70);
  const auto t16 = BuildToggleAlwaysUvRequest(shortToken.data(), 16, &rc);
  // The first 8 bytes are the fixed part up to the head 50; the 16 bytes after it are the HMAC.
  EXPECT_EQ(std::vector<uint8_t>(t16.begin() + 8, t16.end()), Hmac16(shortToken, toggleInput));
}

// ------------------------------------------------------------ key agreement reader

std::vector<uint8_t> KeyAgreementReply(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y) {
  // The status, the map head and key 1 take 3 bytes before the 78-byte key, 81 in all. The tests
  // below change bytes by fixed offsets into this layout.
  return Cat({Hex("00 A1 01 A5 01 02 03 38 18 20 01 21 58 20"), x, Hex("22 58 20"), y});
}

TEST(ReadKeyAgreementReply, TakesTheCoordinates) {
  const auto x = Fill(32, 3), y = Fill(32, 0x90);
  const auto reply = KeyAgreementReply(x, y);
  ASSERT_EQ(reply.size(), 81u);
  uint8_t gx[32], gy[32];
  ASSERT_EQ(ReadKeyAgreementReply(reply.data(), 81, gx, gy), 0u);
  EXPECT_EQ(std::vector<uint8_t>(gx, gx + 32), x);
  EXPECT_EQ(std::vector<uint8_t>(gy, gy + 32), y);
}

TEST(ReadKeyAgreementReply, RefusesOtherShapesWithResult1) {
  const auto good = KeyAgreementReply(Fill(32, 3), Fill(32, 0x90));
  uint8_t gx[32], gy[32];
  auto status = good;
  status[0] = 0x01;
  auto ecKty = good;
  // Offset 5 is the value of the key type: three leading bytes, then A5 and key 01.
  ecKty[5] = 0x01;  // kty 1
  auto shortY = good;
  // 3 + 11 + 32 bytes end x, so y's key is at 46, its head 58 at 47 and its length at 48.
  shortY[48] = 0x1F;  // y head claims 31 bytes
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"non-zero status", status},
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 60)},
      {"bare status", Hex("00")},
      {"wrong kty", ecKty},
      {"y of 31 bytes", shortY},
      {"map without key 1", Hex("00 A1 02 01")},
      {"not a map", Hex("00 41 00")},
  };
  for (const auto& c : cases) {
    // This reader answers 1 for every refusal, a non-zero status included, and does not pass the
    // status on as the token readers do.
    EXPECT_EQ(ReadKeyAgreementReply(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), gx, gy), 1u) << c.name;
  }
  EXPECT_EQ(ReadKeyAgreementReply(nullptr, 0, gx, gy), 1u);
}

// ------------------------------------------------------------ token readers

TEST(ReadPinTokenReply, HeadDecidesTheTokenLength) {
  uint8_t token[32];
  uint32_t length = 0;
  const auto t16 = Fill(16, 0x11), t32 = Fill(32, 0x22);
  auto r16 = Cat({Hex("00 A1 02 50"), t16});
  ASSERT_EQ(ReadPinTokenReply(r16.data(), static_cast<uint32_t>(r16.size()), token, &length), 0u);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(std::vector<uint8_t>(token, token + 16), t16);

  // The length comes from the byte string head: 50 announces 16 bytes, 58 20 announces 32. Other
  // lengths, and items that are not byte strings, give 0x8001.
  auto r32 = Cat({Hex("00 A1 02 58 20"), t32});
  ASSERT_EQ(ReadPinTokenReply(r32.data(), static_cast<uint32_t>(r32.size()), token, &length), 0u);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(std::vector<uint8_t>(token, token + 32), t32);

  auto r17 = Cat({Hex("00 A1 02 51"), Fill(17, 0)});
  EXPECT_EQ(ReadPinTokenReply(r17.data(), static_cast<uint32_t>(r17.size()), token, &length), 0x8001u);
  // The value 10 is the integer 16, not a string of 16 bytes, so the major type must be checked as
  // well as the number.
  auto notBytes = Hex("00 A1 02 10");
  EXPECT_EQ(ReadPinTokenReply(notBytes.data(), 4, token, &length), 0x8001u);
}

TEST(ReadPinTokenReply, StatusIsTheResultAndNoTokenComesOut) {
  uint8_t token[32] = {};
  // 77 is a marker: if it is still there afterwards, the reader did not report a token length.
  uint32_t length = 77;
  for (uint8_t status : {uint8_t{0x31}, uint8_t{0x32}, uint8_t{0x34}, uint8_t{0x01}}) {
    const uint8_t reply[] = {status};
    EXPECT_EQ(ReadPinTokenReply(reply, 1, token, &length), status);
    EXPECT_EQ(length, 77u);
  }
  // A head that promises more than arrived is not read.
  auto cut = Cat({Hex("00 A1 02 58 20"), Fill(20, 1)});
  EXPECT_EQ(ReadPinTokenReply(cut.data(), static_cast<uint32_t>(cut.size()), token, &length), 1u);
  EXPECT_EQ(length, 77u);
}

TEST(ReadBioTokenReply, BareStatusIsAnUnexpectedHead) {
  uint8_t token[32];
  uint32_t length = 0;
  const uint8_t bare[] = {0x00};
  // Success without any data has no head to read, which this reader reports as 0x8001. A non-zero
  // status is returned unchanged.
  EXPECT_EQ(ReadBioTokenReply(bare, 1, token, &length), 0x8001u);
  const uint8_t timeout[] = {0x2F};
  EXPECT_EQ(ReadBioTokenReply(timeout, 1, token, &length), 0x2Fu);
  auto r32 = Cat({Hex("00 A1 02 58 20"), Fill(32, 5)});
  EXPECT_EQ(ReadBioTokenReply(r32.data(), static_cast<uint32_t>(r32.size()), token, &length), 0u);
  EXPECT_EQ(length, 32u);
}

// ------------------------------------------------------------ bio readers

TEST(ReadEnrollReply, TemplateIdAndRemainingSamples) {
  uint8_t id[2] = {0xEE, 0xEE};
  uint8_t remaining = 0xEE;
  const auto begin = Hex("00 A3 01 42 00 07 02 00 03 04");
  ASSERT_EQ(ReadEnrollReply(begin.data(), static_cast<uint32_t>(begin.size()), id, &remaining), 0u);
  EXPECT_EQ(id[0], 0x00);
  EXPECT_EQ(id[1], 0x07);
  EXPECT_EQ(remaining, 4);
  // This reply has no key 1, so the id must stay as the first reply left it. Callers have to keep
  // the same id buffer through an enrollment.
  const auto next = Hex("00 A2 02 00 03 02");
  ASSERT_EQ(ReadEnrollReply(next.data(), static_cast<uint32_t>(next.size()), id, &remaining), 0u);
  EXPECT_EQ(id[1], 0x07);  // kept from enrollBegin
  EXPECT_EQ(remaining, 2);
  const auto refused = Hex("3C");
  // Here the status 3C is not passed on; the result is 1.
  EXPECT_EQ(ReadEnrollReply(refused.data(), 1, id, &remaining), 1u);
}

TEST(ReadUvRetriesReply, Key5OrNothing) {
  uint32_t retries = 0;
  const auto ok = Hex("00 A1 05 08");
  ASSERT_EQ(ReadUvRetriesReply(ok.data(), 4, &retries), 0u);
  EXPECT_EQ(retries, 8u);
  // The value is well formed but stands under key 3, so the reader must look at the key and not
  // just at the position.
  const auto wrongKey = Hex("00 A1 03 08");
  EXPECT_EQ(ReadUvRetriesReply(wrongKey.data(), 4, &retries), 1u);
  const auto status = Hex("35");
  EXPECT_EQ(ReadUvRetriesReply(status.data(), 1, &retries), 1u);
}

std::vector<uint8_t> EnrollmentReply(size_t n, const std::string& nameOf1 = "finger") {
  std::vector<uint8_t> out = {0x00, 0xA1, 0x07};
  // An array head holds a count up to 23, so 2 entries give 82, while 31 need the two bytes 98 1F.
  // The single count byte limits n to 255.
  if (n < 24) {
    out.push_back(static_cast<uint8_t>(0x80 + n));
  } else {
    out.push_back(0x98);
    out.push_back(static_cast<uint8_t>(n));
  }
  for (size_t i = 0; i < n; ++i) {
    // Ids count from 1 but names from the zero-based index, so the entry with id 30 is called
    // "f29".
    const std::string name = i == 0 ? nameOf1 : "f" + std::to_string(i);
    out = Cat({out, Hex("A2 01 42 00"), {static_cast<uint8_t>(i + 1)}, Hex("02"), Text(name)});
  }
  return out;
}

TEST(ReadEnrollmentList, EmptyOnInvalidOption) {
  EnrollmentList list;
  // A count left over from earlier use must be cleared, since status 2C is reported as success
  // with an empty list. Other statuses come back as the result.
  list.count = 9;
  const uint8_t reply[] = {0x2C};
  EXPECT_EQ(ReadEnrollmentList(reply, 1, &list), 0u);
  EXPECT_EQ(list.count, 0);
  const uint8_t other[] = {0x35};
  EXPECT_EQ(ReadEnrollmentList(other, 1, &list), 0x35u);
}

TEST(ReadEnrollmentList, CapsAt30AndCutsLongNames) {
  EnrollmentList list;
  const std::string longName(33, 'n');
  // One entry above the limit of 30 and a name one byte above the limit of 32. The extra entry and
  // character are dropped without failing the read.
  const auto reply = EnrollmentReply(31, longName);
  ASSERT_EQ(ReadEnrollmentList(reply.data(), static_cast<uint32_t>(reply.size()), &list), 0u);
  EXPECT_EQ(list.count, 30);
  EXPECT_EQ(list.entries[0].id, 1);
  EXPECT_EQ(std::string(list.entries[0].name), std::string(32, 'n'));
  EXPECT_EQ(list.entries[29].id, 30);
  EXPECT_STREQ(list.entries[29].name, "f29");

  // The second entry ends in 62 66 31 for "f1". Cutting three bytes leaves key 2 without a value,
  // which fails the whole read instead of skipping one entry.
  const auto small = EnrollmentReply(2);
  ASSERT_EQ(ReadEnrollmentList(small.data(), static_cast<uint32_t>(small.size()), &list), 0u);
  EXPECT_EQ(list.count, 2);
  EXPECT_STREQ(list.entries[0].name, "finger");
  // The same reply cut short is refused, not read past its end.
  EXPECT_EQ(ReadEnrollmentList(small.data(), static_cast<uint32_t>(small.size() - 3), &list), 1u);
}

TEST(ReadEnrollmentList, MalformedEntriesAreSkippedAndCounted) {
  // [{1: h'0001', 2: "a"}, {1: 5, 2: "bad id"}, {1: h'0003', 2: 7}, {1: h'0004'}]
  const auto reply = Cat({Hex("00 A1 07 84"), Hex("A2 01 42 00 01 02"), Text("a"),
                          Hex("A2 01 05 02"), Text("bad id"),
                          Hex("A2 01 42 00 03 02 07"),
                          Hex("A1 01 42 00 04")});
  EnrollmentList list;
  uint32_t unreadable = 99;
  ASSERT_EQ(ReadEnrollmentList(reply.data(), static_cast<uint32_t>(reply.size()), &list, &unreadable), 0u);
  // The integer id and the integer name each make their entry unreadable. The entry without a name
  // is kept with an empty one, so 2 of 4 remain and close up to indexes 0 and 1.
  EXPECT_EQ(unreadable, 2u);
  ASSERT_EQ(list.count, 2);
  EXPECT_EQ(list.entries[0].id, 1);
  EXPECT_STREQ(list.entries[0].name, "a");
  EXPECT_EQ(list.entries[1].id, 4);
  EXPECT_STREQ(list.entries[1].name, "");
}

// ------------------------------------------------------------ getInfo

std::vector<uint8_t> GetInfoPayload(const char* alwaysUvValue) {
  auto versions = Cat({Hex("01 82"), Text("FIDO_2_0"), Text("FIDO_2_1")});
  // A null argument leaves the option out. Otherwise the hex text becomes its value, so a test can
  // also supply something that is not a boolean.
  std::vector<uint8_t> options = alwaysUvValue ? Cat({Hex("04 A2"), Text("rk"), Hex("F5"), Text("alwaysUv"), Hex(alwaysUvValue)})
                                               : Cat({Hex("04 A1"), Text("rk"), Hex("F5")});
  // The options come last and alwaysUv last among them, so its value is the final payload byte.
  // The truncation tests below rely on that.
  return Cat({Hex("00 A3"), versions, Hex("03 50"), Fill(16, 0), options});
}

std::vector<uint8_t> RawFrame(const std::vector<uint8_t>& payload, uint8_t command = 0x90) {
  // Four channel bytes, the command, a big-endian payload length, the payload and the appended 90
  // 00. The length never counts those last two bytes.
  return Cat({Hex("01 02 03 04"), {command, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())},
              payload, Hex("90 00")});
}

TEST(GetInfo, AlwaysUvState) {
  struct Case {
    const char* value;
    // The high bit tells that the option is present as a boolean and the low bit carries its
    // value, so F4 gives 0x80 and F5 gives 0x81. Absent and non-boolean both give 0.
    uint8_t expected;
  } cases[] = {{"F4", 0x80}, {"F5", 0x81}, {nullptr, 0x00}, {"01", 0x00}};
  for (const auto& c : cases) {
    const auto payload = GetInfoPayload(c.value);
    EXPECT_EQ(ReadAlwaysUvOption(payload.data(), static_cast<uint32_t>(payload.size())), c.expected)
        << (c.value ? c.value : "absent");
    const auto frame = RawFrame(payload);
    EXPECT_EQ(AlwaysUvFromReply(frame.data(), static_cast<uint32_t>(frame.size())), c.expected);
  }
}

TEST(GetInfo, AppendedStatusWordIsNotPayload) {
  // The frame's BCNT stops one byte short of the option's value; the 90 00
  // the transport appends must not be taken for it.
  auto payload = GetInfoPayload("F5");
  payload.pop_back();
  // The length is computed after the byte was removed, so the frame is consistent and 90 stands
  // exactly where the option's value would be.
  const auto frame = RawFrame(payload);
  EXPECT_EQ(AlwaysUvFromReply(frame.data(), static_cast<uint32_t>(frame.size())), 0x00);
  // A frame whose BCNT claims more than arrived is not read at all.
  auto full = RawFrame(GetInfoPayload("F5"));
  // Removes the 90 00 and the last payload byte, while the length field still counts that byte.
  full.resize(full.size() - 3);
  EXPECT_EQ(AlwaysUvFromReply(full.data(), static_cast<uint32_t>(full.size())), 0x00);
  // An error frame is not a getInfo reply.
  const auto error = RawFrame(GetInfoPayload("F5"), 0xBF);
  EXPECT_EQ(AlwaysUvFromReply(error.data(), static_cast<uint32_t>(error.size())), 0x00);
}

TEST(GetInfo, Fido21ProbeText) {
  const auto with = RawFrame(GetInfoPayload("F4"), 0xC1);
  EXPECT_TRUE(ReplyNamesFido21(with.data(), static_cast<uint32_t>(with.size())));
  const auto without = Cat({Hex("00 A1 01 81"), Text("FIDO_2_0"), Hex("90 00")});
  EXPECT_FALSE(ReplyNamesFido21(without.data(), static_cast<uint32_t>(without.size())));
  EXPECT_FALSE(ReplyNamesFido21(nullptr, 0));
  // Offsets are in the hex text: two digits per byte.
  const auto bytes = Hex("00 61 6C 77");
  EXPECT_EQ(FindTextInReply(bytes.data(), 4, "616C"), 6);
  EXPECT_EQ(FindTextInReply(bytes.data(), 4, "6C61"), -1);
}

TEST(RawReply, StatusOnlyCborReplyIsTenBytesWithOnePayloadByte) {
  const auto frame = RawFrame(Hex("00"));
  ASSERT_EQ(frame.size(), 10u);
  RawReply reply;
  reply.bytes = frame;
  const ChannelId cid = {1, 2, 3, 4};
  EXPECT_TRUE(reply.Complete() && reply.ChannelIs(cid) && reply.Command() == ctaphid::kCbor);
  EXPECT_EQ(reply.PayloadLength(), 1u);
  // A 90 does follow in the buffer, but index 1 lies outside the one-byte payload, so the answer
  // is -1.
  EXPECT_EQ(reply.PayloadByte(1), -1);
  const ChannelId other = {1, 2, 3, 5};
  EXPECT_FALSE(reply.ChannelIs(other));
}

}  // namespace
}  // namespace vireo
