// The account store commands through the tool's driver to the virtual key,
// on a feature-report key and on a CTAPHID key: published RFC codes, one
// time value per listing, the next period's code near the end of a period,
// touch accounts, the exact request bytes, the refusals that send nothing,
// and lists that a key gets wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/ToolDriver.h"
#include "mgmt/AccountRecord.h"
#include "mgmt/AccountStore.h"
#include "support/Clock.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"
#include "virtualkey/Ctap2Authenticator.h"
#include "virtualkey/OtpEngine.h"
#include "virtualkey/VendorModule.h"

namespace vireo {
namespace {

using Bytes = std::vector<uint8_t>;
using test::AnyHostMessage;
namespace vkns = ::vireo::vk;

// RFC 6238's secrets: 20 bytes for SHA-1 (in Base32), 32 bytes for SHA-256 (in hex).
constexpr const char* kSha1SecretBase32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr const char* kSha256SecretHex = "3132333435363738393031323334353637383930313233343536373839303132";

// Eight bytes, high byte first, as the time stands in a request: 59 becomes seven zero bytes and
// 3B. The shift is signed, so the loop ends when it drops to -8.
Bytes TimeBytes(uint64_t t) {
  Bytes bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(t >> shift));
  return bytes;
}

// Takes `a` by value and extends the copy, so the caller's bytes stay as they were.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs each test against one key preset, given as the parameter. Connect starts the key and opens
// it through the tool's driver; the tests then call the account functions on `io_` and check the
// other end through the key's trace and state. `ctaphid_` records which framing the requests in
// the trace have.
class AccountStoreTest : public test::VirtualKeyFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  // The base comes first because Connect starts its key through the fixture. TearDown goes the
  // other way round and lets go of the handle before the fixture ends.
  void SetUp() override {
    test::VirtualKeyFixture::SetUp();
    Connect(GetParam());
  }
  void TearDown() override {
    Disconnect();
    test::VirtualKeyFixture::TearDown();
  }

  // Returns void because gtest's ASSERT macros need that. A failed ASSERT leaves only this
  // function, not the test that called it.
  void Connect(const std::string& preset, const std::function<void(vkns::KeyOptions&)>& adjust = {}) {
    vkns::VirtualKey& key = StartKey(preset, [&](vkns::KeyOptions& options) {
      // The default `adjust` is empty, and calling an empty std::function throws.
      if (adjust) adjust(options);
    });
    // The last interface: CTAPHID on a composite key, the only one otherwise.
    ASSERT_EQ(tool::FidoHIDConnect(key.Interfaces().back().devicePath.c_str(), &handle_), 0u);
    io_ = tool::FindDeviceIo(handle_);
    ASSERT_NE(io_, nullptr);
    ctaphid_ = key.Interfaces().back().spec.transport == vkns::InterfaceTransport::Ctaphid;
  }
  void Disconnect() {
    // Our reference to the device goes before the handle it was found by is closed. A zero handle
    // means nothing is open, so a second call, or one after a failed Connect, closes nothing.
    io_.reset();
    if (handle_ != 0) tool::FidoHIDDisconnect(handle_);
    handle_ = 0;
  }
  // A fresh key of `preset` in place of the fixture's.
  void Reconnect(const std::string& preset, const std::function<void(vkns::KeyOptions&)>& adjust) {
    // The order matters: the handle is closed while its key still runs, and Key() must still mean
    // the old key when it is stopped.
    Disconnect();
    Environment().StopKey(Key());
    Connect(preset, adjust);
  }
  vkns::VirtualKey& TheKey() { return Key(); }

  // Host reports that carry `bytes` where an APDU starts: after the CTAPHID
  // frame header, or after the feature-report chunk header.
  int SentApdus(const Bytes& bytes) {
    // Seven bytes are the channel (4), the command (1) and the length (2) of a first CTAPHID
    // frame; a feature-report chunk has three bytes in front of its data.
    const size_t offset = ctaphid_ ? 7 : 3;
    int found = 0;
    for (const auto& entry : Key().Trace()) {
      // 65 bytes are the report ID and a 64-byte report; the ID is dropped below.
      if (entry.direction != vkns::TraceDirection::HostToKey || entry.body.size() != 65) continue;
      if (entry.type != 'W' && entry.type != 'S') continue;
      const Bytes report(entry.body.begin() + 1, entry.body.end());
      // Compares a prefix only: a short `bytes` also matches longer requests that begin with it,
      // which tests use to count requests whatever their time. What is looked for must fit in one
      // report, so at most 57 bytes on CTAPHID and 61 on a feature-report key. The size check
      // keeps std::equal within the report.
      if (report.size() >= offset + bytes.size() &&
          std::equal(bytes.begin(), bytes.end(), report.begin() + static_cast<std::ptrdiff_t>(offset))) {
        ++found;
      }
    }
    return found;
  }

  // The secret comes last here so that it can have a default, but third among the texts in
  // OTPAddAccount. Refusals come back as the return value, for the caller to check.
  uint32_t Add(const char* name, const char* issuer, int32_t isTotp, int32_t algorithm, uint32_t period,
               int32_t digits, int32_t touch, const char* secret = kSha1SecretBase32) {
    return OTPAddAccount(*io_, name, issuer, secret, isTotp, algorithm, period, digits, touch);
  }

  // Without `rc` the listing has to succeed; with it the caller judges the result.
  std::unique_ptr<OTPAccountList> List(uint32_t* rc = nullptr) {
    auto list = std::make_unique<OTPAccountList>();
    uint32_t count = 0;
    const uint32_t result = OTPEnumAccount(*io_, list.get(), &count);
    if (rc != nullptr) {
      *rc = result;
    } else {
      EXPECT_EQ(result, result::kOk);
    }
    // Holds for failed and truncated listings too: both counts must agree whatever the result.
    EXPECT_EQ(count, static_cast<uint32_t>(list->count));
    return list;
  }

  tool::DeviceHandle handle_ = 0;
  std::shared_ptr<IDeviceIo> io_;
  bool ctaphid_ = false;
};

TEST_P(AccountStoreTest, KeyWithoutAccountsListsNone) {
  auto list = std::make_unique<OTPAccountList>();
  // Both counts start wrong, so a call that left either alone would fail.
  list->count = 5;
  uint32_t count = 5;
  EXPECT_EQ(OTPEnumAccount(*io_, list.get(), &count), result::kOk);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(OTPEnumAccount(*io_, nullptr, &count), result::kOk);
}

TEST_P(AccountStoreTest, Rfc6238CodesThroughTheKey) {
  ASSERT_EQ(Add("sha1", "RFC 6238", 1, 1, 30, 8, 0), result::kOk);
  // This overload has one more number after the secret, and 1 there says that the secret is
  // hexadecimal. The values after it are in the same order as in Add.
  ASSERT_EQ(OTPAddAccount(*io_, "sha256", "RFC 6238", kSha256SecretHex, 1, 1, 2, 30, 8, 0), result::kOk);
  // The last time, 20000000000, doesn't fit in 32 bits, so its codes come out right only if the
  // upper half of the eight-byte time reaches the key.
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
    // Replaces the clock until the end of this pass, so each row is listed at its own time.
    ScopedUnixClock clock([&] { return v.time; });
    auto list = List();
    ASSERT_EQ(list->count, 2) << v.time;
    EXPECT_STREQ(list->accounts[0].name, "sha1");
    EXPECT_STREQ(list->accounts[0].issuer, "RFC 6238");
    EXPECT_EQ(list->accounts[0].algorithm, 1);
    EXPECT_EQ(list->accounts[0].digits, 8);
    EXPECT_EQ(list->accounts[0].period, 30);
    EXPECT_EQ(list->accounts[0].isTotp, 1);
    // Codes are text: "07081804" has to keep its leading zero.
    EXPECT_STREQ(list->accounts[0].code, v.sha1) << v.time;
    EXPECT_EQ(list->accounts[1].algorithm, 2);
    EXPECT_STREQ(list->accounts[1].code, v.sha256) << v.time;
  }
}

TEST_P(AccountStoreTest, Rfc4226CodesAdvanceWithEachQuery) {
  ASSERT_EQ(Add("counter", "RFC 4226", 0, 1, 1, 6, 0), result::kOk);
  // Listing must not use up a counter value: the first query below still has to return the code
  // for counter 0.
  auto list = List();
  ASSERT_EQ(list->count, 1);
  EXPECT_EQ(list->accounts[0].isTotp, 0);
  EXPECT_STREQ(list->accounts[0].code, "") << "a counter-based account is listed without a code";
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (const char* code : expected) {
    char out[kAccountCodeField] = {};
    // The overload without a period is the counter query. Each call moves the key's counter on by
    // one, so the ten codes arrive in the RFC's order only if no call is repeated or lost.
    ASSERT_EQ(OTPRefreshToken(*io_, "counter", "RFC 4226", out, sizeof out), result::kOk);
    EXPECT_STREQ(out, code);
  }
  // One-byte issuer and name: Lc 0D.
  ASSERT_EQ(Add("n", "i", 0, 1, 1, 6, 0), result::kOk);
  Key().ClearTrace();
  char out[kAccountCodeField] = {};
  ASSERT_EQ(OTPRefreshToken(*io_, "n", "i", out, sizeof out), result::kOk);
  // The request has 02 and eight zero bytes where a time query has 01 and the time, then issuer
  // before name, each behind its length: 1 + 8 + 2 + 2 = 13 bytes, Lc 0D.
  EXPECT_EQ(SentApdus(Concat({0x80, 0xC5, 0x05, 0x00, 0x0D, 0x02}, Concat(Bytes(8, 0x00), {0x01, 'i', 0x01, 'n'}))),
            1);
}

TEST_P(AccountStoreTest, ContinuedListingKeepsItsFirstTime) {
  // 8 accounts of 63 listed bytes each: two list replies at least.
  for (int i = 0; i < 8; ++i) {
    const std::string name = "account-" + std::to_string(i);
    ASSERT_EQ(Add(name.c_str(), std::string(38, 'i').c_str(), 1, 1, 30, 8, 0), result::kOk);
  }
  // The last second of a 30-second period, since 1111111110 is a multiple of 30. If the clock were
  // read again for a continuation, the accounts in that reply would get the next period's code
  // instead of 07081804.
  uint64_t now = 1111111109;
  ScopedUnixClock clock([&] { return now++; });  // moves on whenever it is read
  Key().ClearTrace();
  auto list = List();
  ASSERT_EQ(list->count, 8);
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(list->accounts[i].code, "07081804") << i;
  EXPECT_EQ(now, 1111111110u) << "one listing reads the clock once";
  // The first request has 03 and the time, nine bytes; a continuation has P2 01 and the time
  // alone, eight bytes.
  EXPECT_EQ(SentApdus(Concat({0x80, 0xC5, 0x05, 0x00, 0x09, 0x03}, TimeBytes(1111111109))), 1);
  EXPECT_GE(SentApdus(Concat({0x80, 0xC5, 0x05, 0x01, 0x08}, TimeBytes(1111111109))), 1);
  // The number of continuations with any time equals the number with the first time, so none went
  // out with another.
  EXPECT_EQ(SentApdus({0x80, 0xC5, 0x05, 0x01, 0x08}), SentApdus(Concat({0x80, 0xC5, 0x05, 0x01, 0x08}, TimeBytes(1111111109))));
}

TEST_P(AccountStoreTest, CodeQueryTakesTheNextPeriodInItsLastFiveSeconds) {
  ASSERT_EQ(Add("thirty", "", 1, 1, 30, 8, 0), result::kOk);
  ASSERT_EQ(Add("sixty", "", 1, 1, 60, 8, 0), result::kOk);
  // 1111111110 is a multiple of 30 and of 60 minus 30: pick seconds within each period.
  const struct {
    const char* name;
    uint32_t period;
    uint64_t now;
    uint64_t asked;
  } cases[] = {
      {"thirty", 30, 1111111110 + 24, 1111111110 + 24},
      {"thirty", 30, 1111111110 + 25, 1111111110 + 25 + 30},
      {"thirty", 30, 1111111110 + 29, 1111111110 + 29 + 30},
      {"thirty", 30, 1111111110 + 30, 1111111110 + 30},
      {"sixty", 60, 1111111080 + 54, 1111111080 + 54},
      {"sixty", 60, 1111111080 + 55, 1111111080 + 55 + 60},
  };
  for (const auto& c : cases) {
    // Checks the table against the function that moves the time. At 24 seconds into a 30-second
    // period 6 are left and the time stays; at 25 only 5 are left and a whole period is added.
    ASSERT_EQ(c.asked, CodeQueryTime(c.now, c.period));
    std::string expected;
    {
      // A listing sends the clock's time as it is, without moving it on, so listing at `asked`
      // gives the code that the query at `now` should return. The block ends this clock before the
      // next one is set.
      ScopedUnixClock clock([&] { return c.asked; });
      auto list = List();
      for (int i = 0; i < list->count; ++i) {
        if (std::strcmp(list->accounts[i].name, c.name) == 0) expected = list->accounts[i].code;
      }
    }
    ScopedUnixClock clock([&] { return c.now; });
    Key().ClearTrace();
    char code[kAccountCodeField] = {};
    ASSERT_EQ(OTPRefreshToken(*io_, c.name, "", c.period, code, sizeof code), result::kOk) << c.now;
    EXPECT_EQ(code, expected) << c.name << " at " << c.now;
    // 11 bytes are the 01, the eight of the time and the two lengths; the issuer is empty.
    // "thirty" makes 17, "sixty" 16.
    const uint8_t lc = static_cast<uint8_t>(11 + std::strlen(c.name));
    EXPECT_EQ(SentApdus(Concat({0x80, 0xC5, 0x05, 0x00, lc, 0x01}, TimeBytes(c.asked))), 1) << c.now;
  }
}

// A key whose standard modules wait only briefly for the button, pressed by hand.
void ShortTouchWait(vkns::KeyOptions& options) {
  // The standard modules are replaced by a list made by hand, because the touch timeout is an
  // option of the OtpEngine passed in here. 300 ms keeps the test of an unanswered wait short.
  options.standardModules = false;
  options.touch = vkns::TouchMode::Manual;
  options.extraModules = {
      std::make_shared<vkns::VendorModule>(),
      std::make_shared<vkns::OtpEngine>(vkns::OtpEngineOptions{.touchTimeout = std::chrono::milliseconds(300)}),
      std::make_shared<vkns::Ctap2Authenticator>()};
}

TEST_P(AccountStoreTest, TouchAccountIsListedWithoutCodeAndWaitsForTheButton) {
  Reconnect(GetParam(), ShortTouchWait);
  ASSERT_EQ(Add("touchy", "Bank", 1, 1, 30, 8, 1), result::kOk);
  ASSERT_EQ(Add("plain", "Bank", 1, 1, 30, 8, 0), result::kOk);
  // The clock stands still at 59, one second before a period ends: the listing below gets the code
  // of that second, while the queries ask for 89.
  ScopedUnixClock clock([] { return uint64_t{59}; });
  auto list = List();
  ASSERT_EQ(list->count, 2);
  EXPECT_EQ(list->accounts[0].touch, 1);
  EXPECT_STREQ(list->accounts[0].code, "");
  EXPECT_STREQ(list->accounts[1].code, "94287082");

  char code[kAccountCodeField] = {};
  // Nobody presses the button, so the key's wait runs out and the output stays empty.
  EXPECT_EQ(OTPRefreshToken(*io_, "touchy", "Bank", 30, code, sizeof code), result::kWaitTimedOut);
  EXPECT_STREQ(code, "");

  uint32_t rc = 0;
  // The query blocks until the button is pressed, so it needs a thread of its own. `rc` and `code`
  // belong to that thread until the join.
  std::thread query([&] { rc = OTPRefreshToken(*io_, "touchy", "Bank", 30, code, sizeof code); });
  const bool waiting = Key().WaitUntilWaitingForTouch(std::chrono::seconds(10));
  Key().Touch();
  // Joined before any ASSERT: a failed one returns from the test, and destroying a thread that is
  // still joinable would terminate the program.
  query.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(rc, result::kOk);
  // 59 is within the last 5 seconds of its period: the code of 89.
  EXPECT_EQ(std::string(code).size(), 8u);
  // 94287082 is the code of the period that 59 lies in; the query was moved on to the next period
  // and must differ.
  EXPECT_STRNE(code, "94287082");
}

TEST_P(AccountStoreTest, TouchCodeBelongsToThePeriodAfterTheButton) {
  Reconnect(GetParam(), ShortTouchWait);
  ASSERT_EQ(Add("touchy", "Bank", 1, 1, 30, 8, 1), result::kOk);
  ASSERT_EQ(Add("plain", "Bank", 1, 1, 30, 8, 0), result::kOk);
  // The codes of the two periods, from the account without a button.
  constexpr uint64_t kBefore = 1111111100;  // 10 s before a period ends
  // Five seconds into the period that starts at 1111111110. Neither time is in the last five
  // seconds of its period, so both are sent to the key unchanged.
  constexpr uint64_t kAfter = 1111111115;   // in the next period
  std::string codeBefore;
  std::string codeAfter;
  for (auto [at, into] : {std::pair{kBefore, &codeBefore}, std::pair{kAfter, &codeAfter}}) {
    // The init capture makes a copy of `at`; naming a structured binding directly in a capture
    // list isn't allowed before C++20.
    ScopedUnixClock clock([at = at] { return at; });
    auto list = List();
    ASSERT_EQ(list->count, 2);
    *into = list->accounts[1].code;
  }
  // With equal codes the checks below couldn't tell which period an answer came from.
  ASSERT_NE(codeBefore, codeAfter);

  // The button is pressed only once the period has ended: the code of the
  // period that ended must not come back, the key is asked again (and, a
  // touch account, waits for its button again).
  std::atomic<uint64_t> now{kBefore};
  // Atomic because the query thread reads the clock while this thread moves it.
  ScopedUnixClock clock([&] { return now.load(); });
  Key().ClearTrace();
  char code[kAccountCodeField] = {};
  uint32_t rc = 0;
  std::thread query([&] { rc = OTPRefreshToken(*io_, "touchy", "Bank", 30, code, sizeof code); });
  // The time may change only once the key is waiting: by then the request with the old time has
  // been sent. Moved earlier, the query could start in the new period and there would be nothing
  // to repeat.
  const bool firstWait = Key().WaitUntilWaitingForTouch(std::chrono::seconds(10));
  now = kAfter;
  Key().Touch();
  // A second wait happens only if the first answer was thrown away and the key asked again.
  const bool secondWait = Key().WaitUntilWaitingForTouch(std::chrono::seconds(10));
  Key().Touch();
  query.join();
  ASSERT_TRUE(firstWait);
  ASSERT_TRUE(secondWait);
  ASSERT_EQ(rc, result::kOk);
  EXPECT_EQ(code, codeAfter);
  const Bytes head = {0x80, 0xC5, 0x05, 0x00, 0x15, 0x01};  // Lc 11 + "Bank" + "touchy"
  // One request for each period: the repeat carries the new time, and there is no third.
  EXPECT_EQ(SentApdus(Concat(head, TimeBytes(kBefore))), 1);
  EXPECT_EQ(SentApdus(Concat(head, TimeBytes(kAfter))), 1);

  // Pressed within the period: one query, its code.
  now = kAfter;
  Key().ClearTrace();
  std::thread again([&] { rc = OTPRefreshToken(*io_, "touchy", "Bank", 30, code, sizeof code); });
  const bool waited = Key().WaitUntilWaitingForTouch(std::chrono::seconds(10));
  // Time passes during this wait too, but 1111111120 is still in the period that began at
  // 1111111110, so the answer stands.
  now = kAfter + 5;
  Key().Touch();
  again.join();
  ASSERT_TRUE(waited);
  ASSERT_EQ(rc, result::kOk);
  EXPECT_EQ(code, codeAfter);
  // `head` has no time in it, so this counts queries for any time and would show a repeat.
  EXPECT_EQ(SentApdus(head), 1);
}

TEST_P(AccountStoreTest, AddRecordOnTheKey) {
  ASSERT_EQ(Add("alice", "", 1, 1, 60, 6, 0), result::kOk);
  ASSERT_EQ(Add("bob", "Example", 0, 2, 1, 8, 1, "MZXW6YTBOI======"), result::kOk);
  // A copy of the key's state at this moment, which is why it is fetched again after each change
  // below.
  vkns::KeyState state = Key().State();
  ASSERT_EQ(state.otp.accounts.size(), 2u);
  // The stored record is laid out like a listed one, except that the secret and its length, here
  // 20, stand where the code would be. Period 60 is 00 3C and the empty issuer is a single 00.
  const Bytes alice = Concat(Concat({0x01, 0xC1, 0x00, 0x3C, 0x06, 0x00, 0x00, 0x05, 'a', 'l', 'i', 'c', 'e', 20},
                                    Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'}),
                             Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'});
  EXPECT_EQ(state.otp.accounts[0].record, alice);
  // The padded Base32 secret is stored decoded, as the six bytes of "foobar" without anything for
  // the padding.
  const Bytes bob = {0x00, 0xC2, 0x00, 0x01, 0x08, 0x01, 0x07, 'E', 'x', 'a', 'm', 'p', 'l', 'e',
                     0x03, 'b',  'o',  'b',  0x06, 'f',  'o',  'o', 'b', 'a', 'r'};
  EXPECT_EQ(state.otp.accounts[1].record, bob);

  // Same name and issuer: replaced, in place. Same name, other issuer: a new account.
  ASSERT_EQ(Add("alice", "", 1, 2, 30, 8, 0), result::kOk);
  ASSERT_EQ(Add("alice", "Other", 1, 1, 30, 6, 0), result::kOk);
  state = Key().State();
  ASSERT_EQ(state.otp.accounts.size(), 3u);
  // Byte 1 is the algorithm: the first record now has that of the second Add, so the account kept
  // its place in the list.
  EXPECT_EQ(state.otp.accounts[0].record[1], 0xC2);
  // The hexadecimal form stores the same record as Base32 (a last odd digit is ignored).
  ASSERT_EQ(OTPAddAccount(*io_, "hex", "", "666F6F6261727", 1, 0, 2, 1, 8, 1), result::kOk);
  state = Key().State();
  // The last seven bytes are the secret's length and its six bytes; of the 13 hex digits, 12 were
  // used.
  EXPECT_EQ(Bytes(state.otp.accounts[3].record.end() - 7, state.otp.accounts[3].record.end()),
            (Bytes{0x06, 'f', 'o', 'o', 'b', 'a', 'r'}));
}

TEST_P(AccountStoreTest, RefusedArgumentsSendNothing) {
  const std::string name64(64, 'n'), name65(65, 'n');
  const std::string secret40 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // 40 bytes
  const std::string secret65(104, 'A');  // 65 bytes
  char code[kAccountCodeField];
  // Each call is wrapped in a lambda, so it runs inside the loop, after the trace was cleared, and
  // not while the table is built.
  const struct {
    const char* what;
    std::function<uint32_t()> run;
  } cases[] = {
      {"no name", [&] { return Add(nullptr, "", 1, 1, 30, 6, 0); }},
      {"empty name", [&] { return Add("", "", 1, 1, 30, 6, 0); }},
      {"65-byte name", [&] { return Add(name65.c_str(), "", 1, 1, 30, 6, 0); }},
      {"65-byte issuer", [&] { return Add("n", name65.c_str(), 1, 1, 30, 6, 0); }},
      {"algorithm 0", [&] { return Add("n", "", 1, 0, 30, 6, 0); }},
      {"algorithm 3", [&] { return Add("n", "", 1, 3, 30, 6, 0); }},
      {"period 0", [&] { return Add("n", "", 1, 1, 0, 6, 0); }},
      {"period 65536", [&] { return Add("n", "", 1, 1, 65536, 6, 0); }},
      {"3 digits", [&] { return Add("n", "", 1, 1, 30, 3, 0); }},
      {"11 digits", [&] { return Add("n", "", 1, 1, 30, 11, 0); }},
      {"touch 2", [&] { return Add("n", "", 1, 1, 30, 6, 2); }},
      {"no secret", [&] { return Add("n", "", 1, 1, 30, 6, 0, nullptr); }},
      {"padding only", [&] { return Add("n", "", 1, 1, 30, 6, 0, "="); }},
      {"lower-case Base32", [&] { return Add("n", "", 1, 1, 30, 6, 0, "mzxw6ytb"); }},
      {"65-byte secret", [&] { return Add("n", "", 1, 1, 30, 6, 0, secret65.c_str()); }},
      {"record of 177 bytes",
       [&] { return Add(name64.c_str(), name64.c_str(), 1, 1, 30, 6, 0, secret40.c_str()); }},
      {"hex with a bad digit", [&] { return OTPAddAccount(*io_, "n", "", "12G4", 1, 1, 1, 30, 6, 0); }},
      {"hex of one digit", [&] { return OTPAddAccount(*io_, "n", "", "1", 1, 1, 1, 30, 6, 0); }},
      {"hex of 130 digits",
       [&] { return OTPAddAccount(*io_, "n", "", std::string(130, 'a').c_str(), 1, 1, 1, 30, 6, 0); }},
      {"delete without name", [&] { return OTPDeleteAccount(*io_, "", "i"); }},
      {"delete with 65-byte issuer", [&] { return OTPDeleteAccount(*io_, "n", name65.c_str()); }},
      {"code with period 0", [&] { return OTPRefreshToken(*io_, "n", "", 0, code, sizeof code); }},
      {"code without room", [&] { return OTPRefreshToken(*io_, "n", "", 30, nullptr, 18); }},
      {"counter code of a 65-byte name", [&] { return OTPRefreshToken(*io_, name65.c_str(), "", code, sizeof code); }},
  };
  for (const auto& c : cases) {
    Key().ClearTrace();
    EXPECT_EQ(c.run(), result::kBadArgument) << c.what;
    // The arguments have to be checked before any traffic: not even a first report may reach the
    // key.
    EXPECT_FALSE(AnyHostMessage(Key().Trace())) << c.what;
  }
  // The longest record that fits: 64 + 64 + 38 + 9 = 175 bytes.
  const std::string secret38(61, 'A');  // 61 characters: 38 bytes
  // The 9 bytes are the six of the header and the three lengths. 61 Base32 characters hold 305
  // bits, which is 38 whole bytes; the odd bit is dropped.
  EXPECT_EQ(Add(name64.c_str(), name64.c_str(), 1, 1, 30, 6, 0, secret38.c_str()), result::kOk);
}

TEST_P(AccountStoreTest, DeleteAndReset) {
  ASSERT_EQ(Add("one", "I", 1, 1, 30, 6, 0), result::kOk);
  ASSERT_EQ(Add("two", "", 1, 1, 30, 6, 0), result::kOk);
  // The name alone doesn't select an account, the issuer must match too. The key's status word
  // comes back added to kStatusWordBase.
  EXPECT_EQ(OTPDeleteAccount(*io_, "one", "J"), result::kStatusWordBase + 0x6A83);
  EXPECT_EQ(OTPDeleteAccount(*io_, "one", "I"), result::kOk);
  auto list = List();
  ASSERT_EQ(list->count, 1);
  EXPECT_STREQ(list->accounts[0].name, "two");

  Key().ClearTrace();
  EXPECT_EQ(OTPReset(*io_), result::kOk);
  EXPECT_TRUE(Key().State().otp.accounts.empty());
  // Exactly five bytes: the frame's or the chunk's length field says so.
  const Bytes reset = {0x80, 0xC5, 0x05, 0x02, 0x00};
  int resets = 0;
  // SentApdus compares only the start of a request and can't see that nothing follows, so this
  // loop also checks the length in the header.
  for (const auto& entry : Key().Trace()) {
    if (entry.direction != vkns::TraceDirection::HostToKey || entry.body.size() != 65) continue;
    const Bytes report(entry.body.begin() + 1, entry.body.end());
    // Bytes 0 to 3 are the channel, byte 4 the command, and bytes 5 and 6 the length, high byte
    // first.
    const bool frame = ctaphid_ && report[4] == 0xC1 && report[5] == 0x00 && report[6] == 0x05 &&
                       std::equal(reset.begin(), reset.end(), report.begin() + 7);
    const bool chunk = !ctaphid_ && report[0] == 0x21 && report[2] == 0x05 &&
                       std::equal(reset.begin(), reset.end(), report.begin() + 3);
    if (frame || chunk) ++resets;
  }
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(List()->count, 0);
}

TEST_P(AccountStoreTest, MoreAccountsThanTheListHolds) {
  // Raises the key's own limit on accounts for this test, which needs 151 of them.
  Reconnect(GetParam(), [](vkns::KeyOptions& options) { options.preset.capabilities.u2MaxAccounts = 400; });
  // 151 short accounts (fits 8192 bytes), put straight into the key's state.
  Key().EditState([](vkns::KeyState& state) {
    for (int i = 0; i < 151; ++i) {
      const std::string name = "n" + std::to_string(i);
      // Counter-based accounts, which are listed without a code. That keeps each at 12 bytes or
      // fewer, so the list's 150 places run out long before the 8192 bytes do.
      Bytes record = {0x00, 0xC1, 0x00, 0x01, 0x06, 0x00, 0x00, static_cast<uint8_t>(name.size())};
      record.insert(record.end(), name.begin(), name.end());
      record.insert(record.end(), {0x01, 0x42});
      state.otp.accounts.push_back(vkns::StoredAccountRecord{record});
    }
  });
  uint32_t rc = 0;
  auto list = List(&rc);
  EXPECT_EQ(rc, result::kAccountListFull);
  EXPECT_EQ(list->count, 150);
  EXPECT_STREQ(list->accounts[149].name, "n149");
  uint32_t count = 0;
  EXPECT_EQ(OTPEnumAccount(*io_, nullptr, &count), result::kOk);
  // Without a list there are no places to run out of, so the same key now gives the full number
  // and kOk.
  EXPECT_EQ(count, 151u);

  // 150 accounts of 147 listed bytes: beyond the 8192-byte room.
  Key().EditState([](vkns::KeyState& state) {
    state.otp.accounts.clear();
    for (int i = 0; i < 150; ++i) {
      std::string name(64, 'n');
      // Writes the number over the first letters, so the names differ but stay 64 bytes long: 7
      // gives "7nnn...", 149 gives "149nnn...".
      name.replace(0, std::to_string(i).size(), std::to_string(i));
      Bytes record = {0x01, 0xC1, 0x00, 0x1E, 0x0A, 0x00, 64};
      record.insert(record.end(), 64, 'i');
      record.push_back(64);
      record.insert(record.end(), name.begin(), name.end());
      record.insert(record.end(), {0x01, 0x42});
      state.otp.accounts.push_back(vkns::StoredAccountRecord{record});
    }
  });
  list = List(&rc);
  EXPECT_EQ(rc, result::kAccountListFull);
  // 55 records take 8085 bytes and a 56th would need 8232. As 55 is well below the list's 150
  // places, it is the byte room that reports the list as full here.
  EXPECT_EQ(list->count, 8192 / 147);
  EXPECT_EQ(std::string(list->accounts[0].code).size(), 10u);
}

// Every TEST_P above runs twice, once per preset; the tests below use TEST_F and choose their key
// themselves.
INSTANTIATE_TEST_SUITE_P(Keys, AccountStoreTest, ::testing::Values("feature", "pro"));

// --- a key that gets its list wrong ------------------------------------------

// Answers the list query and its continuations with scripted replies.
class ScriptedList final : public vkns::ICommandModule {
 public:
  // `script` gets the number of the reply, counted from 0 within one listing, and returns what the
  // key should answer.
  explicit ScriptedList(std::function<vkns::ResponseApdu(int reply)> script) : script_(std::move(script)) {}
  std::string_view Name() const override { return "scripted-list"; }
  std::optional<vkns::ResponseApdu> HandleApdu(const vkns::CommandApdu& apdu, vkns::KeyContext&) override {
    if (apdu.u1Cla != 0x80 || apdu.u1Ins != 0xC5 || apdu.u1P1 != 0x05) return std::nullopt;
    // List and code queries share P2 00, so the first data byte decides: 03 is a listing and
    // starts the count again. The test for empty data has to come before that byte is read.
    if (apdu.u1P2 == 0x00 && !apdu.data.empty() && apdu.data[0] == 0x03) replies_ = 0;
    else if (apdu.u1P2 != 0x01) return std::nullopt;
    return script_(replies_++);
  }

 private:
  std::function<vkns::ResponseApdu(int)> script_;
  int replies_ = 0;
};

class HostileListTest : public test::VirtualKeyFixture {
 protected:
  // Starts a key that answers from `script`, lists once through the device manager's interface and
  // returns the result. The list and count belong to the caller and can be checked after the key
  // is disconnected.
  uint32_t ListFrom(std::function<vkns::ResponseApdu(int)> script, OTPAccountList& list, uint32_t& count) {
    // A CTAPHID key: hundreds of replies are quick there.
    vkns::VirtualKey& key = StartKey("pro", [&](vkns::KeyOptions& options) {
      // Without the standard modules, the script is what answers the list commands.
      options.standardModules = false;
      options.extraModules = {std::make_shared<ScriptedList>(std::move(script))};
    });
    tool::DeviceHandle handle = 0;
    // EXPECT rather than ASSERT, because this function returns a value.
    EXPECT_EQ(tool::FidoHIDConnect(key.Interfaces().back().devicePath.c_str(), &handle), 0u);
    const uint32_t rc = tool::BySlot(handle, &IDevManager::OTPEnumAccount, &list, &count);
    tool::FidoHIDDisconnect(handle);
    return rc;
  }
};

// A time-based account with an empty issuer and a six-digit code, 15 bytes plus the name. The
// continuation bit is left clear; tests set it on the first byte of a reply.
Bytes ListedRecord(const std::string& name) {
  Bytes r = {0x01, 0xC1, 0x00, 0x1E, 0x06, 0x00, 0x00, static_cast<uint8_t>(name.size())};
  r.insert(r.end(), name.begin(), name.end());
  r.insert(r.end(), {0x06, '1', '2', '3', '4', '5', '6'});
  return r;
}

TEST_F(HostileListTest, RecordCutShortInAContinuationKeepsTheWholeOnes) {
  auto list = std::make_unique<OTPAccountList>();
  uint32_t count = 0;
  const uint32_t rc = ListFrom(
      [](int reply) {
        if (reply == 0) {
          Bytes first = Concat(ListedRecord("one"), ListedRecord("two"));
          // Only the first record of a reply carries the bit, although this reply holds two.
          first[0] |= 0x80;
          return vkns::ResponseApdu::Ok(first);
        }
        const Bytes third = ListedRecord("three");
        // Three bytes short and without the continuation bit: the listing ends normally, but half
        // of the last code is missing.
        return vkns::ResponseApdu::Ok(Bytes(third.begin(), third.end() - 3));
      },
      *list, count);
  EXPECT_EQ(rc, result::kAccountListCut);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(list->count, 2);
  EXPECT_STREQ(list->accounts[1].name, "two");
  EXPECT_STREQ(list->accounts[2].name, "") << "nothing invented for the cut record";
}

TEST_F(HostileListTest, KeyThatAlwaysAnnouncesMoreIsStoppedByTheRoom) {
  auto list = std::make_unique<OTPAccountList>();
  uint32_t count = 0;
  int replies = 0;
  const uint32_t rc = ListFrom(
      [&](int reply) {
        replies = reply + 1;
        Bytes record = ListedRecord("again");
        record[0] |= 0x80;
        return vkns::ResponseApdu::Ok(record);
      },
      *list, count);
  EXPECT_EQ(rc, result::kAccountListFull);
  EXPECT_EQ(count, 150u);
  // Each record has 20 bytes, so 409 fit in 8192 and the 410th reply is refused, which ends the
  // listing. The count above is still 150, the places in the list.
  EXPECT_EQ(replies, static_cast<int>(account::kAccumulatorLength / ListedRecord("again").size()) + 1);
}

TEST_F(HostileListTest, RefusedContinuationEndsTheListing) {
  auto list = std::make_unique<OTPAccountList>();
  uint32_t count = 9;
  const uint32_t rc = ListFrom(
      [](int reply) {
        if (reply == 1) return vkns::ResponseApdu::Status(0x6F00);
        Bytes record = ListedRecord("one");
        record[0] |= 0x80;
        return vkns::ResponseApdu::Ok(record);
      },
      *list, count);
  EXPECT_EQ(rc, result::kStatusWordBase + 0x6F00);
  // Unlike a cut record, an error status discards the listing: "one" had arrived whole, yet the
  // count is 0.
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace vireo
