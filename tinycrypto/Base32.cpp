/*
 * Converts bytes to Base32 text and back, and checks text before it is decoded. The decoder walks
 * the text in blocks; each block turns characters into digits, hands every completed byte to a
 * bounded sink and tells the loop whether to go on. Bytes completed before a bad character stay in
 * the result. The check strips padding in the caller's buffer, so a length taken before it may be
 * too long afterwards.
 */
#include "tinycrypto/Base32.h"

#include <cstring>

namespace vireo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kPad = '=';

// Digit value 0..31, or -1 for anything else (lower case included).
int DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// One block of up to eight characters, read with bounds: a position at or
// beyond the text counts as not a digit (and not padding).
class Block {
 public:
  Block(const char* text, size_t remaining) : text_(text), remaining_(remaining) {}
  int Digit(size_t i) const { return i < remaining_ ? DigitValue(text_[i]) : -1; }
  bool IsPad(size_t i) const { return i < remaining_ && text_[i] == kPad; }
  // Padding is honoured only in a block that is the text's last eight
  // characters and only when it runs to the block's end.
  bool PaddedFrom(size_t first) const {
    // Text that ends early cannot hold complete padding: "MY=" has three characters left, so
    // decoding stops there, with the byte from "MY" already emitted.
    if (remaining_ != 8) return false;
    for (size_t i = first; i < 8; ++i) {
      if (text_[i] != kPad) return false;
    }
    return true;
  }

 private:
  const char* text_;
  size_t remaining_;
};

class ByteSink {
 public:
  // A null buffer gets capacity 0, so neither Emit nor Finish touches it and the reported count is
  // 0.
  ByteSink(uint8_t* bytes, size_t capacity) : bytes_(bytes), capacity_(bytes != nullptr ? capacity : 0) {}
  void Emit(unsigned value) {
    if (written_ < capacity_) bytes_[written_++] = static_cast<uint8_t>(value & 0xFF);
  }
  size_t Finish() {
    if (written_ < capacity_) bytes_[written_] = 0;
    return written_;
  }

 private:
  uint8_t* bytes_;
  size_t capacity_;
  size_t written_ = 0;
};

enum class BlockEnd { Next, Stop };

// Emits each byte as soon as its eight bits are known, so a bad digit costs only the bytes that
// need it. `n` is all the text left, not the block's size; at 2, 4, 5 or 7 unpadded text ends
// here. "MY" has digits 12 and 24, and (12 << 3) | (24 >> 2) = 102, the letter f.
BlockEnd DecodeBlock(const Block& b, size_t n, ByteSink& out) {
  const int d0 = b.Digit(0), d1 = b.Digit(1);
  if (d0 < 0 || d1 < 0) return BlockEnd::Stop;
  out.Emit(static_cast<unsigned>((d0 << 3) | (d1 >> 2)));
  if (n == 2) return BlockEnd::Stop;

  if (b.IsPad(2)) return b.PaddedFrom(2) ? BlockEnd::Next : BlockEnd::Stop;
  const int d2 = b.Digit(2), d3 = b.Digit(3);
  if (d2 < 0 || d3 < 0) return BlockEnd::Stop;
  // The upper bits of d1 went into the first byte; here they land above bit 7 and Emit masks them
  // off.
  out.Emit(static_cast<unsigned>((d1 << 6) | (d2 << 1) | (d3 >> 4)));
  if (n == 4) return BlockEnd::Stop;

  if (b.IsPad(4)) return b.PaddedFrom(4) ? BlockEnd::Next : BlockEnd::Stop;
  const int d4 = b.Digit(4);
  if (d4 < 0) return BlockEnd::Stop;
  out.Emit(static_cast<unsigned>((d3 << 4) | (d4 >> 1)));
  if (n == 5) return BlockEnd::Stop;

  if (b.IsPad(5)) return b.PaddedFrom(5) ? BlockEnd::Next : BlockEnd::Stop;
  const int d5 = b.Digit(5), d6 = b.Digit(6);
  if (d5 < 0 || d6 < 0) return BlockEnd::Stop;
  out.Emit(static_cast<unsigned>((d4 << 7) | (d5 << 2) | (d6 >> 3)));
  if (n == 7) return BlockEnd::Stop;

  if (b.IsPad(7)) return b.PaddedFrom(7) ? BlockEnd::Next : BlockEnd::Stop;
  const int d7 = b.Digit(7);
  if (d7 < 0) return BlockEnd::Stop;
  out.Emit(static_cast<unsigned>((d6 << 5) | d7));
  return BlockEnd::Next;
}

}  // namespace

size_t Base32Encode(const uint8_t* bytes, size_t length, char* text) {
  if (text == nullptr) return 0;
  if (bytes == nullptr) length = 0;
  size_t out = 0;
  for (size_t at = 0; at < length; at += 5) {
    const size_t have = length - at < 5 ? length - at : 5;
    // Absent bytes stay zero and supply the filler bits of the last digit.
    unsigned b[5] = {};
    for (size_t i = 0; i < have; ++i) b[i] = bytes[at + i];
    const unsigned c[8] = {
        b[0] >> 3,
        ((b[0] << 2) | (b[1] >> 6)) & 31,
        (b[1] >> 1) & 31,
        ((b[1] << 4) | (b[2] >> 4)) & 31,
        ((b[2] << 1) | (b[3] >> 7)) & 31,
        (b[3] >> 2) & 31,
        ((b[3] << 3) | (b[4] >> 5)) & 31,
        b[4] & 31,
    };
    // Characters that carry bits of present bytes: 2, 4, 5, 7 or 8.
    static constexpr size_t kCharsFor[6] = {0, 2, 4, 5, 7, 8};
    // A single byte 0x66 gives digits 12 and 24; kCharsFor[1] is 2, so "MY" is followed by six
    // '='.
    for (size_t i = 0; i < 8; ++i) text[out++] = i < kCharsFor[have] ? kAlphabet[c[i]] : kPad;
  }
  text[out] = '\0';
  return out;
}

void Base32Decode(const char* text, size_t textLength, uint8_t* bytes, size_t* count) {
  if (count == nullptr) return;
  ByteSink out(bytes, *count);
  if (text == nullptr) textLength = 0;
  size_t pos = 0;
  // One leftover character carries five bits, too few for a byte.
  while (textLength - pos > 1) {
    const size_t n = textLength - pos;
    if (DecodeBlock(Block(text + pos, n), n, out) == BlockEnd::Stop) break;
    pos += n < 8 ? n : 8;
  }
  *count = out.Finish();
}

// The padding is gone even when the answer is 1. An '=' between digits is not stripped and fails
// the check.
int IsBase32Text(char* text) {
  if (text == nullptr) return 1;
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == kPad) text[--length] = '\0';
  for (size_t i = 0; i < length; ++i) {
    if (DigitValue(text[i]) < 0) return 1;
  }
  return 0;
}

}  // namespace vireo
