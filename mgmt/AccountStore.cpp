#include "mgmt/AccountStore.h"

#include <cstring>
#include <vector>

#include "mgmt/AccountRecord.h"
#include "mgmt/VendorCommand.h"
#include "support/Clock.h"
#include "support/Hex.h"
#include "support/Result.h"
#include "support/Secure.h"
#include "tinycrypto/Base32.h"
#include "transport/KeySession.h"

namespace vireo {
namespace {

constexpr uint8_t kP2Query = 0x00;
constexpr uint8_t kP2QueryMore = 0x01;
constexpr uint8_t kP2Write = 0x02;

constexpr uint8_t kQueryList = 0x03;
constexpr uint8_t kQueryTotpCode = 0x01;
constexpr uint8_t kQueryHotpCode = 0x02;

// A TOTP code is asked for at most this often in one call (see OTPRefreshToken).
constexpr int kCodeQueries = 3;

constexpr size_t kDecodeArea = 4096;
// The longest secret text looked at: a Base32 text beyond the decode area
// cannot be a secret the key takes.
constexpr size_t kMaxSecretText = kDecodeArea * 8 / 5 + 8;
constexpr size_t kMinHexSecretText = 2;
constexpr size_t kMaxHexSecretText = 2 * account::kMaxSecret + 1;  // a last odd character is ignored

// The name and issuer of a command, checked against their rooms.
struct AccountKey {
  const char* name = nullptr;
  size_t nameLength = 0;
  const char* issuer = "";
  size_t issuerLength = 0;
};

bool CheckAccountKey(const char* name, const char* issuer, AccountKey& key) {
  if (name == nullptr) return false;
  key.name = name;
  key.nameLength = strnlen(name, account::kMaxName + 1);
  if (key.nameLength == 0 || key.nameLength > account::kMaxName) return false;
  if (issuer != nullptr) {
    key.issuer = issuer;
    key.issuerLength = strnlen(issuer, account::kMaxIssuer + 1);
    if (key.issuerLength > account::kMaxIssuer) return false;
  }
  return true;
}

void AppendText(std::vector<uint8_t>& bytes, const char* text, size_t length) {
  bytes.push_back(static_cast<uint8_t>(length));
  bytes.insert(bytes.end(), text, text + length);
}

// The 8-byte time field, big-endian. Until 2106 its high half is zero, as
// keys expect; after that the whole value goes out rather than a time that
// wrapped back to 1970.
void AppendTime(std::vector<uint8_t>& bytes, uint64_t time) {
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(time >> shift));
}

std::vector<uint8_t> AccountApdu(uint8_t p2, const std::vector<uint8_t>& data) {
  return BuildApdu(vendor::kCla, vendor::kInsManage, vendor::kP1Accounts, p2, data.data(),
                   static_cast<uint32_t>(data.size()));
}

// The secret bytes of an add: Base32, or hexadecimal text (second form).
// False for a text that gives no bytes or more than 64, or a bad hex digit.
bool DecodeSecret(const char* text, bool hexText, SecretBytes& secret) {
  if (text == nullptr) return false;
  const size_t textLength = strnlen(text, kMaxSecretText + 1);
  if (!hexText) {
    if (textLength > kMaxSecretText) return false;
    SecretBytes area(kDecodeArea);
    size_t count = area.size() - 1;  // room for the decoder's NUL
    Base32Decode(text, textLength, area.data(), &count);
    if (count == 0 || count > account::kMaxSecret) return false;
    secret.Assign(area.data(), count);
    return true;
  }
  if (textLength < kMinHexSecretText || textLength > kMaxHexSecretText) return false;
  SecretBytes bytes(textLength / 2);
  for (size_t i = 0; i + 1 < textLength; i += 2) {
    const int high = hex::DigitValue(text[i]);
    const int low = hex::DigitValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.data()[i / 2] = static_cast<uint8_t>((high << 4) | low);
  }
  // The ignored last character must still be a digit: anything else is a typo.
  if (textLength % 2 == 1 && hex::DigitValue(text[textLength - 1]) < 0) return false;
  secret = std::move(bytes);
  return true;
}

}  // namespace

uint64_t CodeQueryTime(uint64_t now, uint32_t period) {
  if (period == 0) return now;
  return period - now % period <= account::kNextPeriodMargin ? now + period : now;
}

uint32_t OTPEnumAccount(IDeviceIo& io, OTPAccountList* list, uint32_t* count) {
  if (list != nullptr) list->count = 0;
  if (count != nullptr) *count = 0;
  // One time value for the whole listing: the codes of every reply belong
  // to the same moment.
  const uint64_t now = UnixSeconds();
  std::vector<uint8_t> query = {kQueryList};
  AppendTime(query, now);
  std::vector<uint8_t> more;
  AppendTime(more, now);

  KeySession session(io);
  AccountListAccumulator accumulator;
  std::vector<uint8_t> data;
  uint32_t rc = VendorApdu(session, AccountApdu(kP2Query, query), data);
  if (rc == result::kStatusWordBase + vendor::kSwRecordNotFound) return result::kOk;
  if (rc != result::kOk) return rc;
  while (accumulator.Add(data.data(), data.size()) == AccountListAccumulator::Added::More) {
    rc = VendorApdu(session, AccountApdu(kP2QueryMore, more), data);
    if (rc != result::kOk) return rc;
  }
  return ReadAccumulatedList(accumulator, list, count);
}

uint32_t OTPAddAccount(IDeviceIo& io, const char* name, const char* issuer, const char* secret, int32_t isTotp,
                       int32_t algorithm, uint32_t period, int32_t digits, int32_t touch) {
  return OTPAddAccount(io, name, issuer, secret, 0, isTotp, algorithm, period, digits, touch);
}

uint32_t OTPAddAccount(IDeviceIo& io, const char* name, const char* issuer, const char* secret,
                       int32_t secretFormat, int32_t isTotp, int32_t algorithm, uint32_t period, int32_t digits,
                       int32_t touch) {
  AccountKey key;
  if (!CheckAccountKey(name, issuer, key)) return result::kBadArgument;
  // A zero period leaves the key nothing to divide the time by.
  if ((algorithm != 1 && algorithm != 2) || period == 0 || period > 0xFFFF || digits < 4 || digits > 10 ||
      (touch != 0 && touch != 1)) {
    return result::kBadArgument;
  }
  SecretBytes secretBytes;
  if (!DecodeSecret(secret, secretFormat != 0, secretBytes)) return result::kBadArgument;
  const size_t plaintextLength = 9 + key.issuerLength + key.nameLength + secretBytes.size();
  // One sealed write carries at most 175 bytes; the key takes no longer form.
  if (plaintextLength > vendor::kMaxSealedPlaintext) return result::kBadArgument;

  SecretBytes record(plaintextLength);
  uint8_t* at = record.data();
  *at++ = isTotp == 1 ? account::kTypeTotp : account::kTypeHotp;
  *at++ = algorithm == 1 ? account::kAlgorithmSha1 : account::kAlgorithmSha256;
  *at++ = static_cast<uint8_t>(period >> 8);
  *at++ = static_cast<uint8_t>(period);
  *at++ = static_cast<uint8_t>(digits);
  *at++ = static_cast<uint8_t>(touch);
  *at++ = static_cast<uint8_t>(key.issuerLength);
  std::memcpy(at, key.issuer, key.issuerLength);
  at += key.issuerLength;
  *at++ = static_cast<uint8_t>(key.nameLength);
  std::memcpy(at, key.name, key.nameLength);
  at += key.nameLength;
  *at++ = static_cast<uint8_t>(secretBytes.size());
  std::memcpy(at, secretBytes.data(), secretBytes.size());
  return SealedAccountWrite(io, record.data(), static_cast<uint32_t>(record.size()));
}

uint32_t OTPDeleteAccount(IDeviceIo& io, const char* name, const char* issuer) {
  AccountKey key;
  if (!CheckAccountKey(name, issuer, key)) return result::kBadArgument;
  // Bytes 0 to 5 zero, issuer, name, secret length 0.
  std::vector<uint8_t> record(6, 0x00);
  AppendText(record, key.issuer, key.issuerLength);
  AppendText(record, key.name, key.nameLength);
  record.push_back(0x00);
  return SealedAccountWrite(io, record.data(), static_cast<uint32_t>(record.size()));
}

uint32_t OTPRefreshToken(IDeviceIo& io, const char* name, const char* issuer, uint32_t period, char* code,
                         uint32_t capacity) {
  AccountKey key;
  if (!CheckAccountKey(name, issuer, key) || period == 0 || code == nullptr || capacity == 0) {
    return result::kBadArgument;
  }
  code[0] = '\0';
  OTPAccount account;
  for (int query = 1;; ++query) {
    // The key computes the code for the time it is handed, however long it
    // waits for its button before it answers: a code whose period ended
    // during that wait is asked for again with the time of now.
    const uint64_t asked = CodeQueryTime(UnixSeconds(), period);
    std::vector<uint8_t> request = {kQueryTotpCode};
    AppendTime(request, asked);
    AppendText(request, key.issuer, key.issuerLength);
    AppendText(request, key.name, key.nameLength);

    std::vector<uint8_t> data;
    const uint32_t rc = PlainCommand(io, AccountApdu(kP2Query, request), data);
    if (rc != result::kOk) return rc;
    size_t offset = 0;
    account = OTPAccount{};
    if (ReadAccountRecord(data.data(), data.size(), &offset, CodePart::Always, account) != RecordRead::Read) {
      return result::kUnexpectedReply;
    }
    if (CodeQueryTime(UnixSeconds(), period) / period == asked / period) break;
    // Each further query of a touch account waits for the button again;
    // a user who lets whole periods pass twice more gets the time-out.
    if (query == kCodeQueries) return result::kWaitTimedOut;
  }
  const size_t length = std::strlen(account.code);
  if (length + 1 > capacity) return result::kBufferTooSmall;
  std::memcpy(code, account.code, length + 1);
  return result::kOk;
}

uint32_t OTPRefreshToken(IDeviceIo& io, const char* name, const char* issuer, char* code, uint32_t capacity) {
  AccountKey key;
  if (!CheckAccountKey(name, issuer, key) || code == nullptr || capacity == 0) return result::kBadArgument;
  code[0] = '\0';
  std::vector<uint8_t> query = {kQueryHotpCode};
  query.insert(query.end(), 8, 0x00);
  AppendText(query, key.issuer, key.issuerLength);
  AppendText(query, key.name, key.nameLength);

  std::vector<uint8_t> data;
  uint32_t rc = PlainCommand(io, AccountApdu(kP2Query, query), data);
  if (rc != result::kOk) return rc;
  // C, then C code characters.
  if (data.empty()) return result::kUnexpectedReply;
  const size_t length = data[0];
  if (length > account::kMaxCode || length > data.size() - 1) return result::kUnexpectedReply;
  for (size_t i = 0; i < length; ++i) {
    if (data[1 + i] < 0x21 || data[1 + i] > 0x7E) return result::kUnexpectedReply;
  }
  if (length + 1 > capacity) return result::kBufferTooSmall;
  std::memcpy(code, data.data() + 1, length);
  code[length] = '\0';
  return result::kOk;
}

uint32_t OTPReset(IDeviceIo& io) {
  std::vector<uint8_t> data;
  return PlainCommand(io, AccountApdu(kP2Write, {}), data);
}

}  // namespace vireo
