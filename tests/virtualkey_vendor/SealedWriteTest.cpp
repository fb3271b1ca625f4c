// The key's agreement point and its opening of sealed writes: HOTP slot
// (zero vector) and account records (account vector), sealed here straight
// on OpenSSL.
#include <gtest/gtest.h>

#include <cstdlib>

#include "VendorKeyTestSupport.h"
#include "virtualkey/VendorModule.h"

namespace vireo::test {
namespace {

// Plaintexts are sealed against the key's agreement point and sent as writes, then the status word
// and the stored state are checked. Write does the whole round: it fetches a point, seals under
// the zero vector for the HOTP slot or the account vector for accounts, and sends the result. A
// write retires the point, so a new one is fetched each time, and tests that need an old or
// damaged block call SealFor themselves. The vector is spelled out here, apart from the key's own
// default, and one test compares the two.
const std::array<uint8_t, 16> kAccountVector = {'V', 'i', 'r', 'e', 'o', '-', 'A', 'C',
                                                'C', 'O', 'U', 'N', 'T', '-', 'I', 'V'};

// A TOTP account record: SHA-1, 30 s, 6 digits, no touch.
Bytes AccountRecord(const std::string& issuer, const std::string& name, const Bytes& secret) {
  // Six fixed bytes and three length bytes make 9 bytes of overhead. A 64-byte issuer, a 64-byte
  // name and a 38-byte secret therefore give 175 bytes.
  Bytes record{0x01, 0xC1, 0x00, 0x1E, 0x06, 0x00, static_cast<uint8_t>(issuer.size())};
  record.insert(record.end(), issuer.begin(), issuer.end());
  record.push_back(static_cast<uint8_t>(name.size()));
  record.insert(record.end(), name.begin(), name.end());
  record.push_back(static_cast<uint8_t>(secret.size()));
  return Concat(record, secret);
}
// A delete is an account record with its six fixed bytes zeroed and an empty secret. Issuer and
// name stay in place, as they say which account is meant.
Bytes DeleteRecord(const std::string& issuer, const std::string& name) {
  Bytes record = AccountRecord(issuer, name, {});
  std::fill(record.begin(), record.begin() + 6, uint8_t{0});
  return record;
}

// The helpers work on the key in key_, so Start has to run before them. A test that starts its key
// in another way sets key_ itself.
class SealedWriteTest : public VirtualKeyFixture {
 protected:
  vk::VirtualKey& Start(const std::string& preset = "feature") {
    key_ = &StartKey(preset);
    return *key_;
  }
  // The status is checked with EXPECT because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  Bytes Point() {
    const Reply reply = RunBytes(*key_, kAgreementApdu, vk::ApduRoute::FeatureReport);
    EXPECT_EQ(reply.u2Sw, 0x9000);
    return reply.data;
  }
  // Fetches the point and sends the sealed write: the reply's status word.
  uint16_t Write(uint8_t p1, uint8_t p2, const Bytes& plaintext, const std::array<uint8_t, 16>& iv,
                 SealOptions options = {}) {
    // Point() runs while the command is being put together, so the point is fetched before the
    // write goes out.
    return RunBytes(*key_, Apdu(0x80, 0xC5, p1, p2, SealFor(Point(), plaintext, iv, options)),
                    vk::ApduRoute::FeatureReport)
        .u2Sw;
  }
  // P1 and P2 of 00 00 address the HOTP slot, 05 02 the accounts. The vector has to fit the
  // target, which is why each has its own helper.
  uint16_t WriteHotp(const Bytes& plaintext, SealOptions options = {}) {
    return Write(0x00, 0x00, plaintext, kZeroVector, options);
  }
  uint16_t WriteAccount(const Bytes& plaintext) { return Write(0x05, 0x02, plaintext, kAccountVector); }

  vk::VirtualKey* key_ = nullptr;
};

TEST_F(SealedWriteTest, AgreementPointIsOnTheCurveAndServesOneWrite) {
  vk::VirtualKey& key = Start("ctaphid");
  CtaphidClient client(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  const Bytes reply = CtaphidApdu(client, 0xC1, kAgreementApdu);
  // 64 bytes of point, X and then Y, followed by the status word 90 00.
  ASSERT_EQ(reply.size(), 66u);
  EXPECT_EQ(reply[64], 0x90);
  EXPECT_EQ(reply[65], 0x00);
  const Bytes point(reply.begin(), reply.begin() + 64);
  EXPECT_TRUE(ImportPoint(point)) << "not a point of P-256: " << Hex(point);
  // Asked again before a write: the same point.
  EXPECT_EQ(Bytes(CtaphidApdu(client, 0xC1, kAgreementApdu)), reply);

  // A write retires the point: the same sealed block cannot be sent twice.
  const Bytes sealed = Apdu(0x80, 0xC5, 0x00, 0x00, SealFor(point, {0x06, 0x02, 0x41, 0x42}, kZeroVector));
  EXPECT_EQ(Hex(CtaphidApdu(client, 0xC1, sealed)), "90 00");
  // The same bytes were accepted a moment ago. They fail now because no point is waiting for a
  // write.
  EXPECT_EQ(Hex(CtaphidApdu(client, 0xC1, sealed)), "69 85");
  const Bytes next = CtaphidApdu(client, 0xC1, kAgreementApdu);
  ASSERT_EQ(next.size(), 66u);
  EXPECT_NE(Bytes(next.begin(), next.begin() + 64), point);
}

// The block is well formed and sealed for a point that was really handed out. It is refused with
// 69 85 because the power cycle dropped that point, and the slot stays empty.
TEST_F(SealedWriteTest, PowerCycleForgetsThePoint) {
  vk::VirtualKey& key = Start();
  const Bytes point = Point();
  ASSERT_TRUE(key.PowerCycle());
  EXPECT_EQ(RunBytes(key, Apdu(0x80, 0xC5, 0x00, 0x00, SealFor(point, {0x06, 0x01, 0x41}, kZeroVector))).u2Sw,
            0x6985);
  EXPECT_FALSE(key.State().otp.hotp.Configured());
}

// The request takes no data and here offers no other answer size: one data byte or a Le of 0x20 is
// a wrong length, while P2 = 01 is a wrong parameter.
TEST_F(SealedWriteTest, AgreementRequestIsCheckedAsSent) {
  vk::VirtualKey& key = Start();
  EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x01, 0x00, 0x01, 0x00}).u2Sw, 0x6700);
  EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x01, 0x00, 0x20}).u2Sw, 0x6700);  // room for 32 bytes only
  EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x01, 0x01, 0x00}).u2Sw, 0x6A86);
}

TEST_F(SealedWriteTest, HotpSlotWriteAndDeleteSetTheSlot) {
  vk::VirtualKey& key = Start();
  const Bytes secret{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x30};
  // 12 bytes: padded with four 0x04 to one block (Lc 0x50).
  ASSERT_EQ(WriteHotp(Concat({0x06, 0x0A}, secret)), 0x9000);
  EXPECT_EQ(key.State().otp.hotp.u1Digits, 6);
  EXPECT_EQ(key.State().otp.hotp.secret, secret);
  // The top bit of byte 1 in the configuration block follows the slot: set while it holds a
  // secret, cleared again after the delete below.
  EXPECT_EQ(RunBytes(key, kConfigBlockApdu).data[1] & 0x80, 0x80);

  // 64 secret bytes, 8 digits: 66 bytes, five blocks.
  const Bytes longSecret(64, 0xA5);
  // The length byte 0x40 stands for 64, and 14 padding bytes bring the 66 bytes to 80.
  ASSERT_EQ(WriteHotp(Concat({0x08, 0x40}, longSecret)), 0x9000);
  EXPECT_EQ(key.State().otp.hotp.secret, longSecret);
  EXPECT_EQ(key.State().otp.hotp.u1Digits, 8);

  // The delete: 00 00, padded with fourteen 0x0E.
  ASSERT_EQ(WriteHotp({0x00, 0x00}), 0x9000);
  EXPECT_FALSE(key.State().otp.hotp.Configured());
  EXPECT_EQ(RunBytes(key, kConfigBlockApdu).data[1] & 0x80, 0);
  // An empty secret with a code length clears the slot too.
  ASSERT_EQ(WriteHotp(Concat({0x06, 0x0A}, secret)), 0x9000);
  ASSERT_EQ(WriteHotp({0x06, 0x00}), 0x9000);
  EXPECT_FALSE(key.State().otp.hotp.Configured());
}

TEST_F(SealedWriteTest, MalformedSealedBlocksAreRefused) {
  vk::VirtualKey& key = Start();
  // Four bytes are padded with twelve 0x0C. The padding cases put another value last: 0x11 is more
  // than a block, 0 is no padding length, and 0x02 disagrees with the 0x0C before it.
  const Bytes good{0x06, 0x02, 0x41, 0x42};
  // The data is a function of the point because a block can be sealed only after its point has
  // been fetched, and that happens anew for each case.
  struct Case {
    const char* what;
    std::function<Bytes(const Bytes& point)> data;
    uint16_t u2Sw;
  };
  const Case cases[] = {
      {"bad padding byte", [&](const Bytes& p) { return SealFor(p, good, kZeroVector, {.corruptLastPadByte = 0x11}); },
       0x6A80},
      {"zero padding byte", [&](const Bytes& p) { return SealFor(p, good, kZeroVector, {.corruptLastPadByte = 0}); },
       0x6A80},
      {"inconsistent padding",
       [&](const Bytes& p) { return SealFor(p, good, kZeroVector, {.corruptLastPadByte = 0x02}); }, 0x6A80},
      {"ciphertext not whole blocks",
       [&](const Bytes& p) {
         // A sealed block of 64 + 16 bytes loses one, leaving 15 bytes of ciphertext.
         Bytes d = SealFor(p, good, kZeroVector);
         d.pop_back();
         return d;
       },
       0x6700},
      {"no ciphertext",
       [&](const Bytes& p) {
         const Bytes d = SealFor(p, good, kZeroVector);
         return Bytes(d.begin(), d.begin() + 64);
       },
       0x6700},
      {"point not on the curve",
       [&](const Bytes& p) {
         Bytes d = SealFor(p, good, kZeroVector);
         d[63] ^= 0x01;  // y changed
         return d;
       },
       0x6A80},
      {"point of zeros",
       [&](const Bytes& p) {
         Bytes d = SealFor(p, good, kZeroVector);
         std::fill(d.begin(), d.begin() + 64, uint8_t{0});
         return d;
       },
       0x6A80},
  };
  for (const Case& c : cases) {
    // With a new point for each case, the 69 85 for a missing point cannot take the place of the
    // status under test.
    const Bytes point = Point();
    EXPECT_EQ(RunBytes(key, Apdu(0x80, 0xC5, 0x00, 0x00, c.data(point))).u2Sw, c.u2Sw) << c.what;
    EXPECT_FALSE(key.State().otp.hotp.Configured()) << c.what;
  }
  // A write without a point handed out first.
  ASSERT_EQ(WriteHotp(good), 0x9000);
  EXPECT_EQ(RunBytes(key, Apdu(0x80, 0xC5, 0x00, 0x00, Bytes(80, 0x11))).u2Sw, 0x6985);
  // No point is waiting here either, yet the answer is 6A 86: P2 is judged before the point.
  EXPECT_EQ(RunBytes(key, Apdu(0x80, 0xC5, 0x00, 0x01, Bytes(80, 0x11))).u2Sw, 0x6A86);
}

TEST_F(SealedWriteTest, HotpSlotContentIsChecked) {
  vk::VirtualKey& key = Start();
  // These plaintexts are sealed and padded properly, so the refusal comes from their content.
  // Digit counts 5 and 9 lie just outside the accepted 6 and 8, and 0x41 is 65, one more than the
  // longest secret.
  const std::pair<const char*, Bytes> refused[] = {
      {"one byte", {0x06}},
      {"length past the end", {0x06, 0x06}},
      {"bytes after the secret", {0x06, 0x01, 0x41, 0x42}},
      {"65-byte secret", Concat({0x06, 0x41}, Bytes(65, 0x01))},
      {"five digits", {0x05, 0x01, 0x41}},
      {"nine digits", {0x09, 0x01, 0x41}},
  };
  for (const auto& [what, plaintext] : refused) {
    EXPECT_EQ(WriteHotp(plaintext), 0x6A80) << what;
    EXPECT_FALSE(key.State().otp.hotp.Configured()) << what;
  }
}

TEST_F(SealedWriteTest, HotpWriteNeedsTheSlotAndTheOtpFunction) {
  // Start takes a preset name only, so a key with a changed capability is started directly and put
  // into key_ by hand. Point() expects 90 00 in both halves of this test: the write is refused,
  // not the agreement.
  vk::VirtualKey& key = StartKey("feature", [](vk::KeyOptions& o) { o.preset.capabilities.hotpSlot = false; });
  key_ = &key;
  EXPECT_EQ(WriteHotp({0x06, 0x01, 0x41}), 0x6A81);
  Environment().StopKey(key);

  Start();
  key_->EditState([](vk::KeyState& s) { s.otpEnabled = false; });
  EXPECT_EQ(WriteHotp({0x06, 0x01, 0x41}), 0x6985);
  EXPECT_FALSE(key_->State().otp.hotp.Configured());
}

TEST_F(SealedWriteTest, AccountWritesAddReplaceDeleteAndReset) {
  vk::VirtualKey& key = Start();
  const Bytes first = AccountRecord("Example", "alice@example.org", Bytes(20, 0x11));
  ASSERT_EQ(WriteAccount(first), 0x9000);
  ASSERT_EQ(key.State().otp.accounts.size(), 1u);
  EXPECT_EQ(key.State().otp.accounts[0].record, first);

  // The same issuer and name: replaced. An empty issuer is another account.
  const Bytes replaced = AccountRecord("Example", "alice@example.org", Bytes(32, 0x22));
  const Bytes noIssuer = AccountRecord("", "alice@example.org", Bytes(10, 0x33));
  ASSERT_EQ(WriteAccount(replaced), 0x9000);
  ASSERT_EQ(WriteAccount(noIssuer), 0x9000);
  ASSERT_EQ(key.State().otp.accounts.size(), 2u);
  // The replacement keeps its place at index 0, and the account without an issuer follows it.
  EXPECT_EQ(key.State().otp.accounts[0].record, replaced);

  // Deleting an unknown account is an error, not a silent success, and removes nothing: the next
  // delete still finds its account.
  EXPECT_EQ(WriteAccount(DeleteRecord("Other", "alice@example.org")), 0x6A83);
  ASSERT_EQ(WriteAccount(DeleteRecord("Example", "alice@example.org")), 0x9000);
  ASSERT_EQ(key.State().otp.accounts.size(), 1u);
  EXPECT_EQ(key.State().otp.accounts[0].record, noIssuer);

  // Erase all: exactly 80 C5 05 02 00.
  EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x05, 0x02}).u2Sw, 0x6700);
  EXPECT_EQ(key.State().otp.accounts.size(), 1u);
  EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x05, 0x02, 0x00}).u2Sw, 0x9000);
  EXPECT_TRUE(key.State().otp.accounts.empty());
}

TEST_F(SealedWriteTest, SealedWritesTakeTheShortFormOnly) {
  // A record over 175 bytes needs more than Lc can say; the extended form is refused.
  vk::VirtualKey& key = Start();
  // 9 + 64 + 64 + 39 is 176 bytes, exactly eleven blocks, so the padding adds a whole twelfth
  // block and the ciphertext has 192.
  const Bytes record = AccountRecord(std::string(64, 'i'), std::string(64, 'n'), Bytes(39, 0x5A));
  const Bytes data = SealFor(Point(), record, kAccountVector);
  ASSERT_EQ(data.size(), 64u + 192u);
  // The extended length 00 01 00 says 256, one more than a single Lc byte can hold.
  Bytes extended{0x80, 0xC5, 0x05, 0x02, 0x00, 0x01, 0x00};
  extended.insert(extended.end(), data.begin(), data.end());
  EXPECT_EQ(RunBytes(key, extended).u2Sw, 0x6700);
  EXPECT_TRUE(key.State().otp.accounts.empty());
  // Ten data bytes would fit the short form, but the extended length 00 00 0A is refused for this
  // command as well.
  EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x02, 0x00, 0x00, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).u2Sw, 0x6700);
}

TEST_F(SealedWriteTest, AccountRecordsAreChecked) {
  vk::VirtualKey& key = Start();
  // Each case starts from a valid record and changes one thing, by offset: type at 0, algorithm at
  // 1, period at 2 and 3, digits at 4.
  Bytes badType = AccountRecord("I", "n", {1});
  badType[0] = 0x02;
  Bytes badAlgorithm = AccountRecord("I", "n", {1});
  badAlgorithm[1] = 0xC3;
  Bytes zeroPeriod = AccountRecord("I", "n", {1});
  zeroPeriod[2] = zeroPeriod[3] = 0;
  Bytes elevenDigits = AccountRecord("I", "n", {1});
  elevenDigits[4] = 11;
  Bytes trailing = AccountRecord("I", "n", {1});
  // The padding is added after this change and is correct, so only the secret's own length byte
  // disagrees with what follows it.
  trailing.push_back(0);
  Bytes cut = AccountRecord("I", "n", {1, 2});
  cut.pop_back();
  const std::pair<const char*, Bytes> refused[] = {
      {"type 2", badType},
      {"algorithm C3", badAlgorithm},
      {"period 0", zeroPeriod},
      {"11 digits", elevenDigits},
      {"empty name", AccountRecord("I", "", {1})},
      {"65-byte name", AccountRecord("I", std::string(65, 'n'), {1})},
      {"65-byte issuer", AccountRecord(std::string(65, 'i'), "n", {1})},
      {"65-byte secret", AccountRecord("I", "n", Bytes(65, 1))},
      {"a byte after the secret", trailing},
      {"secret cut short", cut},
  };
  for (const auto& [what, record] : refused) EXPECT_EQ(WriteAccount(record), 0x6A80) << what;
  EXPECT_TRUE(key.State().otp.accounts.empty());
  // The largest record that fits one command: 175 bytes.
  const Bytes largest = AccountRecord(std::string(64, 'i'), std::string(64, 'n'), Bytes(38, 0x5A));
  ASSERT_EQ(largest.size(), 175u);
  EXPECT_EQ(WriteAccount(largest), 0x9000);
}

TEST_F(SealedWriteTest, AccountWriteUsesTheAccountVector) {
  // Sealed under the zero vector, the first block opens to garbage: its type
  // byte becomes 0x01 ^ 'V'.
  vk::VirtualKey& key = Start();
  // The record has 12 bytes and fits in one block, so its padding is changed too: the last byte
  // becomes 0x04 ^ 'V' = 0x52, more than a block. A bad type and bad padding both give 6A 80.
  EXPECT_EQ(Write(0x05, 0x02, AccountRecord("I", "n", {1}), kZeroVector), 0x6A80);
  EXPECT_TRUE(key.State().otp.accounts.empty());
}

TEST_F(SealedWriteTest, AccountVectorComesFromTheEnvironment) {
  const char* previous = std::getenv(vk::kAccountIvVariable);
  // The value is copied because the pointer from getenv may no longer hold it after setenv.
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv(vk::kAccountIvVariable, "000102030405060708090a0b0c0d0e0F", 1);
  vk::VirtualKey& key = Start();  // the key reads the setting when it starts
  if (previous != nullptr) {
    ::setenv(vk::kAccountIvVariable, saved.c_str(), 1);
  } else {
    ::unsetenv(vk::kAccountIvVariable);
  }
  // The setting above as bytes. Its last digit is a capital F, so hex digits of either case have
  // to be accepted.
  const std::array<uint8_t, 16> custom = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // The setting replaces the built-in vector and does not add to it: a write sealed under the
  // built-in one is now refused.
  EXPECT_EQ(Write(0x05, 0x02, AccountRecord("I", "n", {1}), kAccountVector), 0x6A80);
  EXPECT_EQ(Write(0x05, 0x02, AccountRecord("I", "n", {1}), custom), 0x9000);
  EXPECT_EQ(key.State().otp.accounts.size(), 1u);

  // A malformed setting leaves the built-in vector.
  ::setenv(vk::kAccountIvVariable, "Vireo-ACCOUNT-IV", 1);
  // The setting has sixteen characters that are not all hex digits. The function is called
  // directly, so no key has to be started for this.
  EXPECT_EQ(vk::AccountVectorFromEnvironment(), vk::DefaultAccountVector());
  if (previous != nullptr) {
    ::setenv(vk::kAccountIvVariable, saved.c_str(), 1);
  } else {
    ::unsetenv(vk::kAccountIvVariable);
  }
  EXPECT_EQ(vk::DefaultAccountVector(), kAccountVector);
}

// Adding an account and erasing all of them meet the same two conditions: 6A 81 without a store,
// 69 85 with the OTP function off. The point is still handed out in both states.
TEST_F(SealedWriteTest, AccountWriteNeedsTheStoreAndTheOtpFunction) {
  vk::VirtualKey& key = Start("ctaphid");  // no account store
  key_ = &key;
  EXPECT_EQ(WriteAccount(AccountRecord("I", "n", {1})), 0x6A81);
  EXPECT_EQ(RunBytes(key, {0x80, 0xC5, 0x05, 0x02, 0x00}).u2Sw, 0x6A81);
  Environment().StopKey(key);

  Start();
  key_->EditState([](vk::KeyState& s) { s.otpEnabled = false; });
  EXPECT_EQ(WriteAccount(AccountRecord("I", "n", {1})), 0x6985);
  EXPECT_EQ(RunBytes(*key_, {0x80, 0xC5, 0x05, 0x02, 0x00}).u2Sw, 0x6985);
}

TEST_F(SealedWriteTest, SealedWriteOverBothTransportsOnTheWire) {
  // CTAPHID: point and write on one channel, as the host does for the HOTP slot.
  vk::VirtualKey& key = Start("pro");
  CtaphidClient client(SocketOf(key, vk::InterfaceTransport::Ctaphid));
  // One channel carries both the request for the point and the write sealed for it.
  const uint32_t cid = client.Init();
  auto point = client.Exchange(cid, 0xC1, kAgreementApdu);
  ASSERT_TRUE(point);
  ASSERT_EQ(point->payload.size(), 66u);
  const Bytes sealed = SealFor(Bytes(point->payload.begin(), point->payload.begin() + 64),
                               {0x06, 0x03, 0x01, 0x02, 0x03}, kZeroVector);
  auto write = client.Exchange(cid, 0xC1, Apdu(0x80, 0xC5, 0x00, 0x00, sealed));
  ASSERT_TRUE(write);
  EXPECT_EQ(write->cmd, 0xC1);
  EXPECT_EQ(Hex(write->payload), "90 00");
  EXPECT_EQ(key.State().otp.hotp.secret, (Bytes{0x01, 0x02, 0x03}));

  // Feature reports: a 175-byte account record takes Lc 0xF0, five chunks.
  FeatureClient feature(SocketOf(key, vk::InterfaceTransport::FeatureReport));
  // The slot write over CTAPHID retired the first point, so this transport asks the same key for
  // another.
  const Bytes reply = feature.Transmit(kAgreementApdu);
  ASSERT_EQ(reply.size(), 66u);
  const Bytes record = AccountRecord(std::string(64, 'i'), std::string(64, 'n'), Bytes(38, 0x5A));
  const Bytes apdu = Apdu(0x80, 0xC5, 0x05, 0x02, SealFor(Bytes(reply.begin(), reply.begin() + 64), record,
                                                          kAccountVector));
  // 64 point bytes and 176 bytes of ciphertext make 240, still within a one-byte Lc.
  ASSERT_EQ(apdu[4], 0xF0);
  EXPECT_EQ(Hex(feature.Transmit(apdu)), "90 00");
  ASSERT_EQ(key.State().otp.accounts.size(), 1u);
  EXPECT_EQ(key.State().otp.accounts[0].record, record);
}

}  // namespace
}  // namespace vireo::test
