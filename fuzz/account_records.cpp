// The account store's reader of what a key sends: single records (list
// form and code-query form), whole listings into a list of any room, and
// listings that arrive as several replies through the accumulator.
// Input: capacity selector, then replies as records of a 2-byte length and
// their bytes (the first reply is also read on its own).
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/support/FuzzInput.h"
#include "mgmt/AccountRecord.h"
#include "support/Result.h"

using namespace vireo;
using vireo::fuzz::InputReader;
using vireo::fuzz::Require;

namespace {

bool Terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

bool IsZeroed(const OTPAccount& account) {
  static const OTPAccount zero{};
  return std::memcmp(&account, &zero, sizeof account) == 0;
}

void CheckAccount(const OTPAccount& a) {
  Require(Terminated(a.name, kAccountNameField) && Terminated(a.issuer, kAccountIssuerField) &&
              Terminated(a.code, kAccountCodeField),
          "an account text without its end");
  for (const char* c = a.code; *c != '\0'; ++c) Require(*c > 0x20 && *c < 0x7F, "a code character not printable");
  Require(a.isTotp == 0 || a.isTotp == 1, "an account type outside 0..1");
  Require(a.algorithm == 1 || a.algorithm == 2, "an account algorithm outside 1..2");
}

// Walks `data` record by record; returns how many whole records precede
// the first one that is not.
uint32_t WalkRecords(const uint8_t* data, size_t length, CodePart codePart) {
  size_t offset = 0;
  uint32_t records = 0;
  for (;;) {
    OTPAccount account;
    std::memset(&account, 0x55, sizeof account);  // the reader must zero it
    const size_t before = offset;
    const RecordRead outcome = ReadAccountRecord(data, length, &offset, codePart, account);
    if (outcome != RecordRead::Read) {
      Require(offset == before, "the offset moved on a record that was not read");
      Require(IsZeroed(account), "an account left with bytes of a record that was not read");
      Require(outcome != RecordRead::End || before >= length, "an end reported with bytes left");
      return records;
    }
    Require(offset > before && offset <= length, "a record read past the data or of no bytes");
    CheckAccount(account);
    // Fixed part, two length bytes and the texts, and the code's when there is one.
    const size_t texts = std::strlen(account.issuer) + std::strlen(account.name);
    const size_t code = std::strlen(account.code);
    const size_t taken = offset - before;
    Require(taken == 8 + texts || taken == 9 + texts + code, "a record that took other bytes than its fields");
    ++records;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader input(data, size);
  const uint32_t capacity = input.Byte() % (kMaxAccounts + 1);
  std::vector<std::vector<uint8_t>> replies;
  while (!input.Empty()) replies.push_back(input.Bytes(input.Be16()));

  // The first reply as one code-query reply and as a listing, each from an
  // exact copy so that a read past it is caught.
  if (!replies.empty()) {
    const std::vector<uint8_t>& reply = replies.front();
    const uint8_t* bytes = reply.empty() ? nullptr : reply.data();
    WalkRecords(bytes, reply.size(), CodePart::Always);
    const uint32_t whole = WalkRecords(bytes, reply.size(), CodePart::Listed);

    uint32_t counted = 0xFFFFFFFF;
    const uint32_t countRc = ReadAccountList(bytes, reply.size(), nullptr, 0, &counted);
    Require(counted == whole, "a count unlike the whole records there are");
    Require(countRc == result::kOk || countRc == result::kAccountListCut, "a count only that ran out of room");

    std::unique_ptr<OTPAccount[]> accounts(new OTPAccount[capacity == 0 ? 1 : capacity]);
    uint32_t read = 0xFFFFFFFF;
    const uint32_t rc = ReadAccountList(bytes, reply.size(), accounts.get(), capacity, &read);
    Require(read <= capacity, "more accounts than the list holds");
    Require(read == std::min(whole, capacity), "a list that did not take the whole records it had room for");
    if (rc == result::kOk) Require(countRc == result::kOk && read == whole, "a full list reported as whole");
    if (rc == result::kAccountListFull) Require(whole >= capacity, "a list reported full with room left");
    for (uint32_t i = 0; i < read; ++i) CheckAccount(accounts[i]);
  }

  // All replies through the accumulator, as a listing takes them.
  AccountListAccumulator accumulator;
  size_t taken = 0;
  for (const std::vector<uint8_t>& reply : replies) {
    const AccountListAccumulator::Added added = accumulator.Add(reply.empty() ? nullptr : reply.data(), reply.size());
    if (added == AccountListAccumulator::Added::Overflow) {
      Require(accumulator.Overflowed(), "an overflow not remembered");
      break;
    }
    taken += reply.size();
    Require(accumulator.Length() == taken, "the accumulator holds other than the replies taken");
    if (reply.size() > 0) {
      Require((accumulator.Data()[taken - reply.size()] & account::kMoreRecords) == 0,
              "a continuation bit left in the accumulated data");
    }
    if (added == AccountListAccumulator::Added::Last) break;
  }
  Require(accumulator.Length() <= account::kAccumulatorLength, "an accumulator past its room");
  auto list = std::make_unique<OTPAccountList>();
  uint32_t count = 0xFFFFFFFF;
  const uint32_t rc = ReadAccumulatedList(accumulator, list.get(), &count);
  Require(count <= kMaxAccounts && list->count >= 0 && static_cast<uint32_t>(list->count) == count,
          "a listing count outside the list");
  if (accumulator.Overflowed()) Require(rc != result::kOk, "an overflowed listing reported as whole");
  for (uint32_t i = 0; i < count; ++i) CheckAccount(list->accounts[i]);
  return 0;
}
