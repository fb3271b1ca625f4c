// Hexadecimal text: the one codec for the host code (command lines,
// environment settings, device names, log dumps). The virtual key keeps a
// codec of its own, since it shares no code with this library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vireo::hex {

enum class LetterCase { Upper, Lower };

// Which letters a parser takes: names that are defined in lower case are
// checked strictly.
enum class Accept { AnyCase, LowerCaseOnly };

// 0 to 15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other character.
int DigitValue(char c);

// Two digits per byte, high nibble first.
std::string Format(const uint8_t* bytes, size_t length, LetterCase letters = LetterCase::Upper);

// Bytes from pairs of digits. Characters of `separators` may stand between
// bytes (not inside a pair). False, with `bytes` empty, for any other
// character or a lone digit at the end.
bool Parse(std::string_view text, std::vector<uint8_t>& bytes, std::string_view separators = {});

// Exactly `length` bytes from exactly 2 * `length` digits. `out` is written
// only when the whole text parses.
bool ParseExact(std::string_view text, uint8_t* out, size_t length);

// The number written by exactly `count` digits (1 to 8) at `pos` of `text`.
// False when the text ends early or one of them is not a digit; `value` is
// then left as it was.
bool ParseNumberAt(std::string_view text, size_t pos, size_t count, uint32_t* value,
                   Accept accept = Accept::AnyCase);

}  // namespace vireo::hex
