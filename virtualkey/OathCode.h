// OATH one-time codes as the key computes them: HOTP (RFC 4226) over a
// counter, TOTP (RFC 6238) over the time divided by the period, with
// HMAC-SHA-1 or HMAC-SHA-256 and 4 to 10 digits.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vireo::vk {

enum class OathHash { Sha1, Sha256 };

// The code for `counter`, zero-padded to `digits` (4 to 10); nothing for
// other digit counts or when the MAC cannot be computed.
std::optional<std::string> HotpCode(OathHash hash, std::span<const uint8_t> secret, uint64_t counter,
                                    unsigned digits);

// The code at UNIX time `time` for `period` seconds (non-zero).
std::optional<std::string> TotpCode(OathHash hash, std::span<const uint8_t> secret, uint64_t time,
                                    unsigned period, unsigned digits);

}  // namespace vireo::vk
