// The account record of a sealed account write, as the key reads it:
//   type, algorithm, period (2, big-endian), digits, touch,
//   I, issuer (I bytes), N, name (N bytes), S, secret (S bytes).
// S = 0 is a delete of the account with that issuer and name.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

namespace vireo::vk {

struct AccountRecordView {
  uint8_t u1Type = 0;        // 0x01 TOTP, 0x00 HOTP
  uint8_t u1Algorithm = 0;   // 0xC1 HMAC-SHA-1, 0xC2 HMAC-SHA-256
  uint16_t u2Period = 0;
  uint8_t u1Digits = 0;
  uint8_t u1Touch = 0;
  std::span<const uint8_t> issuer;
  std::span<const uint8_t> name;
  std::span<const uint8_t> secret;  // empty: a delete

  bool IsDelete() const { return secret.empty(); }
  bool SameAccount(const AccountRecordView& other) const;
};

inline constexpr size_t kMaxAccountIssuer = 64;
inline constexpr size_t kMaxAccountName = 64;
inline constexpr size_t kMaxAccountSecret = 64;

// Reads a record whose lengths add up to exactly `record`'s size, within the
// limits above (name 1..64). The view points into `record`.
std::optional<AccountRecordView> ReadAccountRecord(std::span<const uint8_t> record);

// The fields of an add that the key can compute codes with: type 0/1,
// algorithm C1/C2, a non-zero period, 4..10 digits, touch 0/1.
bool IsUsableAccount(const AccountRecordView& account);

}  // namespace vireo::vk
