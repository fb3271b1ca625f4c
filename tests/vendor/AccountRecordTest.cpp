// The one reader of account records and the list accumulator, on wire data
// made by hand: whole lists, lists cut at every byte, fields over their
// room, more records than the list holds, and replies beyond the room.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mgmt/AccountRecord.h"
#include "support/Result.h"

namespace vireo {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds one record as it stands in a list reply: type, algorithm, period, digits and touch in six
// bytes, then issuer and name, each behind a one-byte length. A null `code` leaves the code part
// out altogether, while a pointer to an empty string would still add a length byte of 0. Since a
// length is one byte, a text must stay below 256 characters.
Bytes Record(uint8_t type, uint8_t touch, const std::string& issuer, const std::string& name,
             const std::string* code, uint8_t algorithm = 0xC1, uint16_t period = 30, uint8_t digits = 6) {
  // The period goes high byte first: 60 becomes 00 3C.
  Bytes r = {type, algorithm, static_cast<uint8_t>(period >> 8), static_cast<uint8_t>(period), digits, touch};
  r.push_back(static_cast<uint8_t>(issuer.size()));
  r.insert(r.end(), issuer.begin(), issuer.end());
  r.push_back(static_cast<uint8_t>(name.size()));
  r.insert(r.end(), name.begin(), name.end());
  if (code != nullptr) {
    r.push_back(static_cast<uint8_t>(code->size()));
    r.insert(r.end(), code->begin(), code->end());
  }
  return r;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const std::string kCode = "123456";

TEST(AccountRecordTest, ListWithTouchAndCounterAccountsHasCodesOnlyWhereListed) {
  // One record of each kind: time-based with a code, touch without one, and counter-based without
  // one. Only the first has values unlike the defaults, so a field read from the wrong place
  // shows.
  const Bytes data = Concat({Record(0x01, 0x00, "Example", "alice", &kCode, 0xC2, 60, 8),
                             Record(0x01, 0x01, "", "bob", nullptr), Record(0x00, 0x00, "Ctr", "carol", nullptr, 0xC1, 1)});
  auto list = std::make_unique<OTPAccountList>();
  // Starts at a wrong value, so a reader that never writes the count fails the check below.
  uint32_t count = 99;
  ASSERT_EQ(ReadAccountList(data.data(), data.size(), list->accounts, kMaxAccounts, &count), result::kOk);
  ASSERT_EQ(count, 3u);
  const OTPAccount& a = list->accounts[0];
  EXPECT_STREQ(a.issuer, "Example");
  EXPECT_STREQ(a.name, "alice");
  EXPECT_STREQ(a.code, "123456");
  EXPECT_EQ(a.isTotp, 1);
  // The wire byte 0xC2 comes out as 2, and 0xC1 as 1 further down.
  EXPECT_EQ(a.algorithm, 2);
  EXPECT_EQ(a.period, 60);
  EXPECT_EQ(a.digits, 8);
  EXPECT_EQ(a.touch, 0);
  // The touch record has no code part at all. A reader that expected one would take the type byte
  // of the next record for a code length and read carol's record one byte late.
  EXPECT_STREQ(list->accounts[1].code, "");
  EXPECT_EQ(list->accounts[1].touch, 1);
  EXPECT_STREQ(list->accounts[1].issuer, "");
  EXPECT_EQ(list->accounts[2].isTotp, 0);
  EXPECT_EQ(list->accounts[2].algorithm, 1);
  EXPECT_STREQ(list->accounts[2].name, "carol");
}

TEST(AccountRecordTest, ListCutAtEveryByteKeepsOnlyWholeRecords) {
  // 21 bytes: six of header, three length bytes and 3 + 3 + 6 characters. The second record has
  // 24, so the cuts run from 0 to 44 bytes.
  const Bytes first = Record(0x01, 0x00, "Iss", "one", &kCode);
  const Bytes second = Record(0x01, 0x00, "Issuer", "two", &kCode);
  const Bytes data = Concat({first, second});
  for (size_t length = 0; length < data.size(); ++length) {
    // A copy of exactly `length` bytes, so that a read past it is caught by the sanitizers.
    const Bytes cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
    auto list = std::make_unique<OTPAccountList>();
    uint32_t count = 99;
    const uint32_t rc = ReadAccountList(cut.data(), cut.size(), list->accounts, kMaxAccounts, &count);
    // A cut at 0 or 21 bytes leaves no partial record, and the reader can't tell it from a
    // complete shorter list, hence kOk. At 20 bytes the first record is partial and the count is
    // 0; at 22 the second is partial and the count stays 1.
    const bool atBoundary = length == 0 || length == first.size();
    EXPECT_EQ(rc, atBoundary ? result::kOk : result::kAccountListCut) << length;
    EXPECT_EQ(count, length >= first.size() ? 1u : 0u) << length;
    if (count == 1) {
      EXPECT_STREQ(list->accounts[0].name, "one");
    }
  }
}

TEST(AccountRecordTest, FieldsOverTheirRoomEndTheList) {
  const std::string code17(17, '7'), code18(18, '8'), codeWithNewline("12\n456");
  const std::string text64(64, 'x'), text65(65, 'x');
  const struct {
    const char* what;
    Bytes record;
    bool read;
  } cases[] = {
      {"64-byte issuer and name", Record(0x01, 0x00, text64, text64, &kCode), true},
      {"17-character code", Record(0x01, 0x00, "", "n", &code17), true},
      {"65-byte issuer", Record(0x01, 0x00, text65, "n", &kCode), false},
      {"65-byte name", Record(0x01, 0x00, "", text65, &kCode), false},
      {"18-character code", Record(0x01, 0x00, "", "n", &code18), false},
      {"zero byte in a name", Record(0x01, 0x00, "", std::string("a\0b", 3), &kCode), false},
      {"control character in a code", Record(0x01, 0x00, "", "n", &codeWithNewline), false},
  };
  for (const auto& c : cases) {
    // A good record goes in front of each case, so the count tells whether the tested record was
    // taken (2) or ended the list (1), and the good one must survive either way.
    const Bytes data = Concat({Record(0x01, 0x00, "", "before", &kCode), c.record});
    auto list = std::make_unique<OTPAccountList>();
    uint32_t count = 0;
    // A field that is too long or holds a forbidden character gives the same result as data that
    // ends too early.
    EXPECT_EQ(ReadAccountList(data.data(), data.size(), list->accounts, kMaxAccounts, &count),
              c.read ? result::kOk : result::kAccountListCut)
        << c.what;
    EXPECT_EQ(count, c.read ? 2u : 1u) << c.what;
    EXPECT_STREQ(list->accounts[0].name, "before") << c.what;
    if (c.read) {
      const OTPAccount& read = list->accounts[1];
      // The 9 bytes are the six of the header and the three lengths; the rest of the record must
      // come back as text without loss. For the 64-byte case that is 143 - 9 = 134 characters.
      EXPECT_EQ(std::strlen(read.issuer) + std::strlen(read.name) + std::strlen(read.code), c.record.size() - 9)
          << c.what;
    }
  }
}

TEST(AccountRecordTest, MoreRecordsThanTheListHoldsAreCountedButNotStored) {
  Bytes data;
  // One record more than the 150 the list has room for.
  for (int i = 0; i < 151; ++i) {
    const Bytes r = Record(0x00, 0x00, "", "a" + std::to_string(i), nullptr);
    data.insert(data.end(), r.begin(), r.end());
  }
  auto list = std::make_unique<OTPAccountList>();
  uint32_t count = 0;
  EXPECT_EQ(ReadAccountList(data.data(), data.size(), list->accounts, kMaxAccounts, &count),
            result::kAccountListFull);
  // With a list given, the count stops at what was stored, so a caller may use it as the bound for
  // reading the array.
  EXPECT_EQ(count, 150u);
  EXPECT_STREQ(list->accounts[149].name, "a149");
  // Counting only: no room, no limit.
  EXPECT_EQ(ReadAccountList(data.data(), data.size(), nullptr, 0, &count), result::kOk);
  EXPECT_EQ(count, 151u);
}

TEST(AccountRecordTest, SingleAccountReplyAlwaysCarriesItsCode) {
  // A touch account's code reply has the code part although touch is 1.
  const Bytes reply = Record(0x01, 0x01, "Iss", "touchy", &kCode);
  OTPAccount account;
  size_t offset = 0;
  ASSERT_EQ(ReadAccountRecord(reply.data(), reply.size(), &offset, CodePart::Always, account), RecordRead::Read);
  // The offset moves past the record only when it was read whole, here from 0 to 24.
  EXPECT_EQ(offset, reply.size());
  EXPECT_STREQ(account.code, "123456");
  // Without its code part the same reply is cut.
  const Bytes bare = Record(0x01, 0x01, "Iss", "touchy", nullptr);
  // The offset is both input and output, and the first read left it at the end of the other reply.
  offset = 0;
  EXPECT_EQ(ReadAccountRecord(bare.data(), bare.size(), &offset, CodePart::Always, account), RecordRead::Cut);
  // On a cut the offset stays where the record began, and the account is emptied: neither "touchy"
  // from the earlier read nor the name that was complete in this reply remains.
  EXPECT_EQ(offset, 0u);
  EXPECT_STREQ(account.name, "");
}

TEST(AccountRecordTest, AccumulatorClearsTheContinuationBitAndRefusesWhatDoesNotFit) {
  AccountListAccumulator accumulator;
  Bytes first = Record(0x01, 0x00, "", "one", &kCode);
  // The top bit of a reply's first byte announces that another reply follows. It shares that byte
  // with the type, so 0x81 has to be stored as 0x01 or the type would be misread.
  first[0] |= 0x80;
  EXPECT_EQ(accumulator.Add(first.data(), first.size()), AccountListAccumulator::Added::More);
  const Bytes second = Record(0x00, 0x00, "", "two", nullptr);
  EXPECT_EQ(accumulator.Add(second.data(), second.size()), AccountListAccumulator::Added::Last);
  ASSERT_EQ(accumulator.Length(), first.size() + second.size());
  EXPECT_EQ(accumulator.Data()[0], 0x01);

  auto list = std::make_unique<OTPAccountList>();
  uint32_t count = 0;
  // The count goes to both the output parameter and the list itself.
  EXPECT_EQ(ReadAccumulatedList(accumulator, list.get(), &count), result::kOk);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(list->count, 2);
  EXPECT_EQ(list->accounts[0].isTotp, 1);

  // Fill the room up to 8 bytes short; a 9-byte reply is refused whole.
  const Bytes filler(account::kAccumulatorLength - accumulator.Length() - 8, 0x80);
  EXPECT_EQ(accumulator.Add(filler.data(), filler.size()), AccountListAccumulator::Added::More);
  const Bytes nine(9, 0x00);
  EXPECT_EQ(accumulator.Add(nine.data(), nine.size()), AccountListAccumulator::Added::Overflow);
  // A refused reply leaves the length as it was, so no part of it is stored.
  EXPECT_EQ(accumulator.Length(), account::kAccumulatorLength - 8);
  EXPECT_TRUE(accumulator.Overflowed());
}

TEST(AccountRecordTest, OverflowedListOfWholeRecordsSaysItIsFull) {
  AccountListAccumulator accumulator;
  // Nine bytes long, so 8192 bytes of room take 910 records, 8190 bytes in all, and refuse the
  // next one.
  Bytes record = Record(0x00, 0x00, "", "n", nullptr);
  record[0] |= 0x80;
  size_t added = 0;
  while (accumulator.Add(record.data(), record.size()) == AccountListAccumulator::Added::More) ++added;
  ASSERT_TRUE(accumulator.Overflowed());
  uint32_t count = 0;
  // The stored data ends at a record boundary and would read as a complete list; only the overflow
  // flag tells that records are missing. Without a list the count isn't held to 150.
  EXPECT_EQ(ReadAccumulatedList(accumulator, nullptr, &count), result::kAccountListFull);
  EXPECT_EQ(count, added);
}

TEST(AccountRecordTest, EmptyDataIsAnEmptyList) {
  AccountListAccumulator accumulator;
  // An empty reply has no first byte to carry the continuation bit, so it counts as the last one.
  EXPECT_EQ(accumulator.Add(nullptr, 0), AccountListAccumulator::Added::Last);
  auto list = std::make_unique<OTPAccountList>();
  // Stale values in both counts must be overwritten with 0, not left alone.
  list->count = 7;
  uint32_t count = 7;
  EXPECT_EQ(ReadAccumulatedList(accumulator, list.get(), &count), result::kOk);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list->count, 0);
}

}  // namespace
}  // namespace vireo
