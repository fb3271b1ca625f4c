// The key's OTP engine, driven by hand-built queries: RFC 4226 and RFC 6238
// codes, list replies in chunks of whole records with the continuation bit,
// touch accounts, counters that advance and persist, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "VendorKeyTestSupport.h"
#include "virtualkey/Ctap2Authenticator.h"
#include "virtualkey/OtpEngine.h"
#include "virtualkey/VendorModule.h"

namespace vireo::test {
namespace {

// Hand-built account records go straight into a virtual key's state, hand-built queries are run
// against it, and the replies are compared with known codes, exact bytes or status words. The
// usual path is StartKey, Store, a command from CodeQuery or ListQuery through RunBytes, then
// TrailingCode or the raw reply data. Store bypasses the sealed write, so only the replacement
// test has to fetch an agreement point. The key keeps the counters and the progress of a listing
// between commands, so the order of queries inside a test is part of what it checks.
const std::string kSha1Secret = "12345678901234567890";
// The RFC 6238 seed for SHA-256 has 32 characters. The 20-character seed above would give other
// codes under that hash.
const std::string kSha256Secret = "12345678901234567890123456789012";

// An add record as the host seals it.
Bytes AccountRecord(uint8_t type, uint8_t algorithm, uint16_t period, uint8_t digits, uint8_t touch,
                    const std::string& issuer, const std::string& name, const std::string& secret) {
  // The period goes high byte first: 30 becomes 00 1E. The lengths that follow are one byte each,
  // so an issuer, name or secret must stay below 256 bytes for the record to describe itself
  // correctly.
  Bytes r = {type, algorithm, static_cast<uint8_t>(period >> 8), static_cast<uint8_t>(period), digits, touch};
  r.push_back(static_cast<uint8_t>(issuer.size()));
  r.insert(r.end(), issuer.begin(), issuer.end());
  r.push_back(static_cast<uint8_t>(name.size()));
  r.insert(r.end(), name.begin(), name.end());
  r.push_back(static_cast<uint8_t>(secret.size()));
  r.insert(r.end(), secret.begin(), secret.end());
  return r;
}

// Appends the record as it stands, with no check here for its content or for a duplicate. Accounts
// keep the order of the calls, which tests that look at accounts[0] or accounts[1] rely on.
void Store(vk::VirtualKey& key, const Bytes& record) {
  key.EditState([&](vk::KeyState& state) { state.otp.accounts.push_back(vk::StoredAccountRecord{record}); });
}

// Eight bytes, most significant first: 59 gives seven 00 and then 3B. The shift is signed so that
// the loop can end at -8.
Bytes Time(uint64_t t) {
  Bytes bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(t >> shift));
  return bytes;
}

// Starts a listing: P2 is 00 and the query byte 03 precedes the time, nine data bytes in all.
Bytes ListQuery(uint64_t t) { return Apdu(0x80, 0xC5, 0x05, 0x00, Concat({0x03}, Time(t))); }
// Continues a listing: P2 is 01 and the data is the time alone, without a query byte.
Bytes ListMore(uint64_t t) { return Apdu(0x80, 0xC5, 0x05, 0x01, Time(t)); }

// Only query 01 carries the time. For other queries t is ignored and eight zero bytes fill its
// place, so the issuer length stands at the same offset in both forms.
Bytes CodeQuery(uint8_t query, uint64_t t, const std::string& issuer, const std::string& name) {
  Bytes data = Concat({query}, query == 0x01 ? Time(t) : Bytes(8, 0x00));
  data.push_back(static_cast<uint8_t>(issuer.size()));
  data.insert(data.end(), issuer.begin(), issuer.end());
  data.push_back(static_cast<uint8_t>(name.size()));
  data.insert(data.end(), name.begin(), name.end());
  return Apdu(0x80, 0xC5, 0x05, 0x00, data);
}

// The code at the end of a record reply: C, then C characters.
std::string TrailingCode(const Bytes& reply) {
  // Tries code lengths from the shortest up, looking for a byte with value c that has exactly c
  // bytes after it. In 08 "94287082" the match comes at c = 8. The digits cannot match earlier,
  // because their character values start at 0x30.
  for (size_t c = 0; c < reply.size(); ++c) {
    if (reply[reply.size() - 1 - c] == c) return std::string(reply.end() - static_cast<std::ptrdiff_t>(c), reply.end());
  }
  // Reached when no length byte fits, and for an empty reply. It equals no expected code, so the
  // comparison fails with a readable value.
  return "?";
}

class OtpEngineTest : public VirtualKeyFixture {};

// Both accounts share the issuer "RFC", so the key has to tell them apart by name.
TEST_F(OtpEngineTest, Rfc6238VectorsForSha1AndSha256) {
  vk::VirtualKey& key = StartKey("feature");
  Store(key, AccountRecord(0x01, 0xC1, 30, 8, 0x00, "RFC", "sha1", kSha1Secret));
  Store(key, AccountRecord(0x01, 0xC2, 30, 8, 0x00, "RFC", "sha256", kSha256Secret));
  // Time 59 is the last second of step 59 / 30 = 1. The last time, 20000000000, does not fit in 32
  // bits and would give a wrong step if it were narrowed on the way.
  const struct {
    uint64_t time;
    const char* sha1;
    const char* sha256;
  } vectors[] = {
      {59, "94287082", "46119246"},
      {1111111109, "07081804", "68084774"},
      {1111111111, "14050471", "67062674"},
      {1234567890, "89005924", "91819424"},
      {2000000000, "69279037", "90698825"},
      {20000000000, "65353130", "77737706"},
  };
  for (const auto& v : vectors) {
    const Reply sha1 = RunBytes(key, CodeQuery(0x01, v.time, "RFC", "sha1"));
    ASSERT_EQ(sha1.u2Sw, 0x9000) << v.time;
    EXPECT_EQ(TrailingCode(sha1.data), v.sha1) << v.time;
    // The reply is the account's record with its code part.
    EXPECT_EQ(sha1.data, Concat({0x01, 0xC1, 0x00, 0x1E, 0x08, 0x00, 0x03, 'R', 'F', 'C', 0x04, 's', 'h', 'a', '1', 0x08},
                                Bytes(v.sha1, v.sha1 + 8)));
    const Reply sha256 = RunBytes(key, CodeQuery(0x01, v.time, "RFC", "sha256"));
    ASSERT_EQ(sha256.u2Sw, 0x9000) << v.time;
    EXPECT_EQ(TrailingCode(sha256.data), v.sha256) << v.time;
  }
}

TEST_F(OtpEngineTest, Rfc4226CountersAdvanceAndSurviveARestart) {
  const std::string stateFile = VhidDir() + "/otp.state";
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  {
    vk::VirtualKey& key = StartKey("feature", [&](vk::KeyOptions& o) { o.stateFile = stateFile; });
    Store(key, AccountRecord(0x00, 0xC1, 1, 6, 0x00, "", "hotp", kSha1Secret));
    for (int i = 0; i < 5; ++i) {
      const Reply reply = RunBytes(key, CodeQuery(0x02, 0, "", "hotp"));
      ASSERT_EQ(reply.u2Sw, 0x9000);
      // A counter reply has no record in front, unlike the time-based one: just the length 06 and
      // six characters. These five queries use counters 0 to 4.
      EXPECT_EQ(reply.data, Concat({0x06}, Bytes(expected[i], expected[i] + 6))) << i;
    }
    Environment().StopKey(key);
  }
  // The account is not stored again here. Both the record and the counter must come from the state
  // file, and the first code has to be the one for counter 5.
  vk::VirtualKey& again = StartKey("feature", [&](vk::KeyOptions& o) { o.stateFile = stateFile; });
  for (int i = 5; i < 10; ++i) {
    const Reply reply = RunBytes(again, CodeQuery(0x02, 0, "", "hotp"));
    ASSERT_EQ(reply.u2Sw, 0x9000);
    EXPECT_EQ(std::string(reply.data.begin() + 1, reply.data.end()), expected[i]) << i;
  }
}

// A code is the truncated value modulo a power of ten: 1284755224 mod 10000 is 5224, while ten
// digits keep the whole number. The modulus 10^10 does not fit in 32 bits. Each account has its
// own counter, so the second query is at counter 0 too.
TEST_F(OtpEngineTest, FourAndTenDigitCodes) {
  vk::VirtualKey& key = StartKey("feature");
  Store(key, AccountRecord(0x00, 0xC1, 1, 4, 0x00, "", "four", kSha1Secret));
  Store(key, AccountRecord(0x00, 0xC1, 1, 10, 0x00, "", "ten", kSha1Secret));
  // RFC 4226's counter-0 truncation is 1284755224 (0x4C93CF18).
  EXPECT_EQ(TrailingCode(RunBytes(key, CodeQuery(0x02, 0, "", "four")).data), "5224");
  EXPECT_EQ(TrailingCode(RunBytes(key, CodeQuery(0x02, 0, "", "ten")).data), "1284755224");
}

TEST_F(OtpEngineTest, ListRepliesAreWholeRecordsWithTheContinuationBit) {
  vk::VirtualKey& key = StartKey("feature");
  // 12 accounts of 7 + 40 + 1 + 6 + 9 = 63 listed bytes: four per 256-byte reply.
  for (int i = 0; i < 12; ++i) {
    // Numbering from 10 keeps the names at six characters, acct10 to acct21, so the twelve records
    // are equally long.
    Store(key, AccountRecord(0x01, 0xC1, 30, 8, 0x00, std::string(40, 'i'), "acct" + std::to_string(10 + i),
                             kSha1Secret));
  }
  Store(key, AccountRecord(0x01, 0xC1, 30, 6, 0x01, "", "touch", kSha1Secret));
  Store(key, AccountRecord(0x00, 0xC2, 1, 6, 0x00, "", "counter", kSha1Secret));

  const uint64_t t = 1111111109;
  Reply reply = RunBytes(key, ListQuery(t));
  Bytes all;
  int replies = 1;
  while (true) {
    ASSERT_EQ(reply.u2Sw, 0x9000);
    ASSERT_FALSE(reply.data.empty());
    EXPECT_LE(reply.data.size(), 256u);
    // The top bit of a reply's first byte says that more follows. That byte is also the type of
    // the first record, so the bit is cleared before the bytes are joined.
    const bool more = (reply.data[0] & 0x80) != 0;
    reply.data[0] &= 0x7F;
    EXPECT_TRUE(reply.data[0] == 0x00 || reply.data[0] == 0x01) << "a reply starts with a record";
    all.insert(all.end(), reply.data.begin(), reply.data.end());
    if (!more) break;
    reply = RunBytes(key, ListMore(t));
    ++replies;
  }
  // Four records take 252 bytes and a fifth would pass 256, so twelve accounts fill three replies.
  // The 13 bytes of "touch" do not fit behind the third group either and open the fourth reply.
  EXPECT_EQ(replies, 4);
  // The last two records have no code part: six fixed bytes and two length bytes, then 5 or 7 name
  // characters.
  EXPECT_EQ(all.size(), 12u * 63 + (8 + 5) + (8 + 7));
  // The first record's code is RFC 6238's at that time, cut to its last 8 digits.
  EXPECT_EQ(std::string(all.begin() + 55, all.begin() + 63), "07081804");
  // The touch and counter accounts end after their names.
  EXPECT_EQ(Bytes(all.end() - 28, all.end()),
            Concat(Concat({0x01, 0xC1, 0x00, 0x1E, 0x06, 0x01, 0x00, 0x05}, Bytes{'t', 'o', 'u', 'c', 'h'}),
                   Concat({0x00, 0xC2, 0x00, 0x01, 0x06, 0x00, 0x00, 0x07}, Bytes{'c', 'o', 'u', 'n', 't', 'e', 'r'})));
  // The listing is over: a further continuation has nothing to continue.
  EXPECT_EQ(RunBytes(key, ListMore(t)).u2Sw, 0x6985);
}

// An empty store answers a new listing with 6A 83, but a continuation with 69 85, because no
// listing is under way.
TEST_F(OtpEngineTest, EmptyStoreAndUnknownAccounts) {
  vk::VirtualKey& key = StartKey("feature");
  EXPECT_EQ(RunBytes(key, ListQuery(1)).u2Sw, 0x6A83);
  EXPECT_EQ(RunBytes(key, ListMore(1)).u2Sw, 0x6985);
  Store(key, AccountRecord(0x01, 0xC1, 30, 6, 0x00, "I", "n", kSha1Secret));
  EXPECT_EQ(RunBytes(key, CodeQuery(0x01, 1, "I", "m")).u2Sw, 0x6A83);
  // An empty issuer is compared like any other and does not match the account of issuer "I".
  EXPECT_EQ(RunBytes(key, CodeQuery(0x01, 1, "", "n")).u2Sw, 0x6A83);
  // A code query of the other type is refused.
  EXPECT_EQ(RunBytes(key, CodeQuery(0x02, 1, "I", "n")).u2Sw, 0x6A80);
}

TEST_F(OtpEngineTest, MalformedQueriesAreRefused) {
  vk::VirtualKey& key = StartKey("feature");
  Store(key, AccountRecord(0x01, 0xC1, 30, 6, 0x00, "I", "n", kSha1Secret));
  // The extra byte is counted in Lc at index 4 as well, so the command itself stays consistent and
  // the refusal has to come from reading the query.
  Bytes longer = CodeQuery(0x01, 1, "I", "n");
  longer.push_back(0x00);
  ++longer[4];
  Bytes wrongName = CodeQuery(0x01, 1, "I", "n");
  wrongName[wrongName.size() - 2] = 2;  // N says 2, one byte follows
  // Data too short for the query's fixed part gives 67 00, and content that does not add up gives
  // 6A 80. Query, time and an issuer length of 0 make 10 bytes, still too short. The empty name
  // has its length byte, 12 bytes in all, and fails on content.
  const struct {
    const char* what;
    Bytes apdu;
    uint16_t sw;
  } cases[] = {
      {"no data", {0x80, 0xC5, 0x05, 0x00, 0x00}, 0x6700},
      {"list without its time", Apdu(0x80, 0xC5, 0x05, 0x00, {0x03, 0, 0, 0}), 0x6700},
      {"continuation of 7 bytes", Apdu(0x80, 0xC5, 0x05, 0x01, Bytes(7, 0)), 0x6700},
      {"unknown query", Apdu(0x80, 0xC5, 0x05, 0x00, Concat({0x04}, Time(1))), 0x6A80},
      {"code query without name", Apdu(0x80, 0xC5, 0x05, 0x00, Concat(Concat({0x01}, Time(1)), {0x00})), 0x6700},
      {"trailing byte", longer, 0x6A80},
      {"name length past the end", wrongName, 0x6A80},
      {"empty name", CodeQuery(0x01, 1, "I", ""), 0x6A80},
  };
  for (const auto& c : cases) EXPECT_EQ(RunBytes(key, c.apdu).u2Sw, c.sw) << c.what;
}

// A key without the account store answers 6A 81. With the store present but the OTP function
// switched off the answer is 69 85, even though the account asked for exists.
TEST_F(OtpEngineTest, QueriesNeedTheStoreAndTheOtpFunction) {
  vk::VirtualKey& noStore = StartKey("ctaphid");
  EXPECT_EQ(RunBytes(noStore, ListQuery(1)).u2Sw, 0x6A81);
  Environment().StopKey(noStore);
  vk::VirtualKey& key = StartKey("feature");
  Store(key, AccountRecord(0x01, 0xC1, 30, 6, 0x00, "I", "n", kSha1Secret));
  key.EditState([](vk::KeyState& state) { state.otpEnabled = false; });
  EXPECT_EQ(RunBytes(key, ListQuery(1)).u2Sw, 0x6985);
  EXPECT_EQ(RunBytes(key, CodeQuery(0x01, 1, "I", "n")).u2Sw, 0x6985);
}

// A key with a short wait for the button.
void ShortTouchWait(vk::KeyOptions& options) {
  // The modules are listed by hand below so that the OTP engine can be given its 300 ms wait.
  options.standardModules = false;
  // Nothing presses the button unless the test calls Touch(), so a query left alone runs into the
  // timeout.
  options.touch = vk::TouchMode::Manual;
  options.extraModules = {std::make_shared<vk::VendorModule>(),
                          std::make_shared<vk::OtpEngine>(vk::OtpEngineOptions{.touchTimeout = std::chrono::milliseconds(300)}),
                          std::make_shared<vk::Ctap2Authenticator>()};
}

TEST_F(OtpEngineTest, TouchAccountsWaitForTheButton) {
  vk::VirtualKey& key = StartKey("feature", ShortTouchWait);
  Store(key, AccountRecord(0x01, 0xC1, 30, 8, 0x01, "", "touchy", kSha1Secret));
  Store(key, AccountRecord(0x00, 0xC1, 1, 6, 0x01, "", "hotouch", kSha1Secret));

  // Nobody presses: 6F F9, and a counter-based account keeps its counter.
  EXPECT_EQ(RunBytes(key, CodeQuery(0x01, 59, "", "touchy")).u2Sw, 0x6FF9);
  EXPECT_EQ(RunBytes(key, CodeQuery(0x02, 0, "", "hotouch")).u2Sw, 0x6FF9);
  EXPECT_EQ(key.State().otp.accounts[1].u8Counter, 0u);

  Reply pressed;
  // RunBytes returns only after the touch or the timeout, so it runs on its own thread while this
  // one presses. The reply is read after join(), when the other thread has finished writing it.
  std::thread query([&] { pressed = RunBytes(key, CodeQuery(0x01, 59, "", "touchy")); });
  ASSERT_TRUE(key.WaitUntilWaitingForTouch(std::chrono::seconds(10)));
  key.Touch();
  query.join();
  ASSERT_EQ(pressed.u2Sw, 0x9000);
  EXPECT_EQ(TrailingCode(pressed.data), "94287082");

  std::thread hotp([&] { pressed = RunBytes(key, CodeQuery(0x02, 0, "", "hotouch")); });
  ASSERT_TRUE(key.WaitUntilWaitingForTouch(std::chrono::seconds(10)));
  key.Touch();
  hotp.join();
  // 755224 is the code for counter 0, so the query that timed out before did not use up a counter
  // value.
  EXPECT_EQ(pressed.data, Concat({0x06}, Bytes{'7', '5', '5', '2', '2', '4'}));
  EXPECT_EQ(key.State().otp.accounts[1].u8Counter, 1u);
}

TEST_F(OtpEngineTest, ReplacingAnAccountStartsItsCounterAgain) {
  vk::VirtualKey& key = StartKey("feature");
  Store(key, AccountRecord(0x00, 0xC1, 1, 6, 0x00, "", "hotp", kSha1Secret));
  // Two codes move the counter to 2, so that a return to 0 can be seen after the replacement.
  RunBytes(key, CodeQuery(0x02, 0, "", "hotp"));
  RunBytes(key, CodeQuery(0x02, 0, "", "hotp"));
  ASSERT_EQ(key.State().otp.accounts[0].u8Counter, 2u);

  // The replacement goes through the key's sealed account write.
  const Reply point = RunBytes(key, kAgreementApdu);
  ASSERT_EQ(point.u2Sw, 0x9000);
  const Bytes sealed = SealFor(point.data, AccountRecord(0x00, 0xC1, 1, 8, 0x00, "", "hotp", kSha1Secret),
                               vk::DefaultAccountVector());
  ASSERT_EQ(RunBytes(key, Apdu(0x80, 0xC5, 0x05, 0x02, sealed)).u2Sw, 0x9000);
  ASSERT_EQ(key.State().otp.accounts.size(), 1u);
  EXPECT_EQ(key.State().otp.accounts[0].u8Counter, 0u);
  // Eight digits of the counter-0 value 1284755224 are 84755224, which shows the new digit count
  // and the restarted counter in one code.
  EXPECT_EQ(TrailingCode(RunBytes(key, CodeQuery(0x02, 0, "", "hotp")).data), "84755224");
}

}  // namespace
}  // namespace vireo::test
