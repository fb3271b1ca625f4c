// The HOTP slot: one OATH HOTP secret that the key types as keyboard
// input. Secrets travel only inside sealed writes.
#pragma once
#include <cstdint>

#include "transport/DeviceIo.h"

namespace vireo {

namespace hotp {
inline constexpr uint32_t kMaxSecretLength = 64;
inline constexpr uint32_t kSeedRandomLength = 32;  // asked of the key
inline constexpr uint32_t kSeedSecretLength = 20;  // of which the seed keeps
}  // namespace hotp

// Decodes the Base32 `secret` (upper case) and writes it with the code
// length `digits` (6 or 8, passed through). 0x1001, with nothing sent, when
// the text decodes to more than 64 bytes. A text that decodes to nothing
// writes an empty secret, which clears the slot.
uint32_t OTPWriteHotp(IDeviceIo& io, const char* secret, uint32_t secretLength, uint8_t digits);

// Whether a failed OTPWriteHotp (or OTPDeleteHotp) surely left the slot as
// it was: the secret was refused before anything was sent, or the key
// answered a command of the write with a refusal. Any other failure (the
// key gone, an answer lost, cut short or malformed) may have come after the
// key stored the secret, so the slot may hold either. False for 0.
bool HotpWriteLeftSlotUnchanged(uint32_t result);

// Clears the slot (plaintext 00 00).
uint32_t OTPDeleteHotp(IDeviceIo& io);

// A random secret from the key's own generator: the first 20 of 32 random
// bytes as 32 Base32 characters (no padding) and a zero into `text`, which
// holds at least 33 bytes; `*length` becomes 32.
inline constexpr uint32_t kSeedTextLength = 32;
uint32_t OTPGenerateSeed(IDeviceIo& io, char* text, uint32_t* length);

// Whether the key types Enter after the code. The data byte is inverted on
// the wire: 0x00 asks for the Enter keystroke, 0x01 leaves it out.
uint32_t FidoEnableAutoEnter(IDeviceIo& io, uint8_t enter);

// Whether the key types the digits with numeric-keypad key codes. On a
// CTAPHID key on a channel of the operation's own (a 13-byte frame).
uint32_t FidoSetNumericKeypad(IDeviceIo& io, uint8_t on);

}  // namespace vireo
