// PINs and names as the companion's dialogs hand them over: UTF-8 in a
// fixed buffer that is wiped when the holder ends, never in a growing
// container. The dialogs fill one straight from their edit's UTF-16 text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/Secure.h"

namespace vireo::lumo {

inline constexpr size_t kMaxPinBytes = 64;
inline constexpr size_t kTokenCapacity = 64;

// UTF-8 text of at most `Capacity` bytes. Text that does not fit is not
// cut: the holder stays empty and remembers that it overflowed, so that no
// character is ever split and the caller can refuse it.
template <size_t Capacity>
class SecretUtf8 {
 public:
  SecretUtf8() = default;
  SecretUtf8(const SecretUtf8&) = delete;
  SecretUtf8& operator=(const SecretUtf8&) = delete;

  // From UTF-16 code units (unpaired surrogates become U+FFFD). Returns
  // false, leaving the holder empty with Overflowed() set, when the UTF-8
  // form exceeds the capacity; Characters() still counts the input.
  bool AssignUtf16(const char16_t* units, size_t count) {
    Clear();
    for (size_t i = 0; i < count; ++i) {
      char32_t point = units[i];
      if (point >= 0xD800 && point <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        point = 0x10000 + ((point - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      } else if (point >= 0xD800 && point <= 0xDFFF) {
        point = 0xFFFD;
      }
      ++characters_;
      if (!overflowed_ && !Append(point)) overflowed_ = true;
    }
    if (overflowed_) {
      SecureWipe(bytes_.data(), bytes_.size());
      length_ = 0;
    }
    return !overflowed_;
  }
  // From UTF-8 bytes, taken as they are (tests and the command line).
  bool AssignUtf8(std::string_view text) {
    Clear();
    for (unsigned char c : text) {
      if ((c & 0xC0) != 0x80) ++characters_;
    }
    if (text.size() > Capacity) {
      overflowed_ = true;
      return false;
    }
    for (size_t i = 0; i < text.size(); ++i) bytes_[i] = static_cast<uint8_t>(text[i]);
    length_ = text.size();
    return true;
  }
  void Clear() {
    SecureWipe(bytes_.data(), bytes_.size());
    length_ = 0;
    characters_ = 0;
    overflowed_ = false;
  }

  const char* data() const { return reinterpret_cast<const char*>(bytes_.data()); }
  uint32_t size() const { return static_cast<uint32_t>(length_); }
  bool empty() const { return characters_ == 0; }
  size_t Characters() const { return characters_; }
  bool Overflowed() const { return overflowed_; }
  std::string_view View() const { return std::string_view(data(), length_); }
  bool SameAs(const SecretUtf8& other) const {
    return !overflowed_ && !other.overflowed_ && View() == other.View();
  }

 private:
  bool Append(char32_t point) {
    uint8_t encoded[4];
    size_t n = 0;
    if (point < 0x80) {
      encoded[n++] = static_cast<uint8_t>(point);
    } else if (point < 0x800) {
      encoded[n++] = static_cast<uint8_t>(0xC0 | (point >> 6));
      encoded[n++] = static_cast<uint8_t>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      encoded[n++] = static_cast<uint8_t>(0xE0 | (point >> 12));
      encoded[n++] = static_cast<uint8_t>(0x80 | ((point >> 6) & 0x3F));
      encoded[n++] = static_cast<uint8_t>(0x80 | (point & 0x3F));
    } else {
      encoded[n++] = static_cast<uint8_t>(0xF0 | (point >> 18));
      encoded[n++] = static_cast<uint8_t>(0x80 | ((point >> 12) & 0x3F));
      encoded[n++] = static_cast<uint8_t>(0x80 | ((point >> 6) & 0x3F));
      encoded[n++] = static_cast<uint8_t>(0x80 | (point & 0x3F));
    }
    const bool fits = length_ + n <= Capacity;
    if (fits) {
      for (size_t i = 0; i < n; ++i) bytes_[length_++] = encoded[i];
    }
    SecureWipe(encoded, sizeof encoded);
    return fits;
  }

  SecretArray<Capacity + 1> bytes_;  // one spare zero after the text
  size_t length_ = 0;
  size_t characters_ = 0;
  bool overflowed_ = false;
};

using PinText = SecretUtf8<kMaxPinBytes>;

// A verification token: its bytes and length; length 0 holds none.
struct TokenBlock {
  SecretArray<kTokenCapacity> bytes;
  uint32_t length = 0;

  TokenBlock() = default;
  TokenBlock(const TokenBlock&) = delete;
  TokenBlock& operator=(const TokenBlock&) = delete;
  void Clear() {
    SecureWipe(bytes.data(), bytes.size());
    length = 0;
  }
  void CopyFrom(const TokenBlock& other) { Assign(other.bytes.data(), other.length); }
  // Copies at most the capacity.
  void Assign(const uint8_t* data, uint32_t count) {
    Clear();
    if (count > kTokenCapacity) count = kTokenCapacity;
    for (uint32_t i = 0; i < count; ++i) bytes[i] = data[i];
    length = count;
  }
  bool Held() const {
    for (uint32_t i = 0; i < length && i < kTokenCapacity; ++i) {
      if (bytes[i] != 0) return true;
    }
    return false;
  }
};

}  // namespace vireo::lumo
