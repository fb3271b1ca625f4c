// Base32 (RFC 4648, section 6) for OTP secrets: the upper-case alphabet
// A-Z 2-7 with '=' padding. The decoder never reports an error: it stops
// quietly at the first character that is not a digit and keeps what came
// before; callers check the text first with IsBase32Text.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vireo {

// Characters Base32Encode writes for `length` bytes (without the NUL).
constexpr size_t Base32EncodedLength(size_t length) { return (length + 4) / 5 * 8; }

// Writes Base32EncodedLength(length) characters and a NUL into `text`
// (which must hold one more than that). Returns the number of characters.
size_t Base32Encode(const uint8_t* bytes, size_t length, char* text);

// Decodes `textLength` characters of `text`. *count holds the capacity of
// `bytes` on entry and the number of bytes written on return. Bytes beyond
// the capacity are dropped without stopping the decoding. A NUL byte
// follows the written bytes when the capacity has room for it.
void Base32Decode(const char* text, size_t textLength, uint8_t* bytes, size_t* count);

// Strips every trailing '=' from `text` in place, then returns 0 when all
// remaining characters are Base32 digits (empty included), else 1.
int IsBase32Text(char* text);

}  // namespace vireo
