// The HOTP slot: one OATH HOTP secret that the key types as keyboard
// input. Secrets travel only inside sealed writes.
#pragma once
#include <cstdint>

#include "transport/DeviceIo.h"

namespace vireo {

namespace hotp {
inline constexpr uint32_t kMaxSecretLength = 64;
}  // namespace hotp

// Decodes the Base32 `secret` (upper case) and writes it with the code
// length `digits` (6 or 8, passed through). 0x1001, with nothing sent, when
// the text decodes to more than 64 bytes. A text that decodes to nothing
// writes an empty secret, which clears the slot.
uint32_t OTPWriteHotp(IDeviceIo& io, const char* secret, uint32_t secretLength, uint8_t digits);

// Clears the slot (plaintext 00 00).
uint32_t OTPDeleteHotp(IDeviceIo& io);

}  // namespace vireo
