/*
 * Turns the bytes of account replies into OTPAccount values and joins the replies of one listing.
 * Add takes each reply in turn and tells the caller whether to ask for another;
 * ReadAccumulatedList then walks the joined bytes, calling ReadAccountRecord until the data ends,
 * the array is full or a record is bad. A shared offset carries the position along and moves only
 * past whole records.
 */
#include "mgmt/AccountRecord.h"

#include <cstring>

#include "support/Result.h"

namespace vireo {
namespace {

// Bytes 0..5: type, algorithm, period (2), digits, touch.
constexpr size_t kFixedPart = 6;

bool HasZeroByte(const uint8_t* bytes, size_t length) { return std::memchr(bytes, 0, length) != nullptr; }

bool AllPrintable(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] < 0x21 || bytes[i] > 0x7E) return false;
  }
  return true;
}

// One length byte and the bytes it counts, within `limit`; the text goes
// into `field` with its terminator.
RecordRead TakeText(const uint8_t* data, size_t length, size_t& at, size_t limit, char* field) {
  if (at >= length) return RecordRead::Cut;
  const size_t textLength = data[at];
  // The limit is tested before the bytes left, so an overlong count is Malformed even when the
  // data also ends early.
  if (textLength > limit) return RecordRead::Malformed;
  // With length 10 and at 7 two bytes are left after the count, so a count of 3 is Cut.
  if (textLength > length - at - 1) return RecordRead::Cut;
  if (HasZeroByte(data + at + 1, textLength)) return RecordRead::Malformed;
  std::memcpy(field, data + at + 1, textLength);
  field[textLength] = '\0';
  at += 1 + textLength;
  return RecordRead::Read;
}

}  // namespace

RecordRead ReadAccountRecord(const uint8_t* data, size_t length, size_t* offset, CodePart codePart,
                             OTPAccount& account) {
  account = OTPAccount{};
  if (data == nullptr || offset == nullptr || *offset >= length) return RecordRead::End;
  size_t at = *offset;
  if (length - at < kFixedPart) return RecordRead::Cut;

  // Filled apart from `account`, so a failure halfway leaves the caller's record zeroed.
  OTPAccount read{};
  const uint8_t type = data[at];
  read.isTotp = type == account::kTypeTotp ? 1 : 0;
  read.algorithm = data[at + 1] == account::kAlgorithmSha1 ? 1 : 2;
  read.period = (data[at + 2] << 8) | data[at + 3];
  read.digits = data[at + 4];
  read.touch = data[at + 5];
  at += kFixedPart;

  RecordRead step = TakeText(data, length, at, account::kMaxIssuer, read.issuer);
  if (step != RecordRead::Read) return step;
  step = TakeText(data, length, at, account::kMaxName, read.name);
  if (step != RecordRead::Read) return step;

  // A wrong choice here would shift all later reads: the next record's type byte would be taken
  // for a code length, or the reverse.
  const bool hasCode = codePart == CodePart::Always ||
                       (type == account::kTypeTotp && read.touch != account::kTouchRequired);
  if (hasCode) {
    step = TakeText(data, length, at, account::kMaxCode, read.code);
    if (step != RecordRead::Read) return step;
    if (!AllPrintable(reinterpret_cast<const uint8_t*>(read.code), std::strlen(read.code))) {
      return RecordRead::Malformed;
    }
  }
  account = read;
  *offset = at;
  return RecordRead::Read;
}

uint32_t ReadAccountList(const uint8_t* data, size_t length, OTPAccount* accounts, uint32_t capacity,
                         uint32_t* count) {
  uint32_t read = 0;
  size_t offset = 0;
  uint32_t rc = result::kOk;
  OTPAccount account;
  while (true) {
    // Tested before the next read, so a list of exactly `capacity` records with no bytes left
    // still gives kOk.
    if (accounts != nullptr && read == capacity) {
      if (offset < length) rc = result::kAccountListFull;
      break;
    }
    const RecordRead outcome = ReadAccountRecord(data, length, &offset, CodePart::Listed, account);
    if (outcome == RecordRead::End) break;
    if (outcome != RecordRead::Read) {
      rc = result::kAccountListCut;
      break;
    }
    if (accounts != nullptr) accounts[read] = account;
    ++read;
  }
  if (count != nullptr) *count = read;
  return rc;
}

AccountListAccumulator::Added AccountListAccumulator::Add(const uint8_t* data, size_t length) {
  // length_ never exceeds the room, so the subtraction cannot wrap. With 8000 bytes held, 192 more
  // fit and 193 do not.
  if (length > bytes_.size() - length_) {
    overflowed_ = true;
    return Added::Overflow;
  }
  if (length == 0) return Added::Last;
  const bool more = (data[0] & account::kMoreRecords) != 0;
  std::memcpy(bytes_.data() + length_, data, length);
  // A first byte of 0x81 is stored as 0x01; with the bit left in, ReadAccountRecord would not see
  // a time-based account.
  bytes_[length_] = static_cast<uint8_t>(data[0] & ~account::kMoreRecords);
  length_ += length;
  return more ? Added::More : Added::Last;
}

uint32_t ReadAccumulatedList(const AccountListAccumulator& accumulator, OTPAccountList* list, uint32_t* count) {
  uint32_t read = 0;
  uint32_t rc = ReadAccountList(accumulator.Data(), accumulator.Length(),
                                list != nullptr ? list->accounts : nullptr, kMaxAccounts, &read);
  // A cut or malformed record outranks the overflow in the result.
  if (rc == result::kOk && accumulator.Overflowed()) rc = result::kAccountListFull;
  if (list != nullptr) list->count = static_cast<int32_t>(read);
  if (count != nullptr) *count = read;
  return rc;
}

}  // namespace vireo
