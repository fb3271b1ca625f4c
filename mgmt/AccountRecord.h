// The account records of the key's account store as they cross the wire,
// and the one reader of them:
//
//   type (0x01 time-based, 0x00 counter-based), algorithm (0xC1 HMAC-SHA-1,
//   else HMAC-SHA-256), period (2, big-endian), digits, touch,
//   I, issuer (I bytes), N, name (N bytes), then the third length and its
//   bytes: the secret in an add, the code (ASCII) in replies.
//
// A list reply carries the code part only for time-based accounts that do
// not wait for the button; bit 7 of the first byte of each list reply says
// that another reply follows. Everything here reads outside input: no read
// goes past the bytes that arrived, and nothing is made up for bytes that
// are missing.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "support/KeyRecords.h"

namespace vireo {

namespace account {
inline constexpr uint8_t kTypeHotp = 0x00;
inline constexpr uint8_t kTypeTotp = 0x01;
inline constexpr uint8_t kMoreRecords = 0x80;  // bit 7 of a list reply's first byte
inline constexpr uint8_t kAlgorithmSha1 = 0xC1;
inline constexpr uint8_t kAlgorithmSha256 = 0xC2;
inline constexpr uint8_t kTouchRequired = 0x01;
inline constexpr size_t kMaxIssuer = kAccountIssuerField - 1;  // 64
inline constexpr size_t kMaxName = kAccountNameField - 1;      // 64
inline constexpr size_t kMaxSecret = 64;
inline constexpr size_t kMaxCode = kAccountCodeField - 1;      // 17
inline constexpr size_t kAccumulatorLength = 8192;
}  // namespace account

// Whether a record carries its code part.
enum class CodePart {
  Listed,  // list form: only time-based accounts without touch
  Always,  // the reply to a code query of one time-based account
};

enum class RecordRead {
  Read,       // one whole record; the offset is past it
  End,        // no bytes left
  Cut,        // the data ends inside the record
  Malformed,  // a field longer than its room (issuer or name over 64 bytes,
              // a code over 17 characters), a zero byte inside a name or
              // issuer, or a code character that is not printable
};

// Reads the record at *offset of data[0, length) into `account` (zeroed
// first). Only on Read does *offset move; on every other outcome `account`
// is left zeroed.
RecordRead ReadAccountRecord(const uint8_t* data, size_t length, size_t* offset, CodePart codePart,
                             OTPAccount& account);

// Reads the list-form records of accumulated list replies, one after another.
//   0: every byte was read as whole records;
//   kAccountListFull: `capacity` records were read and data is left;
//   kAccountListCut: the data ended inside a record or held a malformed one;
//     the records before it are kept.
// A record is never half-taken: *count holds the whole records read. With
// `accounts` null the records are only counted, without a limit.
uint32_t ReadAccountList(const uint8_t* data, size_t length, OTPAccount* accounts, uint32_t capacity,
                         uint32_t* count);

// The replies of one listing, back to back, with the continuation bit of each
// reply's first byte cleared. The room is 8192 bytes, far beyond what a key
// of 150 short accounts sends: a reply that does not fit is not taken in
// part (that would cut a record), and ends the listing.
class AccountListAccumulator {
 public:
  enum class Added {
    Last,      // taken; the key announced no further reply
    More,      // taken; another reply follows
    Overflow,  // not taken: it does not fit the room
  };
  Added Add(const uint8_t* data, size_t length);

  const uint8_t* Data() const { return bytes_.data(); }
  size_t Length() const { return length_; }
  bool Overflowed() const { return overflowed_; }

 private:
  std::array<uint8_t, account::kAccumulatorLength> bytes_{};
  size_t length_ = 0;
  bool overflowed_ = false;
};

// The accumulated listing read into `list` (or only counted): the result of
// ReadAccountList, or kAccountListFull when the accumulator overflowed and
// the records it holds are whole.
uint32_t ReadAccumulatedList(const AccountListAccumulator& accumulator, OTPAccountList* list, uint32_t* count);

}  // namespace vireo
