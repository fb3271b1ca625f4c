/*
 * Splits a decrypted account record into views of its fields and judges whether an account can be
 * used. Reading checks only the layout; the field values are left to IsUsableAccount, so a delete
 * can be read whatever its other fields hold.
 */
#include "virtualkey/VendorAccountRecord.h"

#include <algorithm>

namespace vireo::vk {

bool AccountRecordView::SameAccount(const AccountRecordView& other) const {
  return std::ranges::equal(issuer, other.issuer) && std::ranges::equal(name, other.name);
}

std::optional<AccountRecordView> ReadAccountRecord(std::span<const uint8_t> record) {
  constexpr size_t kIssuerLengthAt = 6;
  if (record.size() < kIssuerLengthAt + 1) return std::nullopt;
  AccountRecordView view;
  view.u1Type = record[0];
  view.u1Algorithm = record[1];
  view.u2Period = static_cast<uint16_t>((record[2] << 8) | record[3]);
  view.u1Digits = record[4];
  view.u1Touch = record[5];

  size_t at = kIssuerLengthAt;
  // Each length byte is followed by that many bytes; the reader never steps
  // past the record's end.
  auto take = [&](std::span<const uint8_t>& field, size_t maxLength) {
    if (at >= record.size()) return false;
    const size_t length = record[at++];
    // at has already passed the length byte and is at most the record's size, so the subtraction
    // cannot wrap.
    if (length > maxLength || length > record.size() - at) return false;
    field = record.subspan(at, length);
    at += length;
    return true;
  };
  if (!take(view.issuer, kMaxAccountIssuer) || !take(view.name, kMaxAccountName) ||
      !take(view.secret, kMaxAccountSecret)) {
    return std::nullopt;
  }
  // Bytes left after the secret make the record malformed. An empty issuer is accepted, an empty
  // name is not.
  if (at != record.size() || view.name.empty()) return std::nullopt;
  return view;
}

bool IsUsableAccount(const AccountRecordView& account) {
  // The period must be non-zero for type 0x00 too.
  return (account.u1Type == 0x00 || account.u1Type == 0x01) &&
         (account.u1Algorithm == 0xC1 || account.u1Algorithm == 0xC2) && account.u2Period != 0 &&
         account.u1Digits >= 4 && account.u1Digits <= 10 && (account.u1Touch == 0x00 || account.u1Touch == 0x01);
}

}  // namespace vireo::vk
