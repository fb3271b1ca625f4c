#include "support/Hex.h"

namespace vireo::hex {
namespace {

int DigitValueAccepted(char c, Accept accept) {
  if (accept == Accept::LowerCaseOnly && c >= 'A' && c <= 'F') return -1;
  return DigitValue(c);
}

}  // namespace

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Format(const uint8_t* bytes, size_t length, LetterCase letters) {
  const char* digits = letters == LetterCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  if (bytes == nullptr) return text;
  text.resize(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return text;
}

bool Parse(std::string_view text, std::vector<uint8_t>& bytes, std::string_view separators) {
  bytes.clear();
  bytes.reserve(text.size() / 2);
  int high = -1;
  for (const char c : text) {
    const int nibble = DigitValue(c);
    if (nibble < 0) {
      if (high >= 0 || separators.find(c) == std::string_view::npos) {
        bytes.clear();
        return false;
      }
      continue;
    }
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<uint8_t>((high << 4) | nibble));
      high = -1;
    }
  }
  if (high >= 0) {
    bytes.clear();
    return false;
  }
  return true;
}

bool ParseExact(std::string_view text, uint8_t* out, size_t length) {
  if (out == nullptr || text.size() != length * 2) return false;
  for (const char c : text) {
    if (DigitValue(c) < 0) return false;
  }
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<uint8_t>((DigitValue(text[2 * i]) << 4) | DigitValue(text[2 * i + 1]));
  }
  return true;
}

bool ParseNumberAt(std::string_view text, size_t pos, size_t count, uint32_t* value, Accept accept) {
  if (value == nullptr || count == 0 || count > 8 || pos > text.size() || text.size() - pos < count) return false;
  uint32_t number = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    const int digit = DigitValueAccepted(text[i], accept);
    if (digit < 0) return false;
    number = (number << 4) | static_cast<uint32_t>(digit);
  }
  *value = number;
  return true;
}

}  // namespace vireo::hex
